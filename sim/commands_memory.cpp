// Memory commands: legacy block reads and writes (0x01-0x06), sized reads
// (0xD0-0xD2, 0xE0-0xE2), sized and bit writes (0xE3-0xE5, 0xF0, 0xF1), and
// the V4 read (0x21 absolute, 0x22 base-relative) and write (0x23). Masked
// writes change the bits that are set in the mask. Handlers run under the
// Target's lock.
#include <algorithm>

#include "board.h"

namespace tlksim {
namespace {

bool Legacy32(const BoardConfig& c) { return c.protocolVersion >= 3; }
bool SizedWrites(const BoardConfig& c) { return c.protocolVersion >= 2; }

// Resolves a legacy unit address to a byte address inside memory.
bool Resolve(const Board& board, uint64_t unitAddress, uint64_t n, uint64_t* byteAddress) {
  return board.UnitToByte(unitAddress, byteAddress) && board.Contains(*byteAddress, n);
}

void Masked(uint8_t* dst, const uint8_t* data, const uint8_t* mask, size_t n) {
  for (size_t i = 0; i < n; ++i)
    dst[i] = static_cast<uint8_t>((dst[i] & ~mask[i]) | (data[i] & mask[i]));
}

// 0x01 / 0x04: n (1 byte), address (2 or 4 bytes); replies n bytes.
Reply ReadBlock(Board& board, const Request& r, size_t addressBytes) {
  const std::vector<uint8_t>& p = r.payload;
  if (p.size() != 1 + addressBytes) return Reply::Error(status::kInvalidSize);
  size_t n = p[0];
  if (n == 0 || n > board.config().commandBufferSize) return Reply::Error(status::kInvalidSize);
  uint64_t at = 0;
  if (!Resolve(board, board.Load(&p[1], addressBytes), n, &at)) return Reply::Error(status::kInvalidBuffer);
  return Reply::Fixed(std::vector<uint8_t>(board.At(at), board.At(at) + n));
}

// 0xD0-0xD2 / 0xE0-0xE2: address (2 or 4 bytes); replies 1, 2 or 4 bytes.
Reply ReadSized(Board& board, const Request& r, size_t addressBytes, size_t n) {
  uint64_t at = 0;
  if (!Resolve(board, board.Load(r.payload.data(), addressBytes), n, &at))
    return Reply::Error(status::kInvalidBuffer);
  return Reply::Fixed(std::vector<uint8_t>(board.At(at), board.At(at) + n));
}

// 0x02 / 0x05: n, address, n data bytes. 0x03 / 0x06: n, address, n data
// bytes, n mask bytes.
Reply WriteBlock(Board& board, const Request& r, size_t addressBytes, bool masked) {
  const std::vector<uint8_t>& p = r.payload;
  if (p.empty()) return Reply::Error(status::kInvalidSize);
  size_t n = p[0];
  if (n == 0 || p.size() != 1 + addressBytes + n * (masked ? 2 : 1)) return Reply::Error(status::kInvalidSize);
  uint64_t at = 0;
  if (!Resolve(board, board.Load(&p[1], addressBytes), n, &at)) return Reply::Error(status::kInvalidBuffer);
  const uint8_t* data = &p[1 + addressBytes];
  if (masked)
    Masked(board.At(at), data, data + n, n);
  else
    std::copy(data, data + n, board.At(at));
  return Reply::Fixed();
}

// 0xE3 (address, value, 0x00), 0xE4 (address, 2-byte value), 0xF0
// (address, 4-byte value), 0xE5 (address, value, mask), 0xF1 (address,
// 2-byte value, 2-byte mask). Address 16 bits; all in target byte order.
Reply WriteSized(Board& board, const Request& r, size_t n, bool masked) {
  const std::vector<uint8_t>& p = r.payload;
  uint64_t at = 0;
  if (!Resolve(board, board.Load(p.data(), 2), n, &at)) return Reply::Error(status::kInvalidBuffer);
  if (masked)
    Masked(board.At(at), &p[2], &p[2 + n], n);
  else
    std::copy(&p[2], &p[2 + n], board.At(at));
  return Reply::Fixed();
}

size_t V4ReadLimit(const BoardConfig& c) {
  return c.v4ReadsWithLength ? std::min<size_t>(c.mtu, 255) : c.mtu;
}

Reply V4ReadAt(Board& board, uint64_t address, uint64_t n) {
  const BoardConfig& c = board.config();
  if (n > V4ReadLimit(c)) return Reply::Error(status::kInvalidSize);
  if (!board.Contains(address, n)) return Reply::Error(status::kInvalidBuffer);
  std::vector<uint8_t> bytes(board.At(address), board.At(address) + n);
  return c.v4ReadsWithLength ? Reply::Variable(std::move(bytes)) : Reply::Fixed(std::move(bytes));
}

// 0x21: address (V4 unsigned), n (V4 unsigned).
Reply V4ReadAbsolute(Board& board, const Request& r) {
  const uint8_t* p = r.payload.data();
  const uint8_t* end = p + r.payload.size();
  uint64_t address = 0, n = 0;
  if (!ReadUleb(p, end, &address) || !ReadUleb(p, end, &n) || p != end) return Reply::Error(status::kInvalidSize);
  return V4ReadAt(board, address, n);
}

// 0x22: offset from the base address (V4 signed), n (V4 unsigned).
Reply V4ReadRelative(Board& board, const Request& r) {
  const uint8_t* p = r.payload.data();
  const uint8_t* end = p + r.payload.size();
  int64_t offset = 0;
  uint64_t n = 0;
  if (!ReadSleb(p, end, &offset) || !ReadUleb(p, end, &n) || p != end) return Reply::Error(status::kInvalidSize);
  return V4ReadAt(board, board.config().baseAddress + static_cast<uint64_t>(offset), n);
}

// 0x23: flags (bit 0: mask follows), address, n, n data bytes, [n mask bytes].
Reply V4Write(Board& board, const Request& r) {
  const uint8_t* p = r.payload.data();
  const uint8_t* end = p + r.payload.size();
  if (p == end) return Reply::Error(status::kInvalidSize);
  uint8_t flags = *p++;
  if (flags & ~1u) return Reply::Error(status::kInvalidOperation);
  bool masked = flags & 1;
  uint64_t address = 0, n = 0;
  if (!ReadUleb(p, end, &address) || !ReadUleb(p, end, &n)) return Reply::Error(status::kInvalidSize);
  if (n > static_cast<uint64_t>(end - p) || static_cast<uint64_t>(end - p) != n * (masked ? 2 : 1))
    return Reply::Error(status::kInvalidSize);
  if (!board.Contains(address, n)) return Reply::Error(status::kInvalidBuffer);
  if (masked)
    Masked(board.At(address), p, p + n, n);
  else
    std::copy(p, p + n, board.At(address));
  return Reply::Fixed();
}

}  // namespace

void AddMemoryCommands(CommandTable& t) {
  using G = Generation;
  t.Add(G::Legacy, 0x01, [](Board& b, const Request& r) { return ReadBlock(b, r, 2); });
  t.Add(G::Legacy, 0x04, [](Board& b, const Request& r) { return ReadBlock(b, r, 4); }, Legacy32);
  t.Add(G::Legacy, 0x02, [](Board& b, const Request& r) { return WriteBlock(b, r, 2, false); });
  t.Add(G::Legacy, 0x05, [](Board& b, const Request& r) { return WriteBlock(b, r, 4, false); }, Legacy32);
  t.Add(G::Legacy, 0x03, [](Board& b, const Request& r) { return WriteBlock(b, r, 2, true); });
  t.Add(G::Legacy, 0x06, [](Board& b, const Request& r) { return WriteBlock(b, r, 4, true); }, Legacy32);
  const size_t sizes[] = {1, 2, 4};
  for (uint8_t i = 0; i < 3; ++i) {
    size_t n = sizes[i];
    t.Add(G::Legacy, static_cast<uint8_t>(0xD0 + i), [n](Board& b, const Request& r) { return ReadSized(b, r, 2, n); });
    t.Add(G::Legacy, static_cast<uint8_t>(0xE0 + i), [n](Board& b, const Request& r) { return ReadSized(b, r, 4, n); },
          Legacy32);
  }
  t.Add(G::Legacy, 0xE3, [](Board& b, const Request& r) { return WriteSized(b, r, 1, false); }, SizedWrites);
  t.Add(G::Legacy, 0xE4, [](Board& b, const Request& r) { return WriteSized(b, r, 2, false); }, SizedWrites);
  t.Add(G::Legacy, 0xF0, [](Board& b, const Request& r) { return WriteSized(b, r, 4, false); }, SizedWrites);
  t.Add(G::Legacy, 0xE5, [](Board& b, const Request& r) { return WriteSized(b, r, 1, true); }, SizedWrites);
  t.Add(G::Legacy, 0xF1, [](Board& b, const Request& r) { return WriteSized(b, r, 2, true); }, SizedWrites);
  t.Add(G::V4, 0x21, V4ReadAbsolute);
  t.Add(G::V4, 0x22, V4ReadRelative, [](const BoardConfig& c) { return c.baseAddress != 0; });
  t.Add(G::V4, 0x23, V4Write);
}

}  // namespace tlksim
