// Plug-in objects on Windows: COM's own. Objects are created with
// CoCreateInstance in all server contexts, streams are COM's marshalled
// interfaces between apartments, strings come from the COM task allocator,
// names are parsed by CLSIDFromString and CLSIDFromProgID, user type names
// read with OleRegGetUserType and categories walked by the standard
// component categories manager. The library never initialises COM: a thread
// without an apartment gets COM's code. See plugin_objects.h.
#include <windows.h>

#include <comcat.h>
#include <objbase.h>
#include <ole2.h>

#include <cstring>
#include <memory>

#include "platform/plugin_objects.h"
#include "platform/thread_annotations.h"

namespace tlk::platform {
namespace {

// In-process server and handler, local and remote server.
constexpr DWORD kAllContexts =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

GUID ToGuid(const TlkGuid& g) {
  GUID out;
  static_assert(sizeof out == sizeof g, "a TlkGuid is a GUID");
  std::memcpy(&out, &g, sizeof out);
  return out;
}

TlkGuid FromGuid(const GUID& g) {
  TlkGuid out;
  std::memcpy(&out, &g, sizeof out);
  return out;
}

// An owned COM interface, released once.
template <class T>
class ComRef final {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (m_p != nullptr) m_p->Release();
  }
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  void** Receive() { return reinterpret_cast<void**>(&m_p); }
  T** Out() { return &m_p; }

 private:
  T* m_p = nullptr;
};

}  // namespace

TlkResult CreateObject(const TlkGuid& clsid, const TlkGuid& iid, void** out) {
  if (out == nullptr) return TLK_E_POINTER;
  *out = nullptr;
  const GUID c = ToGuid(clsid);
  const GUID i = ToGuid(iid);
  void* object = nullptr;
  const HRESULT hr = CoCreateInstance(c, nullptr, kAllContexts, i, &object);
  if (FAILED(hr)) return hr;
  *out = object;
  return hr;
}

TlkResult RunObject(void* unknown) {
  if (unknown == nullptr) return TLK_E_POINTER;
  return OleRun(static_cast<IUnknown*>(unknown));
}

TlkResult ClassFromName(const std::wstring& name, TlkGuid* clsid) {
  if (name.find(L'\0') != std::wstring::npos) return TLK_E_INVALID_CLASS_STRING;
  GUID g;
  // CLSIDFromString reads the braced form only when it starts with a brace;
  // anything else is the ProgID lookup's.
  HRESULT hr = !name.empty() && name[0] == L'{' ? CLSIDFromString(name.c_str(), &g)
                                                 : TLK_E_INVALID_CLASS_STRING;
  if (FAILED(hr)) hr = CLSIDFromProgID(name.c_str(), &g);
  if (FAILED(hr)) return hr;
  *clsid = FromGuid(g);
  return TLK_S_OK;
}

TlkResult ClassUserTypeName(const TlkGuid& clsid, std::wstring* name) {
  LPOLESTR text = nullptr;
  const HRESULT hr = OleRegGetUserType(ToGuid(clsid), USERCLASSTYPE_FULL, &text);
  // No registration or no name: the caller shows the identifier instead.
  TlkResult result = TLK_S_FALSE;
  if (SUCCEEDED(hr) && text != nullptr && *text != L'\0') {
    *name = text;
    result = TLK_S_OK;
  }
  CoTaskMemFree(text);
  return result;
}

TlkResult ClassesOfCategory(const TlkGuid& category, std::vector<TlkGuid>* clsids) {
  ComRef<ICatInformation> categories;
  {
    ComRef<IUnknown> manager;
    HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, kAllContexts,
                                  IID_IUnknown, manager.Receive());
    if (FAILED(hr)) return hr;
    if (manager.get() == nullptr) return TLK_E_POINTER;
    hr = OleRun(manager.get());
    if (FAILED(hr)) return hr;
    hr = manager->QueryInterface(IID_ICatInformation, categories.Receive());
    if (FAILED(hr)) return hr;
    if (categories.get() == nullptr) return TLK_E_POINTER;
  }
  CATID implemented = ToGuid(category);
  ComRef<IEnumCLSID> classes;
  HRESULT hr = categories->EnumClassesOfCategories(1, &implemented, 0, nullptr, classes.Out());
  if (FAILED(hr)) return hr;
  if (classes.get() == nullptr) return TLK_E_POINTER;
  std::vector<TlkGuid> list;
  for (;;) {
    CLSID clsid;
    ULONG fetched = 0;
    hr = classes->Next(1, &clsid, &fetched);
    if (FAILED(hr)) return hr;
    if (fetched == 0) break;
    list.push_back(FromGuid(clsid));
  }
  *clsids = std::move(list);
  return TLK_S_OK;
}

void* TaskMemAlloc(size_t size) { return CoTaskMemAlloc(size == 0 ? 1 : size); }

void TaskMemFree(void* block) { CoTaskMemFree(block); }

struct InterfaceStream {
  IStream* stream;
};

TlkResult MarshalInterface(const TlkGuid& iid, void* pointer, const InterfaceCounter& /*counter*/,
                           InterfaceStream** stream) {
  if (stream == nullptr) return TLK_E_POINTER;
  *stream = nullptr;
  if (pointer == nullptr) return TLK_E_INVALIDARG;
  IStream* made = nullptr;
  const HRESULT hr =
      CoMarshalInterThreadInterfaceInStream(ToGuid(iid), static_cast<IUnknown*>(pointer), &made);
  if (FAILED(hr)) return hr;
  if (made == nullptr) return TLK_E_POINTER;
  *stream = new InterfaceStream{made};
  return TLK_S_OK;
}

TlkResult UnmarshalInterface(InterfaceStream* stream, const TlkGuid& iid, void** out) {
  if (out == nullptr) return TLK_E_POINTER;
  *out = nullptr;
  if (stream == nullptr) return TLK_E_INVALIDARG;
  IStream* held = stream->stream;
  delete stream;
  void* pointer = nullptr;
  const HRESULT hr = CoGetInterfaceAndReleaseStream(held, ToGuid(iid), &pointer);
  if (FAILED(hr)) return hr;
  *out = pointer;
  return hr;
}

TlkResult CheckThreadApartment() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  const HRESULT hr = CoGetApartmentType(&type, &qualifier);
  return FAILED(hr) ? hr : TLK_S_OK;
}

// The free-threaded marshaler, aggregated by its object, made on first use.
struct ThreadMarshaler::State {
  Mutex lock;
  IUnknown* inner TLK_GUARDED_BY(lock) = nullptr;
};

ThreadMarshaler::ThreadMarshaler() : m_state(std::make_unique<State>()) {}

ThreadMarshaler::~ThreadMarshaler() {
  ScopedLock<Mutex> hold(m_state->lock);
  if (m_state->inner != nullptr) m_state->inner->Release();
}

TlkResult ThreadMarshaler::Query(void* outer, const TlkGuid& iid, void** out) {
  if (out == nullptr) return TLK_E_POINTER;
  *out = nullptr;
  if (!IsEqualGUID(ToGuid(iid), IID_IMarshal)) return TLK_E_NOINTERFACE;
  ScopedLock<Mutex> hold(m_state->lock);
  if (m_state->inner == nullptr) {
    IUnknown* inner = nullptr;
    const HRESULT hr = CoCreateFreeThreadedMarshaler(static_cast<IUnknown*>(outer), &inner);
    if (FAILED(hr)) return hr;
    if (inner == nullptr) return TLK_E_POINTER;
    m_state->inner = inner;
  }
  return m_state->inner->QueryInterface(ToGuid(iid), out);
}

}  // namespace tlk::platform
