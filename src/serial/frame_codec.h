// CFrameCodec: the running state of one serial frame, used to build a
// request (start byte, command, stuffed payload, stuffed check value) and to
// check a received response.
//
// Wire format of a frame (every byte after the start byte that equals the
// start byte is sent twice; the command byte of a request never is):
//   request:  2B | command | length (commands < 0xC0) | data... | check
//   response: 2B | status | length (status bit 6) | data... | check
// The check value covers every byte between the start byte and the check
// value, unstuffed:
//   TLK_FRAMING_LEGACY: the two's complement of their 8-bit sum;
//   TLK_FRAMING_V4:     CRC-8, polynomial 0x07, initial 0, MSB first, no
//                       reflection, no final XOR ("123456789" -> 0xF4).
//
// Threads: a plain value; one thread at a time per instance.
#ifndef TLK_SERIAL_FRAME_CODEC_H
#define TLK_SERIAL_FRAME_CODEC_H

#include <cstddef>
#include <cstdint>

#include "tlkcom.h"

class CFrameCodec final {
 public:
  static constexpr uint8_t kStartByte = 0x2B;

  // Starts a request frame in `buffer` of `capacity` bytes (at least 3):
  // writes the start byte and `command` unstuffed and folds the command into
  // the check. `buffer` must stay valid until Finish.
  void Begin(uint8_t generation, uint8_t* buffer, int capacity, uint8_t command);

  // Appends `n` bytes, stuffed, folding each into the check. A byte is only
  // written while fewer than capacity - 1 bytes are in the buffer; the first
  // that does not fit sets the overflow flag, after which every append
  // fails. NULL or 0 bytes succeed. Returns false when overflow is set.
  bool Append(const uint8_t* bytes, size_t n);

  // Appends the check value (stuffed). Returns false when overflow is set.
  bool Finish();

  // Starts checking a received frame of the given generation.
  void ResetCheck(uint8_t generation);

  // Folds one received byte into the check.
  void Fold(uint8_t byte);
  // Folds `n` received bytes into the check, as `n` calls of Fold would.
  void Fold(const uint8_t* bytes, size_t n);

  // Compares a received check value with the folded bytes.
  void Verify(uint8_t received);

  int Count() const { return m_count; }
  bool Overflow() const { return m_overflow; }
  bool CheckMatches() const { return m_checkMatches; }

  // The check value of the bytes folded so far, as it would be sent.
  uint8_t CheckValue() const;

  // One step of the CRC-8 of the V4 framing.
  static uint8_t Crc8Step(uint8_t crc, uint8_t byte);

 private:
  bool Put(uint8_t byte);

  uint8_t m_generation = TLK_FRAMING_LEGACY;
  uint8_t* m_cursor = nullptr;
  int m_count = 0;
  int m_capacity = 0;
  bool m_overflow = false;
  uint8_t m_check = 0;
  bool m_checkMatches = false;
};

#endif  // TLK_SERIAL_FRAME_CODEC_H
