// Value types of the tool (u8 ... f64 and raw sizes), number parsing and the
// text and JSON forms of values. Values travel as host-order bytes, as the
// library's variable reads and writes take and deliver them. Pure functions;
// safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tlk {

enum class ValueType { U8, I8, U16, I16, U32, I32, U64, I64, F32, F64, Raw };

// A type and its size in bytes. Raw is an unsigned value of 1 to 8 bytes that
// has no type name: `read ADDR 3`.
struct ValueSpec {
  ValueType type = ValueType::U32;
  uint16_t size = 4;
};

// Host-order bytes of one value; only the first `size` bytes are used.
using ValueBytes = std::array<uint8_t, 8>;

// "u8" ... "f64"; nullopt for anything else.
std::optional<ValueSpec> parseTypeName(std::string_view text);

// A type name or a size of 1 to 8 bytes. Throws UsageError.
ValueSpec parseTypeOrSize(std::string_view text);

// "u16", or "3 bytes" for a raw size.
std::string typeName(const ValueSpec& spec);

// Decimal or 0x-hexadecimal unsigned number, the whole text. Returns false
// for anything else, including overflow of 64 bits.
bool tryParseUnsigned(std::string_view text, uint64_t& value);

// As tryParseUnsigned; throws UsageError naming `what` ("address").
uint64_t parseUnsigned(std::string_view text, const char* what);

// Parses `text` as a value of `spec` (integers in decimal or 0x-hex, a sign
// for the signed types, range-checked; floats in any strtod form). Throws
// UsageError.
ValueBytes encodeValue(const ValueSpec& spec, std::string_view text);

// The value as text: decimal for integers (a raw value also in hex), the
// shortest text that reads back exactly for floats.
std::string formatValue(const ValueSpec& spec, const uint8_t* bytes);

// The value as a JSON token: a number, or null for a float that is not finite.
std::string formatValueJson(const ValueSpec& spec, const uint8_t* bytes);

// The integer value as 0x-hex with two digits per byte (raw bits for signed
// types); empty for floats.
std::string formatValueHex(const ValueSpec& spec, const uint8_t* bytes);

// "0x00001000": at least eight hex digits.
std::string formatAddress(uint64_t address);

}  // namespace tlk
