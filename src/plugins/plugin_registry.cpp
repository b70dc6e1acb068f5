// The plug-in registry on the settings store and the module loader.
#include "plugins/plugin_registry.h"

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <set>

#include "platform/module_loader.h"
#include "platform/plugin_objects.h"
#include "platform/settings_result.h"
#include "platform/text_code_page.h"
#include "platform/guid.h"
#include "plugins/interface_ref.h"
#include "plugins/registry_path.h"
#include "plugins/short_ids.h"

namespace tlk::plugins {

using platform::GuidEqual;
using platform::GuidFromText;
using platform::GuidFromUtf8;
using platform::GuidToText;
using platform::GuidToUtf8;

using platform::SettingsPath;
using platform::SettingsRoot;
using platform::SettingsStatus;
using platform::SettingsValue;
using platform::SettingsWriter;

namespace {

constexpr uint32_t kMaxStoredStringBytes = 65535;
constexpr size_t kMaxValueNameChars = 255;
constexpr size_t kMaxUserTypeNameChars = 255;
constexpr size_t kMaxProgIdChars = 39;
// 65,535 / 2 gives 32,767 whole units, and one of them is the terminator. The longest text thus
// takes 65,534 bytes and still passes TextOf.
constexpr size_t kMaxConnectStringUnits = kMaxStoredStringBytes / 2 - 1;  // 32,766 + NUL
constexpr uint32_t kMaxStdConnStrings = 1000;  // ids 21000 to 21999
// Ends the walk over a module that never answers TLK_S_FALSE.
constexpr uint32_t kMaxClassesPerModule = 256;

// Built once and shared by ListPlugins and Register, so the key name written and the one looked
// for are the same.
const std::string& CategoryText() {
  static const std::string* const text = new std::string(GuidToUtf8(TLK_CATID_PLUGIN));
  return *text;
}

// Text data of a value: kRegSz (or kRegExpandSz) of 1 to 65,535 bytes.
bool TextOf(const SettingsValue& v, std::wstring* text) {
  // `*text` is assigned only when the value passes both tests, so callers keep what they had on
  // false.
  if (v.type != platform::kRegSz && v.type != platform::kRegExpandSz) return false;
  if (v.data.empty() || v.data.size() > kMaxStoredStringBytes) return false;
  *text = platform::DecodeRegString(v.data.data(), v.data.size());
  return true;
}

// The number of UTF-16 code units of `text`.
size_t Utf16Units(const std::wstring& text) {
  // The encoded form ends in a two-byte terminator, which is taken off again: three ASCII letters
  // encode to 8 bytes, 8 / 2 - 1 = 3. A character beyond U+FFFF counts as two.
  return platform::EncodeRegString(text).size() / 2 - 1;
}

// Letters, digits and dots, 1 to 39 characters, with no digit in front: "Bus.Link.1" passes,
// "1Link" and "Bus_Link" do not. No path separator gets through, so the text can serve as a single
// key name.
bool ValidProgId(const std::wstring& id) {
  if (id.empty() || id.size() > kMaxProgIdChars) return false;
  if (id[0] >= L'0' && id[0] <= L'9') return false;
  for (wchar_t c : id) {
    const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                    (c >= L'0' && c <= L'9') || c == L'.';
    if (!ok) return false;
  }
  return true;
}

SettingsStatus SetText(SettingsWriter& w, const SettingsPath& key, const std::string& name,
                       const std::wstring& text) {
  const std::vector<uint8_t> data = platform::EncodeRegString(text);
  return w.SetValue(key, name, platform::kRegSz, data.data(), data.size());
}

// For deletions, where a key or value that is already gone is the wanted state.
SettingsStatus IgnoreMissing(SettingsStatus s) {
  return s == SettingsStatus::kNotFound ? SettingsStatus::kOk : s;
}

// One class of a module, checked and ready to be written.
struct ClassEntry {
  // The strings are copies, so nothing here depends on how long the module keeps its own. An empty
  // `progId` means the class has none.
  TlkGuid clsid;
  std::wstring name;
  std::wstring progId;
  std::vector<std::wstring> stdConnStrings;
};

// Deletes <ProgID> when it maps to `clsidText`; `classes` is the root's
// Software\Classes path.
SettingsStatus DropProgId(SettingsWriter& w, const SettingsPath& classes,
                          const std::wstring& progId, const std::string& clsidText) {
  // Register stores no ProgID that fails this test, so other text found there is never turned into
  // the name of a key to delete.
  if (!ValidProgId(progId)) return SettingsStatus::kOk;
  SettingsPath key = classes;
  key.push_back(platform::Utf8FromWide(progId));
  SettingsValue v;
  SettingsPath clsidKey = key;
  clsidKey.push_back("CLSID");
  // The ProgID's own CLSID subkey decides, not the class's claim to the ProgID: another class may
  // have taken the name over since.
  const SettingsStatus s = w.QueryValue(clsidKey, "", &v);
  if (s == SettingsStatus::kNotFound) return SettingsStatus::kOk;
  if (s != SettingsStatus::kOk) return s;
  std::wstring mapped;
  TlkGuid mappedGuid;
  TlkGuid ownGuid;
  // The identifiers are compared as parsed values, so a difference in letter case does not hide a
  // match. A mapping to another class, or one that does not parse, is left in place.
  if (TextOf(v, &mapped) && GuidFromText(mapped, &mappedGuid) && GuidFromUtf8(clsidText, &ownGuid) &&
      GuidEqual(mappedGuid, ownGuid)) {
    return IgnoreMissing(w.DeleteKey(key));
  }
  return SettingsStatus::kOk;
}

// Removes the registration of one class, its ProgID mapping included.
SettingsStatus DropClass(SettingsWriter& w, const SettingsPath& classes,
                         const std::string& clsidText) {
  SettingsPath key = classes;
  key.push_back("CLSID");
  key.push_back(clsidText);
  SettingsValue v;
  // The ProgID has to be read before the class key goes, since the mapping can be found only
  // through it. A missing or non-text value just skips that step; a read failure stops the removal
  // with the class key still in place.
  SettingsStatus s = w.QueryValue(key, "ProgID", &v);
  std::wstring progId;
  if (s == SettingsStatus::kOk && TextOf(v, &progId)) {
    s = DropProgId(w, classes, progId, clsidText);
    if (s != SettingsStatus::kOk) return s;
  } else if (s != SettingsStatus::kOk && s != SettingsStatus::kNotFound) {
    return s;
  }
  return w.DeleteKey(key);
}

}  // namespace

std::string NarrowText(const std::wstring& text) { return platform::NarrowText(text); }

std::wstring WidenText(const std::string& text) { return platform::WidenText(text); }

CPluginRegistry::CPluginRegistry(platform::SettingsStore& store, BuiltinPluginList builtins)
    : m_store(store), m_builtins(builtins) {}

CPluginRegistry& CPluginRegistry::Default() {
  // The registry keeps a reference to the default store and is never deleted, so it stays usable
  // while static objects are being destroyed at exit.
  static CPluginRegistry* const registry =
      new CPluginRegistry(platform::SettingsStore::Default(), DefaultBuiltinPlugins());
  return *registry;  // never destroyed
}

const BuiltinPlugin* CPluginRegistry::FindBuiltin(const TlkGuid& clsid) const {
  // With an empty list `rows` may be null, as in DefaultBuiltinPlugins: a count of 0 keeps the
  // loop from touching it.
  for (size_t i = 0; i < m_builtins.count; ++i) {
    if (GuidEqual(m_builtins.rows[i].clsid, clsid)) return &m_builtins.rows[i];
  }
  return nullptr;
}

TlkResult CPluginRegistry::ListPlugins(std::vector<TlkGuid>* clsids) const {
  std::vector<TlkGuid> registered;
  const TlkResult hr = platform::ClassesOfCategory(TLK_CATID_PLUGIN, &registered);
  if (TLK_FAILED(hr)) return hr;
  std::vector<TlkGuid> list;
  for (size_t i = 0; i < m_builtins.count; ++i) list.push_back(m_builtins.rows[i].clsid);
  for (const TlkGuid& clsid : registered) {
    if (FindBuiltin(clsid) == nullptr) list.push_back(clsid);
  }
  *clsids = std::move(list);
  return TLK_S_OK;
}

TlkResult CPluginRegistry::ResolveName(const std::wstring& field, TlkGuid* clsid) const {
  const wchar_t* mapped = FindShortIdClsid(field.c_str());
  return platform::ClassFromName(mapped != nullptr ? std::wstring(mapped) : field, clsid);
}

TlkResult CPluginRegistry::UserTypeName(const TlkGuid& clsid, std::wstring* name) const {
  if (const BuiltinPlugin* builtin = FindBuiltin(clsid)) {
    if (builtin->userTypeName == nullptr || *builtin->userTypeName == L'\0') return TLK_S_FALSE;
    *name = builtin->userTypeName;
    return TLK_S_OK;
  }
  return platform::ClassUserTypeName(clsid, name);
}

TlkResult CPluginRegistry::StoredConnectString(const TlkGuid& clsid, bool mostRecentlyUsed,
                                               uint32_t index, std::wstring* text) const {
  const std::string path = "CLSID\n" + GuidToUtf8(clsid) + "\nPrivateData\n" +
                           (mostRecentlyUsed ? "MRUConnStrings" : "StdConnStrings");
  SettingsPath key;
  if (!OpenRegistryPath(m_store, path.c_str(), SettingsRoot::kClasses, false, &key)) {
    return TLK_E_FAIL;
  }
  std::vector<SettingsValue> values;
  // `index` counts positions in the listing, not the numbers that Register uses as value names.
  if (m_store.ListValues(SettingsRoot::kClasses, key, true, &values) != SettingsStatus::kOk ||
      index >= values.size()) {
    return TLK_E_FAIL;
  }
  const SettingsValue& v = values[index];
  if (platform::WideFromUtf8(v.name).size() > kMaxValueNameChars) return TLK_E_FAIL;
  // Stricter than TextOf, which would also accept kRegExpandSz. It runs last, so `*text` changes
  // only on success.
  if (v.type != platform::kRegSz || !TextOf(v, text)) return TLK_E_FAIL;
  return TLK_S_OK;
}

TlkResult CPluginRegistry::CreateInstance(const TlkGuid& clsid, const TlkGuid& iid,
                                          void** out) const {
  if (out == nullptr) return TLK_E_POINTER;
  *out = nullptr;
  void* object = nullptr;
  TlkResult hr;
  if (const BuiltinPlugin* builtin = FindBuiltin(clsid)) {
    if (builtin->create == nullptr) return TLK_E_PROC_NOT_FOUND;
    hr = builtin->create(&clsid, &iid, &object);
  } else {
    hr = platform::CreateObject(clsid, iid, &object);
  }
  if (TLK_FAILED(hr)) return hr;  // what the class left in `object` is not ours
  if (object == nullptr) return TLK_E_POINTER;
  *out = object;
  return hr;
}

TlkResult CPluginRegistry::Register(const std::wstring& modulePath, bool machine,
                                    uint32_t* count) const {
  if (modulePath.empty() || modulePath[0] != L'/' ||
      modulePath.find(L'\0') != std::wstring::npos || Utf16Units(modulePath) > kMaxConnectStringUnits) {
    return TLK_E_INVALIDARG;
  }
  platform::LoadedModule* loaded = nullptr;
  switch (platform::LoadModule(NarrowText(modulePath), &loaded, nullptr)) {
    case platform::ModuleLoadStatus::kOk:
      break;
    case platform::ModuleLoadStatus::kNotAbsolute:
      return TLK_E_INVALIDARG;
    case platform::ModuleLoadStatus::kLoadFailed:
      return TLK_E_MODULE_NOT_FOUND;
  }
  const auto describe = reinterpret_cast<TlkGetPluginRegistrationFn>(
      platform::FindModuleExport(loaded, TLK_GET_PLUGIN_REGISTRATION_SYMBOL));
  if (describe == nullptr ||
      platform::FindModuleExport(loaded, TLK_GET_CLASS_OBJECT_SYMBOL) == nullptr) {
    return TLK_E_PROC_NOT_FOUND;
  }

  // Everything the module says is checked before anything is written.
  std::vector<ClassEntry> entries;
  for (uint32_t index = 0;; ++index) {
    if (index >= kMaxClassesPerModule) return TLK_E_INVALIDARG;
    TlkPluginRegistration info{};
    const TlkResult hr = describe(index, &info);
    if (TLK_FAILED(hr)) return hr;
    if (hr == TLK_S_FALSE) break;
    ClassEntry entry;
    entry.clsid = info.clsid;
    if (info.userTypeName == nullptr) return TLK_E_INVALIDARG;
    entry.name = info.userTypeName;
    if (entry.name.empty() || entry.name.size() > kMaxUserTypeNameChars) return TLK_E_INVALIDARG;
    if (info.progId != nullptr) {
      entry.progId = info.progId;
      if (!ValidProgId(entry.progId)) return TLK_E_INVALIDARG;
    }
    for (uint32_t i = 0; info.stdConnStrings != nullptr && info.stdConnStrings[i] != nullptr; ++i) {
      if (i >= kMaxStdConnStrings) return TLK_E_INVALIDARG;
      std::wstring text = info.stdConnStrings[i];
      if (Utf16Units(text) > kMaxConnectStringUnits) return TLK_E_INVALIDARG;
      entry.stdConnStrings.push_back(std::move(text));
    }
    for (const ClassEntry& other : entries) {
      if (GuidEqual(other.clsid, entry.clsid)) return TLK_E_INVALIDARG;
    }
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return TLK_E_INVALIDARG;

  const SettingsPath classes{"Software", "Classes"};
  const SettingsStatus s = m_store.Write(
      machine ? SettingsRoot::kMachine : SettingsRoot::kUser, [&](SettingsWriter& w) {
        for (const ClassEntry& e : entries) {
          const std::string clsidText = GuidToUtf8(e.clsid);
          SettingsPath key = classes;
          key.insert(key.end(), {"CLSID", clsidText});
          // A ProgID that changed no longer maps to this class.
          SettingsValue old;
          SettingsStatus r = w.QueryValue(key, "ProgID", &old);
          std::wstring oldProgId;
          if (r == SettingsStatus::kOk && TextOf(old, &oldProgId) && oldProgId != e.progId) {
            r = DropProgId(w, classes, oldProgId, clsidText);
            if (r != SettingsStatus::kOk) return r;
          } else if (r != SettingsStatus::kOk && r != SettingsStatus::kNotFound) {
            return r;
          }
          if ((r = SetText(w, key, "", e.name)) != SettingsStatus::kOk) return r;
          if ((r = SetText(w, key, "Module", modulePath)) != SettingsStatus::kOk) return r;
          if (e.progId.empty()) {
            r = IgnoreMissing(w.DeleteValue(key, "ProgID"));
          } else {
            r = SetText(w, key, "ProgID", e.progId);
            SettingsPath progKey = classes;
            progKey.push_back(platform::Utf8FromWide(e.progId));
            if (r == SettingsStatus::kOk) r = SetText(w, progKey, "", e.name);
            progKey.push_back("CLSID");
            if (r == SettingsStatus::kOk) r = SetText(w, progKey, "", GuidToText(e.clsid));
          }
          if (r != SettingsStatus::kOk) return r;
          SettingsPath category = key;
          category.insert(category.end(), {"Implemented Categories", CategoryText()});
          if ((r = w.CreateKey(category)) != SettingsStatus::kOk) return r;
          SettingsPath std = key;
          std.insert(std.end(), {"PrivateData", "StdConnStrings"});
          if ((r = IgnoreMissing(w.DeleteKey(std))) != SettingsStatus::kOk) return r;
          if ((r = w.CreateKey(std)) != SettingsStatus::kOk) return r;
          for (size_t i = 0; i < e.stdConnStrings.size(); ++i) {
            if ((r = SetText(w, std, std::to_string(i), e.stdConnStrings[i])) != SettingsStatus::kOk) {
              return r;
            }
          }
        }
        return SettingsStatus::kOk;
      });
  if (s != SettingsStatus::kOk) return platform::StoreResult(s, TLK_E_FAIL);
  if (count != nullptr) *count = static_cast<uint32_t>(entries.size());
  return TLK_S_OK;
}

TlkResult CPluginRegistry::Unregister(const std::wstring& target, bool machine,
                                      uint32_t* count) const {
  TlkGuid clsid;
  const bool byClass = GuidFromText(target, &clsid);
  if (!byClass && (target.empty() || target[0] != L'/')) return TLK_E_INVALIDARG;
  const SettingsPath classes{"Software", "Classes"};
  const SettingsRoot root = machine ? SettingsRoot::kMachine : SettingsRoot::kUser;
  // Nothing registered there: no write (which would create the database).
  const SettingsStatus registered = m_store.KeyExists(root, {"Software", "Classes", "CLSID"});
  if (registered != SettingsStatus::kOk) return platform::StoreResult(registered, TLK_E_CLASS_NOT_REGISTERED);
  uint32_t removed = 0;
  const SettingsStatus s = m_store.Write(root, [&](SettingsWriter& w) {
        removed = 0;
        SettingsPath clsidRoot = classes;
        clsidRoot.push_back("CLSID");
        std::vector<std::string> names;
        SettingsStatus r = w.ListSubkeys(clsidRoot, &names);
        if (r == SettingsStatus::kNotFound) return SettingsStatus::kNotFound;
        if (r != SettingsStatus::kOk) return r;
        for (const std::string& name : names) {
          TlkGuid g;
          if (!GuidFromUtf8(name, &g)) continue;
          bool match = false;
          if (byClass) {
            match = GuidEqual(g, clsid);
          } else {
            SettingsPath key = clsidRoot;
            key.push_back(name);
            SettingsValue v;
            std::wstring module;
            r = w.QueryValue(key, "Module", &v);
            if (r != SettingsStatus::kOk && r != SettingsStatus::kNotFound) return r;
            match = r == SettingsStatus::kOk && TextOf(v, &module) && module == target;
          }
          if (!match) continue;
          if ((r = DropClass(w, classes, name)) != SettingsStatus::kOk) return r;
          ++removed;
        }
        return removed == 0 ? SettingsStatus::kNotFound : SettingsStatus::kOk;
      });
  if (s != SettingsStatus::kOk) return platform::StoreResult(s, TLK_E_CLASS_NOT_REGISTERED);
  if (count != nullptr) *count = removed;
  return TLK_S_OK;
}

TlkResult CreatePluginInstance(const TlkGuid& clsid, const TlkGuid& iid, void** out) {
  return CPluginRegistry::Default().CreateInstance(clsid, iid, out);
}

}  // namespace tlk::plugins
