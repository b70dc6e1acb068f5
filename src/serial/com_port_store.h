// The COM port mappings of the settings store: one kRegSz value COM<n>
// under Software\Quorvane\Tarvelo\Ports per mapped number, for the current
// user or for the machine, holding the device path that COM<n> opens (the
// open looks at TLK_COM<n> first, then the user's value, then the
// machine's). Paths are absolute, UTF-8, 1 to 255 bytes, without control
// characters.
//
// A call that fails because a settings file is damaged gives
// TLK_E_SETTINGS_DAMAGED and leaves the file's name in the record of the
// last failed open (cause TLK_OPENFAIL_SETTINGS_DAMAGED), as the named
// connections do.
//
// Threads: every member may be called from any thread; the store gives each
// call a transaction or connection of its own.
#ifndef TLK_SERIAL_COM_PORT_STORE_H
#define TLK_SERIAL_COM_PORT_STORE_H

#include <string>

#include "platform/settings_store.h"
#include "tlkcom.h"

namespace tlk {

constexpr size_t kMaxComPortPathBytes = 255;

class ComPortStore final {
 public:
  explicit ComPortStore(platform::SettingsStore& store) : m_store(store) {}
  static ComPortStore& Default();

  // Maps COM<comNumber> to `path`, replacing any mapping of that number in
  // that scope in one step. TLK_S_OK; TLK_E_INVALIDARG for a number below 1
  // or a path outside the rules above; TLK_E_ACCESSDENIED when the store
  // cannot be written; TLK_E_SETTINGS_DAMAGED; TLK_E_FAIL otherwise.
  TlkResult Save(int comNumber, bool machine, const std::string& path) const;
  // The path stored for COM<comNumber> in that scope: TLK_S_OK; TLK_E_FAIL
  // when none is (or the value is no usable text); TLK_E_INVALIDARG for a
  // number below 1; TLK_E_ACCESSDENIED; TLK_E_SETTINGS_DAMAGED.
  TlkResult Load(int comNumber, bool machine, std::string* path) const;
  // Removes the mapping: TLK_S_OK; TLK_E_FAIL when there is none;
  // TLK_E_INVALIDARG, TLK_E_ACCESSDENIED, TLK_E_SETTINGS_DAMAGED as above.
  TlkResult Delete(int comNumber, bool machine) const;

 private:
  // The result of a store failure, noting a damaged file in the record.
  TlkResult Failed(platform::SettingsStatus status, bool machine) const;

  platform::SettingsStore& m_store;
};

}  // namespace tlk

#endif  // TLK_SERIAL_COM_PORT_STORE_H
