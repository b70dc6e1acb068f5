// COM port mappings in the settings store. See com_port_store.h.
#include "serial/com_port_store.h"

#include <vector>

#include "resources/open_failure.h"

namespace tlk {
namespace {

using platform::SettingsRoot;
using platform::SettingsStatus;

SettingsRoot RootOf(bool machine) { return machine ? SettingsRoot::kMachine : SettingsRoot::kUser; }

std::string ValueName(int comNumber) { return "COM" + std::to_string(comNumber); }

bool UsablePath(const std::string& path) {
  if (path.empty() || path.size() > kMaxComPortPathBytes || path[0] != '/') return false;
  for (const char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

ComPortStore& ComPortStore::Default() {
  static ComPortStore* const store = new ComPortStore(platform::SettingsStore::Default());  // never destroyed
  return *store;
}

TlkResult ComPortStore::Save(int comNumber, bool machine, const std::string& path) const {
  if (comNumber < 1 || !UsablePath(path)) return TLK_E_INVALIDARG;
  const std::vector<uint8_t> data = platform::EncodeRegString(platform::WideFromUtf8(path));
  const std::string name = ValueName(comNumber);
  const SettingsStatus s = m_store.Write(RootOf(machine), [&](platform::SettingsWriter& w) {
    w.DeleteValue(platform::PortsKeyPath(), name);  // a value of another type goes as well
    return w.SetValue(platform::PortsKeyPath(), name, platform::kRegSz, data.data(), data.size());
  });
  return s == SettingsStatus::kOk ? TLK_S_OK : Failed(s, machine);
}

TlkResult ComPortStore::Load(int comNumber, bool machine, std::string* path) const {
  if (comNumber < 1) return TLK_E_INVALIDARG;
  platform::SettingsValue value;
  const SettingsStatus s = m_store.QueryValue(RootOf(machine), platform::PortsKeyPath(), ValueName(comNumber), &value);
  if (s != SettingsStatus::kOk) return Failed(s, machine);
  if (value.type != platform::kRegSz && value.type != platform::kRegExpandSz) return TLK_E_FAIL;
  std::string text = platform::Utf8FromWide(platform::DecodeRegString(value.data.data(), value.data.size()));
  if (text.empty()) return TLK_E_FAIL;  // an empty value maps nothing (the open passes over it)
  *path = std::move(text);
  return TLK_S_OK;
}

TlkResult ComPortStore::Delete(int comNumber, bool machine) const {
  if (comNumber < 1) return TLK_E_INVALIDARG;
  const std::string name = ValueName(comNumber);
  const SettingsStatus s = m_store.Write(
      RootOf(machine), [&](platform::SettingsWriter& w) { return w.DeleteValue(platform::PortsKeyPath(), name); });
  return s == SettingsStatus::kOk ? TLK_S_OK : Failed(s, machine);
}

TlkResult ComPortStore::Failed(SettingsStatus status, bool machine) const {
  switch (status) {
    case SettingsStatus::kNotFound: return TLK_E_FAIL;
    case SettingsStatus::kInvalidArgument: return TLK_E_INVALIDARG;
    case SettingsStatus::kAccessDenied: return TLK_E_ACCESSDENIED;
    case SettingsStatus::kDamaged: {
      const std::string file = m_store.Location(RootOf(machine));
      TlkOpenFailure failure{};
      failure.result = TLK_E_SETTINGS_DAMAGED;
      failure.cause = TLK_OPENFAIL_SETTINGS_DAMAGED;
      CopyOpenFailureText(failure.path, sizeof failure.path, file.c_str());
      const std::string text =
          (file.empty() ? std::string(machine ? "the machine's settings" : "the user's settings") : file) +
          ": damaged or not a settings database";
      CopyOpenFailureText(failure.text, sizeof failure.text, text.c_str());
      StoreLastOpenFailure(failure);
      return TLK_E_SETTINGS_DAMAGED;
    }
    default: return TLK_E_FAIL;
  }
}

}  // namespace tlk
