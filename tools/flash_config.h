// Where a target's flash programmer lives and how it is commanded: the
// command/status variable, the I/O buffer, the address width, the command
// values, the timeout and (optionally) the flash region. It comes from the
// options of `tlk flash`, from a config file (--flash-config) and, under
// --sim, from `tlk-sim --describe`; each later source fills in what the
// earlier left out (options win). The config file is JSON (the keys of
// tlk-sim's "flash" object, or a whole `tlk-sim --describe` document) or
// lines of KEY = VALUE with the same keys (see parseFlashConfig). Plain
// values; used from the tool's one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json.h"

namespace tlk {

struct FlashSettings {
  std::optional<uint64_t> cmdStatusAddress;  // target units
  std::optional<uint64_t> cmdStatusSize;     // 1, 2 or 4 bytes
  std::optional<uint64_t> ioBufferAddress;   // target units
  std::optional<uint64_t> ioBufferSize;      // bytes
  std::optional<bool> addr32;                // 32-bit flash addresses (default: 16-bit)
  std::optional<uint64_t> timeoutMs;         // time for one command (default 5000)
  std::optional<uint64_t> erase, program, read, verify;  // command values
  std::optional<uint64_t> flashAddress;      // the flash region: first address (target units)
  std::optional<uint64_t> flashSize;         // and its size in bytes
  std::optional<uint64_t> pageSize;          // bytes of the flash's erase unit (page, sector)

  // Fills what this one lacks from `other`.
  void fillFrom(const FlashSettings& other);
};

// Parses the text of a config file; `name` is used in messages. JSON when
// the text starts with '{', else KEY = VALUE lines ('#' starts a comment):
//   cmdStatusAddress, cmdStatusSize, ioBufferAddress, ioBufferSize,
//   addr32 (true/false, 1/0), timeoutMs, address and size (the flash
//   region), pageSize (its erase unit in bytes), erase, program, read, verify (command values; in JSON also
//   inside "commands").
// Throws UsageError naming the line or key at fault.
FlashSettings parseFlashConfig(const std::string& text, const std::string& name);

// Reads and parses a config file. Throws ToolError (unreadable) or
// UsageError.
FlashSettings readFlashConfig(const std::string& path);

// The "flash" object of a `tlk-sim --describe` document. Throws ToolError.
FlashSettings flashSettingsOfSim(const std::string& describeText);

}  // namespace tlk
