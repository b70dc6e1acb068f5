// Fuzz harness: CTlkRS232::ReceiveFrame on a fake serial line that carries
// the input. The leading bytes choose the framing, an optional request sent
// first (so that its echo is skipped), the response size (the response
// buffer has exactly that many bytes on the heap), NULL out-parameters, how
// many frames are read, and whether the line repeats its bytes for ever
// (the reader must still end within its byte budget). With the top bit of
// the first byte the harness builds the frame itself instead: noise, then a
// correct (or spoiled) reply of the status and data the input gives, which
// must come back exactly.
//
// Threads: one input at a time.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "frame.h"
#include "fuzz/fuzz_harnesses.h"
#include "fuzz/fuzz_line.h"
#include "serial/tlk_rs232.h"

namespace {

using tlk::fuzz::IsStatus;
using tlk::fuzz::Line;
using tlk::fuzz::LineSystem;
using tlk::fuzz::NoSleepClock;

// A reply frame built from the input must be read back exactly: its status,
// its data (the legacy framing stores the length byte first), or the overflow
// when the length byte asks for more than the response holds, or the
// checksum error when the check value was spoiled.
void CheckBuiltFrame(tlk::fuzz::Input& in, uint8_t flags, uint16_t responseSize) {
  const bool legacy = (flags & 0x01) == 0;
  const bool spoil = (flags & 0x02) != 0;
  // A status of 0x2B would read as a stuffed data byte: no target sends it.
  uint8_t status = in.Byte();
  if (status == 0x2B) status = 0x2A;
  const bool withLength = (status & 0x40) != 0;
  std::vector<uint8_t> wire;
  const size_t noise = in.Byte() % 64;
  for (size_t i = 0; i < noise; ++i) {
    const uint8_t byte = in.Byte();
    wire.push_back(byte == 0x2B ? 0x2A : byte);  // noise starts no frame
  }
  std::vector<uint8_t> data;
  const size_t dataSize = withLength ? in.Byte() : (status & 0x80) != 0 ? 0 : responseSize;
  for (size_t i = 0; i < dataSize; ++i) data.push_back(in.Byte());
  const std::vector<uint8_t> frame =
      tlksim::EncodeReply(legacy ? tlksim::Generation::Legacy : tlksim::Generation::V4,
                          static_cast<uint8_t>(status & ~0x40), data, withLength, spoil ? 0x5A : 0);
  wire.insert(wire.end(), frame.begin(), frame.end());

  Line line;
  line.bytes = wire.data();
  line.size = wire.size();
  LineSystem system(line);
  NoSleepClock clock;
  CTlkRS232 port(system, clock);
  TLK_FUZZ_CHECK(port.OpenAndConfigure(0, 115200, nullptr) == TLK_S_OK);
  std::unique_ptr<uint8_t[]> response(new uint8_t[responseSize]);
  uint16_t length = 0xFFFF;
  const TlkResult hr =
      port.ReceiveFrame(response.get(), responseSize, &length, legacy ? TLK_FRAMING_LEGACY : TLK_FRAMING_V4);

  std::vector<uint8_t> expected;
  if (withLength && legacy) expected.push_back(static_cast<uint8_t>(data.size()));
  expected.insert(expected.end(), data.begin(), data.end());
  if (withLength && expected.size() > responseSize) {
    TLK_FUZZ_CHECK(hr == TLK_E_RESPONSE_OVERFLOW && length == 0xFFFF);
    return;
  }
  const TlkResult status32 = (status & 0x80) != 0 ? static_cast<TlkResult>(0x80000000u | status)
                                                  : static_cast<TlkResult>(status);
  TLK_FUZZ_CHECK(hr == (spoil ? TLK_E_RESPONSE_CHECKSUM : status32));
  TLK_FUZZ_CHECK(length == expected.size());
  TLK_FUZZ_CHECK(expected.empty() || std::memcmp(response.get(), expected.data(), expected.size()) == 0);
  TLK_FUZZ_CHECK(line.consumed == line.size);
}

}  // namespace

int FuzzFrame(const uint8_t* data, size_t size) {
  tlk::fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  const uint8_t command = in.Byte();
  const uint16_t responseSize = in.U16();
  if ((flags & 0x80) != 0) {
    CheckBuiltFrame(in, flags, responseSize);
    return 0;
  }
  const uint8_t generation = (flags & 0x01) != 0 ? TLK_FRAMING_V4 : TLK_FRAMING_LEGACY;
  const bool sendFirst = (flags & 0x02) != 0;
  const bool nullResponse = (flags & 0x04) != 0;
  const bool nullLength = (flags & 0x08) != 0;
  const int frames = 1 + ((flags >> 5) & 0x03);

  Line line;
  line.bytes = in.Rest();
  line.size = in.Left();
  line.endless = (flags & 0x10) != 0;
  LineSystem system(line);
  NoSleepClock clock;
  CTlkRS232 port(system, clock);
  TLK_FUZZ_CHECK(port.OpenAndConfigure(0, 115200, nullptr) == TLK_S_OK);
  if (sendFirst) {
    const uint8_t payload[2] = {0x00, 0x20};
    TLK_FUZZ_CHECK(port.SendFrame(command, payload, command < 0xC0 ? 2 : 0, generation) == TLK_S_OK);
  }

  // No genuine frame is longer than this; the reader stops after at most
  // this much noise plus one longest frame, and one read more.
  const size_t maxFrame = 1 + 2 * (3 + static_cast<size_t>(std::max<uint16_t>(responseSize, 0xFF)));
  const size_t budget = CTlkRS232::kMaxNoiseBytes + maxFrame + CTlkRS232::kReceiveBufferSize + 1;

  std::unique_ptr<uint8_t[]> response(new uint8_t[responseSize]);
  for (int i = 0; i < frames; ++i) {
    const size_t before = line.consumed;
    constexpr uint16_t kUntouched = 0xFFFF;
    uint16_t length = kUntouched;
    const TlkResult hr = port.ReceiveFrame(nullResponse ? nullptr : response.get(), responseSize,
                                           nullLength ? nullptr : &length, generation);
    TLK_FUZZ_CHECK(line.consumed - before <= budget);
    // 0x80000084 is both the host's "Response buffer overflow." (length
    // untouched) and a target's status 0x84, a frame like any other.
    if (hr == TLK_E_RESPONSE_TIMEOUT || (hr == TLK_E_RESPONSE_OVERFLOW && length == kUntouched)) {
      if (hr == TLK_E_RESPONSE_TIMEOUT) break;
      continue;
    }
    TLK_FUZZ_CHECK(IsStatus(hr) || hr == TLK_E_RESPONSE_CHECKSUM);
    if (!nullLength) TLK_FUZZ_CHECK(length <= responseSize);
    if (nullResponse && !nullLength) TLK_FUZZ_CHECK(length == 0);
  }
  return 0;
}

#ifdef TLK_FUZZER
TLK_FUZZ_TARGET(FuzzFrame)
#endif
