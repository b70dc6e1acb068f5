// Named connections on the settings store. See named_connections.h.
#include "plugins/named_connections.h"

#include <vector>

#include "plugins/registry_path.h"
#include "resources/open_failure.h"

namespace tlk::plugins {
namespace {

using platform::SettingsPath;
using platform::SettingsRoot;
using platform::SettingsStatus;
using platform::SettingsValue;

// The components are separated by newlines, the form in which paths go to OpenRegistryPath.
constexpr const char kKeyPath[] = "Software\nQuorvane\nTarvelo\nNamed Connections";

SettingsRoot RootOf(bool machine) { return machine ? SettingsRoot::kMachine : SettingsRoot::kUser; }

// Looks at type and size but not at the bytes, so Load and Enumerate refuse the same values.
bool UsableSize(const SettingsValue& v) {
  return v.type == platform::kRegSz && v.size >= 1 && v.size <= kMaxStoredStringBytes;
}

bool IsSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

// A name that the first-field rule of a connect string can give back: no
// ';' (the field ends there), no blanks at either end (leading ones are
// skipped, trailing ones are hard to type and to see) and no control
// characters.
bool FindableName(const std::wstring& name) {
  if (IsSpace(name.front()) || IsSpace(name.back())) return false;
  for (const wchar_t c : name) {
    if (c == L';' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

}  // namespace

NamedConnections& NamedConnections::Default() {
  // Initialised once even when several threads make the first call together.
  static NamedConnections* const connections =
      new NamedConnections(platform::SettingsStore::Default());  // never destroyed
  return *connections;
}

TlkResult NamedConnections::Save(const std::wstring& name, bool machine,
                                 const std::wstring& text) const {
  if (name.empty() || name.size() > kMaxConnectionNameChars ||
      text.size() > kMaxStoredStringChars || !FindableName(name)) {
    return TLK_E_INVALIDARG;
  }
  SettingsPath key;
  if (!OpenRegistryPath(m_store, kKeyPath, RootOf(machine), true, &key)) {
    return Noted(TLK_E_ACCESSDENIED, machine);
  }
  const std::string valueName = platform::Utf8FromWide(name);
  const std::vector<uint8_t> data = platform::EncodeRegString(text);
  const SettingsStatus s = m_store.Write(RootOf(machine), [&](platform::SettingsWriter& w) {
    w.DeleteValue(key, valueName);  // a value of another type goes as well
    return w.SetValue(key, valueName, platform::kRegSz, data.data(), data.size());
  });
  if (s == SettingsStatus::kInvalidArgument) return TLK_E_INVALIDARG;
  return s == SettingsStatus::kOk ? TLK_S_OK : Noted(TLK_E_FAIL, machine);
}

TlkResult NamedConnections::Load(const std::wstring& name, bool machine,
                                 std::wstring* text) const {
  const TlkResult hr = LoadQuietly(name, machine, text);
  return hr == TLK_S_OK ? hr : Noted(hr, machine);
}

TlkResult NamedConnections::LoadQuietly(const std::wstring& name, bool machine,
                                        std::wstring* text) const {
  SettingsPath key;
  if (!OpenRegistryPath(m_store, kKeyPath, RootOf(machine), false, &key)) {
    return TLK_E_ACCESSDENIED;
  }
  if (name.empty() || name.size() > kMaxConnectionNameChars) return TLK_E_FAIL;
  SettingsValue value;
  if (m_store.QueryValue(RootOf(machine), key, platform::Utf8FromWide(name), &value) !=
          SettingsStatus::kOk ||
      !UsableSize(value)) {
    return TLK_E_FAIL;
  }
  *text = platform::DecodeRegString(value.data.data(), value.data.size());
  return TLK_S_OK;
}

TlkResult NamedConnections::Delete(const std::wstring& name, bool machine) const {
  SettingsPath key;
  if (!OpenRegistryPath(m_store, kKeyPath, RootOf(machine), true, &key)) {
    return Noted(TLK_E_ACCESSDENIED, machine);
  }
  if (name.empty() || name.size() > kMaxConnectionNameChars) return TLK_E_FAIL;
  const std::string valueName = platform::Utf8FromWide(name);
  const SettingsStatus s = m_store.Write(
      RootOf(machine), [&](platform::SettingsWriter& w) { return w.DeleteValue(key, valueName); });
  return s == SettingsStatus::kOk ? TLK_S_OK : Noted(TLK_E_FAIL, machine);
}

TlkResult NamedConnections::Enumerate(uint32_t index, bool machine, std::wstring* name) const {
  SettingsPath key;
  if (!OpenRegistryPath(m_store, kKeyPath, RootOf(machine), false, &key)) {
    return Noted(TLK_E_ACCESSDENIED, machine);
  }
  std::vector<SettingsValue> values;
  if (m_store.ListValues(RootOf(machine), key, false, &values) != SettingsStatus::kOk ||
      index >= values.size() || !UsableSize(values[index])) {
    return TLK_E_FAIL;
  }
  std::wstring found = platform::WideFromUtf8(values[index].name);
  if (found.empty() || found.size() > kMaxConnectionNameChars) return TLK_E_FAIL;
  *name = std::move(found);
  return TLK_S_OK;
}

TlkResult NamedConnections::Find(const wchar_t* connectString, bool* machine,
                                 std::wstring* text) const {
  if (connectString == nullptr) return TLK_E_POINTER;
  const wchar_t* field = connectString;
  while (IsSpace(*field)) ++field;
  size_t length = 0;
  while (field[length] != L'\0' && field[length] != L';') {
    if (++length > kMaxConnectionNameChars) return TLK_E_INVALIDARG;
  }
  const std::wstring name(field, length);
  if (LoadQuietly(name, false, text) == TLK_S_OK) {
    *machine = false;
    return TLK_S_OK;
  }
  const TlkResult hr = LoadQuietly(name, true, text);
  if (hr == TLK_S_OK) {
    *machine = true;
    return hr;
  }
  // Neither store had it: a damaged one may be why.
  if (!NoteDamaged(hr, false)) NoteDamaged(hr, true);
  return hr;
}

TlkResult NamedConnections::LoadForOpen(const wchar_t* connectString, std::wstring* text) const {
  bool machine = false;
  std::wstring first;
  if (Find(connectString, &machine, &first) != TLK_S_OK || first.empty()) {
    // The open goes on to fail as an invalid connect string: say so in the
    // record of a damaged store.
    if (!NoteDamaged(TLK_E_CONNECT_STRING, false)) NoteDamaged(TLK_E_CONNECT_STRING, true);
    return TLK_S_FALSE;
  }
  std::wstring stored;
  if (Find(connectString, &machine, &stored) != TLK_S_OK || stored.size() > first.size()) {
    return TLK_E_CONNECT_STRING;
  }
  *text = std::move(stored);
  return TLK_S_OK;
}

bool NamedConnections::NoteDamaged(TlkResult result, bool machine) const {
  if (m_store.KeyExists(RootOf(machine), SettingsPath()) != SettingsStatus::kDamaged) return false;
  const std::string file = m_store.Location(RootOf(machine));
  TlkOpenFailure failure{};
  failure.result = result;
  failure.cause = TLK_OPENFAIL_SETTINGS_DAMAGED;
  CopyOpenFailureText(failure.path, sizeof failure.path, file.c_str());
  const std::string text = (file.empty() ? std::string(machine ? "the machine's settings" : "the user's settings")
                                         : file) +
                           ": damaged or not a settings database";
  CopyOpenFailureText(failure.text, sizeof failure.text, text.c_str());
  StoreLastOpenFailure(failure);
  return true;
}

TlkResult NamedConnections::Noted(TlkResult result, bool machine) const {
  NoteDamaged(result, machine);
  return result;
}

}  // namespace tlk::plugins
