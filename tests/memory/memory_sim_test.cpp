// Memory reads and writes through the public C API against the virtual
// target on a pseudo-terminal, across protocol generations, byte orders and
// bus widths, and with refused commands forcing each fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "memory/memory_support.h"

namespace tlk::test {
namespace {

// Pairs a board configuration with the label shown when a check on it fails. The tests that loop
// over these configurations build a fresh SimSession for each one, so nothing learned about one
// board carries over to the next. They then make a public call and compare its result code with
// the bytes the simulated target holds. Tests about traffic also compare the commands logged or
// the number of requests.
struct Variant {
  const char* name;
  tlksim::BoardConfig config;
};

// Legacy protocol versions 2 and 3, both byte orders, bus widths 1 and 2,
// V4 with and without a base address.
std::vector<Variant> Variants() {
  std::vector<Variant> v;
  v.push_back({"legacy16 (v2, big-endian, bus width 2)", Board("legacy16")});
  v.push_back({"legacy32 (v3, little-endian, bus width 1)", Board("legacy32")});
  // Works on a copy of the preset. A command buffer of 40 gives odd write limits, 40 - 5 = 35 for
  // 16-bit addresses and 40 - 7 = 33 for 32-bit ones, so with bus width 2 the chunks have to be
  // rounded down to 34 or 32 bytes.
  tlksim::BoardConfig c = Board("legacy32");
  c.bigEndian = true;
  c.busWidth = 2;
  c.commandBufferSize = 40;
  v.push_back({"v3, big-endian, bus width 2, cbs 40", c});
  c = Board("legacy16");
  c.bigEndian = false;
  c.busWidth = 1;
  v.push_back({"v2, little-endian, bus width 1", c});
  v.push_back({"v4 with base address", Board("v4")});
  c = Board("v4-be");
  // A zero base makes this the variant without a base address, so it covers absolute reads, while
  // the v4 preset above covers reads relative to a base.
  c.baseAddress = 0;
  v.push_back({"v4 big-endian without base address", c});
  return v;
}

// A byte address inside the board's memory, in the units its protocol uses.
uint64_t Address(const tlksim::BoardConfig& c, uint64_t byteOffset) {
  const uint64_t byteAddress = c.memoryBase + byteOffset;
  return c.protocolVersion == 4 ? byteAddress : byteAddress / c.busWidth;
}

// A transfer of 1000 bytes cannot fit in one chunk on any variant, because the length byte of a
// legacy request and of a serial frame holds at most 255. The round trip therefore also checks
// that the address advances correctly from chunk to chunk.
TEST(MemorySim, BlockWriteAndReadRoundTrip) {
  for (const Variant& v : Variants()) {
    SimSession s(v.config);
    ASSERT_EQ(s.openResult(), TLK_S_OK) << v.name;
    std::vector<uint8_t> data(1000);
    std::iota(data.begin(), data.end(), uint8_t{7});
    const uint64_t at = Address(v.config, 0x200);
    EXPECT_EQ(TlkWriteDataMem(s.handle(), data.data(), at, 1000), TLK_S_OK) << v.name;
    // Looks at the target's memory directly before reading back through the API. If the write and
    // the read shared the same addressing mistake, the round trip alone would still match.
    EXPECT_EQ(s.target().ReadMemory(v.config.memoryBase + 0x200, 1000), data) << v.name;
    std::vector<uint8_t> back(1000, 0);
    EXPECT_EQ(TlkReadDataMem(s.handle(), back.data(), at, 1000), TLK_S_OK) << v.name;
    EXPECT_EQ(back, data) << v.name;
  }
}

TEST(MemorySim, VariablesTravelInTargetOrder) {
  for (const Variant& v : Variants()) {
    SimSession s(v.config);
    ASSERT_EQ(s.openResult(), TLK_S_OK) << v.name;
    const uint64_t byteAt = v.config.memoryBase + 0x300;
    const uint64_t at = Address(v.config, 0x300);
    const uint64_t value = 0x1122334455667788ull;
    // The same address is reused in ascending sizes, so each write covers all the bytes left by
    // the one before it.
    for (uint16_t size : {1, 2, 4, 8}) {
      EXPECT_EQ(TlkWriteVar(s.handle(), &value, at, size), TLK_S_OK) << v.name << " size " << size;
      // Takes the first bytes of the value as the host stores them. On a little-endian host, size
      // 2 gives 88 77, and a big-endian target must then hold 77 88. Size 1 is the same in both
      // orders.
      std::vector<uint8_t> expected(reinterpret_cast<const uint8_t*>(&value),
                                    reinterpret_cast<const uint8_t*>(&value) + size);
      if (v.config.bigEndian) std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(s.target().ReadMemory(byteAt, size), expected) << v.name << " size " << size;
      uint64_t back = 0;
      EXPECT_EQ(TlkReadVar(s.handle(), &back, at, size), TLK_S_OK) << v.name << " size " << size;
      // Compares only the bytes that were requested; the rest of back stays zero and would not
      // match value.
      EXPECT_EQ(std::memcmp(&back, &value, size), 0) << v.name << " size " << size;
    }
  }
}

using Commands = std::vector<uint8_t>;

// A refused command sends the call down its fallback; the memo keeps the
// session from sending a refused read or block-write command again, while a
// refused sized write is tried again on the next call.
TEST(MemorySim, RefusedCommandsForceEachFallback) {
  struct Case {
    const char* name;
    const char* preset;
    uint8_t refused;
    std::function<TlkResult(TlkHandle, uint64_t)> call;
    Commands first;   // commands of the first call
    Commands second;  // commands of the same call repeated
    TlkResult result;
  };
  // Shared by all the lambdas, and the reads overwrite it. That does no harm, as this test checks
  // only result codes and commands, never the data.
  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  auto readVar16 = [&](TlkHandle h, uint64_t a) { return TlkReadVar(h, buf, a, 2); };
  auto readMem = [&](TlkHandle h, uint64_t a) { return TlkReadDataMem(h, buf, a, 8); };
  auto writeVar16 = [&](TlkHandle h, uint64_t a) { return TlkWriteVar(h, buf, a, 2); };
  auto writeMem = [&](TlkHandle h, uint64_t a) { return TlkWriteDataMem(h, buf, a, 8); };
  auto writeMask = [&](TlkHandle h, uint64_t a) { return TlkWriteDataMemMask(h, buf, buf, a, 8); };
  auto writeBits4 = [&](TlkHandle h, uint64_t a) { return TlkWriteVarBits(h, buf, buf, a, 4); };
  // The second list shows what the session remembers. In the v2 0xD1 case the first call sends
  // 0xD1, 0xE1 and 0x01, and the repeat goes straight to 0x01. An empty second list means that
  // every usable form is known to be refused, so the error comes back without a request. The
  // 4-byte bit write refuses nothing, because the sized masked commands cover only one and two
  // bytes.
  const Case cases[] = {
      {"v3 0xD1 refused: 0xE1", "legacy32", 0xD1, readVar16, {0xD1, 0xE1}, {0xE1}, TLK_S_OK},
      {"v2 0xD1 refused: 0xE1 unknown, block read",
       "legacy16",
       0xD1,
       readVar16,
       {0xD1, 0xE1, 0x01},
       {0x01},
       TLK_S_OK},
      {"v3 0x01 refused: 0x04", "legacy32", 0x01, readMem, {0x01, 0x04}, {0x04}, TLK_S_OK},
      {"v2 0x01 refused: no 32-bit form",
       "legacy16",
       0x01,
       readMem,
       {0x01},
       {},
       TLK_E_INVALID_COMMAND},
      {"v3 0xE4 refused: 0x02, tried again",
       "legacy32",
       0xE4,
       writeVar16,
       {0xE4, 0x02},
       {0xE4, 0x02},
       TLK_S_OK},
      {"v3 0x02 refused: 0x05", "legacy32", 0x02, writeMem, {0x02, 0x05}, {0x05}, TLK_S_OK},
      {"v2 0x02 refused: no 32-bit form",
       "legacy16",
       0x02,
       writeMem,
       {0x02},
       {},
       TLK_E_INVALID_COMMAND},
      {"v3 0x03 refused: 0x06", "legacy32", 0x03, writeMask, {0x03, 0x06}, {0x06}, TLK_S_OK},
      {"4-byte bit write takes the block path",
       "legacy32",
       0x00,
       writeBits4,
       {0x03},
       {0x03},
       TLK_S_OK},
      {"v4 0x22 refused: 0x21, base dropped", "v4", 0x22, readMem, {0x22, 0x21}, {0x21}, TLK_S_OK},
  };
  for (const Case& c : cases) {
    tlksim::BoardConfig config = Board(c.preset);
    SimSession s(config);
    ASSERT_EQ(s.openResult(), TLK_S_OK) << c.name;
    // Detection has to come before the refusal and the log. Otherwise its own commands would show
    // up in the first list, and the refusal would already apply while the board is being
    // identified.
    ASSERT_GE(TlkDetect(s.handle(), nullptr), 0) << c.name;
    if (c.refused != 0) s.target().Refuse(c.refused);
    const uint64_t at = Address(config, 0x310);
    PacketLog log;
    EXPECT_EQ(c.call(s.handle(), at), c.result) << c.name;
    EXPECT_EQ(log.Commands(), c.first) << c.name;
    // Repeats the call on the same session, since the memory of refused commands lives there. The
    // check after it expects only the commands sent since the previous Commands() call.
    EXPECT_EQ(c.call(s.handle(), at), c.result) << c.name;
    EXPECT_EQ(log.Commands(), c.second) << c.name;
  }
}

// Calls that cannot be served are refused with a clear code before any
// request goes out.
TEST(MemorySim, RefusalsBeforeAnyTraffic) {
  struct Case {
    const char* name;
    const char* preset;
    uint8_t commandBufferSize;  // 0: the preset's
    uint8_t busWidth;           // 0: the preset's
    std::function<TlkResult(TlkHandle)> call;
    TlkResult result;
  };
  uint8_t buf[512] = {};
  // Sizes and buffers are picked to sit just past a limit. On bus width 2, 0xFFF0 leaves 16 units,
  // or 32 bytes, so a 300-byte transfer needs a chunk starting above 0xFFFF. A command buffer of 6
  // gives a write limit of 6 - 5 = 1, which is below a two-byte unit, and 6 - 7 = -1 in the 32-bit
  // form. The V4 start address ~0 - 2 has only three bytes left before the address space wraps.
  const Case cases[] = {
      {"v2 block read above 0xFFFF", "legacy16", 0, 0,
       [&](TlkHandle h) { return TlkReadDataMem(h, buf, 0x10000, 4); }, TLK_E_ADDR32_NOT_SUPPORTED},
      {"v2 block read running past 0xFFFF", "legacy16", 0, 0,
       [&](TlkHandle h) { return TlkReadDataMem(h, buf, 0xFFF0, 300); },
       TLK_E_ADDR32_NOT_SUPPORTED},
      {"v2 block write running past 0xFFFF", "legacy16", 0, 0,
       [&](TlkHandle h) { return TlkWriteDataMem(h, buf, 0xFFF0, 300); },
       TLK_E_ADDR32_NOT_SUPPORTED},
      {"v2 sized write above 0xFFFF", "legacy16", 0, 0,
       [&](TlkHandle h) { return TlkWriteVar(h, buf, 0x10000, 2); }, TLK_E_ADDR32_NOT_SUPPORTED},
      {"legacy address beyond 32 bits", "legacy32", 0, 0,
       [&](TlkHandle h) { return TlkReadVar(h, buf, 0x100000000ull, 4); },
       TLK_E_ADDR64_NOT_SUPPORTED},
      {"legacy read wrapping past 32 bits", "legacy32", 64, 0,
       [&](TlkHandle h) { return TlkReadDataMem(h, buf, 0xFFFFFFF0u, 256); },
       TLK_E_ADDR64_NOT_SUPPORTED},
      {"legacy size 0", "legacy32", 0, 0,
       [&](TlkHandle h) { return TlkReadDataMem(h, buf, 0x100, 0); }, TLK_E_SIZE},
      {"legacy write size 0", "legacy32", 0, 0,
       [&](TlkHandle h) { return TlkWriteVar(h, buf, 0x100, 0); }, TLK_E_SIZE},
      {"v4 size 0", "v4", 0, 0, [&](TlkHandle h) { return TlkReadDataMem(h, buf, 0x20000000, 0); },
       TLK_S_OK},
      {"v4 write size 0", "v4", 0, 0,
       [&](TlkHandle h) { return TlkWriteDataMem(h, buf, 0x20000000, 0); }, TLK_S_OK},
      {"v4 transfer wrapping the address space", "v4", 0, 0,
       [&](TlkHandle h) { return TlkReadDataMem(h, buf, ~0ull - 2, 8); }, TLK_E_SIZE},
      {"command buffer below one unit", "legacy32", 1, 2,
       [&](TlkHandle h) { return TlkReadDataMem(h, buf, 0x100, 4); }, TLK_E_BUFFER_TOO_SMALL},
      {"write limit cbs - 5 of zero", "legacy32", 5, 1,
       [&](TlkHandle h) { return TlkWriteDataMem(h, buf, 0x100, 1); }, TLK_E_BUFFER_TOO_SMALL},
      {"write limit below one unit", "legacy32", 6, 2,
       [&](TlkHandle h) { return TlkWriteDataMem(h, buf, 0x100, 2); }, TLK_E_BUFFER_TOO_SMALL},
      {"32-bit write limit cbs - 7 negative", "legacy32", 6, 1,
       [&](TlkHandle h) { return TlkWriteDataMem(h, buf, 0x10000, 1); }, TLK_E_BUFFER_TOO_SMALL},
      {"mask limit of zero", "legacy32", 5, 1,
       [&](TlkHandle h) { return TlkWriteDataMemMask(h, buf, buf, 0x100, 1); },
       TLK_E_BUFFER_TOO_SMALL},
      {"legacy null mask", "legacy32", 0, 0,
       [&](TlkHandle h) { return TlkWriteDataMemMask(h, buf, nullptr, 0x100, 4); },
       TLK_E_BUFFER_POINTER},
      {"legacy null bit mask", "legacy32", 0, 0,
       [&](TlkHandle h) { return TlkWriteVarBits(h, buf, nullptr, 0x100, 2); },
       TLK_E_BUFFER_POINTER},
  };
  for (const Case& c : cases) {
    tlksim::BoardConfig config = Board(c.preset);
    if (c.commandBufferSize != 0) config.commandBufferSize = c.commandBufferSize;
    if (c.busWidth != 0) config.busWidth = c.busWidth;
    SimSession s(config);
    ASSERT_EQ(s.openResult(), TLK_S_OK) << c.name;
    // Run first so that detection's requests are already in the count taken below; any later
    // increase then comes from the refused call itself.
    ASSERT_GE(TlkDetect(s.handle(), nullptr), 0) << c.name;
    const uint64_t before = s.target().RequestCount();
    EXPECT_EQ(c.call(s.handle()), c.result) << c.name;
    EXPECT_EQ(s.target().RequestCount(), before) << c.name;
  }
}

// Null buffers are refused before anything is sent, detection included.
TEST(MemorySim, NullBuffersAreRefusedWithoutTraffic) {
  // There is no TlkDetect here on purpose: the final count of zero also proves that none of the
  // calls started detection before checking its pointer.
  SimSession s(Board("legacy32"));
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  const TlkHandle h = s.handle();
  // Gives the masked calls a valid mask, so that the null data pointer is the only reason to
  // refuse them.
  const uint8_t one = 1;
  const TlkResult results[] = {TlkReadDataMem(h, nullptr, 0x100, 4),
                               TlkReadVar(h, nullptr, 0x100, 2),
                               TlkReadVar8(h, nullptr, 0x100),
                               TlkReadVar16(h, nullptr, 0x100),
                               TlkReadVar32(h, nullptr, 0x100),
                               TlkWriteDataMem(h, nullptr, 0x100, 4),
                               TlkWriteVar(h, nullptr, 0x100, 2),
                               TlkWriteDataMemMask(h, nullptr, &one, 0x100, 1),
                               TlkWriteVarBits(h, nullptr, &one, 0x100, 1),
                               TlkMtoH(h, nullptr, 2),
                               TlkHtoM(h, nullptr, 2)};
  for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) {
    EXPECT_EQ(results[i], TLK_E_BUFFER_POINTER) << "call " << i;
  }
  EXPECT_EQ(s.target().RequestCount(), 0u);
}

// A 16-bit transfer whose later chunks start above 0xFFFF continues them
// in the 32-bit form on a target that has it.
TEST(MemorySim, SixteenBitTransferContinuesInThirtyTwoBitForm) {
  tlksim::BoardConfig config = Board("legacy32");
  config.commandBufferSize = 32;
  SimSession s(config);
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  ASSERT_GE(TlkDetect(s.handle(), nullptr), 0);
  std::vector<uint8_t> data(64);
  std::iota(data.begin(), data.end(), uint8_t{1});
  PacketLog log;
  // Write limits: 27 bytes per 0x02 (cbs - 5), 25 per 0x05 (cbs - 7).
  ASSERT_EQ(TlkWriteDataMem(s.handle(), data.data(), 0xFFE0, 64), TLK_S_OK);
  // The 32-bit form is chosen by where a chunk starts, not where it ends. The second chunk runs
  // from 0xFFFB to 0x10015 and still goes out as 0x02; only the third, starting at 0x10016, needs
  // 0x05.
  EXPECT_EQ(log.Commands(), (Commands{0x02, 0x02, 0x05}));  // 27 at 0xFFE0, 27 at 0xFFFB, 10
  EXPECT_EQ(s.target().ReadMemory(0xFFE0, 64), data);
  std::vector<uint8_t> back(64);
  ASSERT_EQ(TlkReadDataMem(s.handle(), back.data(), 0xFFE0, 64), TLK_S_OK);
  // Reads may fill the whole command buffer: 32 bytes at 0xFFE0 end exactly at 0xFFFF, so the
  // second chunk starts at 0x10000 and takes the 32-bit command.
  EXPECT_EQ(log.Commands(), (Commands{0x01, 0x04}));
  EXPECT_EQ(back, data);
}

// On the serial line a V4 target's large MTU is cut to what a frame's length
// byte carries: transfers arrive whole, in the fewest such chunks.
TEST(MemorySim, V4TransfersOnSerialLineStayWithinOneLengthByte) {
  tlksim::BoardConfig config = Board("v4");
  config.mtu = 1024;
  SimSession s(config);
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  TlkBoardInfo info{};
  ASSERT_EQ(TlkDetect(s.handle(), &info), TLK_S_OK);
  EXPECT_EQ(info.commandBufferSize, 254);
  std::vector<uint8_t> data(4096);
  // Neighbouring chunks get different contents, because the pattern repeats every 256 bytes and
  // the chunks are 240 or 248 long. A chunk stored one place too early or too late would be
  // noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  uint64_t before = s.target().RequestCount();
  // The address takes five bytes because 0x20001000 needs more than the 28 bits that four
  // seven-bit groups hold. Of the 4096 bytes, 17 chunks of 240 carry 4080, and the last 16 need an
  // eighteenth request.
  ASSERT_EQ(TlkWriteDataMem(s.handle(), data.data(), 0x20001000, 4096), TLK_S_OK);
  // 255 - 5 (address) - 2 (size) - 2 = 246 -> chunks of 240.
  EXPECT_EQ(s.target().RequestCount() - before, 18u);
  EXPECT_EQ(s.target().ReadMemory(0x20001000, 4096), data);
  before = s.target().RequestCount();
  std::vector<uint8_t> back(4096);
  ASSERT_EQ(TlkReadDataMem(s.handle(), back.data(), 0x20001000, 4096), TLK_S_OK);
  // Sixteen chunks of 248 carry 3968 bytes, and the remaining 128 make the seventeenth. Reads fit
  // more per chunk than writes because the request does not carry the data.
  EXPECT_EQ(s.target().RequestCount() - before, 17u);  // chunks of 248
  EXPECT_EQ(back, data);
}

TEST(MemorySim, MaskedWritesChangeOnlyMaskedBits) {
  for (const char* preset : {"legacy16", "legacy32", "v4", "v4-be"}) {
    tlksim::BoardConfig config = Board(preset);
    SimSession s(config);
    ASSERT_EQ(s.openResult(), TLK_S_OK) << preset;
    const uint64_t byteAt = config.memoryBase + 0x400;
    const uint64_t at = Address(config, 0x400);
    // Four equal bytes read as the same number in either byte order, so one expected result serves
    // every preset.
    s.target().WriteMemory(byteAt, {0xF0, 0xF0, 0xF0, 0xF0});
    const uint32_t value = 0x0A0B0C0D, mask = 0x00FF0F0F;
    ASSERT_EQ(TlkWriteVarBits(s.handle(), &value, &mask, at, 4), TLK_S_OK) << preset;
    uint32_t back = 0;
    ASSERT_EQ(TlkReadVar(s.handle(), &back, at, 4), TLK_S_OK) << preset;
    // Bits outside the mask keep 0xF0 and bits inside take the value. From the top byte down: mask
    // 00 keeps F0, FF takes 0B, 0F turns F0 into FC, and 0F turns F0 into FD.
    EXPECT_EQ(back, 0xF00BFCFDu) << preset;
    const uint16_t v16 = 0x1234, m16 = 0xFF00;
    ASSERT_EQ(TlkWriteVarBits(s.handle(), &v16, &m16, at, 2), TLK_S_OK) << preset;
    uint16_t back16 = 0;
    ASSERT_EQ(TlkReadVar16(s.handle(), &back16, at), TLK_S_OK) << preset;
    // The two bytes at the address hold the value's high half on a
    // big-endian target.
    const uint32_t old16 = config.bigEndian ? back >> 16 : back & 0xFFFF;
    // Only the high byte is masked in. The old half is 0xF00B on a big-endian target, giving
    // 0x120B, and 0xFCFD on a little-endian one, giving 0x12FD.
    EXPECT_EQ(back16, static_cast<uint16_t>((old16 & 0x00FF) | 0x1200)) << preset;
  }
}

TEST(MemorySim, ByteOrderExportsFollowTheTarget) {
  for (const char* preset : {"legacy16", "legacy32", "v4", "v4-be"}) {
    tlksim::BoardConfig config = Board(preset);
    SimSession s(config);
    ASSERT_EQ(s.openResult(), TLK_S_OK) << preset;
    // The first conversion detects the target.
    uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_EQ(TlkMtoH(s.handle(), bytes, 4), TLK_S_OK) << preset;
    const bool reversed = bytes[0] == 4;
    EXPECT_EQ(reversed, config.bigEndian) << preset;
    ASSERT_EQ(TlkHtoM(s.handle(), bytes, 4), TLK_S_OK) << preset;
    EXPECT_EQ(bytes[0], 1) << preset;
    const uint64_t requests = s.target().RequestCount();
    // By now the byte order is known, so a conversion works on the host alone and the request
    // count must not move.
    ASSERT_EQ(TlkMtoH(s.handle(), bytes, 1), TLK_S_OK) << preset;
    EXPECT_EQ(s.target().RequestCount(), requests) << preset;
  }
}

TEST(MemorySim, LogRecordsNestPerMethod) {
  SimSession s(Board("legacy32"));
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  ASSERT_GE(TlkDetect(s.handle(), nullptr), 0);
  PacketLog log;
  TlkSetLogVerbosity(TLK_LOGLVL_NORMAL);
  uint16_t value = 0;
  // A two-byte ReadVar is carried out by ReadVar16, so the inner record is indented beneath the
  // outer one and the outer result follows on a line of its own.
  ASSERT_EQ(TlkReadVar(s.handle(), &value, 0x310, 2), TLK_S_OK);
  EXPECT_EQ(TlkReadDataMem(s.handle(), &value, 0x100000000ull, 2), TLK_E_ADDR64_NOT_SUPPORTED);
  const std::string text = log.Text();
  EXPECT_NE(text.find("$ReadVar(addr:0x00000310, size:0x2) \n  ReadVar16(addr:0x00000310) done [OK "
                      "code=0]\n  done [OK code=0]"),
            std::string::npos)
      << text;
  // This call is refused before any inner method runs, so its result stays on the opening line.
  // The address is padded to eight digits but grows to nine when the value needs them.
  EXPECT_NE(text.find("$ReadDataMem(addr:0x100000000, size:0x2) done [ERROR code=0x80000114]"),
            std::string::npos)
      << text;
}

// Conversions run without the session lock while another thread detects the
// target again: every one of them sees the big-endian converter.
TEST(MemorySim, ConversionsDuringDetectionOnAnotherThread) {
  SimSession s(Board("v4-be"));
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  // Detecting once before the thread starts means that a big-endian converter is already in place,
  // so no conversion in the loop has an excuse to leave the bytes unreversed.
  ASSERT_EQ(TlkDetect(s.handle(), nullptr), TLK_S_OK);
  std::atomic<bool> done{false};
  std::thread detector([&] {
    // EXPECT rather than ASSERT matters here: a failed ASSERT would return from the lambda before
    // done is set, and the loop below would never end.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(TlkDetect(s.handle(), nullptr), TLK_S_OK);
    done = true;
  });
  int conversions = 0;
  while (!done) {
    // Filled anew on each pass, since the conversion reverses it in place and a second one would
    // restore the original order.
    uint8_t bytes[2] = {1, 2};
    ASSERT_EQ(TlkMtoH(s.handle(), bytes, 2), TLK_S_OK);
    ASSERT_EQ(bytes[0], 2);
    ++conversions;
  }
  detector.join();
  // Guards against a run that proves nothing, where the detector finishes before the loop has made
  // a single conversion.
  EXPECT_GT(conversions, 0);
}

}  // namespace
}  // namespace tlk::test
