/*
 * Moves bytes through a circular buffer in at most two pieces, split where the buffer ends. Put
 * advances only the write index and Consume only the read index, so a reader calls Peek first and
 * then consumes what it has used.
 */
#include "streams/pipe_ring.h"

#include <algorithm>
#include <cstring>

namespace tlk {

TlkRing::TlkRing(uint32_t requestedSize)
    : m_size(requestedSize <= kMaxSize ? requestedSize : 0) {
  m_buffer.reset(new uint8_t[m_size == 0 ? 1 : m_size]);
}

uint32_t TlkRing::Put(const uint8_t* bytes, uint32_t n) {
  n = std::min(n, Free());
  // Also keeps a ring of size 0 away from the modulo below, since its Free() is 0.
  if (n == 0) return 0;
  // An empty ring of size 8 with both indexes at 6 takes five bytes as 2 at the end and 3 at the
  // start; m_write becomes 3.
  const uint32_t first = std::min(n, m_size - m_write);
  std::memcpy(m_buffer.get() + m_write, bytes, first);
  std::memcpy(m_buffer.get(), bytes + first, n - first);
  m_write = (m_write + n) % m_size;
  return n;
}

uint32_t TlkRing::Peek(uint8_t* destination, uint32_t n) const {
  n = std::min(n, Used());
  if (n == 0) return 0;
  const uint32_t first = std::min(n, m_size - m_read);
  std::memcpy(destination, m_buffer.get() + m_read, first);
  std::memcpy(destination + first, m_buffer.get(), n - first);
  return n;
}

void TlkRing::Consume(uint32_t n) {
  n = std::min(n, Used());
  if (n > 0) m_read = (m_read + n) % m_size;
}

}  // namespace tlk
