// Variables, numbers and CSV of the scope and record commands.
#include "sampling_common.h"

#include "symbols.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "errors.h"

namespace tlk {

namespace {

// Resolves the variables to sample, converts their raw bytes to numbers and writes them as CSV
// rows. Resolution has two stages: names are resolved from the command line first, and
// resolveSampledOnTarget() then completes those that carry ELF information. The size check belongs
// to both stages, because valueAsNumber() and CsvWriter copy spec.size bytes into 8-byte integers.
void checkSampledSize(const VariableRef& ref) {
  if (ref.elf && !ref.elf->typed && ref.elf->node.bitWidth != 0)
    throw UsageError("'" + ref.label + "' is a bit field: sample the word that holds it by its address");
  const unsigned size = ref.spec.size;
  if (size != 1 && size != 2 && size != 4 && size != 8)
    throw UsageError("'" + ref.label + "': sampled variables have 1, 2, 4 or 8 bytes");
}

}  // namespace

VariableRef resolveSampledVariable(CheckContext& ctx, const std::string& item) {
  // The last colon separates the type: "speed:f32" gives the name "speed" and the type "f32", and
  // in "a:b:u16" the name is "a:b".
  const size_t colon = item.rfind(':');
  const std::string token = colon == std::string::npos ? item : item.substr(0, colon);
  const std::string typeText = colon == std::string::npos ? "" : item.substr(colon + 1);
  if (colon != std::string::npos && typeText.empty()) throw UsageError("missing type after ':' in '" + item + "'");
  VariableRef ref = resolveVariable(ctx, token, typeText);
  // The label is the whole item with its type, and it later serves as the CSV column name.
  ref.label = item;
  // A name reached through a pointer gets its type once the target is there.
  if (!(ref.elf && ref.elf->needsTarget)) checkSampledSize(ref);
  return ref;
}

std::vector<VariableRef> resolveSampledVariables(CheckContext& ctx, const std::vector<std::string>& items) {
  std::vector<VariableRef> vars;
  std::set<std::string> seen;
  for (const std::string& item : items) {
    VariableRef ref = resolveSampledVariable(ctx, item);
    // Compares the text as given, so "x:u16" and "x:i16" may both be listed, while the same item
    // twice is refused.
    if (!seen.insert(ref.label).second) throw UsageError("'" + ref.label + "' is listed twice");
    vars.push_back(ref);
  }
  return vars;
}

void resolveSampledOnTarget(CommandContext& ctx, std::vector<VariableRef>& vars) {
  for (VariableRef& v : vars) {
    if (!v.elf) continue;
    ctx.elf->resolveOnTarget(ctx, v);
    // Covers the variables whose check was put off, and repeats it for the others now that
    // resolution is complete.
    checkSampledSize(v);
  }
}

double valueAsNumber(const ValueSpec& spec, const uint8_t* bytes) {
  uint64_t raw = 0;
  // Fills the low bytes on a little-endian host; the rest stay zero. The signed cases narrow this
  // before widening, so an I8 byte 0xFF becomes 255 and then -1.
  std::memcpy(&raw, bytes, spec.size);
  switch (spec.type) {
    case ValueType::I8: return static_cast<int8_t>(raw);
    case ValueType::I16: return static_cast<int16_t>(raw);
    case ValueType::I32: return static_cast<int32_t>(raw);
    case ValueType::I64: return static_cast<double>(static_cast<int64_t>(raw));
    case ValueType::F32: {
      float f;
      std::memcpy(&f, bytes, 4);
      return f;
    }
    case ValueType::F64: {
      double d;
      std::memcpy(&d, bytes, 8);
      return d;
    }
    // The remaining types are read as unsigned. A double holds integers exactly up to 2^53; larger
    // 64-bit values are rounded.
    default: return static_cast<double>(raw);
  }
}

namespace {

// Quotes only where a comma, quote or line feed needs it, and doubles inner quotes: a"b becomes
// "a""b".
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The header is written on construction, so even a capture without rows leaves a file with column
// names.
CsvWriter::CsvWriter(const std::string& file, const std::vector<VariableRef>& vars) : m_out(file), m_vars(vars) {
  std::string header = "t";
  for (const VariableRef& v : vars) header += "," + csvField(v.label);
  put(header + "\n");
}

// `values` must hold one pointer per variable, in the order given to the constructor, each to at
// least spec.size bytes.
void CsvWriter::row(double t, const std::vector<const uint8_t*>& values) {
  char time[32];
  std::snprintf(time, sizeof time, "%.9g", t);
  std::string line = time;
  for (size_t i = 0; i < m_vars.size(); ++i) {
    const ValueSpec& spec = m_vars[i].spec;
    // Raw values are written as unsigned decimal numbers: the bytes 01 02 give 513 on a
    // little-endian host.
    if (spec.type == ValueType::Raw) {
      uint64_t raw = 0;
      std::memcpy(&raw, values[i], spec.size);
      line += "," + std::to_string(raw);
    } else {
      line += "," + formatValue(spec, values[i]);
    }
  }
  put(line + "\n");
}

}  // namespace tlk
