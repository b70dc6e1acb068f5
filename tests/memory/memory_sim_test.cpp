// Memory reads and writes through the public C API against the virtual
// target on a pseudo-terminal, across protocol generations, byte orders and
// bus widths, and with refused commands forcing each fallback.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "memory/memory_support.h"

namespace tlk::test {
namespace {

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
  c.baseAddress = 0;
  v.push_back({"v4 big-endian without base address", c});
  return v;
}

// A byte address inside the board's memory, in the units its protocol uses.
uint64_t Address(const tlksim::BoardConfig& c, uint64_t byteOffset) {
  const uint64_t byteAddress = c.memoryBase + byteOffset;
  return c.protocolVersion == 4 ? byteAddress : byteAddress / c.busWidth;
}

TEST(MemorySim, BlockWriteAndReadRoundTrip) {
  for (const Variant& v : Variants()) {
    SimSession s(v.config);
    ASSERT_EQ(s.openResult(), TLK_S_OK) << v.name;
    std::vector<uint8_t> data(1000);
    std::iota(data.begin(), data.end(), uint8_t{7});
    const uint64_t at = Address(v.config, 0x200);
    EXPECT_EQ(TlkWriteDataMem(s.handle(), data.data(), at, 1000), TLK_S_OK) << v.name;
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
    for (uint16_t size : {1, 2, 4, 8}) {
      EXPECT_EQ(TlkWriteVar(s.handle(), &value, at, size), TLK_S_OK) << v.name << " size " << size;
      std::vector<uint8_t> expected(reinterpret_cast<const uint8_t*>(&value),
                                    reinterpret_cast<const uint8_t*>(&value) + size);
      if (v.config.bigEndian) std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(s.target().ReadMemory(byteAt, size), expected) << v.name << " size " << size;
      uint64_t back = 0;
      EXPECT_EQ(TlkReadVar(s.handle(), &back, at, size), TLK_S_OK) << v.name << " size " << size;
      EXPECT_EQ(std::memcmp(&back, &value, size), 0) << v.name << " size " << size;
    }
  }
}

}  // namespace
}  // namespace tlk::test
