// The settings store on Windows: the registry itself. The user root is
// HKEY_CURRENT_USER, the machine root HKEY_LOCAL_MACHINE; the classes view
// reads Software\Classes of the user, then of the machine, itself (what
// HKEY_CLASSES_ROOT merges on Windows, and Wine's does not). Paths and
// names are UTF-8 in the store's interface and UTF-16 in the registry.
// What differs from the SQLite store is the
// registry's own behaviour, which is what a Windows program sees: keys and
// values are listed in the registry's order, and a Write's changes land one
// by one (see settings_store.h). TLK_SETTINGS_DIR has no meaning here.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/settings_store.h"

namespace tlk::platform {

namespace {

constexpr size_t kMaxComponentBytes = 255;
constexpr size_t kMaxValueNameBytes = 16383;

HKEY RootKey(SettingsRoot root) {
  switch (root) {
    case SettingsRoot::kUser:
      return HKEY_CURRENT_USER;
    case SettingsRoot::kMachine:
      return HKEY_LOCAL_MACHINE;
    case SettingsRoot::kClasses:
      break;  // a view of the two roots (RegistrySettingsStore), never opened itself
  }
  return HKEY_CURRENT_USER;
}

SettingsStatus FromError(LSTATUS error) {
  switch (error) {
    case ERROR_SUCCESS:
      return SettingsStatus::kOk;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return SettingsStatus::kNotFound;
    case ERROR_ACCESS_DENIED:
      return SettingsStatus::kAccessDenied;
    case ERROR_BADDB:
    case ERROR_BADKEY:
    case ERROR_REGISTRY_CORRUPT:
    case ERROR_KEY_DELETED:
      return SettingsStatus::kDamaged;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return SettingsStatus::kInvalidArgument;
    default:
      return SettingsStatus::kFailed;
  }
}

// The registry path of `key`, or false for a bad component.
bool KeyPath(const SettingsPath& key, std::wstring* path) {
  path->clear();
  for (const std::string& part : key) {
    if (part.empty() || part.size() > kMaxComponentBytes || part.find('\\') != std::string::npos) return false;
    if (!path->empty()) path->push_back(L'\\');
    *path += WideFromUtf8(part);
  }
  return true;
}

bool ValueName(const std::string& name, std::wstring* wide) {
  if (name.size() > kMaxValueNameBytes) return false;
  *wide = WideFromUtf8(name);
  return true;
}

// An open registry key, closed when it goes.
class Key final {
 public:
  Key() = default;
  ~Key() {
    if (m_key != nullptr) RegCloseKey(m_key);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* Out() { return &m_key; }
  HKEY Get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

LSTATUS OpenKey(SettingsRoot root, const std::wstring& path, REGSAM access, Key* key) {
  return RegOpenKeyExW(RootKey(root), path.empty() ? nullptr : path.c_str(), 0, access, key->Out());
}

SettingsStatus Query(SettingsRoot root, const SettingsPath& keyPath, const std::string& name,
                     SettingsValue* value) {
  std::wstring path;
  std::wstring wideName;
  if (!KeyPath(keyPath, &path) || !ValueName(name, &wideName)) return SettingsStatus::kInvalidArgument;
  Key key;
  LSTATUS status = OpenKey(root, path, KEY_QUERY_VALUE, &key);
  if (status != ERROR_SUCCESS) return FromError(status);
  std::vector<uint8_t> data(256);
  for (;;) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    status = RegQueryValueExW(key.Get(), wideName.c_str(), nullptr, &type, data.data(), &size);
    if (status == ERROR_MORE_DATA) {
      data.resize(size);
      continue;
    }
    if (status != ERROR_SUCCESS) return FromError(status);
    data.resize(size);
    value->name = name;
    value->type = type;
    value->size = size;
    value->data = std::move(data);
    return SettingsStatus::kOk;
  }
}

SettingsStatus Values(SettingsRoot root, const SettingsPath& keyPath, bool withData,
                      std::vector<SettingsValue>* values) {
  std::wstring path;
  if (!KeyPath(keyPath, &path)) return SettingsStatus::kInvalidArgument;
  Key key;
  LSTATUS status = OpenKey(root, path, KEY_QUERY_VALUE, &key);
  if (status != ERROR_SUCCESS) return FromError(status);
  DWORD count = 0;
  DWORD maxName = 0;
  DWORD maxData = 0;
  status = RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                            &maxName, &maxData, nullptr, nullptr);
  if (status != ERROR_SUCCESS) return FromError(status);
  std::vector<SettingsValue> out;
  std::vector<wchar_t> name(maxName + 1);
  std::vector<uint8_t> data(maxData + 1);
  for (DWORD i = 0;; ++i) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    status = RegEnumValueW(key.Get(), i, name.data(), &nameLength, nullptr, &type,
                           withData ? data.data() : nullptr, &size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA) {
      // The key changed since it was measured: measure again.
      name.resize(name.size() * 2 + 256);
      data.resize(data.size() * 2 + 256);
      --i;
      continue;
    }
    if (status != ERROR_SUCCESS) return FromError(status);
    SettingsValue v;
    v.name = Utf8FromWide(std::wstring(name.data(), nameLength));
    v.type = type;
    v.size = size;
    if (withData) v.data.assign(data.begin(), data.begin() + size);
    out.push_back(std::move(v));
  }
  *values = std::move(out);
  return SettingsStatus::kOk;
}

SettingsStatus Subkeys(SettingsRoot root, const SettingsPath& keyPath, std::vector<std::string>* names) {
  std::wstring path;
  if (!KeyPath(keyPath, &path)) return SettingsStatus::kInvalidArgument;
  Key key;
  LSTATUS status = OpenKey(root, path, KEY_ENUMERATE_SUB_KEYS, &key);
  if (status != ERROR_SUCCESS) return FromError(status);
  std::vector<std::string> out;
  wchar_t name[kMaxComponentBytes + 1];
  for (DWORD i = 0;; ++i) {
    DWORD length = static_cast<DWORD>(sizeof name / sizeof name[0]);
    status = RegEnumKeyExW(key.Get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return FromError(status);
    out.push_back(Utf8FromWide(std::wstring(name, length)));
  }
  *names = std::move(out);
  return SettingsStatus::kOk;
}

class RegistryWriter final : public SettingsWriter {
 public:
  explicit RegistryWriter(SettingsRoot root) : m_root(root) {}

  SettingsStatus CreateKey(const SettingsPath& keyPath) override {
    std::wstring path;
    if (!KeyPath(keyPath, &path)) return SettingsStatus::kInvalidArgument;
    if (path.empty()) return SettingsStatus::kOk;
    Key key;
    return FromError(RegCreateKeyExW(RootKey(m_root), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_WRITE, nullptr, key.Out(), nullptr));
  }

  SettingsStatus SetValue(const SettingsPath& keyPath, const std::string& name, uint32_t type,
                          const void* data, size_t size) override {
    std::wstring path;
    std::wstring wideName;
    if (!KeyPath(keyPath, &path) || !ValueName(name, &wideName) || size > 0x7FFFFFFF ||
        (data == nullptr && size > 0)) {
      return SettingsStatus::kInvalidArgument;
    }
    Key key;
    LSTATUS status = path.empty() ? OpenKey(m_root, path, KEY_SET_VALUE, &key)
                                  : RegCreateKeyExW(RootKey(m_root), path.c_str(), 0, nullptr,
                                                    REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                                                    key.Out(), nullptr);
    if (status != ERROR_SUCCESS) return FromError(status);
    return FromError(RegSetValueExW(key.Get(), wideName.c_str(), 0, type, static_cast<const BYTE*>(data),
                                    static_cast<DWORD>(size)));
  }

  SettingsStatus DeleteValue(const SettingsPath& keyPath, const std::string& name) override {
    std::wstring path;
    std::wstring wideName;
    if (!KeyPath(keyPath, &path) || !ValueName(name, &wideName)) return SettingsStatus::kInvalidArgument;
    Key key;
    const LSTATUS status = OpenKey(m_root, path, KEY_SET_VALUE, &key);
    if (status != ERROR_SUCCESS) return FromError(status);
    return FromError(RegDeleteValueW(key.Get(), wideName.c_str()));
  }

  SettingsStatus DeleteKey(const SettingsPath& keyPath) override {
    std::wstring path;
    if (!KeyPath(keyPath, &path) || path.empty()) return SettingsStatus::kInvalidArgument;
    // The key itself, its subkeys and its values.
    return FromError(RegDeleteTreeW(RootKey(m_root), path.c_str()));
  }

  SettingsStatus QueryValue(const SettingsPath& key, const std::string& name, SettingsValue* value) override {
    return Query(m_root, key, name, value);
  }
  SettingsStatus ListValues(const SettingsPath& key, bool withData, std::vector<SettingsValue>* values) override {
    return Values(m_root, key, withData, values);
  }
  SettingsStatus ListSubkeys(const SettingsPath& key, std::vector<std::string>* names) override {
    return Subkeys(m_root, key, names);
  }

 private:
  SettingsRoot m_root;
};

// `key` of the classes view as a key of the user or the machine root.
SettingsPath ClassesKey(const SettingsPath& key) {
  SettingsPath path = {"Software", "Classes"};
  path.insert(path.end(), key.begin(), key.end());
  return path;
}

bool SameName(const std::string& a, const std::string& b) {
  return CompareStringOrdinal(WideFromUtf8(a).c_str(), -1, WideFromUtf8(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

SettingsStatus Exists(SettingsRoot root, const SettingsPath& keyPath) {
  std::wstring path;
  if (!KeyPath(keyPath, &path)) return SettingsStatus::kInvalidArgument;
  Key key;
  return FromError(OpenKey(root, path, KEY_READ, &key));
}

class RegistrySettingsStore final : public SettingsStore {
 public:
  SettingsStatus KeyExists(SettingsRoot root, const SettingsPath& key) override {
    if (root != SettingsRoot::kClasses) return Exists(root, key);
    const SettingsStatus user = Exists(SettingsRoot::kUser, ClassesKey(key));
    return user != SettingsStatus::kNotFound ? user : Exists(SettingsRoot::kMachine, ClassesKey(key));
  }

  SettingsStatus QueryValue(SettingsRoot root, const SettingsPath& key, const std::string& name,
                            SettingsValue* value) override {
    if (root != SettingsRoot::kClasses) return Query(root, key, name, value);
    const SettingsStatus user = Query(SettingsRoot::kUser, ClassesKey(key), name, value);
    return user != SettingsStatus::kNotFound ? user
                                             : Query(SettingsRoot::kMachine, ClassesKey(key), name, value);
  }

  SettingsStatus ListValues(SettingsRoot root, const SettingsPath& key, bool withData,
                            std::vector<SettingsValue>* values) override {
    if (root != SettingsRoot::kClasses) return Values(root, key, withData, values);
    const SettingsStatus user = Values(SettingsRoot::kUser, ClassesKey(key), withData, values);
    return user != SettingsStatus::kNotFound ? user
                                             : Values(SettingsRoot::kMachine, ClassesKey(key), withData, values);
  }

  SettingsStatus ListSubkeys(SettingsRoot root, const SettingsPath& key, std::vector<std::string>* names) override {
    if (root != SettingsRoot::kClasses) return Subkeys(root, key, names);
    std::vector<std::string> user;
    std::vector<std::string> machine;
    const SettingsStatus u = Subkeys(SettingsRoot::kUser, ClassesKey(key), &user);
    const SettingsStatus m = Subkeys(SettingsRoot::kMachine, ClassesKey(key), &machine);
    if (u != SettingsStatus::kOk && u != SettingsStatus::kNotFound) return u;
    if (m != SettingsStatus::kOk && m != SettingsStatus::kNotFound) return m;
    if (u == SettingsStatus::kNotFound && m == SettingsStatus::kNotFound) return SettingsStatus::kNotFound;
    // The user's subkeys, then those of the machine the user does not have.
    for (const std::string& name : machine) {
      bool shadowed = false;
      for (const std::string& own : user) shadowed = shadowed || SameName(own, name);
      if (!shadowed) user.push_back(name);
    }
    *names = std::move(user);
    return SettingsStatus::kOk;
  }

  SettingsStatus Write(SettingsRoot root,
                       const std::function<SettingsStatus(SettingsWriter&)>& change) override {
    if (root == SettingsRoot::kClasses) return SettingsStatus::kInvalidArgument;
    RegistryWriter writer(root);
    return change(writer);
  }
};

}  // namespace

SettingsStore& SettingsStore::Default() {
  static RegistrySettingsStore* const store = new RegistrySettingsStore();
  return *store;
}

}  // namespace tlk::platform
