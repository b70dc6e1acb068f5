// A variable of the page: what a request names (a "path" resolved through
// the board's firmware symbols, or a raw "address" with "size", "signed" and
// "float"), how its host-order bytes read as a number (bit fields shifted
// and masked, enums as their integer, floats as floats), and how a value
// the page sends is turned into the bytes (and the mask of a bit field) to
// write.
//
// Threads: plain values and functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "../../json.h"

namespace tlk::serve::web {

class BoardSymbols;

// The member `key` of `j`, or null when `j` is no object or lacks it (a
// request's fields are read this way, never by operator[] on a const
// object, which must not meet a missing key).
const Json& member(const Json& j, const char* key);

struct PageVariable {
  std::string path;  // empty for a raw variable
  uint64_t address = 0;  // target address units
  uint8_t size = 4;      // bytes of the storage unit: 1, 2, 4 or 8
  bool isSigned = false;
  bool isFloat = false;
  bool isBool = false;
  bool isEnum = false;
  uint32_t bitOffset = 0;  // bit fields: the field's lowest bit in the unit
  uint32_t bitWidth = 0;   // 0: not a bit field
  std::string type;        // the type's name as the firmware says it (path only)
  uint32_t typeId = 0;     // the symbols' type, for enumerators by name
  Json enumerators;        // enums: [{"name","value"}...]; null otherwise

  // What was resolved, as "sampling" and "capture" hand it back.
  Json json() const;
  // The value of the host-order bytes of the unit.
  double value(const uint8_t* bytes) const;
  // Width in bits of the value: the field's or the unit's.
  unsigned bits() const { return bitWidth != 0 ? bitWidth : size * 8u; }
};

// Resolves one VAR of a request: {"path":...} through `symbols` (null when
// the board has no firmware file) or {"address","size","signed","float"}.
// Only scalars can be sampled and written. Returns the variable, or sets
// `why` to the reason it is refused.
std::optional<PageVariable> resolveVariable(const Json& var, BoardSymbols* symbols, std::string* why);

// The bytes to write for `value` (a number, or an enumerator's name for an
// enum): the unit's host-order `bytes`, and for a bit field the `mask` of
// its bits. `written` is the value as a number. False with `why` when the
// value does not fit the variable.
struct WriteBytes {
  uint8_t bytes[8] = {};
  uint8_t mask[8] = {};
  bool masked = false;
  Json written;
};
bool encodeWrite(const PageVariable& var, const Json& value, BoardSymbols* symbols, WriteBytes* out,
                 std::string* why);

}  // namespace tlk::serve::web
