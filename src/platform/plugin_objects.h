// Plug-in objects and their threading: creating an object of a registered
// class, passing an interface to another thread in a stream, the task
// allocator of strings that objects hand out, and the class and category
// lookups (names, ProgIDs, user type names, the classes of a category).
//
// Each platform has its own object model behind these functions. On Linux a
// class is registered in the settings store's classes view (CLSID\{clsid}
// with its Module, a shared object exporting TlkGetClassObject; <ProgID>\CLSID
// maps a name back), a stream is the interface pointer itself with one
// reference, and the task allocator is the C library's. On Windows they are
// COM's own: CoCreateInstance, CoMarshalInterThreadInterfaceInStream and
// CoGetInterfaceAndReleaseStream, CoTaskMemAlloc, CLSIDFromString and
// CLSIDFromProgID, OleRegGetUserType and the component categories manager.
// The library never enters an apartment itself there: a call from a thread
// that has none gets COM's code unchanged.
//
// Threads: every function may be called from any thread (on Windows, from
// one that has entered an apartment). A stream is taken out once, by one
// thread.
#ifndef TLK_PLATFORM_PLUGIN_OBJECTS_H
#define TLK_PLATFORM_PLUGIN_OBJECTS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tlkcom.h"

namespace tlk::platform {

// Creates an object of the registered class `clsid` and stores its interface
// `iid`, with one reference, in `*out` (NULL on every failure). Results: the
// class's own; TLK_E_CLASS_NOT_REGISTERED; TLK_E_MODULE_NOT_FOUND;
// TLK_E_PROC_NOT_FOUND; TLK_E_SETTINGS_DAMAGED; on Windows COM's codes
// (CO_E_NOTINITIALIZED in a thread without an apartment). A success that
// hands back no object is passed on as it is, for the caller to refuse.
TlkResult CreateObject(const TlkGuid& clsid, const TlkGuid& iid, void** out);

// Puts an object just created into its running state (OleRun on Windows,
// for a local or remote server's object); `unknown` is its IUnknown. A
// Linux object runs from its creation: TLK_S_OK.
TlkResult RunObject(void* unknown);

// The class a name gives: the braced class identifier, else a registered
// ProgID. TLK_E_INVALID_CLASS_STRING (or the system's code) when it names
// none.
TlkResult ClassFromName(const std::wstring& name, TlkGuid* clsid);

// The full user type name of a registered class: TLK_S_OK with the name,
// TLK_S_FALSE when it has none or is not registered, or a failure of the
// store.
TlkResult ClassUserTypeName(const TlkGuid& clsid, std::wstring* name);

// The registered classes filed under `category`, each once, in the
// registry's order. On failure `*clsids` is unchanged.
TlkResult ClassesOfCategory(const TlkGuid& category, std::vector<TlkGuid>* clsids);

// The task allocator of strings passed between objects and the library.
// TaskMemAlloc(0) gives a valid block; TaskMemFree(NULL) does nothing.
void* TaskMemAlloc(size_t size);
void TaskMemFree(void* block);

// An interface's own AddRef and Release, called with its pointer. The Linux
// stream counts with them; COM asks the object itself.
struct InterfaceCounter {
  uint32_t (*addRef)(void* pointer);
  uint32_t (*release)(void* pointer);
};

// An interface on its way to another thread; holds one reference.
struct InterfaceStream;

// Puts interface `iid` at `pointer` into a new stream for another thread.
// On failure `*stream` is NULL and no reference is held.
TlkResult MarshalInterface(const TlkGuid& iid, void* pointer, const InterfaceCounter& counter,
                           InterfaceStream** stream);

// Takes interface `iid` out of `stream` in the calling thread; the stream is
// gone either way. On success `*out` holds the stream's reference; on
// failure it is NULL.
TlkResult UnmarshalInterface(InterfaceStream* stream, const TlkGuid& iid, void** out);

// Whether the calling thread can take a stream out: TLK_S_OK, or on Windows
// COM's code for a thread that has entered no apartment (the stream is then
// left as it is).
TlkResult CheckThreadApartment();

// The marshaler an object aggregates so that its interface pointers cross
// from one thread's apartment to another's as they are: the object must be
// safe to call from any thread. An object answers QueryInterface for the
// interfaces it does not know itself with Query. On Linux a stream is the
// pointer already and no marshaler is asked for: Query gives
// TLK_E_NOINTERFACE.
class ThreadMarshaler final {
 public:
  ThreadMarshaler();
  ThreadMarshaler(const ThreadMarshaler&) = delete;
  ThreadMarshaler& operator=(const ThreadMarshaler&) = delete;
  ~ThreadMarshaler();

  // The marshaler's interface `iid` for the object whose controlling
  // interface is `outer`, made on first use.
  TlkResult Query(void* outer, const TlkGuid& iid, void** out);

 private:
  struct State;  // the platform's own
  std::unique_ptr<State> m_state;
};

}  // namespace tlk::platform

#endif  // TLK_PLATFORM_PLUGIN_OBJECTS_H
