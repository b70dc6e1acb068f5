// Named connections: connect strings stored under a name of the user's
// choice, for the current user or the whole machine, in the settings store
// key Software\Quorvane\Tarvelo\Named Connections (one kRegSz value per
// name). A stored string may itself name a plug-in, a serial port or
// another named connection.
//
// Limits: names are 1 to 255 characters; a stored string's data is at most
// 65,535 bytes, that is 32,766 characters and its terminator. Save refuses
// anything load and enumeration would not give back.
//
// A call that fails because a settings file is damaged or is no settings
// database keeps its result code and leaves the reason in the record of
// the last failed open (cause TLK_OPENFAIL_SETTINGS_DAMAGED, the file in
// `path`), as a failed open does.
//
// Threads: every function may be called from any thread; the store gives
// each call a transaction or connection of its own.
#ifndef TLK_PLUGINS_NAMED_CONNECTIONS_H
#define TLK_PLUGINS_NAMED_CONNECTIONS_H

#include <cstdint>
#include <string>

#include "platform/settings_store.h"
#include "tlkcom.h"

namespace tlk::plugins {

constexpr size_t kMaxConnectionNameChars = 255;
constexpr size_t kMaxStoredStringBytes = 65535;
constexpr size_t kMaxStoredStringChars = kMaxStoredStringBytes / 2 - 1;

class NamedConnections final {
 public:
  explicit NamedConnections(platform::SettingsStore& store) : m_store(store) {}
  static NamedConnections& Default();

  // TLK_S_OK; TLK_E_INVALIDARG for a name or string out of the limits or a
  // name that no connect string's first field could give back (a ';',
  // blanks at either end, control characters);
  // TLK_E_ACCESSDENIED when the key cannot be opened or created; TLK_E_FAIL
  // when the value cannot be written. Replacing a value is one transaction.
  TlkResult Save(const std::wstring& name, bool machine, const std::wstring& text) const;
  // TLK_S_OK with the string; TLK_E_ACCESSDENIED when the key does not open;
  // TLK_E_FAIL when the value is missing, no kRegSz, or of 0 or more than
  // 65,535 bytes.
  TlkResult Load(const std::wstring& name, bool machine, std::wstring* text) const;
  // TLK_S_OK; TLK_E_ACCESSDENIED; TLK_E_FAIL when there is no such value.
  TlkResult Delete(const std::wstring& name, bool machine) const;
  // The name of value number `index`: TLK_S_OK; TLK_E_ACCESSDENIED;
  // TLK_E_FAIL past the last value or for a value that load would refuse.
  TlkResult Enumerate(uint32_t index, bool machine, std::wstring* name) const;

  // The first field of a connect string looked up as a name, the user's
  // first, then the machine's: TLK_S_OK with the string and the scope it
  // was found in; TLK_E_INVALIDARG for a field over 255 characters; else
  // the machine-wide load's failure.
  TlkResult Find(const wchar_t* connectString, bool* machine, std::wstring* text) const;

  // What an open of `connectString` as a named connection follows: its
  // size first, then the string. TLK_S_FALSE when it names no stored string
  // (or an empty one); TLK_E_CONNECT_STRING when the string grew between the
  // two reads (another process saved it meanwhile), so that no string is
  // ever opened cut to the first size; else TLK_S_OK with the string.
  TlkResult LoadForOpen(const wchar_t* connectString, std::wstring* text) const;

 private:
  // Load without recording a damaged store.
  TlkResult LoadQuietly(const std::wstring& name, bool machine, std::wstring* text) const;
  // Records `result` with the reason when the root's file is damaged;
  // true when it is.
  bool NoteDamaged(TlkResult result, bool machine) const;
  // `result`, after NoteDamaged.
  TlkResult Noted(TlkResult result, bool machine) const;

  platform::SettingsStore& m_store;
};

}  // namespace tlk::plugins

#endif  // TLK_PLUGINS_NAMED_CONNECTIONS_H
