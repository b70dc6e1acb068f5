// Board-side framing: check values, reply encoding, the request receiver
// and the V4 integer codecs. No shared state.
#include "frame.h"

namespace tlksim {

// Turns replies into wire bytes, rebuilds requests from single received bytes, and converts
// integers to and from a 7-bits-per-byte form. Check values cover the bytes before start bytes are
// doubled, so EncodeReply computes the check first and FrameReceiver undoes the doubling before it
// collects bytes. The receiver goes through Hunt, Command, Length, Data and Check, skipping Length
// or Data where there is none. The legacy check is the negated byte sum, so data and check add up
// to 0 modulo 256: 0x10 and 0x20 give 0xD0.
uint8_t SumCheck(const uint8_t* data, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return static_cast<uint8_t>(0x100 - sum);
}

// Polynomial 0x07, top bit first, starting from 0. The single byte 0x01 yields 0x07, and empty
// input yields 0.
uint8_t Crc8(const uint8_t* data, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : static_cast<uint8_t>(crc << 1);
  }
  return crc;
}

uint8_t CheckValue(Generation generation, const uint8_t* data, size_t n) {
  return generation == Generation::Legacy ? SumCheck(data, n) : Crc8(data, n);
}

// The command's high digit fixes the payload size from 0xC0 up: 0xD4 has 2 bytes, 0xE6 has 4.
// Below 0xC0 the result is -1, meaning a length byte follows.
int FixedPayloadLength(uint8_t command) {
  if (command < 0xC0) return -1;
  if (command < 0xD0) return 0;
  if (command < 0xE0) return 2;
  if (command < 0xF0) return 4;
  return 6;
}

// The length is a single byte, so data sent with it must not exceed 255 bytes. A nonzero checkXor
// spoils the check value on purpose; 0 leaves it correct.
std::vector<uint8_t> EncodeReply(Generation generation, uint8_t status,
                                 const std::vector<uint8_t>& data, bool withLength,
                                 uint8_t checkXor) {
  std::vector<uint8_t> body;
  body.reserve(data.size() + 2);
  body.push_back(withLength ? static_cast<uint8_t>(status | 0x40) : status);
  if (withLength) body.push_back(static_cast<uint8_t>(data.size()));
  body.insert(body.end(), data.begin(), data.end());
  body.push_back(static_cast<uint8_t>(CheckValue(generation, body.data(), body.size()) ^ checkXor));

  std::vector<uint8_t> wire;
  wire.reserve(body.size() * 2 + 1);
  wire.push_back(kStartByte);
  for (uint8_t b : body) {
    wire.push_back(b);
    // Doubling also applies to the status, length and check bytes; the leading start byte stays
    // single.
    if (b == kStartByte) wire.push_back(b);
  }
  return wire;
}

void FrameReceiver::Reset() {
  m_state = State::Hunt;
  m_escape = false;
}

void FrameReceiver::StartFrame(uint8_t command) {
  m_frame = Frame{};
  m_frame.command = command;
  // The check covers the command too, so it is the first byte collected.
  m_checked.assign(1, command);
  m_escape = false;
  int fixed = FixedPayloadLength(command);
  if (fixed < 0) {
    m_state = State::Length;
  } else {
    m_expected = static_cast<size_t>(fixed);
    m_state = m_expected ? State::Data : State::Check;
  }
}

// Takes bytes with the doubling already removed. Data is entered only with m_expected above 0, so
// the countdown can't wrap.
void FrameReceiver::Deliver(uint8_t byte, Frame* out, bool* done) {
  switch (m_state) {
    case State::Length:
      m_checked.push_back(byte);
      m_expected = byte;
      m_state = m_expected ? State::Data : State::Check;
      break;
    case State::Data:
      m_checked.push_back(byte);
      m_frame.payload.push_back(byte);
      if (--m_expected == 0) m_state = State::Check;
      break;
    case State::Check:
      // Both checks are evaluated because the receiver isn't told the generation; the caller picks
      // the one that applies.
      m_frame.sumOk = SumCheck(m_checked.data(), m_checked.size()) == byte;
      m_frame.crcOk = Crc8(m_checked.data(), m_checked.size()) == byte;
      *out = std::move(m_frame);
      m_frame = Frame{};
      m_state = State::Hunt;
      *done = true;
      break;
    case State::Hunt:
    case State::Command:
      break;
  }
}

// Inside a frame a start byte is held back until the next byte tells whether it was doubled data
// or the start of a new frame, which drops the unfinished one. Returns true on the byte that
// completes a frame; `out` is untouched until then.
bool FrameReceiver::Push(uint8_t byte, Frame* out) {
  bool done = false;
  switch (m_state) {
    case State::Hunt:
      if (byte == kStartByte) m_state = State::Command;
      break;
    case State::Command:
      StartFrame(byte);
      break;
    default:
      if (m_escape) {
        m_escape = false;
        if (byte == kStartByte)
          Deliver(byte, out, &done);
        else
          StartFrame(byte);  // a lone start byte: a new frame begins
      } else if (byte == kStartByte) {
        m_escape = true;
      } else {
        Deliver(byte, out, &done);
      }
      break;
  }
  return done;
}

// Low groups come first: 0xAC 0x02 gives 44 + 256 = 300. On failure `value` is unchanged, but p
// has moved past the bytes read.
bool ReadUleb(const uint8_t*& p, const uint8_t* end, uint64_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p >= end) return false;
    uint8_t b = *p++;
    if (i == 9 && (b & 0x7E)) return false;  // more than 64 bits
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      *value = v;
      return true;
    }
  }
  return false;
}

bool ReadSleb(const uint8_t*& p, const uint8_t* end, int64_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p >= end) return false;
    uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      int shift = 7 * (i + 1);
      // Bit 6 of the last byte is the sign, so 0x7F gives -1. After ten bytes the shift would be
      // 70, which is undefined for 64 bits, and bit 63 is already in place.
      if (shift < 64 && (b & 0x40)) v |= ~uint64_t{0} << shift;  // sign-extend
      *value = static_cast<int64_t>(v);
      return true;
    }
  }
  return false;
}

void AppendUleb(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void AppendSleb(std::vector<uint8_t>& out, int64_t value) {
  for (;;) {
    uint8_t b = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;  // arithmetic shift
    // Stops once the rest merely repeats the sign in bit 6. -64 fits in 0x40, while 64 needs 0xC0
    // 0x00, as 0x40 alone would read as negative.
    if ((value == 0 && !(b & 0x40)) || (value == -1 && (b & 0x40))) {
      out.push_back(b);
      return;
    }
    out.push_back(static_cast<uint8_t>(b | 0x80));
  }
}

}  // namespace tlksim
