// Scope and recorder requests byte for byte against a scripted peer: the
// legacy setup payloads and their memo, the V4 setup items packed under the
// MTU, the threshold encodings, and the read-back chunk sequence of a wrapped
// buffer in address units.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "memory/memory_support.h"

namespace tlk::test {
namespace {

using SamplingExact = ScriptedSession;

Bytes Le16(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes Le32(uint32_t v) { return Concat({Le16(v), Le16(v >> 16)}); }

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + i / 256);
  return b;
}

// The records "Name(addr:0x..., size:0x...)" of the log, in order.
std::vector<std::string> Records(const std::string& log, const std::string& name) {
  std::vector<std::string> out;
  for (size_t at = log.find(name + "(addr:"); at != std::string::npos; at = log.find(name + "(addr:", at + 1))
    out.push_back(log.substr(at, log.find(')', at) - at + 1));
  return out;
}

TEST_F(SamplingExact, LegacyScopeSetupAndItsMemo) {
  // Version 2: three variables in one 0x08 request of 10 bytes; the refusal
  // is remembered, and without a 32-bit form nothing else is sent.
  ScriptLegacyDetection(m_peer, BoardRecord(2, 0, 1, 64));
  m_peer.Expect(LegacyRequest(0x08, {3, 4, 0x00, 0x10, 4, 0x04, 0x10, 4, 0x08, 0x10})).Reply(LegacyError(0x81));
  m_peer.Start();
  Open();
  uint8_t b[3][4];
  TlkScopeVar vars[3] = {{4, 0x1000, b[0], 4}, {4, 0x1004, b[1], 4}, {4, 0x1008, b[2], 4}};
  EXPECT_EQ(TlkSetupScope(m_handle, 3, vars), TLK_E_INVALID_COMMAND);
  EXPECT_EQ(TlkSetupScope(m_handle, 3, vars), TLK_E_INVALID_COMMAND);
  vars[0].address = 0x10000;
  EXPECT_EQ(TlkSetupScope(m_handle, 3, vars), TLK_E_ADDR32_NOT_SUPPORTED);
  TlkScopeVar nine[9] = {};
  EXPECT_EQ(TlkSetupScope(m_handle, 9, nine), TLK_E_TOO_MANY_ENTITIES);
  EXPECT_EQ(TlkSetupScope(m_handle, 0, nullptr), TLK_E_TOO_MANY_ENTITIES);
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(SamplingExact, LegacyScopeThirtyTwoBitFormAndRead) {
  // Version 3, big-endian: an address above 0xFFFF needs 0x0A (16 bytes);
  // the read delivers every value in host order.
  ScriptLegacyDetection(m_peer, BoardRecord(3, TLK_CFG_BIGENDIAN, 1, 64));
  m_peer.Expect(LegacyRequest(0x0A, {3, 4, 0, 1, 0, 0, 2, 0, 0, 0x10, 0x04, 1, 0, 0, 0x10, 0x08}))
      .Reply(LegacyReply({}));
  m_peer.Expect(LegacyRequest(0xC5, {})).Reply(LegacyReply({0x12, 0x34, 0x56, 0x78, 0xAB, 0xCD, 0x7F}));
  m_peer.Start();
  Open();
  uint32_t a = 0;
  uint16_t b = 0;
  uint8_t c = 0;
  TlkScopeVar vars[3] = {{4, 0x10000, &a, 4}, {2, 0x1004, &b, 2}, {1, 0x1008, &c, 1}};
  EXPECT_EQ(TlkSetupScope(m_handle, 3, vars), TLK_S_OK);
  EXPECT_EQ(TlkReadScope(m_handle), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
  EXPECT_EQ(a, 0x12345678u);
  EXPECT_EQ(b, 0xABCD);
  EXPECT_EQ(c, 0x7F);
}

TEST_F(SamplingExact, OscilloscopeItemsArePackedUnderTheMtu) {
  // MTU 32, four addresses of 5 bytes each: 4 bytes, then three items of 9
  // bytes (28), then one (10).
  ScriptV4Detection(m_peer, 32, 0);
  Bytes items[4];
  for (uint8_t i = 0; i < 4; ++i)
    items[i] = Concat({{0x02, 7, i}, Uleb(0x10000000ull + 4 * i), {4}});
  m_peer.Expect(V4Request(0x26, {5, 0x01, 1, 4})).Reply(V4FixedReply({}));
  m_peer.Expect(V4Request(0x26, Concat({{5}, items[0], items[1], items[2]}))).Reply(V4FixedReply({}));
  m_peer.Expect(V4Request(0x26, Concat({{5}, items[3]}))).Reply(V4FixedReply({}));
  m_peer.Expect(V4Request(0x27, {5})).Reply(V4FixedReply(Concat({Le32(1), Le32(2), Le32(3), Le32(4)})));
  m_peer.Start();
  Open();
  TlkOscVar vars[4];
  for (int i = 0; i < 4; ++i) vars[i] = TlkOscVar{0x10000000ull + 4 * i, 4};
  TlkOscSetup setup{4};
  EXPECT_EQ(TlkSetupOscilloscope(m_handle, 5, &setup, vars), TLK_S_OK);
  uint32_t sample[4] = {};
  EXPECT_EQ(TlkReadOscilloscopeData(m_handle, 5, sample, sizeof sample, 1), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
  EXPECT_EQ(sample[3], 4u);
}

TEST_F(SamplingExact, SerialSetupsStayInsideOneFrame) {
  // A target MTU of 1024 on a serial line: packets of at most 255 bytes (a
  // frame's length byte), not 486.
  ScriptV4Detection(m_peer, 1024, 0);
  const int n = 40;
  std::vector<TlkOscVar> vars(n);
  std::vector<Bytes> items(n);
  for (int i = 0; i < n; ++i) {
    vars[i] = TlkOscVar{0x10000000ull + 4 * i, 4};
    items[i] = Concat({{0x02, 7, static_cast<uint8_t>(i)}, Uleb(vars[i].address), {4}});
  }
  m_peer.Expect(V4Request(0x26, {0, 0x01, 1, n})).Reply(V4FixedReply({}));
  // 1 + 28 x 9 = 253 bytes, then the other 12 items.
  Bytes first{0}, second{0};
  for (int i = 0; i < n; ++i) {
    Bytes& packet = i < 28 ? first : second;
    packet.insert(packet.end(), items[i].begin(), items[i].end());
  }
  m_peer.Expect(V4Request(0x26, first)).Reply(V4FixedReply({}));
  m_peer.Expect(V4Request(0x26, second)).Reply(V4FixedReply({}));
  m_peer.Start();
  Open();
  TlkOscSetup setup{static_cast<uint8_t>(n)};
  EXPECT_EQ(TlkSetupOscilloscope(m_handle, 0, &setup, vars.data()), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(SamplingExact, V4RecorderSetupItemsAndThresholds) {
  ScriptV4Detection(m_peer, 255, 0);
  // Instance 1: two recorded 4-byte variables and a trigger-only byte,
  // condition 1, unsigned threshold 0x80 (two bytes as V4 unsigned).
  const Bytes head{0x01, 5, 3, 0xE8, 0x07, 100, 10};  // 1000, 100, 10
  const Bytes var0 = Concat({{0x02, 9, 0}, Uleb(0x20000100), {4, 0x00, 0}});
  const Bytes var1 = Concat({{0x02, 9, 1}, Uleb(0x20000104), {4, 0x00, 0}});
  const Bytes trig = Concat({{0x02, 10, 2}, Uleb(0x20000108), {1, 0x15, 0x80, 0x01}});
  m_peer.Expect(V4Request(0x24, Concat({{1}, head}))).Reply(V4FixedReply({}));
  m_peer.Expect(V4Request(0x24, Concat({{1}, var0, var1, trig}))).Reply(V4FixedReply({}));
  // The same trigger compared signed (flags 0x16): 0xFF is -1, one byte.
  const Bytes signedTrig = Concat({{0x02, 9, 2}, Uleb(0x20000108), {1, 0x16, 0x7F}});
  m_peer.Expect(V4Request(0x24, Concat({{1}, head}))).Reply(V4FixedReply({}));
  m_peer.Expect(V4Request(0x24, Concat({{1}, var0, var1, signedTrig}))).Reply(V4FixedReply({}));
  m_peer.Expect(V4Request(0x24, {1, 0x03, 0})).Reply(V4FixedReply({}));
  m_peer.Expect(V4Request(0x24, {1, 0x04, 0})).Reply(V4FixedReply({}));
  m_peer.Start();
  Open();
  TlkRecorderVar vars[3] = {{0x20000100, 0, 4, 0}, {0x20000104, 0, 4, 0},
                            {0x20000108, 0x80, 1, TLK_RECVAR_TRIGGER_ONLY | TLK_RECVAR_TRIG_COND1 | 1}};
  TlkRecorderSetup setup{1000, 100, 10, 3};
  EXPECT_EQ(TlkSetupRecorder(m_handle, 1, &setup, vars), TLK_S_OK);
  vars[2].flags = TLK_RECVAR_TRIGGER_ONLY | TLK_RECVAR_TRIG_COND1 | TLK_RECVAR_CMP_SIGNED;
  vars[2].threshold = 0xFF;
  EXPECT_EQ(TlkSetupRecorder(m_handle, 1, &setup, vars), TLK_S_OK);
  EXPECT_EQ(TlkControlRecorder(m_handle, 1, TLK_RECCTL_START), TLK_S_OK);
  EXPECT_EQ(TlkControlRecorder(m_handle, 1, TLK_RECCTL_STOP), TLK_S_OK);
  // Only trigger-only variables: refused without traffic.
  TlkRecorderSetup onlyTrigger{1000, 100, 10, 1};
  EXPECT_EQ(TlkSetupRecorder(m_handle, 1, &onlyTrigger, &vars[2]), TLK_E_INVALID_SIZE);
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(SamplingExact, LegacyRecorderSetupPayload) {
  // Three variables of sizes 2, 2, 4 at 16-bit addresses, 1000 points, 100
  // before the trigger: 25 bytes, bytes 3-4 carrying 899; a trigger-only
  // variable becomes the trigger (mode 1, its address, size and threshold).
  ScriptLegacyDetection(m_peer, BoardRecord(3, 0, 1, 64));
  const Bytes plain = Concat({{0}, Le16(1000), Le16(899), Le16(5), Le16(0), {0, 0}, Le32(0), {3},
                              {2}, Le16(0x1000), {2}, Le16(0x1002), {4}, Le16(0x1004)});
  ASSERT_EQ(plain.size(), 25u);
  m_peer.Expect(LegacyRequest(0x09, plain)).Reply(LegacyReply({}));
  const Bytes triggered = Concat({{1}, Le16(1000), Le16(899), Le16(5), Le16(0x1008), {2, 1}, Le32(0xFFFFFE0C), {2},
                                  {2}, Le16(0x1000), {2}, Le16(0x1002)});
  m_peer.Expect(LegacyRequest(0x09, triggered)).Reply(LegacyReply({}));
  m_peer.Start();
  Open();
  TlkRecorderVar vars[3] = {{0x1000, 0, 2, 0}, {0x1002, 0, 2, 0}, {0x1004, 0, 4, 0}};
  TlkRecorderSetup setup{1000, 100, 5, 3};
  EXPECT_EQ(TlkSetupRecorder(m_handle, 0, &setup, vars), TLK_S_OK);
  vars[2] = TlkRecorderVar{0x1008, 0xFFFFFFFFFFFFFE0Cull, 2,
                           TLK_RECVAR_TRIGGER_ONLY | TLK_RECVAR_TRIG_COND1 | TLK_RECVAR_CMP_SIGNED};
  EXPECT_EQ(TlkSetupRecorder(m_handle, 0, &setup, vars), TLK_S_OK);
  // Two trigger variables: refused without traffic.
  TlkRecorderVar two[3] = {vars[0], vars[2], vars[2]};
  EXPECT_EQ(TlkSetupRecorder(m_handle, 0, &setup, two), TLK_E_V4_ONLY);
  EXPECT_TRUE(m_peer.Finish());
}

// 1000 points of 8 bytes with the oldest at 600, on a board of bus width 2:
// 3200 bytes from the buffer + 4800 bytes (in chunks of 2048 and 1152), then
// 4800 bytes from its start (2048, 2048, 704); every address in units.
TEST_F(SamplingExact, LegacyReadBackOfAWrappedBufferInAddressUnits) {
  ScriptLegacyDetection(m_peer, BoardRecord(3, 0, 2, 255));
  const uint32_t base = 0x3000;  // units
  m_peer.Expect(LegacyRequest(0x09, Concat({{0}, Le16(1000), Le16(999), Le16(1), Le16(0), {0, 0}, Le32(0), {2},
                                            {4}, Le16(0x100), {4}, Le16(0x102)})))
      .Reply(LegacyReply({}));
  m_peer.Expect(LegacyRequest(0xC3, {})).Reply(LegacyError(0x02));
  m_peer.Expect(LegacyRequest(0xC4, {})).Reply(LegacyReply(Concat({Le16(base), Le16(600)})));
  const Bytes memory = Pattern(8000);
  // One ReadDataMem per chunk, each cut into block reads of 254 bytes (127
  // units) and a remainder.
  auto script = [&](uint32_t byteOffset, uint32_t n) {
    for (uint32_t done = 0; done < n;) {
      const uint32_t k = n - done <= 255 ? n - done : 254;
      const uint32_t unit = base + (byteOffset + done) / 2;
      m_peer.Expect(LegacyRequest(0x01, Concat({{static_cast<uint8_t>(k)}, Le16(unit)})))
          .Reply(LegacyReply(Bytes(memory.begin() + byteOffset + done, memory.begin() + byteOffset + done + k)));
      done += k;
    }
  };
  script(4800, 2048);
  script(6848, 1152);
  script(0, 2048);
  script(2048, 2048);
  script(4096, 704);
  m_peer.Start();
  Open();
  TlkRecorderVar vars[2] = {{0x100, 0, 4, 0}, {0x102, 0, 4, 0}};
  TlkRecorderSetup setup{1000, 0, 1, 2};
  ASSERT_EQ(TlkSetupRecorder(m_handle, 0, &setup, vars), TLK_S_OK);
  PacketLog log;
  Bytes data(8000);
  TlkRecorderInfo info{};
  EXPECT_EQ(TlkReadRecorderData(m_handle, 0, &info, data.data(), 8000, 0), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
  EXPECT_EQ(Records(log.Text(), "ReadDataMem"),
            (std::vector<std::string>{"ReadDataMem(addr:0x00003960, size:0x800)",
                                      "ReadDataMem(addr:0x00003d60, size:0x480)",
                                      "ReadDataMem(addr:0x00003000, size:0x800)",
                                      "ReadDataMem(addr:0x00003400, size:0x800)",
                                      "ReadDataMem(addr:0x00003800, size:0x2c0)"}));
  EXPECT_EQ(info.status, TLK_RECSTATE_PREPARED);
  EXPECT_EQ(info.startIndex, 600u);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 3200), Bytes(memory.begin() + 4800, memory.end()));
  EXPECT_EQ(Bytes(data.begin() + 3200, data.end()), Bytes(memory.begin(), memory.begin() + 4800));
}

// V4: 500 points of 6 bytes from index 0: one run of 3000 bytes in chunks of
// 2048 and 952; a larger buffer keeps its bytes after the data.
TEST_F(SamplingExact, V4ReadBackRunAndInformationChecks) {
  ScriptV4Detection(m_peer, 255, 0);
  m_peer.Expect(V4Request(0x24, {0, 0x01, 5, 2, 0xF4, 0x03, 0, 1})).Reply(V4FixedReply({}));
  m_peer.Expect(V4Request(0x24, Concat({{0}, {0x02, 9, 0}, Uleb(0x20000100), {2, 0, 0},
                                        {0x02, 9, 1}, Uleb(0x20000104), {4, 0, 0}})))
      .Reply(V4FixedReply({}));
  const Bytes info = Concat({{5, 2}, Uleb(0x20008000), Uleb(6), Uleb(500), Uleb(0)});
  m_peer.Expect(V4Request(0x25, {0, 0x83})).Reply(V4Reply(info));
  const Bytes memory = Pattern(3000);
  for (uint32_t at = 0; at < 3000;) {
    const uint32_t chunkEnd = at < 2048 ? 2048 : 3000;
    while (at < chunkEnd) {
      const uint32_t k = chunkEnd - at <= 255 ? chunkEnd - at : 248;
      m_peer.Expect(V4Request(0x21, Concat({Uleb(0x20008000 + at), Uleb(k)})))
          .Reply(V4FixedReply(Bytes(memory.begin() + at, memory.begin() + at + k)));
      at += k;
    }
  }
  // An information answer that ends after pointSize.
  m_peer.Expect(V4Request(0x25, {0, 0x83})).Reply(V4Reply(Concat({{5, 2}, Uleb(0x20008000), Uleb(6)})));
  m_peer.Start();
  Open();
  TlkRecorderVar vars[2] = {{0x20000100, 0, 2, 0}, {0x20000104, 0, 4, 0}};
  TlkRecorderSetup setup{500, 0, 1, 2};
  ASSERT_EQ(TlkSetupRecorder(m_handle, 0, &setup, vars), TLK_S_OK);
  PacketLog log;
  Bytes data(3010, 0xEE);
  EXPECT_EQ(TlkReadRecorderData(m_handle, 0, nullptr, data.data(), 3010, 0), TLK_S_OK);
  EXPECT_EQ(Records(log.Text(), "ReadDataMemV4"),
            (std::vector<std::string>{"ReadDataMemV4(addr:0x20008000, size:0x800)",
                                      "ReadDataMemV4(addr:0x20008800, size:0x3b8)"}));
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 3000), memory);
  EXPECT_EQ(data[3000], 0xEE);
  TlkRecorderInfo cut;
  std::memset(&cut, 0xAA, sizeof cut);
  EXPECT_EQ(TlkGetRecorderInfo(m_handle, 0, &cut), TLK_E_RESPONSE);
  EXPECT_EQ(cut.pointSize, 6u);
  EXPECT_EQ(cut.pointCount, 0u);
  EXPECT_EQ(cut.startIndex, 0u);
  EXPECT_TRUE(m_peer.Finish());
}

// A NULL destination is no reason to skip the information query: the
// figures are checked first, and the read of the first chunk is the one
// refused (E_POINTER, as the exchange refuses a response without a buffer),
// so nothing is read from memory.
TEST_F(SamplingExact, V4ReadBackIntoNullAsksForTheInformationFirst) {
  ScriptV4Detection(m_peer, 255, 0);
  m_peer.Expect(V4Request(0x24, {0, 0x01, 5, 2, 0xF4, 0x03, 0, 1})).Reply(V4FixedReply({}));
  m_peer.Expect(V4Request(0x24, Concat({{0}, {0x02, 9, 0}, Uleb(0x20000100), {2, 0, 0},
                                        {0x02, 9, 1}, Uleb(0x20000104), {4, 0, 0}})))
      .Reply(V4FixedReply({}));
  const Bytes info = Concat({{5, 2}, Uleb(0x20008000), Uleb(6), Uleb(500), Uleb(0)});
  m_peer.Expect(V4Request(0x25, {0, 0x83})).Reply(V4Reply(info));
  m_peer.Expect(V4Request(0x25, {0, 0x83})).Reply(V4Reply(info));
  m_peer.Start();
  Open();
  TlkRecorderVar vars[2] = {{0x20000100, 0, 2, 0}, {0x20000104, 0, 4, 0}};
  TlkRecorderSetup setup{500, 0, 1, 2};
  ASSERT_EQ(TlkSetupRecorder(m_handle, 0, &setup, vars), TLK_S_OK);
  PacketLog log;
  TlkRecorderInfo used{};
  EXPECT_EQ(TlkReadRecorderData(m_handle, 0, &used, nullptr, 3000, 1), TLK_E_POINTER);
  EXPECT_EQ(used.pointCount, 500u);
  EXPECT_EQ(Records(log.Text(), "ReadDataMemV4"),
            (std::vector<std::string>{"ReadDataMemV4(addr:0x20008000, size:0x800)"}));
  // The figures are still checked before the buffer: too small a size is
  // the size's fault.
  EXPECT_EQ(TlkReadRecorderData(m_handle, 0, nullptr, nullptr, 2999, 1), TLK_E_SIZE);
  EXPECT_TRUE(m_peer.Finish());
}

}  // namespace
}  // namespace tlk::test
