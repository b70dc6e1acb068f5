// The virtual target's check values and V4 integer codecs.
#include <gtest/gtest.h>

#include "frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(SimFrame, CheckValues) {
  const char* text = "123456789";
  // 0xF4 is the well-known check result of CRC-8 with polynomial 0x07 for these nine digits.
  EXPECT_EQ(tlksim::Crc8(reinterpret_cast<const uint8_t*>(text), 9), 0xF4);
  const Bytes body{0xD1, 0x00, 0x10};
  // The bytes add up to 0xE1, and the two's complement of that is 0x1F.
  EXPECT_EQ(tlksim::SumCheck(body.data(), body.size()), 0x1F);
  EXPECT_EQ(tlksim::SumCheck(nullptr, 0), 0x00);
}

// Seven bits go into each byte, lowest first, with the top bit set while more follow. So 300 gives
// 0x2C with the top bit, 0xAC, then 0x02.
TEST(SimFrame, UnsignedIntegersRoundTrip) {
  const struct {
    uint64_t value;
    Bytes wire;
  } cases[] = {
      {0, {0x00}}, {127, {0x7F}}, {128, {0x80, 0x01}}, {300, {0xAC, 0x02}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out;
    tlksim::AppendUleb(out, c.value);
    EXPECT_EQ(out, c.wire);
    const uint8_t* p = c.wire.data();
    uint64_t v = 0;
    // The reader moves p past the encoding, which the last check relies on.
    ASSERT_TRUE(tlksim::ReadUleb(p, c.wire.data() + c.wire.size(), &v));
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(p, c.wire.data() + c.wire.size());
  }
}

// Bit 6 of the last byte carries the sign. That is why 63 fits in one byte while 64 needs a
// closing 0x00, and -65 a closing 0x7F.
TEST(SimFrame, SignedIntegersRoundTrip) {
  const struct {
    int64_t value;
    Bytes wire;
  } cases[] = {
      {63, {0x3F}}, {64, {0xC0, 0x00}}, {-1, {0x7F}}, {-64, {0x40}}, {-65, {0xBF, 0x7F}},
      {-0x1FFFFFF0, {0x90, 0x80, 0x80, 0x80, 0x7E}}, {INT64_MIN, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out;
    tlksim::AppendSleb(out, c.value);
    EXPECT_EQ(out, c.wire);
    const uint8_t* p = c.wire.data();
    int64_t v = 0;
    ASSERT_TRUE(tlksim::ReadSleb(p, c.wire.data() + c.wire.size(), &v));
    EXPECT_EQ(v, c.value);
  }
}

// Nine bytes hold 63 bits, so a tenth may add only bit 63; 0x02 there would be bit 64.
TEST(SimFrame, MalformedIntegersAreRejectedWithinBounds) {
  const Bytes bad[] = {
      {},                                                         // nothing
      {0x80, 0x80},                                               // cut
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // eleven bytes
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},        // above 64 bits
  };
  for (const Bytes& b : bad) {
    const uint8_t* p = b.data();
    uint64_t v = 0;
    EXPECT_FALSE(tlksim::ReadUleb(p, b.data() + b.size(), &v)) << b.size();
    // A failed read may move p, but not beyond the end of the input.
    EXPECT_LE(p, b.data() + b.size());
  }
}

}  // namespace
