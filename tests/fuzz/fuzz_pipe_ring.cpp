// Fuzz harness: the byte ring of a pipe direction against a plain queue.
// The input gives the ring's size, then operations (put, peek, consume)
// with their counts and bytes; after each the ring must hold exactly what
// the queue holds, never more than its capacity.
//
// Threads: one input at a time.
#include <algorithm>
#include <deque>
#include <vector>

#include "fuzz/fuzz_harnesses.h"
#include "streams/pipe_ring.h"

int FuzzPipeRing(const uint8_t* data, size_t size) {
  tlk::fuzz::Input in(data, size);
  // Small rings mostly, so that the indexes wrap often; now and then one of
  // any size, up to past the largest.
  const uint8_t pick = in.Byte();
  uint32_t requested = pick < 0xF0 ? pick % 40 : in.U32() % (tlk::TlkRing::kMaxSize + 3);
  if (requested > 0x4000 && requested <= tlk::TlkRing::kMaxSize) requested = 0x4000 + requested % 64;
  tlk::TlkRing ring(requested);
  TLK_FUZZ_CHECK(ring.Size() == (requested <= tlk::TlkRing::kMaxSize ? requested : 0));
  std::deque<uint8_t> model;
  std::vector<uint8_t> buffer;
  while (in.Left() > 0) {
    const uint8_t op = in.Byte();
    const uint32_t n = in.Byte();
    switch (op % 3) {
      case 0: {  // put n bytes from the input
        buffer.assign(n, 0);
        for (uint8_t& b : buffer) b = in.Byte();
        const uint32_t free = ring.Free();
        const uint32_t put = ring.Put(buffer.data(), n);
        TLK_FUZZ_CHECK(put == std::min(n, free));
        model.insert(model.end(), buffer.begin(), buffer.begin() + put);
        break;
      }
      case 1: {  // peek n bytes
        buffer.assign(n + 1, 0xEE);
        const uint32_t got = ring.Peek(buffer.data(), n);
        TLK_FUZZ_CHECK(got == std::min<uint32_t>(n, static_cast<uint32_t>(model.size())));
        TLK_FUZZ_CHECK(std::equal(buffer.begin(), buffer.begin() + got, model.begin()));
        TLK_FUZZ_CHECK(buffer[n] == 0xEE || got > n);
        break;
      }
      default: {  // consume n bytes
        ring.Consume(n);
        model.erase(model.begin(), model.begin() + std::min<size_t>(n, model.size()));
        break;
      }
    }
    TLK_FUZZ_CHECK(ring.Used() == model.size());
    TLK_FUZZ_CHECK(ring.Used() <= ring.Capacity());
    TLK_FUZZ_CHECK(ring.Free() == ring.Capacity() - ring.Used());
  }
  return 0;
}

#ifdef TLK_FUZZER
TLK_FUZZ_TARGET(FuzzPipeRing)
#endif
