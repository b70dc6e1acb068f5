// Board presets, the variable layout, the memory image and the command
// table. Presets and layouts are pure functions; the command table is built
// once and read-only afterwards.
#include "board.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tlksim {

namespace {

// Converts to an integer type's range; non-finite values become 0.
int64_t Clamp(double v, double lo, double hi) {
  if (!std::isfinite(v)) return 0;
  // The limits apply before rounding, so with whole-number bounds the result stays in range. For 0
  // to 65535, 70000.4 gives 65535 and 12.5 gives 13, as llround takes halves away from zero.
  return static_cast<int64_t>(std::llround(std::fmin(std::fmax(v, lo), hi)));
}

}  // namespace

// m_config is a reference, so the caller's BoardConfig must outlive the Board. The image is sized
// once, here, and starts zeroed; the symbol table and sampling setup run in the body, when every
// member already exists.
Board::Board(const BoardConfig& config) : m_config(config), m_memory(config.memorySize, 0) {
  InstallSymbolTable(*this);
  InitSampling(*this);
}

bool Board::Contains(uint64_t byteAddress, uint64_t n) const {
  if (byteAddress < m_config.memoryBase) return false;
  uint64_t offset = byteAddress - m_config.memoryBase;
  // Comparing n with the room left, instead of adding it to the address, keeps a huge n from
  // wrapping around. In a 0x10000-byte image at 0x20000000, four bytes at 0x2000FFFC fit and five
  // do not; zero bytes exactly at the end fit.
  return offset <= m_memory.size() && n <= m_memory.size() - offset;
}

uint64_t Board::Load(const uint8_t* p, size_t n) const {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    // k visits the most significant byte first in either byte order. The little-endian bytes 34 12
    // are read as p[1], then p[0], giving 0x1234.
    size_t k = m_config.bigEndian ? i : n - 1 - i;
    v = (v << 8) | p[k];
  }
  return v;
}

void Board::Store(uint8_t* p, uint64_t value, size_t n) const {
  for (size_t i = 0; i < n; ++i) {
    // Mirror of Load: the least significant byte goes out first. Bits above n bytes are dropped,
    // which StoreValue relies on for negative numbers.
    size_t k = m_config.bigEndian ? n - 1 - i : i;
    p[k] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

bool Board::UnitToByte(uint64_t unitAddress, uint64_t* byteAddress) const {
  uint64_t w = m_config.busWidth;
  // The division tests for overflow before the product is formed, and *byteAddress stays untouched
  // on failure. With a bus width of 2, unit 0x800 becomes byte 0x1000.
  if (w != 0 && unitAddress > UINT64_MAX / w) return false;
  *byteAddress = unitAddress * w;
  return true;
}

double Board::LoadValue(const VariableInfo& v) const {
  // Load zero-extends, so the signed cases below narrow the value first to bring back the sign:
  // 0xFFFE read as I16 is -2. Integers of 64 bits may lose low digits, since a double holds 53
  // significant bits.
  uint64_t raw = Load(At(v.byteAddress), VarTypeSize(v.type));
  switch (v.type) {
    case VarType::U8: case VarType::U16: case VarType::U32: case VarType::U64:
      return static_cast<double>(raw);
    case VarType::I8: return static_cast<int8_t>(raw);
    case VarType::I16: return static_cast<int16_t>(raw);
    case VarType::I32: return static_cast<int32_t>(raw);
    case VarType::I64: return static_cast<double>(static_cast<int64_t>(raw));
    case VarType::F32: {
      uint32_t bits = static_cast<uint32_t>(raw);
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case VarType::F64: {
      double d;
      std::memcpy(&d, &raw, 8);
      return d;
    }
  }
  return 0;
}

// Every type is first turned into a 64-bit pattern, and Store writes only as many of its low bytes
// as the type has. An I8 of -1 becomes all ones and leaves the single byte 0xFF.
void Board::StoreValue(const VariableInfo& v, double value) {
  uint64_t raw = 0;
  switch (v.type) {
    case VarType::U8: raw = static_cast<uint64_t>(Clamp(value, 0, 255)); break;
    case VarType::I8: raw = static_cast<uint64_t>(Clamp(value, -128, 127)); break;
    case VarType::U16: raw = static_cast<uint64_t>(Clamp(value, 0, 65535)); break;
    case VarType::I16: raw = static_cast<uint64_t>(Clamp(value, -32768, 32767)); break;
    case VarType::U32: raw = static_cast<uint64_t>(Clamp(value, 0, 4294967295.0)); break;
    case VarType::I32: raw = static_cast<uint64_t>(Clamp(value, -2147483648.0, 2147483647.0)); break;
    case VarType::U64:
      // Clamp returns a signed 64-bit number and cannot carry the upper half of this range, so U64
      // is converted directly. It truncates where the other integer types round: 2.7 is stored as
      // 2 here but as 3 in a U32. Negative and non-finite values give 0.
      raw = std::isfinite(value) && value > 0
                ? (value >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<uint64_t>(value))
                : 0;
      break;
    // The bounds sit just inside the int64_t limits of about 9.223e18, so llround cannot overflow.
    case VarType::I64: raw = static_cast<uint64_t>(Clamp(value, -9.2e18, 9.2e18)); break;
    case VarType::F32: {
      // Floating-point types bypass Clamp, so a NaN or an infinity is stored as such instead of
      // becoming 0.
      float f = static_cast<float>(value);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      raw = bits;
      break;
    }
    case VarType::F64: std::memcpy(&raw, &value, 8); break;
  }
  Store(At(v.byteAddress), raw, VarTypeSize(v.type));
}

void CommandTable::Add(Generation generation, uint8_t command, Handler handler, Availability available) {
  // Registering the same generation and command again replaces the earlier entry without notice.
  m_entries[{generation, command}] = Entry{std::move(handler), std::move(available)};
}

void CommandTable::AddForEveryBoard(Generation generation, uint8_t command, Handler handler) {
  // The empty availability and the true flag make Find skip both of its board tests.
  m_entries[{generation, command}] = Entry{std::move(handler), {}, true};
}

// Null covers three cases: no such command, a command of the other protocol, and one this
// configuration does not offer. The pointer leads into the map and stays valid as long as the
// table does, because map nodes do not move.
const Handler* CommandTable::Find(const BoardConfig& config, Generation generation, uint8_t command) const {
  bool boardIsV4 = config.protocolVersion >= 4;
  auto it = m_entries.find({generation, command});
  if (it == m_entries.end()) return nullptr;
  // A V4 board asked for a Legacy command compares true with false and is refused, unless the
  // entry was added by AddForEveryBoard.
  if (!it->second.everyBoard && boardIsV4 != (generation == Generation::V4)) return nullptr;
  if (it->second.available && !it->second.available(config)) return nullptr;
  return &it->second.handler;
}

const CommandTable& Commands() {
  // The static is initialised on the first call, and C++ makes concurrent first callers wait for
  // it. Later calls only read it.
  static const CommandTable table = [] {
    CommandTable t;
    AddInfoCommands(t);
    AddMemoryCommands(t);
    AddPipeCommands(t);
    AddAppCommandCommands(t);
    AddSymbolCommands(t);
    AddSfioCommands(t);
    AddScopeCommands(t);
    AddRecorderCommands(t);
    AddAccessCommands(t);
    return t;
  }();
  return table;
}

BoardConfig BoardPreset(const std::string& name) {
  BoardConfig c;  // the defaults are legacy32
  c.preset = name;
  if (name == "legacy32") {
    c.recorderBufferSize = 4096;
    c.recorderTimeBase = 0x8019;  // 25 microseconds
    c.recorderBufferAddress = 0x8000;
    return c;
  }
  if (name == "legacy16") {
    c.protocolVersion = 2;
    c.bigEndian = true;
    c.busWidth = 2;
    c.commandBufferSize = 64;
    c.recorderBufferSize = 1024;
    c.recorderTimeBase = 0x8032;  // 50 microseconds
    c.recorderBufferAddress = 0x2000;  // unit address 0x1000
    c.boardName = "tlk-sim legacy16";
    c.memorySize = 0x4000;
    c.variablesAddress = 0x1000;  // unit address 0x800
    c.smallVariables = true;
    return c;
  }
  if (name == "v4" || name == "v4-be" || name == "v4-protected") {
    c.protocolVersion = 4;
    c.bigEndian = name == "v4-be";
    c.commandBufferSize = 0;  // not used by V4
    c.boardName = c.bigEndian ? "tlk-sim V4 big-endian" : "tlk-sim V4 board";
    // This preset changes the name and enables the flash programmer. AccessAllows looks at
    // passwordDigest, which stays at its default here.
    if (name == "v4-protected") {
      c.boardName = "tlk-sim V4 protected";
      c.flashProgrammer = true;
    }
    c.memoryBase = 0x20000000;
    c.memorySize = 0x10000;
    c.variablesAddress = 0x20000100;
    c.mtu = 256;
    c.versionString = "4.0.0";
    c.description = "virtual target, protocol V4";
    c.baseAddress = 0x20000000;
    c.recorderCount = 1;
    c.scopeCount = 1;
    c.pipeCount = 3;
    c.recorderBufferAddress = 0x20008000;
    return c;
  }
  std::string known;
  // The message takes its list from BoardPresetNames, so a new preset needs both a branch above
  // and an entry there.
  for (const std::string& n : BoardPresetNames()) known += (known.empty() ? "" : ", ") + n;
  throw std::invalid_argument("unknown board preset '" + name + "': use " + known);
}

uint64_t MaxBoardMemory(const BoardConfig& config) {
  const bool addr32 = config.protocolVersion >= 3 || (config.configFlags & kCfgAddr32) != 0;
  if (addr32) return 16u << 20;
  // Without 32-bit addresses a board reaches 0x10000 units, so the limit grows with the bus width:
  // 128 KiB at width 2. A width of 0 counts as 1.
  return uint64_t{0x10000} * (config.busWidth == 0 ? 1 : config.busWidth);
}

void SetBoardMemory(BoardConfig& config, uint64_t bytes) {
  const uint64_t most = MaxBoardMemory(config);
  // The minimum is the end of the furthest variable, measured from memoryBase. For the v4 preset
  // with the wide list, eight 4-byte variables from offset 0x100 end at 0x120 and uptime_us ends
  // at 0x128, so at least 296 bytes are needed.
  uint64_t least = config.variablesAddress - config.memoryBase;
  for (const VariableInfo& v : BoardVariables(config))
    least = std::max<uint64_t>(least, v.byteAddress - config.memoryBase + VarTypeSize(v.type));
  const uint64_t unit = config.busWidth == 0 ? 1 : config.busWidth;
  if (bytes < least || bytes > most || bytes % unit != 0)
    throw std::invalid_argument("--memory " + std::to_string(bytes) + ": board " + config.preset + " takes " +
                                std::to_string(least) + " to " + std::to_string(most) + " bytes" +
                                (unit > 1 ? " in whole units of " + std::to_string(unit) : ""));
  // The config changes only after every check has passed. Call this before constructing the Board,
  // which does not resize its image afterwards.
  config.memorySize = static_cast<uint32_t>(bytes);
}

std::vector<std::string> BoardPresetNames() { return {"legacy16", "legacy32", "v4", "v4-be", "v4-protected"}; }

const char* VarTypeName(VarType type) {
  // Indexed by the enumerator's value, so the order must match VarType; the same holds for the
  // sizes in VarTypeSize.
  static const char* const names[] = {"u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f32", "f64"};
  return names[static_cast<int>(type)];
}

size_t VarTypeSize(VarType type) {
  static const size_t sizes[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
  return sizes[static_cast<int>(type)];
}

std::vector<VariableInfo> BoardVariables(const BoardConfig& config) {
  struct Def {
    const char* name;
    VarType type;
    bool writable;
    const char* description;
  };
  static const Def small[] = {
      {"counter", VarType::U16, false, "milliseconds since start, wrapping"},
      {"ramp", VarType::I16, false, "sawtooth from offset to offset + amplitude"},
      {"sine", VarType::I16, false, "offset + amplitude * sin(2 pi f t)"},
      {"cosine", VarType::I16, false, "offset + amplitude * cos(2 pi f t)"},
      {"square", VarType::I16, false, "offset +/- amplitude, half a period each"},
      {"amplitude", VarType::I16, true, "signal amplitude in counts (default 1000)"},
      {"frequency", VarType::U16, true, "signal frequency in 0.01 Hz (default 100)"},
      {"offset", VarType::I16, true, "signal offset in counts (default 0)"},
  };
  static const Def wide[] = {
      {"counter", VarType::U32, false, "milliseconds since start, wrapping"},
      {"ramp", VarType::F32, false, "sawtooth from offset to offset + amplitude"},
      {"sine", VarType::F32, false, "offset + amplitude * sin(2 pi f t)"},
      {"cosine", VarType::F32, false, "offset + amplitude * cos(2 pi f t)"},
      {"square", VarType::F32, false, "offset +/- amplitude, half a period each"},
      {"amplitude", VarType::F32, true, "signal amplitude (default 1.0)"},
      {"frequency", VarType::F32, true, "signal frequency in Hz (default 1.0)"},
      {"offset", VarType::F32, true, "signal offset (default 0.0)"},
      {"uptime_us", VarType::U64, false, "microseconds since start"},
  };
  std::vector<VariableInfo> out;
  // Addresses follow from list order alone, so inserting or resizing an entry moves those after
  // it.
  uint64_t at = config.variablesAddress;
  auto place = [&](const Def& d) {
    size_t size = VarTypeSize(d.type);
    // Rounds up to a multiple of the variable's own size: 0x20000101 with size 4 becomes
    // 0x20000104.
    at = (at + size - 1) / size * size;
    VariableInfo v;
    v.name = d.name;
    v.type = d.type;
    v.writable = d.writable;
    v.description = d.description;
    v.byteAddress = at;
    // Hosts address in bus units: byte 0x1002 at width 2 is unit 0x801.
    v.address = config.busWidth ? at / config.busWidth : at;
    out.push_back(v);
    at += size;
  };
  if (config.smallVariables)
    for (const Def& d : small) place(d);
  else
    for (const Def& d : wide) place(d);
  return out;
}

}  // namespace tlksim
