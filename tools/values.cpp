// Value types, number parsing and value formatting. Pure functions.
#include "values.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "errors.h"

namespace tlk {
namespace {

// One row per named type. The row's size becomes ValueSpec::size, which sets how many bytes the
// integer load, store and format code touches.
struct TypeEntry {
  const char* name;
  ValueType type;
  uint16_t size;
};

// Searched by name in parseTypeName and by type in typeName. Raw has no row, so a lookup by type
// falls through to the text made from its size.
constexpr TypeEntry kTypes[] = {
    {"u8", ValueType::U8, 1},   {"i8", ValueType::I8, 1},   {"u16", ValueType::U16, 2},
    {"i16", ValueType::I16, 2}, {"u32", ValueType::U32, 4}, {"i32", ValueType::I32, 4},
    {"u64", ValueType::U64, 8}, {"i64", ValueType::I64, 8}, {"f32", ValueType::F32, 4},
    {"f64", ValueType::F64, 8},
};

bool isSigned(ValueType t) {
  return t == ValueType::I8 || t == ValueType::I16 || t == ValueType::I32 || t == ValueType::I64;
}
bool isFloat(ValueType t) { return t == ValueType::F32 || t == ValueType::F64; }

// Looks at the first byte of a 16-bit 1 in memory: it is 1 only when the low byte comes first.
bool hostIsLittleEndian() {
  const uint16_t probe = 1;
  uint8_t first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// The unsigned value of `size` host-order bytes.
uint64_t loadUnsigned(const uint8_t* bytes, uint16_t size) {
  uint64_t v = 0;
  for (uint16_t i = 0; i < size; ++i) {
    // Takes the most significant byte first on either kind of host. The little-endian bytes 34 12
    // are read as 0x12, then 0x34, giving 0x1234.
    const uint8_t b = hostIsLittleEndian() ? bytes[size - 1 - i] : bytes[i];
    v = (v << 8) | b;
  }
  return v;
}

// The inverse of loadUnsigned: writes the low `size` bytes of `v` in host order and drops higher
// bits, so the range must be checked beforehand.
void storeUnsigned(uint64_t v, uint8_t* bytes, uint16_t size) {
  for (uint16_t i = 0; i < size; ++i) {
    const uint8_t b = static_cast<uint8_t>(v >> (8 * i));
    if (hostIsLittleEndian())
      bytes[i] = b;
    else
      bytes[size - 1 - i] = b;
  }
}

// Flipping the sign bit and then subtracting its weight extends the sign. For one byte, 0xFE ^
// 0x80 is 0x7E, and 0x7E - 0x80 is -2; 0x05 becomes 0x85 and returns to 5.
int64_t signExtend(uint64_t v, uint16_t size) {
  if (size >= 8) return static_cast<int64_t>(v);
  const uint64_t sign = uint64_t{1} << (8 * size - 1);
  return static_cast<int64_t>((v ^ sign) - sign);
}

// Shortest %g text that reads back as exactly `v` at the given precision.
template <typename T>
std::string shortestFloat(T v, int maxDigits) {
  // nan never equals itself, so the read-back test below could not succeed for it.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Tries rising precision until the text reads back equal, so 0.1f stops at one digit as "0.1".
  // The callers pass 9 for float and 17 for double, which are enough digits for any finite value
  // to round-trip.
  for (int p = 1; p <= maxDigits; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, static_cast<double>(v));
    T back;
    if constexpr (sizeof(T) == 4)
      back = std::strtof(buf, nullptr);
    else
      back = static_cast<T>(std::strtod(buf, nullptr));
    if (back == v) break;
  }
  return buf;
}

}  // namespace

std::optional<ValueSpec> parseTypeName(std::string_view text) {
  for (const auto& e : kTypes)
    if (text == e.name) return ValueSpec{e.type, e.size};
  return std::nullopt;
}

// Names are tried before sizes, so "u32" gives a typed value while "4" or "0x4" gives a Raw one of
// four bytes.
ValueSpec parseTypeOrSize(std::string_view text) {
  if (auto spec = parseTypeName(text)) return *spec;
  uint64_t size = 0;
  if (tryParseUnsigned(text, size)) {
    if (size >= 1 && size <= 8) return ValueSpec{ValueType::Raw, static_cast<uint16_t>(size)};
    throw UsageError("size " + std::string(text) + " is out of range: use 1 to 8 bytes, or dump");
  }
  throw UsageError("unknown type '" + std::string(text) +
                   "': use u8, i8, u16, i16, u32, i32, u64, i64, f32, f64 or a size of 1 to 8");
}

std::string typeName(const ValueSpec& spec) {
  for (const auto& e : kTypes)
    if (e.type == spec.type) return e.name;
  return std::to_string(spec.size) + (spec.size == 1 ? " byte" : " bytes");
}

bool tryParseUnsigned(std::string_view text, uint64_t& value) {
  unsigned base = 10;
  // A bare "0x" is too short to match here; it is then read as decimal and rejected at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. `v * base + d` fits
    // in 64 bits exactly when `v` is at most (max - d) / base.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    v = v * base + d;
  }
  // Stored only on success; a failed parse leaves the caller's variable unchanged.
  value = v;
  return true;
}

uint64_t parseUnsigned(std::string_view text, const char* what) {
  uint64_t v = 0;
  if (!tryParseUnsigned(text, v))
    throw UsageError(std::string("bad ") + what + " '" + std::string(text) +
                     "': expected a decimal or 0x-hex number");
  return v;
}

// Bytes beyond spec.size stay zero. Integers are split into sign and magnitude, checked against
// the type's range, then stored as two's complement bits.
ValueBytes encodeValue(const ValueSpec& spec, std::string_view text) {
  ValueBytes out{};
  const std::string shown(text);
  if (isFloat(spec.type)) {
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(shown.c_str(), &end);
    // strtod skips leading white space and stops at the first character it cannot use, so both
    // cases are refused here to make the whole text count.
    if (shown.empty() || end != shown.c_str() + shown.size() || std::isspace(static_cast<unsigned char>(shown[0])))
      throw UsageError("bad value '" + shown + "' for " + typeName(spec) + ": expected a number");
    if (spec.type == ValueType::F32) {
      // Checked before the cast, because converting a finite double beyond float's range is
      // undefined.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
        throw UsageError("value " + shown + " is out of range for f32");
      const float f = static_cast<float>(d);
      std::memcpy(out.data(), &f, 4);
    } else {
      // ERANGE is also set on underflow; only a result that overflowed to infinity is refused.
      if (errno == ERANGE && std::isinf(d))
        throw UsageError("value " + shown + " is out of range for f64");
      std::memcpy(out.data(), &d, 8);
    }
    return out;
  }
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  if (!tryParseUnsigned(digits, magnitude))
    throw UsageError("bad value '" + shown + "' for " + typeName(spec) +
                     ": expected a decimal or 0x-hex integer");
  const unsigned bits = 8u * spec.size;
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled separately.
  const uint64_t umax = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t raw;
  if (isSigned(spec.type)) {
    const uint64_t posMax = umax >> 1;  // 2^(bits-1) - 1
    // The negative side reaches one further: i8 takes -128 but not 128. Hex is a magnitude too,
    // not a bit pattern, so 0xFF is out of range for i8.
    if (negative ? magnitude > posMax + 1 : magnitude > posMax)
      throw UsageError("value " + shown + " is out of range for " + typeName(spec));
    // Two's complement cut to the type's width: -2 as i8 gives 0xFE.
    raw = negative ? (~magnitude + 1) & umax : magnitude;
  } else {
    // "-0" is accepted for unsigned types, as its value is zero.
    if ((negative && magnitude != 0) || magnitude > umax)
      throw UsageError("value " + shown + " is out of range for " + typeName(spec));
    raw = magnitude;
  }
  storeUnsigned(raw, out.data(), spec.size);
  return out;
}

std::string formatValue(const ValueSpec& spec, const uint8_t* bytes) {
  switch (spec.type) {
    case ValueType::F32: {
      float f;
      // Copied rather than cast, as `bytes` need not be aligned for a float.
      std::memcpy(&f, bytes, 4);
      return shortestFloat(f, 9);
    }
    case ValueType::F64: {
      double d;
      std::memcpy(&d, bytes, 8);
      return shortestFloat(d, 17);
    }
    case ValueType::Raw:
      // Three bytes holding 258 are shown as "258 (0x000102)".
      return std::to_string(loadUnsigned(bytes, spec.size)) + " (" + formatValueHex(spec, bytes) + ")";
    default:
      break;
  }
  const uint64_t raw = loadUnsigned(bytes, spec.size);
  if (isSigned(spec.type)) return std::to_string(signExtend(raw, spec.size));
  return std::to_string(raw);
}

std::string formatValueJson(const ValueSpec& spec, const uint8_t* bytes) {
  if (isFloat(spec.type)) {
    const std::string text = formatValue(spec, bytes);
    // JSON has no token for these. Other results of shortestFloat, such as "1e+10", are valid JSON
    // numbers as they stand.
    if (text == "nan" || text == "inf" || text == "-inf") return "null";
    return text;
  }
  const uint64_t raw = loadUnsigned(bytes, spec.size);
  if (isSigned(spec.type)) return std::to_string(signExtend(raw, spec.size));
  return std::to_string(raw);
}

std::string formatValueHex(const ValueSpec& spec, const uint8_t* bytes) {
  if (isFloat(spec.type)) return {};
  char buf[24];
  // The width is two digits per byte, so leading zeros show the size: a u16 of 10 gives 0x000a.
  std::snprintf(buf, sizeof buf, "0x%0*" PRIx64, 2 * spec.size, loadUnsigned(bytes, spec.size));
  return buf;
}

std::string formatAddress(uint64_t address) {
  char buf[24];
  // Eight digits is a minimum width, so an address above 32 bits is printed in full.
  std::snprintf(buf, sizeof buf, "0x%08" PRIx64, address);
  return buf;
}

}  // namespace tlk
