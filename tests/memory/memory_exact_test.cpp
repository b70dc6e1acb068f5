// Memory reads and writes byte for byte against a scripted peer: chunk
// sizes and the address in every request, the memo fallbacks, the V4
// timeout budget and base-relative reads, and the byte reversal of values
// and masks.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "memory/memory_support.h"

namespace tlk::test {
namespace {

using MemoryExact = ScriptedSession;

Bytes Pattern(size_t n, uint8_t start) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

Bytes Slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + from, b.begin() + from + n);
}

TEST_F(MemoryExact, LegacyReadChunksAdvanceInBusWidthUnits) {
  // 300 bytes, command buffer 64, bus width 2, little-endian, from 0x100.
  ScriptLegacyDetection(m_peer, BoardRecord(2, 0, 2, 64));
  const Bytes data = Pattern(300, 1);
  const uint16_t addresses[] = {0x100, 0x120, 0x140, 0x160, 0x180};
  for (size_t i = 0; i < 5; ++i) {
    const uint8_t n = i < 4 ? 64 : 44;
    const uint16_t a = addresses[i];
    m_peer.Expect(LegacyRequest(0x01, {n, static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8)}))
        .Reply(LegacyReply(Slice(data, i * 64, n)));
  }
  m_peer.Start();
  Open();
  Bytes back(300);
  EXPECT_EQ(TlkReadDataMem(m_handle, back.data(), 0x100, 300), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
  EXPECT_EQ(back, data);
}

TEST_F(MemoryExact, RemainderEqualToCommandBufferIsOneChunk) {
  // 33 bytes with a 33-byte command buffer on bus width 2: one chunk, though
  // 33 is not a whole number of units.
  ScriptLegacyDetection(m_peer, BoardRecord(2, 0, 2, 33));
  const Bytes data = Pattern(33, 0x40);
  m_peer.Expect(LegacyRequest(0x01, {33, 0x00, 0x02})).Reply(LegacyReply(data));
  m_peer.Start();
  Open();
  Bytes back(33);
  EXPECT_EQ(TlkReadDataMem(m_handle, back.data(), 0x200, 33), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
  EXPECT_EQ(back, data);
}

TEST_F(MemoryExact, RefusedSixteenBitReadContinuesAndIsRemembered) {
  // Protocol 3, big-endian: 0x01 refused, the same call goes on with 0x04,
  // and the next call starts with 0x04.
  ScriptLegacyDetection(m_peer, BoardRecord(3, TLK_CFG_BIGENDIAN, 1, 64));
  m_peer.Expect(LegacyRequest(0x01, {4, 0x12, 0x34})).Reply(LegacyError(0x81));
  m_peer.Expect(LegacyRequest(0x04, {4, 0x00, 0x00, 0x12, 0x34})).Reply(LegacyReply({1, 2, 3, 4}));
  m_peer.Expect(LegacyRequest(0x04, {2, 0x00, 0x00, 0x12, 0x40})).Reply(LegacyReply({5, 6}));
  m_peer.Start();
  Open();
  uint8_t back[4] = {};
  EXPECT_EQ(TlkReadDataMem(m_handle, back, 0x1234, 4), TLK_S_OK);
  EXPECT_EQ(TlkReadDataMem(m_handle, back, 0x1240, 2), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
  EXPECT_EQ(back[0], 5);
}

TEST_F(MemoryExact, FailedChunkIsAttemptedFifteenTimes) {
  ScriptLegacyDetection(m_peer, BoardRecord(2, 0, 1, 64));
  for (int i = 0; i < 14; ++i)
    m_peer.Expect(LegacyRequest(0x01, {2, 0x10, 0x00})).Reply(LegacyError(0x86));
  m_peer.Expect(LegacyRequest(0x01, {2, 0x10, 0x00})).Reply(LegacyReply({0xAA, 0xBB}));
  for (int i = 0; i < 15; ++i)
    m_peer.Expect(LegacyRequest(0x01, {2, 0x20, 0x00})).Reply(LegacyError(0x86));
  m_peer.Start();
  Open();
  uint8_t back[2] = {};
  EXPECT_EQ(TlkReadDataMem(m_handle, back, 0x10, 2), TLK_S_OK);
  EXPECT_EQ(back[1], 0xBB);
  EXPECT_EQ(TlkReadDataMem(m_handle, back, 0x20, 2), static_cast<TlkResult>(0x80000086));
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(MemoryExact, SizedReadAbove16BitsUsesThe32BitCommand) {
  // Protocol 2 has no 32-bit block read, but ReadVar16 still tries 0xE1.
  ScriptLegacyDetection(m_peer, BoardRecord(2, TLK_CFG_BIGENDIAN, 1, 64));
  m_peer.Expect(LegacyRequest(0xE1, {0x00, 0x01, 0x00, 0x00})).Reply(LegacyReply({0x12, 0x34}));
  m_peer.Start();
  Open();
  uint16_t value = 0;
  EXPECT_EQ(TlkReadVar16(m_handle, &value, 0x10000), TLK_S_OK);
  EXPECT_EQ(value, 0x1234);
  uint8_t block[2];
  EXPECT_EQ(TlkReadDataMem(m_handle, block, 0x10000, 2), TLK_E_ADDR32_NOT_SUPPORTED);
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(MemoryExact, ReadVarOfEightBytesReversesTheWholeValue) {
  ScriptLegacyDetection(m_peer, BoardRecord(2, TLK_CFG_BIGENDIAN, 1, 64));
  m_peer.Expect(LegacyRequest(0x01, {8, 0x01, 0x00})).Reply(LegacyReply({1, 2, 3, 4, 5, 6, 7, 8}));
  m_peer.Start();
  Open();
  uint64_t value = 0;
  EXPECT_EQ(TlkReadVar(m_handle, &value, 0x100, 8), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
  EXPECT_EQ(value, 0x0102030405060708ull);
}

TEST_F(MemoryExact, LegacyWriteChunks) {
  // 100 bytes, command buffer 32, bus width 2, from 0x100: 27-byte limit,
  // rounded to 26.
  ScriptLegacyDetection(m_peer, BoardRecord(2, 0, 2, 32));
  const Bytes data = Pattern(100, 0x30);
  const uint16_t addresses[] = {0x100, 0x10D, 0x11A, 0x127};
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t n = i < 3 ? 26 : 22;
    const uint16_t a = addresses[i];
    m_peer
        .Expect(
            LegacyRequest(0x02, Concat({{n, static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8)},
                                        Slice(data, i * 26, n)})))
        .Reply(LegacyReply({}));
  }
  m_peer.Start();
  Open();
  EXPECT_EQ(TlkWriteDataMem(m_handle, data.data(), 0x100, 100), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(MemoryExact, MaskWriteChunksInBothForms) {
  // Command buffer 32: 14 bytes per 0x03, 13 per 0x06.
  ScriptLegacyDetection(m_peer, BoardRecord(3, 0, 1, 32));
  const Bytes data = Pattern(28, 0x50), mask = Pattern(28, 0x90);
  m_peer
      .Expect(
          LegacyRequest(0x03, Concat({{14, 0x00, 0x01}, Slice(data, 0, 14), Slice(mask, 0, 14)})))
      .Reply(LegacyReply({}));
  m_peer
      .Expect(
          LegacyRequest(0x03, Concat({{14, 0x0E, 0x01}, Slice(data, 14, 14), Slice(mask, 14, 14)})))
      .Reply(LegacyReply({}));
  const uint8_t sizes[] = {13, 13, 2};
  for (size_t i = 0, offset = 0; i < 3; offset += sizes[i], ++i) {
    const uint32_t a = 0x10000 + static_cast<uint32_t>(offset);
    m_peer
        .Expect(LegacyRequest(
            0x06, Concat({{sizes[i], static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8),
                           static_cast<uint8_t>(a >> 16), 0x00},
                          Slice(data, offset, sizes[i]),
                          Slice(mask, offset, sizes[i])})))
        .Reply(LegacyReply({}));
  }
  m_peer.Start();
  Open();
  EXPECT_EQ(TlkWriteDataMemMask(m_handle, data.data(), mask.data(), 0x100, 28), TLK_S_OK);
  EXPECT_EQ(TlkWriteDataMemMask(m_handle, data.data(), mask.data(), 0x10000, 28), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(MemoryExact, SizedWritesPutAddressValueAndMaskInTargetOrder) {
  for (const bool bigEndian : {false, true}) {
    PtyPair pty;
    ScopedComMapping com(45, pty.SlavePath());
    ScriptedPeer peer(pty);
    ScriptLegacyDetection(peer, BoardRecord(2, bigEndian ? TLK_CFG_BIGENDIAN : 0, 1, 64));
    const Bytes addr = bigEndian ? Bytes{0x12, 0x34} : Bytes{0x34, 0x12};
    auto order = [&](Bytes b) {
      if (bigEndian) std::reverse(b.begin(), b.end());
      return b;
    };
    peer.Expect(LegacyRequest(0xE4, Concat({addr, order({0xCD, 0xAB})}))).Reply(LegacyReply({}));
    peer.Expect(LegacyRequest(0xE3, Concat({addr, {0x5A, 0x00}}))).Reply(LegacyReply({}));
    peer.Expect(LegacyRequest(0xF0, Concat({addr, order({0x44, 0x33, 0x22, 0x11})})))
        .Reply(LegacyReply({}));
    peer.Expect(LegacyRequest(0xF1, Concat({addr, order({0xCD, 0xAB}), order({0xF0, 0x0F})})))
        .Reply(LegacyReply({}));
    peer.Expect(LegacyRequest(0xE5, Concat({addr, {0x5A, 0x0F}}))).Reply(LegacyReply({}));
    // Four-byte bit writes take the block path, value and mask converted.
    peer
        .Expect(LegacyRequest(
            0x03,
            Concat({{4}, addr, order({0x44, 0x33, 0x22, 0x11}), order({0xFF, 0x00, 0xFF, 0x00})})))
        .Reply(LegacyReply({}));
    peer.Start();
    TlkHandle h = nullptr;
    ASSERT_EQ(TlkOpenComEx(&h, (std::wstring(L"RS232;port=COM45") + kFastTimeouts).c_str()),
              TLK_S_OK);
    const uint16_t v16 = 0xABCD, m16 = 0x0FF0;
    const uint8_t v8 = 0x5A, m8 = 0x0F;
    const uint32_t v32 = 0x11223344, m32 = 0x00FF00FF;
    EXPECT_EQ(TlkWriteVar(h, &v16, 0x1234, 2), TLK_S_OK);
    EXPECT_EQ(TlkWriteVar(h, &v8, 0x1234, 1), TLK_S_OK);
    EXPECT_EQ(TlkWriteVar(h, &v32, 0x1234, 4), TLK_S_OK);
    EXPECT_EQ(TlkWriteVarBits(h, &v16, &m16, 0x1234, 2), TLK_S_OK);
    EXPECT_EQ(TlkWriteVarBits(h, &v8, &m8, 0x1234, 1), TLK_S_OK);
    EXPECT_EQ(TlkWriteVarBits(h, &v32, &m32, 0x1234, 4), TLK_S_OK);
    EXPECT_TRUE(peer.Finish()) << (bigEndian ? "big-endian" : "little-endian");
    TlkCloseCom(h);
  }
}

TEST_F(MemoryExact, WriteVarFallbacks) {
  // A refused 0xE4 sends the value through 0x02 in the same call and is tried
  // again next time; above 0xFFFF a protocol-3 target gets the 32-bit block
  // write with the value in target order.
  ScriptLegacyDetection(m_peer, BoardRecord(3, TLK_CFG_BIGENDIAN, 1, 64));
  m_peer.Expect(LegacyRequest(0xE4, {0x12, 0x34, 0xAB, 0xCD})).Reply(LegacyError(0x81));
  m_peer.Expect(LegacyRequest(0x02, {2, 0x12, 0x34, 0xAB, 0xCD})).Reply(LegacyReply({}));
  m_peer.Expect(LegacyRequest(0xE4, {0x12, 0x34, 0xAB, 0xCD})).Reply(LegacyReply({}));
  m_peer.Expect(LegacyRequest(0x05, {4, 0x00, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44}))
      .Reply(LegacyReply({}));
  m_peer.Start();
  Open();
  const uint16_t v16 = 0xABCD;
  const uint32_t v32 = 0x11223344;
  EXPECT_EQ(TlkWriteVar(m_handle, &v16, 0x1234, 2), TLK_S_OK);
  EXPECT_EQ(TlkWriteVar(m_handle, &v16, 0x1234, 2), TLK_S_OK);
  EXPECT_EQ(TlkWriteVar(m_handle, &v32, 0x10000, 4), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
}

// ---- V4 -------------------------------------------------------------------

TEST_F(MemoryExact, V4TimeoutBudget) {
  // 1000 bytes with MTU 64: chunks of 64, budget (15 + 9) / 10 = 2. A
  // timeout on the first chunk is final; later ones are asked again twice.
  // Every timed-out answer arrives late, and is absorbed before the request
  // goes out again.
  ScriptV4Detection(m_peer, 64, 0);
  const Bytes first = V4Request(0x21, Concat({Uleb(0x1000), Uleb(64)}));
  const Bytes second = V4Request(0x21, Concat({Uleb(0x1040), Uleb(64)}));
  const Bytes late = V4FixedReply(Pattern(64, 0x55));
  m_peer.Expect(first).Delay(kLate).Reply(late);
  m_peer.Expect(first).Reply(V4FixedReply(Pattern(64, 0)));
  for (int i = 0; i < 3; ++i) m_peer.Expect(second).Delay(kLate).Reply(late);  // three timeouts
  m_peer.Start();
  Open();
  Bytes back(1000);
  EXPECT_EQ(TlkReadDataMem(m_handle, back.data(), 0x1000, 1000), TLK_E_RESPONSE_TIMEOUT);
  EXPECT_EQ(TlkReadDataMem(m_handle, back.data(), 0x1000, 1000), TLK_E_RESPONSE_TIMEOUT);
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(MemoryExact, V4WriteTimeoutIsRepeatedAfterAChunkSucceeded) {
  // MTU 64, 200 bytes at 0x10 (last byte 0xD7, a 2-byte address): room
  // 64 - 2 - 2 - 2 = 58, chunks of 56; budget (200 / 58 + 9) / 10 = 1.
  ScriptV4Detection(m_peer, 64, 0);
  const Bytes data = Pattern(200, 0);
  auto chunk = [&](size_t offset, uint8_t n) {
    return V4Request(0x23, Concat({{0x00}, Uleb(0x10 + offset), Uleb(n), Slice(data, offset, n)}));
  };
  m_peer.Expect(chunk(0, 56)).Reply(V4FixedReply({}));
  m_peer.Expect(chunk(56, 56)).Delay(kLate).Reply(V4FixedReply({}));  // a timeout: the answer comes late
  m_peer.Expect(chunk(56, 56)).Reply(V4FixedReply({}));
  m_peer.Expect(chunk(112, 56)).Reply(V4FixedReply({}));
  m_peer.Expect(chunk(168, 32)).Reply(V4FixedReply({}));
  m_peer.Start();
  Open();
  EXPECT_EQ(TlkWriteDataMem(m_handle, data.data(), 0x10, 200), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(MemoryExact, V4WriteRequestsStayWithinTheMtuWhenAddressesGrow) {
  // MTU 32, 51 bytes at 0x3FF0: the addresses of later chunks (0x4008 on)
  // take 3 bytes instead of 2. Room is sized by the last byte's address:
  // 32 - 3 - 1 - 2 = 26, so no request is longer than 31 bytes (sized by the
  // start address, a last chunk of 27 bytes at 0x4008 would need 32).
  ScriptV4Detection(m_peer, 32, 0);
  const Bytes data = Pattern(51, 0);
  const uint32_t offsets[] = {0, 24, 48};
  const uint8_t sizes[] = {24, 24, 3};
  for (size_t i = 0; i < 3; ++i) {
    m_peer
        .Expect(V4Request(0x23, Concat({{0x00},
                                        Uleb(0x3FF0 + offsets[i]),
                                        Uleb(sizes[i]),
                                        Slice(data, offsets[i], sizes[i])})))
        .Reply(V4FixedReply({}));
  }
  m_peer.Start();
  Open();
  EXPECT_EQ(TlkWriteDataMem(m_handle, data.data(), 0x3FF0, 51), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(MemoryExact, V4BaseRelativeReadFallsBackToAbsolute) {
  ScriptV4Detection(m_peer, 64, 0, 0x2000);
  m_peer.Expect(V4Request(0x22, {0x10, 0x04})).Reply(V4Error(0x81));
  m_peer.Expect(V4Request(0x21, {0x90, 0x40, 0x04})).Reply(V4FixedReply({1, 2, 3, 4}));
  m_peer.Expect(V4Request(0x21, {0x90, 0x40, 0x02})).Reply(V4FixedReply({5, 6}));
  m_peer.Start();
  Open();
  uint8_t back[4] = {};
  EXPECT_EQ(TlkReadDataMem(m_handle, back, 0x2010, 4), TLK_S_OK);
  EXPECT_EQ(back[3], 4);
  EXPECT_EQ(TlkReadDataMem(m_handle, back, 0x2010, 2), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(MemoryExact, V4ShortAnswerIsAnError) {
  ScriptV4Detection(m_peer, 64, 0);
  m_peer.Expect(V4Request(0x21, {0x20, 0x08})).Reply(V4Reply({9, 8, 7, 6}));
  m_peer.Start();
  Open();
  uint8_t back[8] = {};
  EXPECT_EQ(TlkReadDataMem(m_handle, back, 0x20, 8), TLK_E_RESPONSE);
  EXPECT_TRUE(m_peer.Finish());
  EXPECT_EQ(back[3], 6);  // what arrived is kept
  EXPECT_EQ(back[4], 0);
}

TEST_F(MemoryExact, V4WritesReverseValuesAndMasksOfBigEndianTargets) {
  ScriptV4Detection(m_peer, 64, 0x01);
  m_peer.Expect(V4Request(0x23, {0x00, 0x20, 0x08, 8, 7, 6, 5, 4, 3, 2, 1}))
      .Reply(V4FixedReply({}));
  m_peer.Expect(V4Request(0x23, {0x01, 0x20, 0x04, 4, 3, 2, 1, 0xD4, 0xC3, 0xB2, 0xA1}))
      .Reply(V4FixedReply({}));
  // Block writes keep the caller's order; a null mask is a plain write.
  m_peer.Expect(V4Request(0x23, {0x00, 0x20, 0x04, 1, 2, 3, 4})).Reply(V4FixedReply({}));
  m_peer.Start();
  Open();
  const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t mask[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(TlkWriteVar(m_handle, value, 0x20, 8), TLK_S_OK);
  EXPECT_EQ(TlkWriteVarBits(m_handle, value, mask, 0x20, 4), TLK_S_OK);
  EXPECT_EQ(TlkWriteDataMemMask(m_handle, value, nullptr, 0x20, 4), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(MemoryExact, V4ReversedValueAcrossChunks) {
  // MTU 32, 40-byte value at 0x20: room 32 - 1 - 1 - 2 = 28, chunks of 24
  // and 16; the target receives the whole value reversed.
  ScriptV4Detection(m_peer, 32, 0x01);
  const Bytes value = Pattern(40, 1);
  const Bytes reversed(value.rbegin(), value.rend());
  m_peer.Expect(V4Request(0x23, Concat({{0x00, 0x20, 24}, Slice(reversed, 0, 24)})))
      .Reply(V4FixedReply({}));
  m_peer.Expect(V4Request(0x23, Concat({{0x00, 0x38, 16}, Slice(reversed, 24, 16)})))
      .Reply(V4FixedReply({}));
  m_peer.Start();
  Open();
  EXPECT_EQ(TlkWriteVar(m_handle, value.data(), 0x20, 40), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
}

}  // namespace
}  // namespace tlk::test
