// The exported plug-in functions: the task allocator, enumeration, strings,
// configuration, plug-in connect strings, short IDs and registration. None
// takes a session; each turns its arguments into one call of the plug-in
// registry and copies text out by the library's convention. No exception
// leaves them.
//
// Threads: any thread may call these; they share no state.
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "api/call_frame.h"
#include "platform/plugin_objects.h"
#include "platform/guid.h"
#include "plugins/interface_ref.h"
#include "plugins/plugin_registry.h"
#include "plugins/short_ids.h"
#include "session/copy_out.h"
#include "tlkcom.h"

namespace {

using tlk::plugins::CPluginRegistry;
using tlk::plugins::InterfaceRef;

// Translates between plug-in names, identifiers and connect strings, and runs a plug-in's own
// configuration. Both parsing exports go through ParsePluginConnectString, which splits off the
// first field and lets the registry resolve it; TlkBuildPluginConnectString goes the other way and
// joins an identifier and a part with the separator that this parser splits at. Where a lookup
// comes first, the caller's out values are filled only after it has succeeded. A string handed
// over by a plug-in is released here with TlkTaskMemFree, so it has to come from TlkTaskMemAlloc.
constexpr size_t kMaxFirstField = 255;

// The set is fixed and does not follow the locale. NUL is not in it, so the skipping loops stop at
// the end of the string.
bool IsSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

// Splits a plug-in connect string by the first-field rule and resolves the
// field. On success `*part` points into `connectString` at the plug-in's part.
TlkResult ParsePluginConnectString(const wchar_t* connectString, TlkGuid* clsid,
                                   const wchar_t** part) {
  if (connectString == nullptr) return TLK_E_POINTER;
  const wchar_t* field = connectString;
  while (IsSpace(*field)) ++field;
  size_t length = 0;
  while (field[length] != L'\0' && field[length] != L';') {
    // A field of exactly 255 characters passes; the 256th refuses the string and ends the scan.
    if (++length > kMaxFirstField) return TLK_E_INVALIDARG;
  }
  // For L"  Name; COM1" the field is "Name" and `rest` ends up on "COM1"; blanks before the ';'
  // stay in the field. Without a ';' `rest` stands on the NUL, so the plug-in's part is an empty
  // string, not null.
  const wchar_t* rest = field + length;
  if (*rest == L';') ++rest;
  while (IsSpace(*rest)) ++rest;
  // Resolved into a local, so a failure leaves the caller's values as they were.
  TlkGuid found;
  const TlkResult hr =
      CPluginRegistry::Default().ResolveName(std::wstring(field, length), &found);
  if (TLK_FAILED(hr)) return hr;
  *clsid = found;
  *part = rest;
  return TLK_S_OK;
}

}  // namespace

TLK_API void* TlkTaskMemAlloc(size_t size) { return tlk::platform::TaskMemAlloc(size); }

TLK_API void TlkTaskMemFree(void* block) { tlk::platform::TaskMemFree(block); }

TLK_API TlkResult TlkEnumPlugins(TlkEnumPluginsCallback callback, uintptr_t user) {
  if (callback == nullptr) return TLK_E_POINTER;
  return tlk::NoThrow([&]() -> TlkResult {
    // The list is complete before the first callback runs, so the loop walks a vector of its own
    // whatever the callback does.
    std::vector<TlkGuid> clsids;
    const TlkResult hr = CPluginRegistry::Default().ListPlugins(&clsids);
    if (TLK_FAILED(hr)) return hr;
    for (const TlkGuid& clsid : clsids) {
      const TlkGuid copy = clsid;  // the callback gets its own copy to look at
      // A callback that returns 0 ends the enumeration with TLK_S_FALSE, which is still a success
      // code; TLK_S_OK means that every plug-in was shown.
      if (callback(&copy, user) == 0) return TLK_S_FALSE;
    }
    return TLK_S_OK;
  });
}

TLK_API TlkResult TlkGetPluginString(const TlkGuid* clsid, uint32_t id, wchar_t* buffer,
                                     int* size) {
  if (clsid == nullptr) return TLK_E_POINTER;
  return tlk::NoThrow([&]() -> TlkResult {
    const CPluginRegistry& registry = CPluginRegistry::Default();
    std::wstring text;
    if (id >= TLK_PLUGSTR_MRU_FIRST && id <= TLK_PLUGSTR_STD_LAST) {
      const bool mru = id <= TLK_PLUGSTR_MRU_LAST;
      const uint32_t index = id - (mru ? TLK_PLUGSTR_MRU_FIRST : TLK_PLUGSTR_STD_FIRST);
      if (TLK_FAILED(registry.StoredConnectString(*clsid, mru, index, &text))) return TLK_E_FAIL;
      return CopyOutString(buffer, text.c_str(), size);
    }
    // A class without a name (or whose registration cannot be read) shows
    // its identifier instead.
    if (id == TLK_PLUGSTR_NAME && registry.UserTypeName(*clsid, &text) == TLK_S_OK) {
      return CopyOutString(buffer, text.c_str(), size);
    }
    return CopyOutString(buffer, tlk::platform::GuidToText(*clsid).c_str(), size);
  });
}

TLK_API TlkResult TlkConfigurePlugin(void* parentWindow, const TlkGuid* clsid, wchar_t* buffer,
                                     int* size) {
  if (clsid == nullptr) return TLK_E_POINTER;
  return tlk::NoThrow([&]() -> TlkResult {
    InterfaceRef<ITlkPlugin> plugin;
    {
      InterfaceRef<ITlkPlugin> unknown;  // any interface answers QueryInterface
      TlkResult hr =
          CPluginRegistry::Default().CreateInstance(*clsid, TLK_IID_UNKNOWN, unknown.Receive());
      if (TLK_FAILED(hr)) return hr;
      hr = tlk::platform::RunObject(unknown.get());
      if (TLK_FAILED(hr)) return hr;
      hr = unknown.Query(TLK_IID_PLUGIN, &plugin);
      if (TLK_FAILED(hr)) return hr;
    }
    // The current string: up to its NUL, never past the caller's size.
    std::wstring current;
    if (buffer != nullptr) {
      const size_t limit = size == nullptr ? SIZE_MAX : (*size > 0 ? static_cast<size_t>(*size) : 0);
      current.assign(buffer, wcsnlen(buffer, limit));
    }
    wchar_t* edited = nullptr;
    const TlkResult hr =
        plugin->lpVtbl->Configure(plugin.get(), parentWindow, current.c_str(), &edited);
    if (TLK_FAILED(hr)) return hr;  // an out value left by a failing plug-in is not ours
    if (edited == nullptr) return TLK_E_POINTER;
    const TlkResult copied = CopyOutString(buffer, edited, size);
    TlkTaskMemFree(edited);
    return copied;
  });
}

TLK_API TlkResult TlkIsPluginConnectString(const wchar_t* connectString, TlkGuid* clsid,
                                           const wchar_t** part) {
  return tlk::NoThrow([&]() -> TlkResult {
    TlkGuid found;
    const wchar_t* rest = nullptr;
    const TlkResult hr = ParsePluginConnectString(connectString, &found, &rest);
    if (TLK_FAILED(hr)) return hr;
    if (clsid != nullptr) *clsid = found;
    // Points into the caller's own string and is valid only as long as that is. Both out pointers
    // are optional.
    if (part != nullptr) *part = rest;
    return TLK_S_OK;
  });
}

TLK_API TlkResult TlkIsPluginConnectString2(const wchar_t* connectString, TlkGuid* clsid,
                                            wchar_t* buffer, int* size) {
  return tlk::NoThrow([&]() -> TlkResult {
    TlkGuid found;
    const wchar_t* rest = nullptr;
    const TlkResult hr = ParsePluginConnectString(connectString, &found, &rest);
    if (TLK_FAILED(hr)) return hr;
    // Stored before the copy, so the identifier is there even when the copy of the part fails.
    if (clsid != nullptr) *clsid = found;
    return CopyOutString(buffer, rest, size);
  });
}

// Writes the identifier, "; " and the part in three steps, each going on in the same buffer. A
// step that returns anything but TLK_S_OK, other success codes included, ends the work, and what
// was written so far stays.
TLK_API TlkResult TlkBuildPluginConnectString(const TlkGuid* clsid, const wchar_t* part,
                                              wchar_t* buffer, int* size) {
  if (clsid == nullptr || part == nullptr) return TLK_E_POINTER;
  TlkResult hr = TlkGetPluginString(clsid, TLK_PLUGSTR_CLSID, buffer, size);
  if (hr != TLK_S_OK) return hr;
  hr = AppendOutString(buffer, L"; ", size);
  if (hr != TLK_S_OK) return hr;
  return AppendOutString(buffer, part, size);
}

TLK_API TlkResult TlkPluginShortID2CLSID(const wchar_t* shortId, wchar_t* buffer, int* size) {
  if (shortId == nullptr) return TLK_E_POINTER;
  const wchar_t* clsid = tlk::plugins::FindShortIdClsid(shortId);
  // No entry for the short ID is reported as TLK_E_NOINTERFACE. The CLSID goes out as text, not as
  // a TlkGuid.
  if (clsid == nullptr) return TLK_E_NOINTERFACE;
  return CopyOutString(buffer, clsid, size);
}

TLK_API TlkResult TlkPluginCLSID2ShortID(const wchar_t* clsidText, wchar_t* buffer, int* size) {
  if (clsidText == nullptr) return TLK_E_POINTER;
  // The reverse lookup takes the CLSID as text too, and a class without a short ID gives
  // TLK_E_NOINTERFACE.
  const wchar_t* shortId = tlk::plugins::FindClsidShortId(clsidText);
  if (shortId == nullptr) return TLK_E_NOINTERFACE;
  return CopyOutString(buffer, shortId, size);
}

TLK_API TlkResult TlkRegisterPlugin(const wchar_t* modulePath, int32_t machine, uint32_t* count) {
  if (modulePath == nullptr) return TLK_E_POINTER;
  return tlk::NoThrow([&]() -> TlkResult {
    // Any nonzero `machine` selects the machine-wide registration; `count` goes to the registry
    // unchecked.
    return CPluginRegistry::Default().Register(modulePath, machine != 0, count);
  });
}

TLK_API TlkResult TlkUnregisterPlugin(const wchar_t* target, int32_t machine, uint32_t* count) {
  if (target == nullptr) return TLK_E_POINTER;
  return tlk::NoThrow([&]() -> TlkResult {
    return CPluginRegistry::Default().Unregister(target, machine != 0, count);
  });
}
