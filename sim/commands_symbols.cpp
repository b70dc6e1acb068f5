// Target-side symbol information: the table of the board's variables in
// its memory, the table information commands (legacy 0x11 with 16-bit and
// 0x12 with 32-bit address, V4 0x29) and the string length commands (legacy
// 0xD4 and 0xE6, V4 0x2A). Handlers run under the Target's lock.
//
// Table 0 lies in the last KiB of memory. Entry per variable: address of
// its name, address of the variable (both A bytes, target order, in the
// target's address units), type (the VarType number), size in bytes. A is 2
// on boards without 32-bit addresses and 4 on the others. The names follow
// the entries, each ended by 0 (aligned to the bus width). Reported size:
// the bytes of the entries. Flags (legacy layout): 0x0001 variables table,
// 0x0100 4-byte addresses; V4: 0x01 and 0x10.
#include <algorithm>

#include "board.h"

namespace tlksim {
namespace {

struct TablePlace {
  bool present = false;
  uint64_t byteAddress = 0;
  size_t addressBytes = 2;
  size_t size = 0;  // bytes of the entries
};

constexpr uint64_t kTableRegion = 0x400;

TablePlace SymbolTablePlace(const BoardConfig& c) {
  TablePlace t;
  if (c.memorySize < 2 * kTableRegion || c.busWidth == 0) return t;
  t.byteAddress = c.memoryBase + c.memorySize - kTableRegion;
  t.addressBytes = c.protocolVersion >= 3 ? 4 : 2;
  std::vector<VariableInfo> vars = BoardVariables(c);
  for (const VariableInfo& v : vars)
    if (v.byteAddress + VarTypeSize(v.type) > t.byteAddress) return t;
  t.size = vars.size() * (2 * t.addressBytes + 2);
  size_t names = 0;
  for (const VariableInfo& v : vars) names += (v.name.size() + 1 + c.busWidth - 1) / c.busWidth * c.busWidth;
  t.present = t.size + names <= kTableRegion;
  return t;
}

uint64_t Units(const BoardConfig& c, uint64_t byteAddress) {
  return c.protocolVersion >= 4 ? byteAddress : byteAddress / c.busWidth;
}

uint16_t LegacyFlags(const TablePlace& t) { return static_cast<uint16_t>(0x0001 | (t.addressBytes == 4 ? 0x0100 : 0)); }

// The length of the text at `byteAddress`, up to its 0 or the end of memory.
bool StringLength(const Board& board, uint64_t byteAddress, uint64_t* length) {
  if (!board.Contains(byteAddress, 1)) return false;
  uint64_t n = 0;
  while (board.Contains(byteAddress + n, 1) && *board.At(byteAddress + n) != 0) ++n;
  *length = n;
  return true;
}

// 0x11 / 0x12: table index (2 bytes, target order). Reply: flags, size,
// address (2, 2 and 2 or 4 bytes, target order).
Reply LegacyTableInfo(Board& board, const Request& r, size_t addressBytes) {
  if (r.payload.size() != 2) return Reply::Error(status::kInvalidSize);
  const BoardConfig& c = board.config();
  TablePlace t = SymbolTablePlace(c);
  if (!t.present || board.Load(r.payload.data(), 2) != 0) return Reply::Error(status::kNoInstance);
  uint64_t address = Units(c, t.byteAddress);
  if (addressBytes == 2 && address > 0xFFFF) return Reply::Error(status::kInvalidSize);
  std::vector<uint8_t> out(4 + addressBytes);
  board.Store(&out[0], LegacyFlags(t), 2);
  board.Store(&out[2], t.size, 2);
  board.Store(&out[4], address, addressBytes);
  return Reply::Fixed(std::move(out));
}

// 0x29: table index (V4 unsigned). Reply: flags (1 byte), size, address
// (V4 unsigned each).
Reply V4TableInfo(Board& board, const Request& r) {
  const uint8_t* p = r.payload.data();
  const uint8_t* end = p + r.payload.size();
  uint64_t index = 0;
  if (!ReadUleb(p, end, &index) || p != end) return Reply::Error(status::kInvalidSize);
  TablePlace t = SymbolTablePlace(board.config());
  if (!t.present || index != 0) return Reply::Error(status::kNoInstance);
  std::vector<uint8_t> out{static_cast<uint8_t>(0x01 | (t.addressBytes == 4 ? 0x10 : 0))};
  AppendUleb(out, t.size);
  AppendUleb(out, t.byteAddress);
  return Reply::Variable(std::move(out));
}

// 0xD4 / 0xE6: address (2 or 4 bytes, target order, in address units).
// Reply: the length (2 bytes, target order; at most 0xFFFF).
Reply LegacyStringLength(Board& board, const Request& r, size_t addressBytes) {
  if (r.payload.size() != addressBytes) return Reply::Error(status::kInvalidSize);
  uint64_t at = 0, length = 0;
  if (!board.UnitToByte(board.Load(r.payload.data(), addressBytes), &at) || !StringLength(board, at, &length))
    return Reply::Error(status::kInvalidBuffer);
  std::vector<uint8_t> out(2);
  board.Store(out.data(), std::min<uint64_t>(length, 0xFFFF), 2);
  return Reply::Fixed(std::move(out));
}

// 0x2A: address (V4 unsigned). Reply: the length (V4 unsigned).
Reply V4StringLength(Board& board, const Request& r) {
  const uint8_t* p = r.payload.data();
  const uint8_t* end = p + r.payload.size();
  uint64_t at = 0, length = 0;
  if (!ReadUleb(p, end, &at) || p != end) return Reply::Error(status::kInvalidSize);
  if (!StringLength(board, at, &length)) return Reply::Error(status::kInvalidBuffer);
  std::vector<uint8_t> out;
  AppendUleb(out, length);
  return Reply::Variable(std::move(out));
}

bool Legacy32(const BoardConfig& c) { return c.protocolVersion >= 3; }

}  // namespace

void InstallSymbolTable(Board& board) {
  const BoardConfig& c = board.config();
  TablePlace t = SymbolTablePlace(c);
  if (!t.present) return;
  std::vector<VariableInfo> vars = BoardVariables(c);
  size_t entry = 2 * t.addressBytes + 2;
  uint64_t name = t.byteAddress + t.size;
  for (size_t i = 0; i < vars.size(); ++i) {
    const VariableInfo& v = vars[i];
    uint8_t* e = board.At(t.byteAddress + i * entry);
    board.Store(e, Units(c, name), t.addressBytes);
    board.Store(e + t.addressBytes, Units(c, v.byteAddress), t.addressBytes);
    e[2 * t.addressBytes] = static_cast<uint8_t>(v.type);
    e[2 * t.addressBytes + 1] = static_cast<uint8_t>(VarTypeSize(v.type));
    std::copy(v.name.begin(), v.name.end(), board.At(name));
    *board.At(name + v.name.size()) = 0;
    name += (v.name.size() + 1 + c.busWidth - 1) / c.busWidth * c.busWidth;
  }
}

void AddSymbolCommands(CommandTable& t) {
  using G = Generation;
  t.Add(G::Legacy, 0x11, [](Board& b, const Request& r) { return LegacyTableInfo(b, r, 2); });
  t.Add(G::Legacy, 0x12, [](Board& b, const Request& r) { return LegacyTableInfo(b, r, 4); }, Legacy32);
  t.Add(G::Legacy, 0xD4, [](Board& b, const Request& r) { return LegacyStringLength(b, r, 2); });
  t.Add(G::Legacy, 0xE6, [](Board& b, const Request& r) { return LegacyStringLength(b, r, 4); }, Legacy32);
  t.Add(G::V4, 0x29, V4TableInfo);
  t.Add(G::V4, 0x2A, V4StringLength);
}

}  // namespace tlksim
