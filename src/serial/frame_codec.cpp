// CFrameCodec: request building and response checking. See frame_codec.h.
#include "serial/frame_codec.h"

#include <array>

namespace {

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

}  // namespace

uint8_t CFrameCodec::Crc8Step(uint8_t crc, uint8_t byte) { return kCrc8Table[crc ^ byte]; }

void CFrameCodec::ResetCheck(uint8_t generation) {
  m_generation = generation;
  m_check = 0;
  m_checkMatches = false;
}

void CFrameCodec::Fold(uint8_t byte) {
  m_check = m_generation == TLK_FRAMING_LEGACY ? static_cast<uint8_t>(m_check + byte) : Crc8Step(m_check, byte);
}

void CFrameCodec::Fold(const uint8_t* bytes, size_t n) {
  uint8_t check = m_check;
  if (m_generation == TLK_FRAMING_LEGACY) {
    for (size_t i = 0; i < n; ++i) check = static_cast<uint8_t>(check + bytes[i]);
  } else {
    for (size_t i = 0; i < n; ++i) check = kCrc8Table[check ^ bytes[i]];
  }
  m_check = check;
}

uint8_t CFrameCodec::CheckValue() const {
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
