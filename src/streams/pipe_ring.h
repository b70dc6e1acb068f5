// TlkRing: the byte ring of one pipe direction. Empty when both indexes are
// equal and never filled to the last byte, so a ring of size S holds at most
// S - 1 bytes. Sizes from 0 to 0xFFFFF; a larger request makes a ring of
// size 0, which holds nothing.
//
// Threads: none of its own; the pipe service uses it under the session lock.
#ifndef TLKCOM_STREAMS_PIPE_RING_H
#define TLKCOM_STREAMS_PIPE_RING_H

#include <cstdint>
#include <memory>

namespace tlk {

class TlkRing final {
 public:
  // Largest size a ring is made with; a larger request gives size 0.
  static constexpr uint32_t kMaxSize = 0xFFFFF;

  // Throws std::bad_alloc when the buffer cannot be had.
  explicit TlkRing(uint32_t requestedSize);

  TlkRing(const TlkRing&) = delete;
  TlkRing& operator=(const TlkRing&) = delete;

  uint32_t Size() const { return m_size; }
  uint32_t Used() const { return m_write >= m_read ? m_write - m_read : m_write + m_size - m_read; }
  uint32_t Free() const { return m_size == 0 ? 0 : m_size - 1 - Used(); }
  uint32_t Capacity() const { return m_size == 0 ? 0 : m_size - 1; }

  // Appends up to `n` bytes (cut to Free()); returns the number appended.
  uint32_t Put(const uint8_t* bytes, uint32_t n);
  // Copies up to `n` bytes (cut to Used()) from the front without removing
  // them; returns the number copied.
  uint32_t Peek(uint8_t* destination, uint32_t n) const;
  // Removes up to `n` bytes (cut to Used()) from the front.
  void Consume(uint32_t n);

 private:
  std::unique_ptr<uint8_t[]> m_buffer;
  uint32_t m_size = 0;
  uint32_t m_write = 0;
  uint32_t m_read = 0;
};

}  // namespace tlk

#endif  // TLKCOM_STREAMS_PIPE_RING_H
