// Fuzz harness: CTlkRS232::ReceiveFrame parsing the input itself as what
// the line carries, with no reply built and a response of at most 1 KiB, so
// that each input costs little more than its own bytes. The first three
// bytes choose the framing, whether a request was sent first (its echo is
// then skipped), NULL out-parameters and the response size; every frame on
// the rest is read in turn until the line runs dry.
//
// A status keeps its stored length within the response, and no frame reads
// more than the budget of one frame. With bit 3 of the first byte a second
// port reads the same line alongside with the data dropped: both must take
// the same bytes and give the same result, since where the data goes cannot
// change the framing, and the dropped reading stores no data.
//
// Threads: one input at a time.
#include <cstring>
#include <memory>
#include <optional>

#include "fuzz/fuzz_harnesses.h"
#include "fuzz/fuzz_line.h"
#include "serial/tlk_rs232.h"

namespace {

using tlk::fuzz::Line;
using tlk::fuzz::LineSystem;
using tlk::fuzz::NoSleepClock;

constexpr uint16_t kMaxResponse = 1024;
constexpr uint16_t kUntouched = 0xFFFF;

// One port reading the line from its start.
class Reader {
 public:
  Reader(const uint8_t* bytes, size_t size) : m_system(m_line), m_port(m_system, m_clock) {
    m_line.bytes = bytes;
    m_line.size = size;
    TLK_FUZZ_CHECK(m_port.OpenAndConfigure(0, 115200, nullptr) == TLK_S_OK);
  }
  TLK_FUZZ_UNTRACED void Send(uint8_t command, uint8_t generation) {
    const uint8_t payload[2] = {0x00, 0x20};
    TLK_FUZZ_CHECK(m_port.SendFrame(command, payload, command < 0xC0 ? 2 : 0, generation) == TLK_S_OK);
  }
  // Reads one frame; returns the bytes it took from the line.
  TLK_FUZZ_UNTRACED size_t Read(uint8_t* response, uint16_t responseSize, uint16_t* length, uint8_t generation, TlkResult* hr) {
    const size_t before = m_line.consumed;
    *hr = m_port.ReceiveFrame(response, responseSize, length, generation);
    return m_line.consumed - before;
  }
  TLK_FUZZ_UNTRACED bool Dry() const { return m_line.consumed >= m_line.size; }

 private:
  Line m_line;
  LineSystem m_system;
  NoSleepClock m_clock;
  CTlkRS232 m_port;
};

}  // namespace

int FuzzFrameParse(const uint8_t* data, size_t size) {
  tlk::fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  const uint8_t command = in.Byte();
  const uint16_t responseSize = static_cast<uint16_t>(in.U16() % (kMaxResponse + 1));
  const uint8_t generation = (flags & 0x01) != 0 ? TLK_FRAMING_V4 : TLK_FRAMING_LEGACY;
  const bool withLength = (flags & 0x04) == 0;

  const size_t maxFrame = 1 + 2 * (3 + static_cast<size_t>(std::max<uint16_t>(responseSize, 0xFF)));
  const size_t budget = CTlkRS232::kMaxNoiseBytes + maxFrame + CTlkRS232::kReceiveBufferSize + 1;

  const bool twice = (flags & 0x08) != 0;
  Reader kept(in.Rest(), in.Left());
  std::optional<Reader> dropped;
  if (twice) dropped.emplace(in.Rest(), in.Left());
  if ((flags & 0x02) != 0) {
    kept.Send(command, generation);
    if (twice) dropped->Send(command, generation);
  }
  std::unique_ptr<uint8_t[]> response(new uint8_t[responseSize]);
  while (!kept.Dry()) {
    uint16_t keptLength = kUntouched;
    uint16_t droppedLength = kUntouched;
    TlkResult keptHr = 0;
    TlkResult droppedHr = 0;
    const size_t keptBytes =
        kept.Read(response.get(), responseSize, withLength ? &keptLength : nullptr, generation, &keptHr);
    TLK_FUZZ_CHECK(keptBytes <= budget);
    if (twice) {
      const size_t droppedBytes = dropped->Read(nullptr, responseSize, &droppedLength, generation, &droppedHr);
      TLK_FUZZ_CHECK(keptHr == droppedHr);
      TLK_FUZZ_CHECK(keptBytes == droppedBytes);
      if (keptHr != TLK_E_RESPONSE_TIMEOUT && keptHr != TLK_E_RESPONSE_OVERFLOW) TLK_FUZZ_CHECK(droppedLength == 0);
      // 0x80000084 is both the host's "Response buffer overflow." (nothing
      // stored) and a target's status 0x84, which stores its length.
      if (keptHr == TLK_E_RESPONSE_OVERFLOW && withLength)
        TLK_FUZZ_CHECK((keptLength == kUntouched) == (droppedLength == kUntouched));
    }
    if (keptHr == TLK_E_RESPONSE_TIMEOUT) {
      TLK_FUZZ_CHECK(keptLength == kUntouched);
      break;
    }
    if (keptHr != TLK_E_RESPONSE_OVERFLOW || keptLength != kUntouched) {
      TLK_FUZZ_CHECK(tlk::fuzz::IsStatus(keptHr) || keptHr == TLK_E_RESPONSE_CHECKSUM);
      if (withLength) TLK_FUZZ_CHECK(keptLength <= responseSize);
    }
    TLK_FUZZ_CHECK(keptBytes > 0);
  }
  return 0;
}

#ifdef TLK_FUZZER
TLK_FUZZ_TARGET(FuzzFrameParse)
#endif
