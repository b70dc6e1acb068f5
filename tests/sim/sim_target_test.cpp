// The virtual target's request handling, fed in-process: request bytes in,
// reply bytes out, for every board preset, the faults and the signals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "sim_wire.h"
#include "tlksim.h"

using namespace simtest;

namespace {

// A board at a fixed time, with the bytes 00 01 02 ... FF at `PatternAt`.
std::unique_ptr<tlksim::Target> MakeBoard(const tlksim::BoardConfig& config) {
  // The clock stands at 0, so signals do not move between requests. The pattern makes replies easy
  // to check by eye, since each value is the low byte of its byte address: V4 address 0x20002010
  // holds 0x10. On legacy16, whose addresses count 2-byte words, the pattern begins at word
  // 0x1000.
  auto t = std::make_unique<tlksim::Target>(config);
  t->SetClock([] { return uint64_t{0}; });
  Bytes pattern(256);
  for (int i = 0; i < 256; ++i) pattern[i] = static_cast<uint8_t>(i);
  t->WriteMemory(config.memoryBase + 0x2000, pattern);
  return t;
}

std::unique_ptr<tlksim::Target> MakeBoard(const std::string& preset) { return MakeBoard(tlksim::BoardPreset(preset)); }

// Fills up with zero bytes to the fixed width of the name field. A text longer than `n` would be
// cut without notice.
Bytes Padded(const std::string& s, size_t n) {
  Bytes b = Text(s);
  b.resize(n, 0);
  return b;
}

// One row of the table below. `request` and `reply` are complete wire frames with start byte,
// stuffing and check value. Rows that test framing spell the bytes out; the others use the
// helpers.
struct Exchange {
  const char* name;
  const char* preset;
  Bytes request;
  Bytes reply;
};

// The V4 memory base 0x20000000 plus 0x2000. The relative read reaches the same place with the
// signed offset 80 C0 00: the second byte gives 0x40 << 7 = 0x2000, and the closing 00 is needed
// because bit 6 of 0xC0 would otherwise make the number negative. The offset 0x70 in the next row
// has that bit set and means -16, which lies below memory.
const uint64_t kV4Pattern = 0x20002000;

// The check value brings the sum of the bytes after the start byte to 0 modulo 256: C0 + 40 = 100.
// A stuffed 0x2B counts once: 00 + 2A + 2B = 55, so the check is AB. V4 integers carry 7 bits a
// byte, low group first: 80 02 is 256, 80 20 is 4096 and E8 07 is 1000. The legacy16 address 10 01
// is word 0x1001, so byte 0x2002, where the pattern holds 2 and 3.
const Exchange kExchanges[] = {
    // Detection.
    {"legacy32 full information", "legacy32", {0x2B, 0xC0, 0x40},
     Reply(false, 0, Cat({3, 0x00, 1, 0, 0, 255, 0x00, 0x10, 0x19, 0x80}, Padded("tlk-sim legacy32", 25)))},
    {"legacy32 brief information", "legacy32", Legacy(0xC8), Reply(false, 0, {3, 0x00, 1, 0, 0, 255})},
    {"legacy16 information is big-endian", "legacy16", Legacy(0xC0),
     Reply(false, 0, Cat({2, 0x01, 2, 0, 0, 64, 0x04, 0x00, 0x80, 0x32}, Padded("tlk-sim legacy16", 25)))},
    {"v4 MTU", "v4", V4(0x20, Cat(Text(std::string("\0MTU", 4)), {0})), VarReply(true, Cat(Text("MTU"), {0, 0x80, 0x02}))},
    {"v4 F1", "v4", V4(0x20, Cat({0}, Cat(Text("F1"), {0}))), VarReply(true, Cat(Text("F1"), {0, 0x00}))},
    {"v4-be F1", "v4-be", V4(0x20, Cat({0}, Cat(Text("F1"), {0}))), VarReply(true, Cat(Text("F1"), {0, 0x01}))},
    {"v4 NM", "v4", V4(0x20, Cat({0}, Cat(Text("NM"), {0}))),
     VarReply(true, Cat(Cat(Text("NM"), {0}), Cat(Text("tlk-sim V4 board"), {0})))},
    {"v4 BA", "v4", V4(0x20, Cat({0}, Cat(Text("BA"), {0}))), VarReply(true, Cat(Text("BA"), Cat({0}, Uleb(0x20000000))))},
    {"v4 RC", "v4", V4(0x20, Cat({0}, Cat(Text("RC"), {0}))), VarReply(true, Cat(Text("RC"), {0, 1}))},
    {"v4 unknown parameter", "v4", V4(0x20, Cat({0}, Cat(Text("XX"), {0}))), Reply(true, 0x94)},
    {"v4 parameter without terminator", "v4", V4(0x20, Cat({0}, Text("MTU"))), Reply(true, 0x86)},
    {"v4 parameter query with other operation", "v4", V4(0x20, Cat({1}, Cat(Text("MTU"), {0}))), Reply(true, 0x95)},
    {"v4 recorder limits", "v4", V4(0x25, {0, 0x82}), VarReply(true, {0x80, 0x20, 0xE8, 0x07, 16, 2})},
    {"v4 recorder beyond count", "v4", V4(0x25, {1, 0x82}), Reply(true, 0x94)},
    {"v4 recorder unknown sub-code", "v4", V4(0x25, {0, 0x99}), Reply(true, 0x95)},
    {"v4 recorder query too short", "v4", V4(0x25, {0}), Reply(true, 0x86)},

    // Legacy reads.
    {"read block 16-bit form", "legacy32", Legacy(0x01, {4, 0x00, 0x20}), Reply(false, 0, {0, 1, 2, 3})},
    {"read block 32-bit form", "legacy32", Legacy(0x04, {3, 0xFD, 0x20, 0, 0}), Reply(false, 0, {0xFD, 0xFE, 0xFF})},
    {"read block stuffs 0x2B", "legacy32", Legacy(0x01, {2, 0x2A, 0x20}), {0x2B, 0x00, 0x2A, 0x2B, 0x2B, 0xAB}},
    {"read 8/16/32: D0", "legacy32", Legacy(0xD0, {0x05, 0x20}), Reply(false, 0, {5})},
    {"read 8/16/32: D1", "legacy32", Legacy(0xD1, {0x02, 0x20}), Reply(false, 0, {2, 3})},
    {"read 8/16/32: D2", "legacy32", Legacy(0xD2, {0x04, 0x20}), Reply(false, 0, {4, 5, 6, 7})},
    {"read 8/16/32: E1", "legacy32", Legacy(0xE1, {0x02, 0x20, 0, 0}), Reply(false, 0, {2, 3})},
    {"read 8/16/32: E2", "legacy32", Legacy(0xE2, {0x04, 0x20, 0, 0}), Reply(false, 0, {4, 5, 6, 7})},
    {"legacy16 address counts words, big-endian", "legacy16", Legacy(0xD1, {0x10, 0x01}), Reply(false, 0, {2, 3})},
    {"legacy16 block read", "legacy16", Legacy(0x01, {3, 0x10, 0x00}), Reply(false, 0, {0, 1, 2})},
    {"read size 0", "legacy32", Legacy(0x01, {0, 0x00, 0x20}), Reply(false, 0x86)},
    {"read wrong payload length", "legacy32", {0x2B, 0x01, 0x02, 0x2B, 0x2B, 0x10, 0xC2}, {0x2B, 0x86, 0x7A}},
    {"read past the end of memory", "legacy32", Legacy(0x04, {16, 0xF8, 0xFF, 0x01, 0x00}), Reply(false, 0x85)},
    {"read below memory", "v4", V4(0x21, Cat(Uleb(0x1FFFFFFF), {2})), Reply(true, 0x85)},
    {"sized read far outside memory", "legacy32", Legacy(0xE2, {0xFF, 0xFF, 0xFF, 0xFF}), Reply(false, 0x85)},
    {"read above the command buffer", "legacy16", Legacy(0x01, {65, 0x00, 0x10}), Reply(false, 0x86)},
    {"32-bit forms absent on version 2", "legacy16", Legacy(0xE1, {0, 0, 0x10, 0}), Reply(false, 0x81)},
    {"32-bit block read absent on version 2", "legacy16", Legacy(0x04, {2, 0, 0x10, 0, 0}), Reply(false, 0x81)},
    {"request above the command buffer", "legacy16", Legacy(0x02, Cat({64, 0x00, 0x10}, Bytes(64, 1))),
     Reply(false, 0x83)},

    // V4 reads and writes.
    {"v4 absolute read", "v4", V4(0x21, Cat(Uleb(kV4Pattern + 0x10), {3})), Reply(true, 0, {0x10, 0x11, 0x12})},
    {"v4 relative read", "v4", V4(0x22, {0x80, 0xC0, 0x00, 2}), Reply(true, 0, {0, 1})},
    {"v4 relative read below memory", "v4", V4(0x22, {0x70, 4}), Reply(true, 0x85)},
    {"v4 read of 0 bytes", "v4", V4(0x21, Cat(Uleb(kV4Pattern), {0})), Reply(true, 0)},
    {"v4 read above the MTU", "v4", V4(0x21, Cat(Uleb(kV4Pattern), Uleb(257))), Reply(true, 0x86)},
    {"v4 read with trailing bytes", "v4", V4(0x21, Cat(Uleb(kV4Pattern), {1, 0})), Reply(true, 0x86)},
    {"v4 read with a cut integer", "v4", V4(0x21, {0x80, 0x80}), Reply(true, 0x86)},
    {"v4 read with an 11-byte integer", "v4", V4(0x21, Cat(Bytes(10, 0x80), {0x01, 1})), Reply(true, 0x86)},
    {"v4 write", "v4", V4(0x23, Cat({0}, Cat(Uleb(kV4Pattern), {1, 0xAA}))), Reply(true, 0)},
    {"v4 write with unknown flags", "v4", V4(0x23, Cat({2}, Cat(Uleb(kV4Pattern), {1, 0xAA}))), Reply(true, 0x95)},
    {"v4 write shorter than its size", "v4", V4(0x23, Cat({0}, Cat(Uleb(kV4Pattern), {3, 0xAA}))), Reply(true, 0x86)},
    {"v4 masked write without mask", "v4", V4(0x23, Cat({1}, Cat(Uleb(kV4Pattern), {1, 0xAA}))), Reply(true, 0x86)},
    {"v4 write outside memory", "v4", V4(0x23, Cat({0}, Cat(Uleb(0x20010000), {1, 0xAA}))), Reply(true, 0x85)},

    // Generations, commands and framing.
    {"legacy frame to a V4 board", "v4", Legacy(0xC0), Reply(false, 0x81)},
    {"V4 frame to a legacy board", "legacy32", V4(0x20, Cat({0}, Cat(Text("MTU"), {0}))), Reply(true, 0x81)},
    {"unknown ordinary command", "legacy32", Legacy(0x7F, {1, 2}), Reply(false, 0x81)},
    {"unknown fast command", "legacy32", Legacy(0xCF), Reply(false, 0x81)},
    {"relative read absent without base address", "legacy32", V4(0x22, {0, 1}), Reply(true, 0x81)},
    {"bad check value", "legacy32", {0x2B, 0xC8, 0x39}, Reply(false, 0x82)},
    {"bad check value on a V4 board", "v4", {0x2B, 0x20, 0x00, 0x00}, Reply(true, 0x82)},
    {"noise and line synchronisation skipped", "legacy32", Cat({0x00, 0x55, 0x55, 0xC8, 0x13}, Legacy(0xC8)),
     Reply(false, 0, {3, 0x00, 1, 0, 0, 255})},
    {"a start byte cuts a partial frame", "legacy32", Cat({0x2B, 0x01, 0x05, 0x00}, Legacy(0xC8)),
     Reply(false, 0, {3, 0x00, 1, 0, 0, 255})},
    {"stuffed start bytes do not cut a frame", "legacy32", Legacy(0x02, {1, 0x2B, 0x20, 0x2B}), Reply(false, 0)},
    {"two frames in one stream", "legacy32", Cat(Legacy(0xD0, {0x01, 0x20}), Legacy(0xD0, {0x02, 0x20})),
     Cat(Reply(false, 0, {1}), Reply(false, 0, {2}))},
};

TEST(SimTarget, AnswersEachRequestAsTheProtocolSays) {
  for (const Exchange& e : kExchanges) {
    SCOPED_TRACE(e.name);
    // Each row gets a fresh board, so a write or an unfinished frame in one row cannot change the
    // next, and rows can be added or moved freely.
    auto board = MakeBoard(e.preset);
    EXPECT_EQ(Hex(board->Process(e.request)), Hex(e.reply));
  }
}

// `byteAddress` counts bytes even where the request counts words: legacy16 word 0x1800 is byte
// 0x3000. `expected` may be longer than the write, to show that the byte behind it kept its value.
struct WriteCase {
  const char* name;
  const char* preset;
  Bytes request;
  uint64_t byteAddress;
  Bytes expected;
};

// Masked writes carry the values first and then the mask, and the result is (old & ~mask) | (value
// & mask). With 00 01 in memory, values FF FF and mask 0F F0 give 0F and F1: the low bit of the
// second byte survives because the mask leaves it out. In the 32-bit row, value 00 with mask 03
// clears the old 03.
const WriteCase kWrites[] = {
    {"block 16-bit form", "legacy32", Legacy(0x02, {3, 0x00, 0x30, 0xAA, 0xBB, 0xCC}), 0x3000, {0xAA, 0xBB, 0xCC}},
    {"block 32-bit form", "legacy32", Legacy(0x05, {2, 0x00, 0x30, 0x01, 0x00, 0x11, 0x22}), 0x13000, {0x11, 0x22}},
    {"masked block sets the mask bits", "legacy32", Legacy(0x03, {2, 0x00, 0x20, 0xFF, 0xFF, 0x0F, 0xF0}), 0x2000,
     {0x0F, 0xF1}},
    {"masked block 32-bit form", "legacy32", Legacy(0x06, {1, 0x03, 0x20, 0, 0, 0x00, 0x03}), 0x2003, {0x00}},
    {"E3 writes one byte", "legacy32", Legacy(0xE3, {0x10, 0x30, 0x5A, 0x00}), 0x3010, {0x5A, 0x00}},
    {"E4 writes two bytes", "legacy32", Legacy(0xE4, {0x10, 0x30, 0x34, 0x12}), 0x3010, {0x34, 0x12}},
    {"F0 writes four bytes", "legacy32", Legacy(0xF0, {0x10, 0x30, 1, 2, 3, 4}), 0x3010, {1, 2, 3, 4}},
    {"E5 writes bits", "legacy32", Legacy(0xE5, {0x00, 0x20, 0xFF, 0x81}), 0x2000, {0x81, 0x01}},
    {"F1 writes bits", "legacy32", Legacy(0xF1, {0x02, 0x20, 0xFF, 0x00, 0x0F, 0xFF}), 0x2002, {0x0F, 0x00}},
    {"legacy16 word address", "legacy16", Legacy(0xE4, {0x18, 0x00, 0x12, 0x34}), 0x3000, {0x12, 0x34}},
    {"legacy16 block", "legacy16", Legacy(0x02, {2, 0x18, 0x01, 0xAB, 0xCD}), 0x3002, {0xAB, 0xCD}},
    {"v4 write", "v4", V4(0x23, Cat({0}, Cat(Uleb(0x20003000), {3, 7, 8, 9}))), 0x20003000, {7, 8, 9}},
    {"v4 masked write", "v4", V4(0x23, Cat({1}, Cat(Uleb(kV4Pattern), {2, 0xFF, 0xFF, 0x0F, 0xF0}))), kV4Pattern,
     {0x0F, 0xF1}},
};

TEST(SimTarget, WritesLandInMemory) {
  for (const WriteCase& w : kWrites) {
    SCOPED_TRACE(w.name);
    auto board = MakeBoard(w.preset);
    // The write reply has no data, but its frame differs between generations, so the expected one
    // has to be built for the right kind.
    bool v4 = tlksim::BoardPreset(w.preset).protocolVersion == 4;
    EXPECT_EQ(Hex(board->Process(w.request)), Hex(Reply(v4, 0)));
    // Looks at memory directly instead of sending a read request, so the result does not depend on
    // the read commands.
    EXPECT_EQ(Hex(board->ReadMemory(w.byteAddress, w.expected.size())), Hex(w.expected));
  }
}

TEST(SimTarget, ProtocolVersionDecidesTheCommandSet) {
  tlksim::BoardConfig c = tlksim::BoardPreset("legacy16");
  // Only the version differs from the legacy16 preset; word addresses and byte order stay. Version
  // 1 lacks the sized write 0xE4, while sized reads and block writes are served.
  c.protocolVersion = 1;
  auto board = MakeBoard(c);
  EXPECT_EQ(Hex(board->Process(Legacy(0xE4, {0x18, 0x00, 1, 2}))), Hex(Reply(false, 0x81)));
  EXPECT_EQ(Hex(board->Process(Legacy(0xD1, {0x10, 0x00}))), Hex(Reply(false, 0, {0, 1})));
  EXPECT_EQ(Hex(board->Process(Legacy(0x02, {2, 0x18, 0x00, 1, 2}))), Hex(Reply(false, 0)));
}

TEST(SimTarget, V4LimitsFollowTheMtu) {
  tlksim::BoardConfig c = tlksim::BoardPreset("v4");
  // A small MTU lets both sides of the limit be tested with short requests.
  c.mtu = 32;
  auto board = MakeBoard(c);
  Bytes head = Cat({0}, Cat(Uleb(kV4Pattern), Uleb(26)));  // 1 + 5 + 1 + 26 = 33 bytes of payload
  EXPECT_EQ(Hex(board->Process(V4(0x23, Cat(head, Bytes(26, 1))))), Hex(Reply(true, 0x83)));
  // The header is 1 flag byte, 5 address bytes and 1 size byte. With 24 data bytes that is 31, and
  // the command byte makes it exactly 32. The request before it needs 34 and is refused as too
  // long.
  head = Cat({0}, Cat(Uleb(kV4Pattern), Uleb(24)));  // 31 bytes: command and payload fill the MTU
  EXPECT_EQ(Hex(board->Process(V4(0x23, Cat(head, Bytes(24, 1))))), Hex(Reply(true, 0)));
  // This request is short; it is the 33 bytes asked for that exceed the MTU. So the answer is 0x86
  // and not the 0x83 of an oversized request.
  EXPECT_EQ(Hex(board->Process(V4(0x21, Cat(Uleb(kV4Pattern), {33})))), Hex(Reply(true, 0x86)));

  // With this option the same read is answered in the form that carries a length, which a host has
  // to tell apart from the plain one.
  c.v4ReadsWithLength = true;
  board = MakeBoard(c);
  EXPECT_EQ(Hex(board->Process(V4(0x21, Cat(Uleb(kV4Pattern), {2})))), Hex(VarReply(true, {0, 1})));
}

TEST(SimTarget, RefusedCommandsAnswerInvalidCommand) {
  auto board = MakeBoard("legacy32");
  // Refusing one command leaves the others alone: the brief information 0xC8 is still served, so a
  // host can fall back to it.
  board->Refuse(0xC0);
  EXPECT_EQ(Hex(board->Process(Legacy(0xC0))), Hex(Reply(false, 0x81)));
  EXPECT_EQ(Hex(board->Process(Legacy(0xC8))), Hex(Reply(false, 0, {3, 0x00, 1, 0, 0, 255})));
  board->Refuse(0xC0, false);
  // Start byte, status, 10 bytes of properties, 25 of name and the check value: 38.
  EXPECT_EQ(board->Process(Legacy(0xC0)).size(), 38u);
  // The refused request counts too.
  EXPECT_EQ(board->RequestCount(), 3u);
}

TEST(SimTarget, FaultsHarmTheChosenReplies) {
  const Bytes request = Legacy(0xD1, {0x02, 0x20});
  const Bytes good = Reply(false, 0, {2, 3});
  struct Case {
    const char* name;
    tlksim::Faults faults;
    Bytes expected;
  };
  // One fault in each object, so a failing case points to a single cause.
  tlksim::Faults corrupt, drop, garbage, echo;
  corrupt.corruptCheck = true;
  // Positions count from 0 at the start byte, so 1 is the status. The check value is not worked
  // out again and no longer matches the shortened frame.
  drop.dropByte = 1;
  garbage.garbage = {0x11, 0x22};
  echo.echo = true;
  Bytes corrupted = good;
  // The same change the board makes to the check value: FB becomes A1. Neither is a start byte, so
  // the length of the frame stays the same.
  corrupted.back() ^= 0x5A;
  const Case cases[] = {
      {"corrupt check", corrupt, corrupted},
      {"drop the status byte", drop, {0x2B, 0x02, 0x03, good.back()}},
      {"garbage before the frame", garbage, Cat({0x11, 0x22}, good)},
      {"echo", echo, Cat(request, good)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = MakeBoard("legacy32");
    board->SetFaults(c.faults);
    // With `echo` the host gets its own request back before the reply, as on a line where it hears
    // itself.
    EXPECT_EQ(Hex(board->Process(request)), Hex(c.expected));
  }

  // Only the second reply is harmed.
  auto board = MakeBoard("legacy32");
  tlksim::Faults once = corrupt;
  // Replies are counted from SetFaults on: the first is skipped, the second harmed, and from the
  // third on they are good again. The delay follows the same count.
  once.skipReplies = 1;
  once.faultyReplies = 1;
  once.replyDelay = std::chrono::milliseconds(30);
  board->SetFaults(once);
  // Feed is used here because its chunks carry the delay; Process returns only the bytes.
  std::vector<tlksim::OutputChunk> first = board->Feed(request.data(), request.size());
  std::vector<tlksim::OutputChunk> second = board->Feed(request.data(), request.size());
  EXPECT_EQ(Hex(board->Process(request)), Hex(good));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(Hex(first[0].bytes), Hex(good));
  EXPECT_EQ(first[0].delay.count(), 0);
  EXPECT_EQ(Hex(second[0].bytes), Hex(corrupted));
  EXPECT_EQ(second[0].delay.count(), 30);
}

TEST(SimTarget, PartialFrameIsDroppedAfterAnIdleGap) {
  auto board = MakeBoard("legacy32");
  Bytes request = Legacy(0x01, {4, 0x00, 0x20});
  // The start byte, the command and the size: enough to open a frame but not to finish it.
  Bytes head(request.begin(), request.begin() + 3);
  EXPECT_TRUE(board->Process(head).empty());
  EXPECT_TRUE(board->InFrame());
  // The gap is announced by a call and does not depend on the clock, which stands still on this
  // board.
  board->IdleGap();
  EXPECT_FALSE(board->InFrame());
  // The rest of the cut frame is noise now; the next whole frame is served.
  EXPECT_TRUE(board->Process(Bytes(request.begin() + 3, request.end())).empty());
  EXPECT_EQ(Hex(board->Process(request)), Hex(Reply(false, 0, {0, 1, 2, 3})));
}

TEST(SimTarget, SignalsMoveWithTheClock) {
  tlksim::Target board(tlksim::BoardPreset("legacy32"));
  // The clock does not start at 0, which shows that the signals count from the board's own start:
  // 250 ms later `uptime_us` is 250000 and not 1250000.
  uint64_t now = 1'000'000'000;
  board.SetClock([&] { return now; });
  EXPECT_DOUBLE_EQ(board.ReadVariable("sine"), 0.0);
  EXPECT_DOUBLE_EQ(board.ReadVariable("cosine"), 1.0);
  EXPECT_DOUBLE_EQ(board.ReadVariable("square"), 1.0);
  // The counter goes up once a millisecond, so it reads 250 here, and the ramp has covered a
  // quarter of its way.
  now += 250'000'000;  // a quarter period at 1 Hz
  EXPECT_NEAR(board.ReadVariable("sine"), 1.0, 1e-6);
  EXPECT_NEAR(board.ReadVariable("cosine"), 0.0, 1e-6);
  EXPECT_NEAR(board.ReadVariable("ramp"), 0.25, 1e-6);
  EXPECT_DOUBLE_EQ(board.ReadVariable("counter"), 250);
  EXPECT_DOUBLE_EQ(board.ReadVariable("uptime_us"), 250000);

  // The host doubles the frequency and sets an offset through the wire.
  const tlksim::VariableInfo* frequency = nullptr;
  const tlksim::VariableInfo* offset = nullptr;
  for (const auto& v : board.Variables()) {
    if (v.name == "frequency") frequency = &v;
    if (v.name == "offset") offset = &v;
  }
  // Stops the test before a missing variable would be used through a null pointer.
  ASSERT_TRUE(frequency && offset);
  // The floats are sent as they lie in the memory of the machine running the test. The board is
  // little-endian, so that machine has to be as well.
  float two = 2.0f, half = 0.5f;
  uint8_t f[4], o[4];
  std::memcpy(f, &two, 4);
  std::memcpy(o, &half, 4);
  // Low byte first and 16 bits only, as the short form 0xF0 wants. The variables must therefore
  // lie below 0x10000.
  auto a16 = [](uint64_t a) { return Bytes{static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8)}; };
  EXPECT_EQ(Hex(board.Process(Legacy(0xF0, Cat(a16(frequency->address), {f[0], f[1], f[2], f[3]})))),
            Hex(Reply(false, 0)));
  EXPECT_EQ(Hex(board.Process(Legacy(0xF0, Cat(a16(offset->address), {o[0], o[1], o[2], o[3]})))), Hex(Reply(false, 0)));
  // The phase adds up across the change of frequency: 0.25 before it and 0.125 s * 2 Hz = 0.25
  // after it give half a period. The sine is 0 there and the square -1, and the offset of 0.5
  // moves them to 0.5 and -0.5. Multiplying the whole elapsed time by the new frequency would give
  // 0.75 of a period and a sine of -0.5.
  now += 125'000'000;  // another quarter period at 2 Hz
  EXPECT_NEAR(board.ReadVariable("sine"), 0.5, 1e-6);
  EXPECT_DOUBLE_EQ(board.ReadVariable("square"), -0.5);

  // A host write to a read-only signal is overwritten by the next sample.
  board.WriteMemory(board.Variables()[2].byteAddress, {0, 0, 0x80, 0x7F});
  // The bytes written are infinity as a float, so a value left in memory could not pass. Reading
  // the variable takes a new sample first.
  EXPECT_NEAR(board.ReadVariable("sine"), 0.5, 1e-6);
  // The name-based write refuses a signal that the host may overwrite by address, and an unknown
  // name throws the same exception.
  EXPECT_THROW(board.WriteVariable("sine", 1), std::invalid_argument);
  EXPECT_THROW(board.ReadVariable("nothing"), std::invalid_argument);
}

TEST(SimTarget, SmallBoardUsesScaledIntegers) {
  tlksim::Target board(tlksim::BoardPreset("legacy16"));
  uint64_t now = 0;
  board.SetClock([&] { return now; });
  // Called for its effect: the board takes a sample at time 0, from which the phase then runs. The
  // value is not needed.
  board.ReadVariable("sine");
  now = 250'000'000;
  // At a quarter period the sine equals the amplitude, which is 1000 on this board and not 1.0.
  EXPECT_DOUBLE_EQ(board.ReadVariable("sine"), 1000);
  board.WriteVariable("amplitude", 40000);  // clamped to the i16 range
  EXPECT_DOUBLE_EQ(board.ReadVariable("amplitude"), 32767);
  // The frequency is held in hundredths of a hertz, so that an integer can express less than 1 Hz.
  board.WriteVariable("frequency", 50);  // 0.5 Hz
  now += 500'000'000;                    // a quarter period
  // A quarter period at 1 Hz and another at 0.5 Hz make half a period, where the sine crosses 0.
  // The square is at its low level, which is the clamped amplitude with a minus sign.
  EXPECT_DOUBLE_EQ(board.ReadVariable("sine"), 0);
  EXPECT_DOUBLE_EQ(board.ReadVariable("square"), -32767);
  for (const auto& v : board.Variables()) EXPECT_EQ(tlksim::VarTypeSize(v.type), 2u) << v.name;
}

TEST(SimTarget, PresetsAndConfigurationChecks) {
  for (const std::string& name : tlksim::BoardPresetNames()) {
    SCOPED_TRACE(name);
    tlksim::BoardConfig c = tlksim::BoardPreset(name);
    EXPECT_NO_THROW(tlksim::Target{c});
    std::vector<std::string> names;
    for (const auto& v : tlksim::BoardVariables(c)) {
      names.push_back(v.name);
      // `address` is what goes over the wire and `byteAddress` is the place in memory. They are
      // equal only where the bus width is 1.
      EXPECT_EQ(v.address * c.busWidth, v.byteAddress);
      // Each variable is aligned to its own size, so a sized access to it never starts in the
      // middle of a unit.
      EXPECT_EQ(v.byteAddress % tlksim::VarTypeSize(v.type), 0u) << v.name;
    }
    // Names that every preset has to offer, whatever types it uses for them. A new preset is
    // picked up by the loop and checked as well.
    for (const char* must : {"counter", "ramp", "sine", "cosine", "square", "amplitude", "frequency", "offset"})
      EXPECT_NE(std::find(names.begin(), names.end(), must), names.end()) << must;
  }
  EXPECT_THROW(tlksim::BoardPreset("nope"), std::invalid_argument);
  tlksim::BoardConfig c;
  c.busWidth = 4;
  EXPECT_THROW(tlksim::Target{c}, std::invalid_argument);
  // Back to the defaults, so that the next throw can only come from the variables' address. Set to
  // the memory size, it leaves them no room at all.
  c = tlksim::BoardConfig{};
  c.variablesAddress = c.memorySize;
  EXPECT_THROW(tlksim::Target{c}, std::invalid_argument);
  tlksim::Target board(tlksim::BoardConfig{});
  // The first byte is still inside memory and the second is not; a range is refused as a whole.
  EXPECT_THROW(board.ReadMemory(0x1FFFF, 2), std::out_of_range);
  // The address plus one byte wraps around to 0, so a bounds check that simply adds the two would
  // let this through.
  EXPECT_THROW(board.WriteMemory(UINT64_MAX, {1}), std::out_of_range);
}

// Random streams, biased towards start bytes and known commands: the board
// never crashes, answers only with frames, and still serves a good request
// afterwards.
TEST(SimTarget, SurvivesRandomStreams) {
  // The fixed seed gives the same streams on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // 0x2B stands twice to make frames start more often. The rest are commands of both generations
  // and extreme values that serve as sizes and addresses.
  const uint8_t favourites[] = {0x2B, 0x2B, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x20, 0x21, 0x22, 0x23, 0x25,
                                0xC0, 0xC8, 0xD0, 0xD1, 0xE1, 0xE5, 0xF0, 0xF1, 0x00, 0xFF, 0x80, 0x7F};
  for (const std::string& preset : tlksim::BoardPresetNames()) {
    SCOPED_TRACE(preset);
    auto board = MakeBoard(preset);
    for (int round = 0; round < 300; ++round) {
      // 0 to 699 bytes, so empty streams and streams longer than a command buffer both occur. Two
      // bytes in three come from the list and the others are arbitrary.
      Bytes stream(rng() % 700);
      for (uint8_t& b : stream)
        b = rng() % 3 ? favourites[rng() % sizeof favourites] : static_cast<uint8_t>(rng());
      Bytes out = board->Process(stream);
      if (!out.empty()) {
        // Silence is allowed, since a stream may hold no complete frame. Only the first byte of
        // the output is checked.
        ASSERT_EQ(out[0], 0x2B);
      }
      // Drops an unfinished frame, so that each round starts outside a frame and the request after
      // the loop is not swallowed as the rest of one.
      board->IdleGap();
    }
    bool v4 = tlksim::BoardPreset(preset).protocolVersion == 4;
    // Both requests ask for fixed properties of the board, so whatever the random writes left in
    // memory does not change the answer.
    Bytes out = board->Process(v4 ? V4(0x25, {0, 0x82}) : Legacy(0xC8));
    // Six data bytes in both cases. Start byte, status and check value make 9, and the V4 reply
    // has a length byte as well.
    EXPECT_EQ(out.size(), v4 ? 10u : 9u);
  }
}

}  // namespace
