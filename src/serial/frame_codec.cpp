// CFrameCodec: request building and response checking. See frame_codec.h.
#include "serial/frame_codec.h"

#include <array>

namespace {

// Each entry is the check value of the single byte i from a zero start: eight left shifts, with
// 0x07 XORed in whenever a set bit leaves at the top. For i = 1, seven shifts give 0x80 and the
// eighth gives 0x07.
constexpr std::array<uint8_t, 256> MakeCrc8Table() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint8_t crc = static_cast<uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80) != 0 ? static_cast<uint8_t>((crc << 1) ^ 0x07) : static_cast<uint8_t>(crc << 1);
    }
    table[static_cast<size_t>(i)] = crc;
  }
  return table;
}

constexpr std::array<uint8_t, 256> kCrc8Table = MakeCrc8Table();

// The CRC is linear: T[a ^ b] = T[a] ^ T[b]. So four steps over b0..b3 are
// T4[crc ^ b0] ^ T3[b1] ^ T2[b2] ^ T[b3], with Tn the table applied n times:
// one table lookup a byte as before, but only one on the chain from one
// group of four bytes to the next.
using Crc8Tables = std::array<std::array<uint8_t, 256>, 4>;

constexpr Crc8Tables MakeCrc8Tables() {
  Crc8Tables tables{};
  tables[0] = kCrc8Table;
  for (size_t n = 1; n < 4; ++n) {
    for (size_t i = 0; i < 256; ++i) tables[n][i] = kCrc8Table[tables[n - 1][i]];
  }
  return tables;
}

constexpr Crc8Tables kCrc8Tables = MakeCrc8Tables();

}  // namespace

uint8_t CFrameCodec::Crc8Step(uint8_t crc, uint8_t byte) { return kCrc8Table[crc ^ byte]; }

void CFrameCodec::ResetCheck(uint8_t generation) {
  m_generation = generation;
  m_check = 0;
  m_checkMatches = false;
}

void CFrameCodec::Fold(uint8_t byte) {
  // Both forms depend on the cast to 8 bits: the legacy sum wraps modulo 256.
  m_check = m_generation == TLK_FRAMING_LEGACY ? static_cast<uint8_t>(m_check + byte) : Crc8Step(m_check, byte);
}

void CFrameCodec::Fold(const uint8_t* bytes, size_t n) {
  uint8_t check = m_check;
  if (m_generation == TLK_FRAMING_LEGACY) {
    for (size_t i = 0; i < n; ++i) check = static_cast<uint8_t>(check + bytes[i]);
  } else {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      check = static_cast<uint8_t>(kCrc8Tables[3][check ^ bytes[i]] ^ kCrc8Tables[2][bytes[i + 1]] ^
                                   kCrc8Tables[1][bytes[i + 2]] ^ kCrc8Tables[0][bytes[i + 3]]);
    }
    for (; i < n; ++i) check = kCrc8Table[check ^ bytes[i]];
  }
  m_check = check;
}

uint8_t CFrameCodec::CheckValue() const {
  // A legacy sum of 0x30 is sent as 0xD0; a sum of 0 gives 0x100, which the cast turns into 0.
  return m_generation == TLK_FRAMING_LEGACY ? static_cast<uint8_t>(0x100 - m_check) : m_check;
}

void CFrameCodec::Verify(uint8_t received) { m_checkMatches = received == CheckValue(); }

void CFrameCodec::Begin(uint8_t generation, uint8_t* buffer, int capacity, uint8_t command) {
  ResetCheck(generation);
  m_cursor = buffer;
  m_capacity = capacity;
  m_count = 0;
  m_overflow = buffer == nullptr || capacity < 3;
  if (m_overflow) return;
  m_cursor[m_count++] = kStartByte;
  m_cursor[m_count++] = command;
  Fold(command);
}

bool CFrameCodec::Put(uint8_t byte) {
  // Two free places are demanded for any byte, because a start byte fills both. With a capacity of
  // 512 the last byte accepted starts at index 510.
  if (m_count >= m_capacity - 1) {
    m_overflow = true;
    return false;
  }
  m_cursor[m_count++] = byte;
  if (byte == kStartByte) m_cursor[m_count++] = byte;  // fits: count was < capacity - 1
  return true;
}

bool CFrameCodec::Append(const uint8_t* bytes, size_t n) {
  if (m_overflow) return false;
  if (bytes == nullptr || n == 0) return true;
  for (size_t i = 0; i < n; ++i) {
    // Tested before folding, so a refused byte never enters the check; Put repeats the same test
    // and therefore cannot fail here.
    if (m_count >= m_capacity - 1) {
      m_overflow = true;
      return false;
    }
    Fold(bytes[i]);
    Put(bytes[i]);
  }
  return true;
}

bool CFrameCodec::Finish() {
  if (m_overflow) return false;
  return Put(CheckValue());
}
