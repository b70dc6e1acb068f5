// The settings store: keys and typed values in the registry's model, in two
// roots (the current user and the machine) and a classes view that shows
// Software\Classes of the user, then of the machine. A key is named by its
// path of components; values have a name (empty: the key's default value), a
// type (kRegSz, kRegDword, ...) and data bytes; keys and values are listed in
// the order they were created. Names compare without regard to ASCII case.
//
// Every Write is one transaction: all of its changes land, or none does.
// Reads of a root that has no database yet see an empty store; a write
// creates the database and its folder. A damaged database gives kDamaged and
// is never changed.
//
// On Windows the store is the registry itself (HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE; the classes view is their Software\Classes), and where the registry behaves
// otherwise its behaviour holds: keys and values are listed in the
// registry's order (not always the order of creation), and a Write is no
// transaction: each change lands when it is made, so a change function that
// fails part way leaves the changes it made before. A damaged registry hive
// is the system's to report.
//
// Threads and processes: every member may be called from any thread; each
// call works on a connection of its own. Several processes may write at the
// same time; each waits for the others and nothing is lost.
#ifndef TLK_PLATFORM_SETTINGS_STORE_H
#define TLK_PLATFORM_SETTINGS_STORE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tlk::platform {

enum class SettingsRoot {
  kUser,     // the current user's settings
  kMachine,  // the machine's settings, shared by all users
  kClasses,  // read-only view: Software\Classes of the user, then the machine
};

// Value types, with the registry's numbers.
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;          // text: UTF-16LE with a terminating NUL
constexpr uint32_t kRegExpandSz = 2;    // text, as kRegSz
constexpr uint32_t kRegBinary = 3;      // bytes
constexpr uint32_t kRegDword = 4;       // 32-bit little-endian
constexpr uint32_t kRegMultiSz = 7;     // texts, each with a NUL, and a final NUL
constexpr uint32_t kRegQword = 11;      // 64-bit little-endian

enum class SettingsStatus {
  kOk,
  kNotFound,         // the key or value does not exist
  kInvalidArgument,  // a bad path component or value name, or a write to kClasses
  kDamaged,          // the database file is damaged or not a settings database
  kAccessDenied,     // the file or its folder cannot be read or written
  kFailed,           // any other failure of the store (disk full, timeout waiting for a writer)
};

// Key path components. Each component is 1 to 255 bytes of UTF-8 without
// a backslash; the empty path is the root itself.
using SettingsPath = std::vector<std::string>;

struct SettingsValue {
  std::string name;           // UTF-8, up to 16383 bytes; empty for the default value
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;  // empty when listed without data
  uint32_t size = 0;          // the data size in bytes, also when listed without data
};

// The changes of one transaction, handed to the function passed to Write.
// Every member works inside that transaction; the writer is valid only during
// the call.
class SettingsWriter {
 public:
  virtual ~SettingsWriter() = default;

  // Creates the key and any missing parents; an existing key is kOk.
  virtual SettingsStatus CreateKey(const SettingsPath& key) = 0;

  // Sets a value, creating the key when needed. A value of that name keeps
  // its place in the order and takes the new type and data.
  virtual SettingsStatus SetValue(const SettingsPath& key, const std::string& name, uint32_t type,
                                  const void* data, size_t size) = 0;

  // Removes a value; kNotFound when the key or the value does not exist.
  virtual SettingsStatus DeleteValue(const SettingsPath& key, const std::string& name) = 0;

  // Removes a key with all its subkeys and values; kNotFound when it does not
  // exist, kInvalidArgument for the root.
  virtual SettingsStatus DeleteKey(const SettingsPath& key) = 0;

  // Reads, inside the transaction, as SettingsStore does.
  virtual SettingsStatus QueryValue(const SettingsPath& key, const std::string& name,
                                    SettingsValue* value) = 0;
  virtual SettingsStatus ListValues(const SettingsPath& key, bool withData,
                                    std::vector<SettingsValue>* values) = 0;
  virtual SettingsStatus ListSubkeys(const SettingsPath& key, std::vector<std::string>* names) = 0;
};

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // kOk when the key exists, kNotFound when not (or a failure).
  virtual SettingsStatus KeyExists(SettingsRoot root, const SettingsPath& key) = 0;

  // Reads one value with its data. On failure `*value` is left unchanged.
  virtual SettingsStatus QueryValue(SettingsRoot root, const SettingsPath& key,
                                    const std::string& name, SettingsValue* value) = 0;

  // Lists the values of a key in creation order, with or without their data
  // (the size is filled either way). kNotFound when the key does not exist.
  // In the classes view the values are those of the user's key when it
  // exists, else of the machine's.
  virtual SettingsStatus ListValues(SettingsRoot root, const SettingsPath& key, bool withData,
                                    std::vector<SettingsValue>* values) = 0;

  // Lists the names of a key's subkeys in creation order; kNotFound when the
  // key does not exist. In the classes view: the user's subkeys, then those
  // of the machine that the user does not have.
  virtual SettingsStatus ListSubkeys(SettingsRoot root, const SettingsPath& key,
                                     std::vector<std::string>* names) = 0;

  // Runs `change` in one transaction on the user or machine root and commits
  // it when `change` returns kOk; any other result rolls everything back and
  // is returned. kInvalidArgument for the classes view.
  virtual SettingsStatus Write(SettingsRoot root,
                               const std::function<SettingsStatus(SettingsWriter&)>& change) = 0;

  // Where the user or machine root is kept, for messages (a file path);
  // empty when the store has no such place.
  virtual std::string Location(SettingsRoot root) const {
    (void)root;
    return std::string();
  }

  // The store of this platform. Its files are found anew on every call:
  // $TLK_SETTINGS_DIR/user.db and machine.db when that variable is set (and
  // the process is not running with raised privileges), else
  // ${XDG_CONFIG_HOME:-$HOME/.config}/tlkcom/settings.db and
  // /var/lib/tlkcom/settings.db. Never destroyed.
  static SettingsStore& Default();
};

// kRegSz data of `text`: UTF-16LE code units and a terminating NUL, so that
// sizes in bytes mean the same whatever the size of wchar_t. Characters that
// are no Unicode scalar value are stored as U+FFFD.
std::vector<uint8_t> EncodeRegString(const std::wstring& text);

// The text of kRegSz data of `size` bytes: read up to the first NUL code unit
// or the end of the data, whichever comes first; a trailing odd byte is
// ignored, never read past; unpaired surrogates become U+FFFD.
std::wstring DecodeRegString(const uint8_t* data, size_t size);

// UTF-8 text to wide text and back (invalid sequences become U+FFFD).
std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);

// The settings key of the COM port mapping: Software\Quorvane\Tarvelo\Ports.
const SettingsPath& PortsKeyPath();

// Looks up the value COM<n> under the ports key of the user, then of the
// machine; true with the device path when one is a non-empty text.
bool LookupComPortInStore(int comNumber, std::string* path);

}  // namespace tlk::platform

#endif  // TLK_PLATFORM_SETTINGS_STORE_H
