// Chunk planning of block transfers: chunk lengths, write limits, the point
// where a 16-bit transfer leaves the 16-bit range, V4 chunks and budgets.
#include <gtest/gtest.h>

#include <vector>

#include "session/byte_order.h"
#include "memory/chunking.h"

namespace {

using namespace tlk::memory;

// The lengths of every chunk of a legacy transfer.
std::vector<uint32_t> LegacyPlan(uint32_t size, int32_t limit, uint8_t busWidth) {
  std::vector<uint32_t> plan;
  for (uint32_t offset = 0; offset < size;) {
    const uint32_t n = LegacyChunkLength(size - offset, limit, busWidth);
    if (n == 0) break;
    plan.push_back(n);
    offset += n;
  }
  return plan;
}

TEST(MemoryChunking, LegacyPlans) {
  struct Case {
    const char* name;
    uint32_t size;
    int32_t limit;
    uint8_t busWidth;
    std::vector<uint32_t> plan;
  };
  const Case cases[] = {
      {"300 by 64 on bus width 2", 300, 64, 2, {64, 64, 64, 64, 44}},
      {"remainder equal to an odd limit", 33, 33, 2, {33}},
      {"odd limit rounded to units", 70, 33, 2, {32, 32, 6}},
      {"100 by 27 (write 0x02, cbs 32)", 100, 27, 2, {26, 26, 26, 22}},
      {"bus width 4", 10, 7, 4, {4, 6}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LegacyPlan(c.size, c.limit, c.busWidth), c.plan) << c.name;
    EXPECT_EQ(LegacyChunkCount(c.size, c.limit, c.busWidth), c.plan.size()) << c.name;
  }
}

TEST(MemoryChunking, LegacyPlansThatCannotProgressAreZero) {
  // A limit below one bus-width unit, or a non-positive limit, yields no
  // chunk for a transfer that needs more than the limit.
  EXPECT_EQ(LegacyChunkLength(4, 1, 2), 0u);
  EXPECT_EQ(LegacyChunkLength(1, 1, 2), 1u);  // fits whole: still allowed
  EXPECT_EQ(LegacyChunkLength(1, 0, 1), 0u);
  EXPECT_EQ(LegacyChunkLength(1, -2, 1), 0u);
  EXPECT_EQ(LegacyChunkCount(4, 1, 2), 0u);
}

TEST(MemoryChunking, LegacyWriteLimits) {
  EXPECT_EQ(LegacyWriteLimit(32, false, false), 27);
  EXPECT_EQ(LegacyWriteLimit(32, true, false), 25);
  EXPECT_EQ(LegacyWriteLimit(32, false, true), 14);
  EXPECT_EQ(LegacyWriteLimit(32, true, true), 13);
  EXPECT_EQ(LegacyWriteLimit(5, false, false), 0);
  EXPECT_EQ(LegacyWriteLimit(3, true, false), -4);  // never wraps
  EXPECT_EQ(LegacyWriteLimit(0, true, true), -3);
}

TEST(MemoryChunking, OffsetPastAddressRange) {
  // 300 bytes from unit 0xFFC0 in chunks of 64 on bus width 2: chunks start
  // at units FFC0, FFE0, 10000 -> the third chunk (offset 128) is the first
  // beyond the 16-bit range.
  EXPECT_EQ(LegacyOffsetPast(0xFFC0, 300, 64, 2, kLegacyMaxAddr16), 128u);
  // A single chunk starting below 0x10000 never leaves the range.
  EXPECT_EQ(LegacyOffsetPast(0xFFF0, 64, 64, 1, kLegacyMaxAddr16), 64u);
  EXPECT_EQ(LegacyOffsetPast(0x1000, 4096, 64, 1, kLegacyMaxAddr16), 4096u);
  EXPECT_EQ(LegacyOffsetPast(0xFFFF, 2, 1, 1, kLegacyMaxAddr16), 1u);
  EXPECT_EQ(LegacyOffsetPast(0xFFFFFFF0, 0x100, 0x40, 1, kLegacyMaxAddr32), 0x40u);
}

TEST(MemoryChunking, V4ChunksAndBudget) {
  EXPECT_EQ(V4ChunkLength(1000, 64), 64u);
  EXPECT_EQ(V4ChunkLength(64, 64), 64u);
  EXPECT_EQ(V4ChunkLength(100, 61), 56u);
  EXPECT_EQ(V4ChunkLength(100, 7), 0u);
  EXPECT_EQ(V4ChunkCount(1000, 64), 16u);
  EXPECT_EQ(V4ChunkCount(100, 7), 0u);
  EXPECT_EQ(V4TimeoutBudget(1000, 64), 2u);  // (15 + 9) / 10
  EXPECT_EQ(V4TimeoutBudget(10, 64), 0u);
  EXPECT_EQ(V4TimeoutBudget(10, 0), 0u);
  EXPECT_EQ(V4ReadUnit(1023), 1016u);
  EXPECT_EQ(V4EffectiveMtu(1024, true), 255);
  EXPECT_EQ(V4EffectiveMtu(1024, false), 1024);
  EXPECT_EQ(V4EffectiveMtu(100, true), 100);
}

TEST(MemoryByteOrder, ConvertersInPlace) {
  uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  TlkSwapBytes(bytes, 8);
  EXPECT_EQ((std::vector<uint8_t>(bytes, bytes + 8)),
            (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  TlkSwapBytes(bytes, 3);
  EXPECT_EQ(bytes[0], 6);
  EXPECT_EQ(bytes[2], 8);
  TlkKeepBytes(bytes, 8);
  EXPECT_EQ(bytes[0], 6);
  TlkSwapBytes(nullptr, 0);
  EXPECT_EQ(TlkSelectConverter(true), &TlkSwapBytes);
  EXPECT_EQ(TlkSelectConverter(false), &TlkKeepBytes);
}

}  // namespace
