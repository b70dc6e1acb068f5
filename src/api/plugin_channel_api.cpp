// The exports of thread attachment and named connections. Thread attachment
// goes to the session; named connections need none and work on the settings
// store. Strings are copied out by the library's convention. No exception
// leaves them.
//
// Threads: any thread may call these.
#include <string>

#include "api/call_frame.h"
#include "plugins/named_connections.h"
#include "session/copy_out.h"
#include "session/tlk_com.h"
#include "tlkcom.h"

namespace {

using tlk::plugins::NamedConnections;

}  // namespace

// Attaches and detaches threads on a session, and stores, reads, lists and recognizes named
// connections. The attachment calls need a handle, while the named-connection calls work on the
// one default store and use `machine` to choose between the machine's and the user's entries. Text
// read from the store goes into a local string first and is copied to the caller only after the
// store has reported success.
TLK_API TlkResult TlkAttachThread(TlkHandle handle) {
  return tlk::WithSession(handle, [&](CTlkCom& session) { return session.AttachThread(); });
}

TLK_API void TlkDetachThread(TlkHandle handle) {
  if (handle == nullptr) return;
  tlk::NoThrow([&]() -> TlkResult {
    tlk::SessionCall call(handle);
    if (call) call.Session().DetachThread();
    return TLK_S_OK;
  });
}

TLK_API TlkResult TlkSaveNamedConnection(const wchar_t* name, int32_t machine,
                                         const wchar_t* connectString) {
  return tlk::NoThrow([&]() -> TlkResult {
    // Both strings are checked before the store is reached, so a null argument changes no entry.
    if (name == nullptr || connectString == nullptr) return TLK_E_POINTER;
    return NamedConnections::Default().Save(name, machine != 0, connectString);
  });
}

TLK_API TlkResult TlkLoadNamedConnection(const wchar_t* name, int32_t machine, wchar_t* buffer,
                                         int* size) {
  return tlk::NoThrow([&]() -> TlkResult {
    if (name == nullptr) return TLK_E_POINTER;
    std::wstring text;
    const TlkResult hr = NamedConnections::Default().Load(name, machine != 0, &text);
    // A failed load returns the store's code and leaves buffer and size untouched.
    if (TLK_FAILED(hr)) return hr;
    return CopyOutString(buffer, text.c_str(), size);
  });
}

TLK_API TlkResult TlkDeleteNamedConnection(const wchar_t* name, int32_t machine) {
  return tlk::NoThrow([&]() -> TlkResult {
    if (name == nullptr) return TLK_E_POINTER;
    return NamedConnections::Default().Delete(name, machine != 0);
  });
}

TLK_API TlkResult TlkEnumNamedConnection(uint32_t index, int32_t machine, wchar_t* buffer,
                                         int* size) {
  return tlk::NoThrow([&]() -> TlkResult {
    std::wstring name;
    const TlkResult hr = NamedConnections::Default().Enumerate(index, machine != 0, &name);
    // An index without an entry has no code of its own here; the caller sees whatever failure the
    // store gives.
    if (TLK_FAILED(hr)) return hr;
    return CopyOutString(buffer, name.c_str(), size);
  });
}

TLK_API TlkResult TlkIsNamedConnection(const wchar_t* connectString, int32_t* scope,
                                       wchar_t* buffer, int* size) {
  return tlk::NoThrow([&]() -> TlkResult {
    bool machine = false;
    std::wstring text;
    const TlkResult hr = NamedConnections::Default().Find(connectString, &machine, &text);
    if (TLK_FAILED(hr)) return hr;
    // `scope` is optional and is set before the copy, so it holds the right scope even when the
    // buffer cannot take the name.
    if (scope != nullptr) *scope = machine ? TLK_NAMEDCONN_MACHINE : TLK_NAMEDCONN_USER;
    return CopyOutString(buffer, text.c_str(), size);
  });
}
