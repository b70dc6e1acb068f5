// Unit tests of the V4 integer codecs and the address-form choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "session/v4_encoding.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tlk::GetRelativeAddressV4;
using tlk::IsValidSizeV4;
using tlk::SLEBSize;
using tlk::SLEBWrite;
using tlk::ULEBPeek;
using tlk::ULEBRead;
using tlk::ULEBSize;
using tlk::ULEBWrite;

// Runs `write` on a guarded buffer and checks that nothing past the end it
// returns was touched.
template <class Writer>
Bytes Guarded(Writer write) {
  uint8_t buf[16];
  std::fill(std::begin(buf), std::end(buf), 0xEE);
  uint8_t* end = write(buf);
  for (uint8_t* p = end; p < std::end(buf); ++p) EXPECT_EQ(*p, 0xEE) << "written past the end";
  return Bytes(buf, end);
}

// The writers with the callers' maximum of 10 bytes unless told otherwise.
Bytes WriteU(uint64_t v, int maxBytes = tlk::kV4IntMaxBytes) {
  return Guarded([&](uint8_t* buf) { return ULEBWrite(buf, v, maxBytes); });
}
Bytes WriteS(int64_t v, int maxBytes = tlk::kV4IntMaxBytes) {
  return Guarded([&](uint8_t* buf) { return SLEBWrite(buf, v, maxBytes); });
}

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(SessionV4Encoding, UnsignedEncodingsSizesAndRoundTrip) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {uint64_t{1} << 35, {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {kMax, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(WriteU(c.value), c.bytes);
    EXPECT_EQ(ULEBSize(c.value), static_cast<int>(c.bytes.size()));
    const uint8_t* cursor = c.bytes.data();
    bool truncated = true;
    EXPECT_EQ(ULEBRead(&cursor, c.bytes.data() + c.bytes.size(), 1, &truncated), c.value);
    EXPECT_FALSE(truncated);
    EXPECT_EQ(cursor, c.bytes.data() + c.bytes.size());
    EXPECT_EQ(ULEBPeek(c.bytes.data(), c.bytes.data() + c.bytes.size()), c.value);
  }
}

TEST(SessionV4Encoding, WriteLimitCutsTheEncoding) {
  EXPECT_EQ(WriteU(300, 1), (Bytes{0x2C}));
  EXPECT_EQ(WriteU(300, 0), (Bytes{0x2C}));  // a maximum below 1 still writes one byte
  EXPECT_EQ(WriteU(1u << 14, 2), (Bytes{0x80, 0x00}));
  EXPECT_EQ(WriteS(-65, 1), (Bytes{0x3F}));
}

TEST(SessionV4Encoding, ReadWithoutAdvanceLeavesCursorAndStopsAfterTenBytes) {
  const Bytes in = {0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x55};
  const uint8_t* cursor = in.data();
  EXPECT_EQ(ULEBRead(&cursor, in.data() + in.size(), 0), uint64_t{1} << 35);
  EXPECT_EQ(cursor, in.data());

  // Eleven continuation bytes: only ten are consumed, groups above bit 63 dropped.
  const Bytes overlong(11, 0xFF);
  cursor = overlong.data();
  bool truncated = true;
  EXPECT_EQ(ULEBRead(&cursor, overlong.data() + overlong.size(), 1, &truncated), kMax);
  EXPECT_FALSE(truncated);
  EXPECT_EQ(cursor - overlong.data(), 10);
}

TEST(SessionV4Encoding, TruncatedInputIsNeverReadPastItsEnd) {
  // Each input ends inside an encoding; the heap copy lets AddressSanitizer
  // catch a single byte read past the end.
  const Bytes cases[] = {{}, {0x80}, {0xFF, 0xFF}, {0xAC}};
  for (const Bytes& c : cases) {
    SCOPED_TRACE(c.size());
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.size() + (c.empty() ? 1 : 0)]);
    std::copy(c.begin(), c.end(), exact.get());
    const uint8_t* end = exact.get() + c.size();
    const uint8_t* cursor = exact.get();
    bool truncated = false;
    ULEBRead(&cursor, end, 1, &truncated);
    EXPECT_TRUE(truncated);
    EXPECT_EQ(cursor, end);
    truncated = false;
    ULEBPeek(exact.get(), end, &truncated);
    EXPECT_TRUE(truncated);
  }
  // The groups that did arrive are kept.
  const Bytes part = {0xAC};
  EXPECT_EQ(ULEBPeek(part.data(), part.data() + 1), 0x2Cu);
}

TEST(SessionV4Encoding, SignedEncodingsAndSizes) {
  struct Case {
    int64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3F}},
      {64, {0xC0, 0x00}},
      {-1, {0x7F}},
      {-64, {0x40}},
      {-65, {0xBF, 0x7F}},
      {-0x1FFFFFF0, {0x90, 0x80, 0x80, 0x80, 0x7E}},
      {std::numeric_limits<int64_t>::min(),
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}},
      {std::numeric_limits<int64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(WriteS(c.value), c.bytes);
    EXPECT_EQ(SLEBSize(c.value), static_cast<int>(c.bytes.size()));
  }
}

TEST(SessionV4Encoding, ValidElementSizes) {
  for (uint32_t size = 0; size <= 16; ++size) {
    EXPECT_EQ(IsValidSizeV4(size), size == 1 || size == 2 || size == 4 || size == 8) << size;
  }
  EXPECT_FALSE(IsValidSizeV4(0x80000001u));
}

TEST(SessionV4Encoding, RelativeAddressChosenOnlyWhenShorter) {
  int64_t offset = 0;
  EXPECT_TRUE(GetRelativeAddressV4(0x20000000, &offset, 0x20000010));
  EXPECT_EQ(offset, 16);

  EXPECT_FALSE(GetRelativeAddressV4(0x20000000, &offset, 0x10));
  EXPECT_EQ(offset, -0x1FFFFFF0);

  // Equal lengths keep the absolute form: 0x2010 (2 bytes) against offset 0x10 from 0x2000 (1).
  EXPECT_TRUE(GetRelativeAddressV4(0x2000, &offset, 0x2010));
  EXPECT_FALSE(GetRelativeAddressV4(0x40, &offset, 0x7F));  // both take one byte

  // No base address: false and the offset is not written.
  offset = 1234;
  EXPECT_FALSE(GetRelativeAddressV4(0, &offset, 0x20000010));
  EXPECT_EQ(offset, 1234);

  // The offset pointer may be NULL; the difference wraps as two's complement.
  const uint64_t highBase = 0xFFFFFFFFFFFFFFF0u;
  EXPECT_TRUE(GetRelativeAddressV4(highBase, nullptr, 0xFFFFFFFFFFFFFFF8u));
  EXPECT_TRUE(GetRelativeAddressV4(highBase, &offset, 0xFFFFFFFFFFFFFFF8u));
  EXPECT_EQ(offset, 8);
  EXPECT_FALSE(GetRelativeAddressV4(highBase, &offset, 0x10));
  EXPECT_EQ(offset, 0x20);
}

}  // namespace
