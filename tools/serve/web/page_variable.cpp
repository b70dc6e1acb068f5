// See page_variable.h.
#include "page_variable.h"

#include <cmath>
#include <cstring>

#include "board_symbols.h"

namespace tlk::serve::web {
namespace {

uint64_t loadHost(const uint8_t* bytes, unsigned size) {
  switch (size) {
    case 1: return bytes[0];
    case 2: { uint16_t x; std::memcpy(&x, bytes, 2); return x; }
    case 4: { uint32_t x; std::memcpy(&x, bytes, 4); return x; }
    default: { uint64_t x; std::memcpy(&x, bytes, 8); return x; }
  }
}

void storeHost(uint64_t v, uint8_t* bytes, unsigned size) {
  switch (size) {
    case 1: bytes[0] = static_cast<uint8_t>(v); break;
    case 2: { const uint16_t x = static_cast<uint16_t>(v); std::memcpy(bytes, &x, 2); break; }
    case 4: { const uint32_t x = static_cast<uint32_t>(v); std::memcpy(bytes, &x, 4); break; }
    default: std::memcpy(bytes, &v, 8); break;
  }
}

bool validSize(const Json& j) {
  if (!j.is_number_unsigned()) return false;
  const uint64_t s = j.get<uint64_t>();
  return s == 1 || s == 2 || s == 4 || s == 8;
}

}  // namespace

const Json& member(const Json& j, const char* key) {
  static const Json none;
  if (!j.is_object()) return none;
  const auto it = j.find(key);
  return it == j.end() ? none : *it;
}

Json PageVariable::json() const {
  Json j;
  if (!path.empty()) j["path"] = path;
  j["address"] = address;
  j["size"] = size;
  j["signed"] = isSigned;
  j["float"] = isFloat;
  if (!type.empty()) j["type"] = type;
  if (bitWidth != 0) {
    j["bitOffset"] = bitOffset;
    j["bitWidth"] = bitWidth;
  }
  if (isEnum) j["enumerators"] = enumerators;
  return j;
}

double PageVariable::value(const uint8_t* bytes) const {
  if (isFloat && bitWidth == 0) {
    if (size == 4) {
      float f;
      std::memcpy(&f, bytes, 4);
      return f;
    }
    double d;
    std::memcpy(&d, bytes, 8);
    return d;
  }
  uint64_t raw = loadHost(bytes, size);
  const unsigned width = bits();
  if (bitWidth != 0) raw >>= bitOffset;
  if (width < 64) raw &= (uint64_t{1} << width) - 1;
  if (isBool) return raw != 0 ? 1 : 0;
  if (isSigned && width < 64 && (raw >> (width - 1)) != 0) raw |= ~((uint64_t{1} << width) - 1);
  return isSigned ? static_cast<double>(static_cast<int64_t>(raw)) : static_cast<double>(raw);
}

std::optional<PageVariable> resolveVariable(const Json& var, BoardSymbols* symbols, std::string* why) {
  if (!var.is_object()) {
    *why = "a variable is {\"path\":...} or {\"address\",\"size\",\"signed\",\"float\"}";
    return std::nullopt;
  }
  if (var.contains("path")) {
    if (!member(var, "path").is_string() || member(var, "path").get<std::string>().empty() || member(var, "path").get<std::string>().size() > 1024) {
      *why = "\"path\" is the text of a variable's name";
      return std::nullopt;
    }
    if (symbols == nullptr) {
      *why = "the board has no firmware file (tlk serve --elf)";
      return std::nullopt;
    }
    return symbols->resolve(member(var, "path").get<std::string>(), why);
  }
  if (!member(var, "address").is_number_unsigned() || !validSize(member(var, "size")) ||
      (var.contains("signed") && !member(var, "signed").is_boolean()) || (var.contains("float") && !member(var, "float").is_boolean())) {
    *why = "a variable has a \"path\", or an \"address\" and a \"size\" of 1, 2, 4 or 8";
    return std::nullopt;
  }
  PageVariable v;
  v.address = member(var, "address").get<uint64_t>();
  v.size = member(var, "size").get<uint8_t>();
  v.isSigned = var.value("signed", false);
  v.isFloat = var.value("float", false);
  if (v.isFloat && v.size != 4 && v.size != 8) {
    *why = "a float has 4 or 8 bytes";
    return std::nullopt;
  }
  return v;
}

bool encodeWrite(const PageVariable& var, const Json& value, BoardSymbols* symbols, WriteBytes* out, std::string* why) {
  const unsigned width = var.bits();
  if (var.isFloat && var.bitWidth == 0) {
    if (!value.is_number()) {
      *why = "the value of a float is a number";
      return false;
    }
    const double d = value.get<double>();
    if (var.size == 4) {
      if (std::isfinite(d) && std::fabs(d) > 3.4028234663852886e38) {
        *why = "the value does not fit a 4-byte float";
        return false;
      }
      const float f = static_cast<float>(d);
      std::memcpy(out->bytes, &f, 4);
      out->written = f;
    } else {
      std::memcpy(out->bytes, &d, 8);
      out->written = d;
    }
    return true;
  }
  bool negative = false;
  uint64_t bits = 0;  // two's complement
  if (value.is_string()) {
    int64_t v = 0;
    if (!var.isEnum) {
      *why = "the value is a number (names are for enums)";
      return false;
    }
    if (symbols == nullptr || !symbols->enumValue(var.typeId, value.get<std::string>(), &v, why)) return false;
    negative = v < 0;
    bits = static_cast<uint64_t>(v);
  } else if (value.is_boolean() && var.isBool) {
    bits = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_unsigned()) {
    bits = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    negative = v < 0;
    bits = static_cast<uint64_t>(v);
  } else if (value.is_number_float() && std::trunc(value.get<double>()) == value.get<double>() &&
             std::fabs(value.get<double>()) < 9007199254740992.0) {
    const double d = value.get<double>();
    negative = d < 0;
    bits = negative ? static_cast<uint64_t>(static_cast<int64_t>(d)) : static_cast<uint64_t>(d);
  } else {
    *why = "the value is an integer" + std::string(var.isEnum ? " or an enumerator's name" : "");
    return false;
  }
  // A raw variable takes its bits as signed or unsigned; a named one as its type says.
  const bool raw = var.path.empty();
  bool fits;
  if (width >= 64) {
    fits = raw || !negative || var.isSigned;
  } else if (negative) {
    const int64_t v = static_cast<int64_t>(bits);
    fits = (var.isSigned || raw) && v >= -(int64_t{1} << (width - 1));
  } else {
    const uint64_t limit = var.isSigned && !raw ? (uint64_t{1} << (width - 1)) : (uint64_t{1} << width);
    fits = bits < limit;
  }
  if (var.isBool && bits > 1) fits = false;
  if (!fits) {
    *why = "the value does not fit " + (raw ? std::string("the variable") : "\"" + var.path + "\"") + " (" +
           std::to_string(width) + " bits" + (var.isSigned ? ", signed)" : ")");
    return false;
  }
  const uint64_t field = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  if (var.bitWidth != 0) {
    storeHost((bits & field) << var.bitOffset, out->bytes, var.size);
    storeHost(field << var.bitOffset, out->mask, var.size);
    out->masked = true;
  } else {
    storeHost(bits, out->bytes, var.size);
  }
  out->written = negative ? Json(static_cast<int64_t>(bits)) : Json(bits);
  return true;
}

}  // namespace tlk::serve::web
