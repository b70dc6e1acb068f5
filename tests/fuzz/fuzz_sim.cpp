// Fuzz harness: tlksim::Target::Process for every board preset. The first
// byte picks the preset and the mode: raw bytes fed in pieces (with idle
// gaps between them), or a list of requests that the harness frames itself
// (command, length byte where the command takes one, payload, a correct
// check value of either framing, or a spoiled one), so that the fuzzer
// reaches the command handlers past the check. Output must start with the
// start byte, and a well-framed request must leave no frame open. Another
// bit adds faults taken from the input (a dropped byte, a spoiled check,
// echo, garbage, a refused command), another the V4 reads with a length
// byte.
//
// Threads: a fresh board per input, at a fixed time.
#include <algorithm>
#include <string>
#include <vector>

#include "frame.h"
#include "fuzz/fuzz_harnesses.h"
#include "tlksim.h"

namespace {

void Stuffed(std::vector<uint8_t>& wire, uint8_t byte) {
  wire.push_back(byte);
  if (byte == tlksim::kStartByte) wire.push_back(byte);
}

// One request frame from the input: command, then the length byte (commands
// below 0xC0) or the fixed payload, then the check.
std::vector<uint8_t> TakeRequest(tlk::fuzz::Input& in, tlksim::Generation generation, bool spoil) {
  const uint8_t command = in.Byte();
  std::vector<uint8_t> body{command};
  const int fixed = tlksim::FixedPayloadLength(command);
  const size_t length = fixed >= 0 ? static_cast<size_t>(fixed) : in.Byte();
  if (fixed < 0) body.push_back(static_cast<uint8_t>(length));
  for (size_t i = 0; i < length; ++i) body.push_back(in.Byte());
  const uint8_t check = tlksim::CheckValue(generation, body.data(), body.size());

  std::vector<uint8_t> wire{tlksim::kStartByte, command};
  for (size_t i = 1; i < body.size(); ++i) Stuffed(wire, body[i]);
  Stuffed(wire, static_cast<uint8_t>(spoil ? check ^ 0x5A : check));
  return wire;
}

// Without faults the board sends nothing but reply frames.
void CheckReplies(const std::vector<uint8_t>& out) {
  if (out.empty()) return;
  TLK_FUZZ_CHECK(out[0] == tlksim::kStartByte);
}

}  // namespace

int FuzzSim(const uint8_t* data, size_t size) {
  static const std::vector<std::string> presets = tlksim::BoardPresetNames();
  tlk::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  tlksim::BoardConfig config = tlksim::BoardPreset(presets[mode % presets.size()]);
  config.v4ReadsWithLength = (mode & 0x10) != 0;
  tlksim::Faults faults;
  const bool faulty = (mode & 0x20) != 0;
  if (faulty) {
    const uint8_t which = in.Byte();
    faults.dropByte = static_cast<int>(in.Byte()) - 1;
    faults.corruptCheck = (which & 0x01) != 0;
    faults.echo = (which & 0x02) != 0;
    faults.skipReplies = (which >> 2) & 0x03;
    faults.faultyReplies = (which & 0x10) != 0 ? 1 : -1;
    if ((which & 0x20) != 0) faults.refused.insert(in.Byte());
    for (int i = 0; i < ((which >> 6) & 0x03); ++i) faults.garbage.push_back(in.Byte());
  }
  tlksim::Target target(config, faults);
  target.SetClock([] { return uint64_t{1000000}; });

  if ((mode & 0x80) != 0) {
    // Raw bytes in pieces of the length each length byte says.
    while (in.Left() > 0) {
      const size_t want = 1 + static_cast<size_t>(in.Byte());
      const size_t piece = std::min(want, in.Left());
      const std::vector<uint8_t> bytes(in.Rest(), in.Rest() + piece);
      in.Skip(piece);
      const std::vector<uint8_t> out = target.Process(bytes);
      if (!faulty) CheckReplies(out);
      if ((mode & 0x40) != 0) target.IdleGap();
    }
    return 0;
  }
  while (in.Left() > 0) {
    const uint8_t how = in.Byte();
    const tlksim::Generation generation = (how & 1) != 0 ? tlksim::Generation::V4 : tlksim::Generation::Legacy;
    const std::vector<uint8_t> wire = TakeRequest(in, generation, (how & 0x0E) == 0x0E);
    const std::vector<uint8_t> out = target.Process(wire);
    if (!faulty) CheckReplies(out);
    TLK_FUZZ_CHECK(!target.InFrame());
  }
  return 0;
}

#ifdef TLK_FUZZER
TLK_FUZZ_TARGET(FuzzSim)
#endif
