// ELF names for the tool's commands: finding and opening the file, resolving
// expressions before and after connecting, and the values that values.h does
// not know (enums, bit fields, booleans, whole structs and arrays).
#include "symbols.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "commands.h"
#include "errors.h"
#include "sim_process.h"

namespace tlk {
namespace {

// Whole structs and arrays are read as one block of at most this size.
constexpr uint64_t kMaxAggregate = 1024 * 1024;

std::string lastError(const TlkSymbols* s) {
  char text[1024];
  TlkSymGetLastError(s, text, sizeof text);
  return text;
}

// Everything else, booleans included, counts as unsigned, so integerOf() does not sign-extend it
// and parseSpecial() checks it against an unsigned range.
bool isSignedValue(uint32_t v) {
  return v == TLKSYM_VALUE_I8 || v == TLKSYM_VALUE_I16 || v == TLKSYM_VALUE_I32 || v == TLKSYM_VALUE_I64;
}

// The value type decides first and the size matters only when no case matches. Callers pass
// TLKSYM_VALUE_NONE on purpose to get the unsigned type of a storage unit: a size of 4 then gives
// U32.
ValueSpec specOf(uint32_t valueType, uint64_t size) {
  switch (valueType) {
    case TLKSYM_VALUE_U8: return {ValueType::U8, 1};
    case TLKSYM_VALUE_I8: return {ValueType::I8, 1};
    case TLKSYM_VALUE_U16: return {ValueType::U16, 2};
    case TLKSYM_VALUE_I16: return {ValueType::I16, 2};
    case TLKSYM_VALUE_U32: return {ValueType::U32, 4};
    case TLKSYM_VALUE_I32: return {ValueType::I32, 4};
    case TLKSYM_VALUE_U64: return {ValueType::U64, 8};
    case TLKSYM_VALUE_I64: return {ValueType::I64, 8};
    case TLKSYM_VALUE_F32: return {ValueType::F32, 4};
    case TLKSYM_VALUE_F64: return {ValueType::F64, 8};
    default: break;
  }
  switch (size) {  // booleans, and bit fields' storage units
    case 1: return {ValueType::U8, 1};
    case 2: return {ValueType::U16, 2};
    case 4: return {ValueType::U32, 4};
    default: return {ValueType::U64, 8};
  }
}

// Zero-extends the value; a sign is the business of integerOf(). memcpy is used because the bytes
// need not be aligned. For a size other than 1, 2 or 4 it reads 8 bytes, so the buffer must hold
// that many.
uint64_t loadHost(const uint8_t* bytes, uint64_t size) {
  uint64_t v = 0;
  switch (size) {
    case 1: v = bytes[0]; break;
    case 2: { uint16_t x; std::memcpy(&x, bytes, 2); v = x; break; }
    case 4: { uint32_t x; std::memcpy(&x, bytes, 4); v = x; break; }
    default: std::memcpy(&v, bytes, 8); break;
  }
  return v;
}

// Keeps the low `size` bytes and drops the rest without a check, so the range must have been
// checked before. -2 stored in 2 bytes becomes 0xFFFE.
void storeHost(uint64_t v, uint8_t* bytes, uint64_t size) {
  switch (size) {
    case 1: bytes[0] = static_cast<uint8_t>(v); break;
    case 2: { uint16_t x = static_cast<uint16_t>(v); std::memcpy(bytes, &x, 2); break; }
    case 4: { uint32_t x = static_cast<uint32_t>(v); std::memcpy(bytes, &x, 4); break; }
    default: std::memcpy(bytes, &v, 8); break;
  }
}

// The integer of an enum, bit field or boolean, sign-extended when signed.
struct Integer {
  bool isSigned;
  uint64_t bits;  // two's complement when signed
};

// Expects the whole storage unit in host order and cuts the field out of it. For a signed field of
// 4 bits at offset 3 in a byte 0x68, the shift gives 0x0D, the mask keeps 13, and the set top bit
// turns it into -3.
Integer integerOf(const TlkSymNode& n, const uint8_t* bytes) {
  uint64_t raw = loadHost(bytes, n.size);
  unsigned width = static_cast<unsigned>(n.size * 8);
  if (n.bitWidth) {
    raw >>= n.bitOffset;
    width = n.bitWidth;
    // A width of 64 skips the mask here and the sign extension below, because shifting a 64-bit
    // value by 64 is undefined and there is nothing to cut off or extend.
    if (width < 64) raw &= (uint64_t{1} << width) - 1;
  }
  const bool s = isSignedValue(n.valueType);
  if (s && width < 64 && (raw & (uint64_t{1} << (width - 1)))) raw |= ~((uint64_t{1} << width) - 1);
  return {s, raw};
}

std::string integerText(const Integer& v) {
  return v.isSigned ? std::to_string(static_cast<int64_t>(v.bits)) : std::to_string(v.bits);
}

// Returns an empty string when the lookup gives anything but TLK_S_OK; the callers then show the
// plain number, since a variable may hold a value that no enumerator has.
std::string enumName(TlkSymbols* s, const TlkSymNode& n, const Integer& v) {
  char name[256];
  if (TlkSymEnumName(s, n.typeId, static_cast<int64_t>(v.bits), name, sizeof name) == TLK_S_OK) return name;
  return "";
}

// "bits 3-6 of u32" for a bit field, else the type name.
std::string typeLabel(const TlkSymNode& n) {
  std::string t = n.typeName;
  if (!n.bitWidth) return t;
  const std::string unit = typeName(specOf(TLKSYM_VALUE_NONE, n.size));
  std::string range = n.bitWidth == 1 ? "bit " + std::to_string(n.bitOffset)
                                      : "bits " + std::to_string(n.bitOffset) + "-" +
                                            std::to_string(n.bitOffset + n.bitWidth - 1);
  // An enum keeps its type name in front of the bit range, while for other bit fields the range
  // and storage unit replace it.
  return (n.kind == TLKSYM_KIND_ENUM ? t + ", " : "") + range + " of " + unit;
}

std::string describe(const VariableRef& var) { return var.label + " @ " + formatAddress(var.address); }

void addNodeJson(Json& j, const TlkSymNode& n, const std::string& name) {
  j["name"] = name;
  j["address"] = n.address;
  j["type"] = n.typeName;
  j["size"] = n.size;
  if (n.bitWidth) {
    j["bitOffset"] = n.bitOffset;
    j["bitWidth"] = n.bitWidth;
  }
}

}  // namespace

// Only chooses where the names come from: --elf wins over TLK_ELF, and that over the simulator's
// firmware. No file is opened and no process started until active() is called.
ElfNames::ElfNames(const ConnectOptions& options) : m_options(options) {
  if (!options.elf.empty()) {
    m_path = options.elf;
  } else if (const char* env = std::getenv("TLK_ELF"); env && *env) {
    m_path = env;
  } else if (options.sim) {
    m_fromSim = true;  // asked of tlk-sim on first use
  }
}

ElfNames::~ElfNames() { TlkSymClose(m_symbols); }

// Does the delayed work: it may run tlk-sim to ask for the firmware path, and it opens the ELF
// file. It can therefore throw, and a true result means that m_symbols is ready for use.
bool ElfNames::active() {
  if (m_fromSim && m_path.empty()) {
    m_path = simFirmwarePath(findSimExecutable(), m_options.board);
    // Clearing the flag remembers the answer, so later calls return false without running tlk-sim
    // again.
    if (m_path.empty()) m_fromSim = false;  // a board without firmware: tlk-sim's own names
  }
  if (m_path.empty()) return false;
  open();
  return true;
}

TlkSymbols* ElfNames::symbols() {
  if (!active()) throw UsageError("no ELF file: name one with --elf FILE or TLK_ELF");
  return m_symbols;
}

void ElfNames::open() {
  if (m_symbols) return;
  const TlkResult hr = TlkSymOpen(m_path.c_str(), &m_symbols);
  if (TLK_FAILED(hr)) {
    char text[256];
    TlkSymGetErrorMessage(hr, text, sizeof text);
    throw ToolError(std::string(text) + " " + lastError(nullptr), 0,
                    hr == TLKSYM_E_NO_DEBUG_INFO ? "build the firmware with -g and give the unstripped ELF file" : "");
  }
  // The unit given by the user is set right after opening, before an expression can be resolved
  // with another one.
  if (m_options.addressUnit) TlkSymSetAddressUnit(m_symbols, m_options.addressUnit);
}

// Always throws; the code picks the exception. The four codes named below give a ToolError, other
// failures whose upper 16 bits differ from 0x848B give a LibraryError, and the rest count as a
// mistake in the request. The detail is fetched first, before another call on the handle could
// replace it.
void ElfNames::fail(TlkResult code, const std::string& what) {
  const std::string detail = lastError(m_symbols);
  // What the file or the target holds, not what was asked: a failure.
  if (code == TLKSYM_E_OPEN || code == TLKSYM_E_BAD_DWARF || code == TLKSYM_E_NULL_POINTER ||
      code == TLKSYM_E_UNALIGNED)
    throw ToolError(what + ": " + detail);
  if (TLK_FAILED(code) && (static_cast<uint32_t>(code) & 0xFFFF0000u) != 0x848B0000u)
    throw LibraryError(code, what + " (" + detail + ")");
  throw UsageError(detail.empty() ? what : detail);
}

std::shared_ptr<ElfVariable> ElfNames::resolve(const std::string& expression) {
  auto v = std::make_shared<ElfVariable>();
  v->expression = expression;
  const TlkResult hr = TlkSymResolve(symbols(), expression.c_str(), &v->node);
  if (hr == TLKSYM_E_NO_TARGET && !m_attached) {
    v->needsTarget = true;
    return v;
  }
  // "p->x" unquoted reaches tlk as "p-": the shell took ">x" as a redirection.
  if (TLK_FAILED(hr) && expression.size() > 1 && expression.back() == '-')
    throw UsageError(lastError(m_symbols) + "; the shell takes > as a redirection: quote the name ('" + expression +
                     ">member')");
  if (TLK_FAILED(hr)) fail(hr, "resolving " + expression);
  if (v->node.kind == TLKSYM_KIND_UNSUPPORTED)
    throw UsageError(expression + " is of type " + v->node.typeName + ", which tlk cannot read or write");
  return v;
}

// The address unit to assume before connecting. --address-unit wins; without the simulator it is
// 1. Otherwise tlk-sim describes the board and m_simUnit keeps the answer, so that further calls
// need not start it again.
uint32_t ElfNames::offlineUnit() {
  if (m_options.addressUnit) return m_options.addressUnit;
  if (!m_options.sim) return 1;
  if (!m_simUnit) m_simUnit = describeSimBoard(findSimExecutable(), m_options.board).unitBytes;
  return m_simUnit ? m_simUnit : 1;
}

void ElfNames::resolveOnTarget(CommandContext& ctx, VariableRef& var) {
  if (!var.elf) return;
  TlkSymbols* s = symbols();
  // Attaching is needed once per connection. Comparing handles skips it for further variables and
  // repeats it when the command has connected with another handle.
  if (m_attached != ctx.handle()) {
    check(ctx.call([&] { return TlkSymAttach(s, ctx.handle()); }), "reading the board information for " + m_path);
    m_attached = ctx.handle();
  }
  ElfVariable& e = *var.elf;
  // Variables that were already resolved offline are resolved again too, as the attached target
  // can change the result. The address, size and kind in the node are final only after this call.
  TlkResult hr = ctx.call([&] { return TlkSymResolve(s, e.expression.c_str(), &e.node); });
  if (TLK_FAILED(hr)) fail(hr, "resolving " + e.expression);
  e.needsTarget = false;
  if (e.node.kind == TLKSYM_KIND_UNSUPPORTED)
    throw UsageError(e.expression + " is of type " + e.node.typeName + ", which tlk cannot read or write");
  if (e.node.flags & TLKSYM_NODE_UNALIGNED)
    throw UsageError(e.expression + " does not start at a whole address unit of the target (--address-unit)");
  const TlkBoardInfo& info = ctx.connection->boardInfo();
  // Bytes per address step, used by readElfAggregate(). A bus width of 2 gives 2 with protocol
  // version 3 but 1 with version 4, and a reported width of 0 counts as 1.
  e.unit = m_options.addressUnit ? m_options.addressUnit
                                 : (info.protocolVersion >= 4 || info.busWidth == 0 ? 1u : info.busWidth);
  var.address = e.node.address;
  // A type given by the user stays in force, and an aggregate has no single spec to set.
  if (!e.typed && !e.isAggregate()) var.spec = storageSpec(e);
}

// Gives the type that is transferred, which is not always the type that is shown: bit fields and
// booleans travel as their unsigned storage unit. Aggregates are refused first, so that the user
// is told to name a member rather than that the type is unsupported.
ValueSpec storageSpec(const ElfVariable& var) {
  const TlkSymNode& n = var.node;
  if (var.isAggregate())
    throw UsageError(var.expression + " is " + n.typeName + ": name one of its members or elements");
  if (n.kind == TLKSYM_KIND_UNSUPPORTED || n.size == 0 || n.size > 8)
    throw UsageError(var.expression + " is of type " + n.typeName + ", which tlk cannot read or write");
  if (n.bitWidth || n.valueType == TLKSYM_VALUE_BOOL) return specOf(TLKSYM_VALUE_NONE, n.size);
  return specOf(n.valueType, n.size);
}

// The order of the tests matters. A boolean outside a bit field is true for any nonzero content,
// so a byte of 2 shows as "true". Plain types go to formatValue(). Enums show as "RUN (2)", or "2"
// when no enumerator matches, and the remaining bit fields as a boolean or number.
std::string elfValueText(const ElfVariable& var, TlkSymbols* symbols, const uint8_t* bytes) {
  const TlkSymNode& n = var.node;
  if (n.valueType == TLKSYM_VALUE_BOOL && !n.bitWidth) return loadHost(bytes, n.size) ? "true" : "false";
  if (n.kind != TLKSYM_KIND_ENUM && !n.bitWidth) return formatValue(specOf(n.valueType, n.size), bytes);
  const Integer v = integerOf(n, bytes);
  if (n.kind == TLKSYM_KIND_ENUM) {
    const std::string name = enumName(symbols, n, v);
    return name.empty() ? integerText(v) : name + " (" + integerText(v) + ")";
  }
  if (n.valueType == TLKSYM_VALUE_BOOL) return v.bits ? "true" : "false";
  return integerText(v);
}

Json elfValueJson(const ElfVariable& var, TlkSymbols* symbols, const uint8_t* bytes) {
  const TlkSymNode& n = var.node;
  if (n.valueType == TLKSYM_VALUE_BOOL && !n.bitWidth) return loadHost(bytes, n.size) != 0;
  if (n.kind != TLKSYM_KIND_ENUM && !n.bitWidth) return parseJson(formatValueJson(specOf(n.valueType, n.size), bytes));
  const Integer v = integerOf(n, bytes);
  if (n.valueType == TLKSYM_VALUE_BOOL) return v.bits != 0;
  if (n.kind == TLKSYM_KIND_ENUM) {
    const std::string name = enumName(symbols, n, v);
    if (!name.empty()) return name;
  }
  // The cast lets a negative number keep its sign; the raw bits of -3 would appear as
  // 18446744073709551613.
  if (v.isSigned) return static_cast<int64_t>(v.bits);
  return v.bits;
}

std::string variableValueText(const VariableRef& var, const uint8_t* bytes) {
  // A type given on the command line overrides what the ELF file says, so such a variable is
  // formatted by its spec like a plain address.
  if (var.elf && !var.elf->typed && var.elf->isSpecial()) return elfValueText(*var.elf, var.symbols, bytes);
  return formatValue(var.spec, bytes);
}

std::string variableValueWord(const VariableRef& var, const uint8_t* bytes) {
  std::string text = variableValueText(var, bytes);
  // Cutting at the first space leaves the enumerator's name alone: "RUN (2)" becomes "RUN". A text
  // without a space is returned whole.
  const size_t space = text.find(' ');
  return space == std::string::npos ? text : text.substr(0, space);
}

Json variableValueJson(const VariableRef& var, const uint8_t* bytes) {
  if (var.elf && !var.elf->typed && var.elf->isSpecial()) return elfValueJson(*var.elf, var.symbols, bytes);
  return parseJson(formatValueJson(var.spec, bytes));
}

// Needs a variable that resolveOnTarget() has completed, because the address and the size of the
// transfer come from there. The whole storage unit is read, and integerOf() then takes the field
// out of it.
void readElfSpecial(CommandContext& ctx, const VariableRef& var) {
  const ElfVariable& e = *var.elf;
  ValueBytes bytes{};
  check(ctx.call([&] { return TlkReadVar(ctx.handle(), bytes.data(), var.address, var.spec.size); }),
        "reading " + describe(var));
  if (ctx.json) {
    Json j = ctx.document();
    addNodeJson(j, e.node, var.label);
    const Integer v = integerOf(e.node, bytes.data());
    if (e.node.valueType == TLKSYM_VALUE_BOOL) {
      j["value"] = v.bits != 0;
    } else {
      // Here "value" stays a number for enums and the name goes under "enum", which is null when
      // no enumerator matches. elfValueJson() would put the name in place of the number.
      j["value"] = v.isSigned ? Json(static_cast<int64_t>(v.bits)) : Json(v.bits);
      if (e.node.kind == TLKSYM_KIND_ENUM) {
        const std::string name = enumName(var.symbols, e.node, v);
        j["enum"] = name.empty() ? Json() : Json(name);
      }
    }
    printDocument(j);
  } else {
    std::printf("%s %s = %s\n", describe(var).c_str(), typeLabel(e.node).c_str(),
                elfValueText(e, var.symbols, bytes.data()).c_str());
  }
}

namespace {

// The value text as a number of an enum, bit field or boolean: an
// enumerator's name, true/false, or an integer in range.
Integer parseSpecial(const ElfVariable& e, TlkSymbols* symbols, const std::string& text) {
  const TlkSymNode& n = e.node;
  const bool s = isSignedValue(n.valueType);
  const unsigned width = n.bitWidth ? n.bitWidth : static_cast<unsigned>(n.size * 8);
  if (n.valueType == TLKSYM_VALUE_BOOL) {
    if (text == "true" || text == "1") return {false, 1};
    if (text == "false" || text == "0") return {false, 0};
    throw UsageError("bad value '" + text + "' for " + e.expression + ": use true, false, 1 or 0");
  }
  int64_t value = 0;
  // A leading letter or underscore marks an enumerator's name; anything else, such as "-1", is
  // taken as a number. The cast is needed because isalpha() is undefined for negative char values.
  if (n.kind == TLKSYM_KIND_ENUM && !text.empty() && (std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) {
    if (TLK_FAILED(TlkSymEnumValue(symbols, n.typeId, text.c_str(), &value)))
      throw UsageError(lastError(symbols));
  } else {
    // The number is encoded in 64 bits first, so that a value too large for the field reaches the
    // range check below instead of being cut to fit.
    const ValueSpec wide{s ? ValueType::I64 : ValueType::U64, 8};
    const ValueBytes b = encodeValue(wide, text);
    std::memcpy(&value, b.data(), 8);
  }
  const uint64_t bits = static_cast<uint64_t>(value);
  if (width < 64) {
    // Four signed bits allow -8 to 7, four unsigned bits 0 to 15. Enumerators pass through the
    // same check, and a negative one fails for an unsigned field because its bits form a huge
    // number.
    const bool fits = s ? value >= -(int64_t{1} << (width - 1)) && value < (int64_t{1} << (width - 1))
                        : bits < (uint64_t{1} << width);
    if (!fits)
      throw UsageError("value " + text + " does not fit " + e.expression + " (" + std::to_string(width) + " bits" +
                       (s ? ", signed)" : ")"));
  }
  return {s, bits};
}

}  // namespace

void writeElfSpecial(CommandContext& ctx, const VariableRef& var, const std::string& text) {
  const ElfVariable& e = *var.elf;
  const Integer v = parseSpecial(e, var.symbols, text);
  ValueBytes value{}, mask{};
  if (e.node.bitWidth) {
    // A width of 64 needs its own case, as the shift would be undefined. For -3 in 4 bits at
    // offset 3, `field` is 0xF, the value written is 0x68 and the mask is 0x78, which leaves the
    // neighbouring bits out of the write.
    const uint64_t field = e.node.bitWidth >= 64 ? ~uint64_t{0} : (uint64_t{1} << e.node.bitWidth) - 1;
    storeHost((v.bits & field) << e.node.bitOffset, value.data(), e.node.size);
    storeHost(field << e.node.bitOffset, mask.data(), e.node.size);
    check(ctx.call([&] {
            return TlkWriteVarBits(ctx.handle(), value.data(), mask.data(), var.address, var.spec.size);
          }),
          "writing " + describe(var));
  } else {
    storeHost(v.bits, value.data(), e.node.size);
    check(ctx.call([&] { return TlkWriteVar(ctx.handle(), value.data(), var.address, var.spec.size); }),
          "writing " + describe(var));
  }
  // The value as written, shown as a read of it would show it.
  ValueBytes shown{};
  // Bits above the field need no mask here, since integerOf() removes them: -3 at offset 3 is
  // stored in a byte as 0xE8, and shifting and masking give 0xD, again -3. The target is not read
  // back.
  storeHost(e.node.bitWidth ? v.bits << e.node.bitOffset : v.bits, shown.data(), e.node.size);
  if (ctx.json) {
    Json j = ctx.document();
    addNodeJson(j, e.node, var.label);
    j["value"] = elfValueJson(e, var.symbols, shown.data());
    printDocument(j);
  } else {
    std::printf("wrote %s %s = %s\n", describe(var).c_str(), typeLabel(e.node).c_str(),
                elfValueText(e, var.symbols, shown.data()).c_str());
  }
}

void readElfAggregate(CommandContext& ctx, const VariableRef& var) {
  const ElfVariable& root = *var.elf;
  const uint64_t size = root.node.size;
  if (size == 0) throw UsageError(var.label + " has no bytes to read");
  if (size > kMaxAggregate)
    throw UsageError(var.label + " has " + std::to_string(size) + " bytes; tlk reads at most " +
                     std::to_string(kMaxAggregate) + " as one value (use dump)");
  // The members and elements, depth first.
  std::vector<TlkSymNode> nodes;
  // The callback has no captures so that it converts to a plain function pointer; the vector
  // travels through the context argument. Nodes are copied in the order of the walk, on which the
  // depth comparisons below rely.
  const TlkResult hr = TlkSymWalk(var.symbols, root.expression.c_str(), 64,
                                  [](void* c, const TlkSymNode* n) {
                                    static_cast<std::vector<TlkSymNode>*>(c)->push_back(*n);
                                    return 0;
                                  },
                                  &nodes);
  if (TLK_FAILED(hr)) throw UsageError(lastError(var.symbols));

  // One block, in chunks of whole address units.
  const unsigned busWidth = std::max(1u, static_cast<unsigned>(ctx.connection->boardInfo().busWidth));
  const uint64_t unit = root.unit ? root.unit : 1;
  const uint16_t most = maxTransferSize(busWidth);
  // Rounded up to whole address units, since part of a unit has no address: 5 bytes with a unit of
  // 2 make a block of 6.
  std::vector<uint8_t> block(static_cast<size_t>((size + unit - 1) / unit * unit));
  for (uint64_t done = 0; done < block.size();) {
    const uint16_t n = static_cast<uint16_t>(std::min<uint64_t>(most, block.size() - done));
    check(ctx.call([&] {
            // `done` counts bytes but the address counts units, so 200 bytes into the block with a
            // unit of 2 the address has moved by 100.
            return TlkReadDataMem(ctx.handle(), block.data() + done, var.address + done / unit, n);
          }),
          "reading " + describe(var));
    done += n;
  }

  // The value of a leaf, converted from the target's byte order.
  auto leaf = [&](const TlkSymNode& n, ValueBytes& bytes) {
    // byteAddress is used because the plain address may count units larger than a byte. A leaf
    // that would reach past the block is refused, and the callers show null or "?" for it.
    const uint64_t offset = n.byteAddress - root.node.byteAddress;
    if (n.size == 0 || n.size > 8 || offset + n.size > block.size()) return false;
    bytes = ValueBytes{};
    std::memcpy(bytes.data(), block.data() + offset, n.size);
    // The byte order is converted per leaf, as it depends on the size of each value. For a bit
    // field this happens on the whole storage unit, before the bits are cut out.
    TlkMtoH(ctx.handle(), bytes.data(), static_cast<uint16_t>(n.size));
    return true;
  };
  auto isLeaf = [](const TlkSymNode& n) {
    return n.kind == TLKSYM_KIND_BASE || n.kind == TLKSYM_KIND_ENUM || n.kind == TLKSYM_KIND_POINTER;
  };

  if (ctx.json) {
    // Builds the value of nodes[i] and its subtree; returns the next index.
    std::function<size_t(size_t, Json&)> build = [&](size_t i, Json& out) -> size_t {
      const TlkSymNode& n = nodes[i];
      size_t next = i + 1;
      if (n.kind == TLKSYM_KIND_STRUCT || n.kind == TLKSYM_KIND_UNION || n.kind == TLKSYM_KIND_ARRAY) {
        const bool array = n.kind == TLKSYM_KIND_ARRAY;
        out = array ? Json::array() : Json::object();
        // The nodes that follow and lie deeper belong to this one. With depths 0, 1, 2, 2, 1 the
        // child at index 1 takes in 2 and 3 and returns 4, where its sibling starts.
        while (next < nodes.size() && nodes[next].depth > n.depth) {
          Json child;
          const std::string childName = nodes[next].name;
          const size_t after = build(next, child);
          if (array) {
            out.push_back(std::move(child));
          } else {
            // The key is the part after the last dot, "mode" for "cfg.mode". Without a dot, npos +
            // 1 wraps to 0 and the whole name is used.
            const std::string key = childName.substr(childName.find_last_of('.') + 1);
            out[key] = std::move(child);
          }
          next = after;
        }
      } else if (isLeaf(n)) {
        ValueBytes bytes;
        ElfVariable e;
        e.node = n;
        out = leaf(n, bytes) ? elfValueJson(e, var.symbols, bytes.data()) : Json();
      } else {
        out = Json();  // unsupported: no value
      }
      return next;
    };
    Json j = ctx.document();
    addNodeJson(j, root.node, var.label);
    Json value;
    build(0, value);
    j["value"] = std::move(value);
    printDocument(j);
    return;
  }

  std::printf("%s %s (%llu bytes)\n", describe(var).c_str(), root.node.typeName,
              static_cast<unsigned long long>(size));
  // Starts at 1 because the heading above already shows the root, which is node 0.
  for (size_t i = 1; i < nodes.size(); ++i) {
    const TlkSymNode& n = nodes[i];
    // The last step of the name: ".mode" or "[3]".
    std::string name = n.name;
    // "cfg.mode" is cut to ".mode" and then loses its dot, while "cfg.table[3]" keeps "[3]" with
    // its bracket.
    const size_t cut = name.find_last_of(".[");
    std::string step = cut == std::string::npos ? name : name.substr(cut);
    if (!step.empty() && step[0] == '.') step.erase(0, 1);
    const std::string indent(2 * n.depth, ' ');
    if (isLeaf(n)) {
      ValueBytes bytes;
      ElfVariable e;
      e.node = n;
      const std::string value = leaf(n, bytes) ? elfValueText(e, var.symbols, bytes.data()) : "?";
      std::printf("%s%s = %s\n", indent.c_str(), step.c_str(), value.c_str());
    } else if (n.kind == TLKSYM_KIND_UNSUPPORTED) {
      std::printf("%s%s: %s (not shown)\n", indent.c_str(), step.c_str(), n.typeName);
    } else {
      std::printf("%s%s: %s\n", indent.c_str(), step.c_str(), n.typeName);
    }
  }
}

VariableRef resolveVariable(CheckContext& ctx, const std::string& token, const std::string& typeText) {
  uint64_t number = 0;
  const bool numeric = !token.empty() && ((token[0] >= '0' && token[0] <= '9') || token[0] == '-' || token[0] == '+');
  // The order of these tests keeps plain addresses cheap: a number is settled before active()
  // could open the ELF file or start tlk-sim. Without an ELF file the names go to the other
  // overload.
  if (numeric || tryParseUnsigned(token, number) || !ctx.elf || !ctx.elf->active())
    return resolveVariable(ctx.names, token, typeText);
  VariableRef ref;
  ref.label = token;
  ref.named = true;
  ref.elf = ctx.elf->resolve(token);
  ref.symbols = ctx.elf->symbols();
  // Provisional when needsTarget is set; resolveOnTarget() puts in the final address.
  ref.address = ref.elf->node.address;
  if (!typeText.empty()) {
    ref.spec = parseTypeOrSize(typeText);
    ref.elf->typed = true;
  } else if (!ref.elf->needsTarget && !ref.elf->isAggregate()) {
    // For names that wait for the target the spec stays unset, and resolveOnTarget() fills it in
    // later. Aggregates get none, so that storageSpec() does not refuse them here.
    ref.spec = storageSpec(*ref.elf);
  }
  return ref;
}

}  // namespace tlk
