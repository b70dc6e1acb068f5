// Plug-in objects on Linux: classes in the settings store's classes view,
// created by their module's TlkGetClassObject; a stream is the pointer
// itself with one reference; strings on the C library's heap. See
// plugin_objects.h.
#include <cstdlib>
#include <string>

#include "platform/guid.h"
#include "platform/module_loader.h"
#include "platform/plugin_objects.h"
#include "platform/settings_result.h"
#include "platform/settings_store.h"
#include "platform/text_code_page.h"

namespace tlk::platform {
namespace {

constexpr size_t kMaxStoredStringBytes = 65535;
constexpr size_t kMaxProgIdBytes = 255;

// Text data of a value: kRegSz (or kRegExpandSz) of 1 to 65,535 bytes.
bool TextOf(const SettingsValue& v, std::wstring* text) {
  if (v.type != kRegSz && v.type != kRegExpandSz) return false;
  if (v.data.empty() || v.data.size() > kMaxStoredStringBytes) return false;
  *text = DecodeRegString(v.data.data(), v.data.size());
  return true;
}

}  // namespace

struct InterfaceStream {
  void* pointer;
  TlkGuid iid;
  InterfaceCounter counter;
};

TlkResult CreateObject(const TlkGuid& clsid, const TlkGuid& iid, void** out) {
  if (out == nullptr) return TLK_E_POINTER;
  *out = nullptr;
  SettingsValue v;
  const SettingsStatus s = SettingsStore::Default().QueryValue(
      SettingsRoot::kClasses, {"CLSID", GuidToUtf8(clsid)}, "Module", &v);
  if (s != SettingsStatus::kOk) return StoreResult(s, TLK_E_CLASS_NOT_REGISTERED);
  std::wstring module;
  if (!TextOf(v, &module)) return TLK_E_CLASS_NOT_REGISTERED;
  LoadedModule* loaded = nullptr;
  switch (LoadModule(NarrowText(module), &loaded, nullptr)) {
    case ModuleLoadStatus::kOk:
      break;
    case ModuleLoadStatus::kNotAbsolute:
      return TLK_E_CLASS_NOT_REGISTERED;
    case ModuleLoadStatus::kLoadFailed:
      return TLK_E_MODULE_NOT_FOUND;
  }
  const auto create =
      reinterpret_cast<TlkGetClassObjectFn>(FindModuleExport(loaded, TLK_GET_CLASS_OBJECT_SYMBOL));
  if (create == nullptr) return TLK_E_PROC_NOT_FOUND;
  void* object = nullptr;
  const TlkResult hr = create(&clsid, &iid, &object);
  if (TLK_FAILED(hr)) return hr;  // what the plug-in left in `object` is not ours
  *out = object;
  return hr;
}

TlkResult RunObject(void* /*unknown*/) { return TLK_S_OK; }

TlkResult ClassFromName(const std::wstring& name, TlkGuid* clsid) {
  TlkGuid guid;
  if (GuidFromText(name, &guid)) {
    *clsid = guid;
    return TLK_S_OK;
  }
  // A ProgID: a key of the classes view whose CLSID subkey names the class.
  const std::string progId = Utf8FromWide(name);
  if (progId.empty() || progId.size() > kMaxProgIdBytes || progId.find('\\') != std::string::npos ||
      name.find(L'\0') != std::wstring::npos) {
    return TLK_E_INVALID_CLASS_STRING;
  }
  SettingsValue v;
  const SettingsStatus s =
      SettingsStore::Default().QueryValue(SettingsRoot::kClasses, {progId, "CLSID"}, "", &v);
  if (s != SettingsStatus::kOk) return StoreResult(s, TLK_E_INVALID_CLASS_STRING);
  std::wstring text;
  if (!TextOf(v, &text) || !GuidFromText(text, &guid)) return TLK_E_INVALID_CLASS_STRING;
  *clsid = guid;
  return TLK_S_OK;
}

TlkResult ClassUserTypeName(const TlkGuid& clsid, std::wstring* name) {
  SettingsValue v;
  const SettingsStatus s =
      SettingsStore::Default().QueryValue(SettingsRoot::kClasses, {"CLSID", GuidToUtf8(clsid)}, "", &v);
  if (s == SettingsStatus::kNotFound) return TLK_S_FALSE;
  if (s != SettingsStatus::kOk) return StoreResult(s, TLK_E_FAIL);
  std::wstring text;
  if (!TextOf(v, &text) || text.empty()) return TLK_S_FALSE;
  *name = std::move(text);
  return TLK_S_OK;
}

TlkResult ClassesOfCategory(const TlkGuid& category, std::vector<TlkGuid>* clsids) {
  SettingsStore& store = SettingsStore::Default();
  const std::string categoryText = GuidToUtf8(category);
  std::vector<std::string> names;
  SettingsStatus s = store.ListSubkeys(SettingsRoot::kClasses, {"CLSID"}, &names);
  if (s == SettingsStatus::kNotFound) {
    clsids->clear();
    return TLK_S_OK;
  }
  if (s != SettingsStatus::kOk) return StoreResult(s, TLK_E_FAIL);
  std::vector<TlkGuid> list;
  for (const std::string& name : names) {
    TlkGuid clsid;
    if (!GuidFromUtf8(name, &clsid)) continue;
    bool seen = false;
    for (const TlkGuid& g : list) seen = seen || GuidEqual(g, clsid);
    if (seen) continue;
    s = store.KeyExists(SettingsRoot::kClasses, {"CLSID", name, "Implemented Categories", categoryText});
    if (s == SettingsStatus::kOk) {
      list.push_back(clsid);
    } else if (s != SettingsStatus::kNotFound) {
      return StoreResult(s, TLK_E_FAIL);
    }
  }
  *clsids = std::move(list);
  return TLK_S_OK;
}

void* TaskMemAlloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }

void TaskMemFree(void* block) { std::free(block); }

TlkResult MarshalInterface(const TlkGuid& iid, void* pointer, const InterfaceCounter& counter,
                           InterfaceStream** stream) {
  if (stream == nullptr) return TLK_E_POINTER;
  *stream = nullptr;
  if (pointer == nullptr || counter.addRef == nullptr || counter.release == nullptr) {
    return TLK_E_INVALIDARG;
  }
  counter.addRef(pointer);
  *stream = new InterfaceStream{pointer, iid, counter};
  return TLK_S_OK;
}

TlkResult UnmarshalInterface(InterfaceStream* stream, const TlkGuid& iid, void** out) {
  if (out == nullptr) return TLK_E_POINTER;
  *out = nullptr;
  if (stream == nullptr) return TLK_E_INVALIDARG;
  const InterfaceStream held = *stream;
  delete stream;
  if (!GuidEqual(held.iid, iid)) {
    held.counter.release(held.pointer);  // not the interface asked for: unusable
    return TLK_E_NOINTERFACE;
  }
  *out = held.pointer;  // the stream's reference passes to the caller
  return TLK_S_OK;
}

TlkResult CheckThreadApartment() { return TLK_S_OK; }

// No marshaler, so nothing to keep.
struct ThreadMarshaler::State {};

ThreadMarshaler::ThreadMarshaler() = default;

ThreadMarshaler::~ThreadMarshaler() = default;

TlkResult ThreadMarshaler::Query(void* /*outer*/, const TlkGuid& /*iid*/, void** out) {
  if (out != nullptr) *out = nullptr;
  return TLK_E_NOINTERFACE;
}

}  // namespace tlk::platform
