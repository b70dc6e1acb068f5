// Detection and configuration queries byte for byte against a scripted peer:
// the fallbacks from V4 to 0xC0 to 0xC8, the byte order of the record, the
// line synchronisation, and answers that must be rejected.
#include <gtest/gtest.h>

#include <string>

#include "memory/memory_support.h"

namespace tlk::test {
namespace {

using DetectionExact = ScriptedSession;

TEST_F(DetectionExact, FallsBackFromV4ToFullToBriefRecord) {
  m_peer.Expect(ConfigQuery("MTU")).Reply(V4Error(0x81));
  m_peer.Expect({0x2B, 0xC0, 0x40}).Reply({0x2B, 0x81, 0x7F});
  m_peer.Expect({0x2B, 0xC8, 0x38}).Reply(LegacyReply({0x02, 0x00, 0x02, 0x11, 0x22, 0x40}));
  m_peer.Start();
  Open();
  TlkBoardInfo info{};
  EXPECT_EQ(TlkDetect(m_handle, &info), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
  EXPECT_EQ(info.protocolVersion, 2);
  EXPECT_EQ(info.busWidth, 2);
  EXPECT_EQ(info.infoByte3, 0x11);
  EXPECT_EQ(info.infoByte4, 0x22);
  EXPECT_EQ(info.commandBufferSize, 0x40);
  EXPECT_EQ(info.recorderBufferSize, 0);
  EXPECT_EQ(info.boardName[0], '\0');
}

TEST_F(DetectionExact, RecordFieldsReachTheHostInItsOrder) {
  // Big-endian: bytes 6-7 and 8-9 travel most significant first.
  ScriptLegacyDetection(
      m_peer, BoardRecord(3, TLK_CFG_BIGENDIAN, 1, 200, {0x12, 0x34, 0x80, 0x19}, "board"));
  m_peer.Start();
  Open();
  TlkBoardInfo info{};
  EXPECT_EQ(TlkGetInfo(m_handle, &info), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
  EXPECT_EQ(info.recorderBufferSize, 0x1234);
  EXPECT_EQ(info.recorderTimeBase, 0x8019);
  EXPECT_STREQ(info.boardName, "board");
  TlkRecorderLimits limits{};
  EXPECT_EQ(TlkGetRecorderLimits(m_handle, 0, &limits), TLK_S_OK);
  EXPECT_EQ(limits.baseTimeNs, 25000u);
  EXPECT_EQ(limits.bufferSize, 0x1234u);
}

TEST_F(DetectionExact, LittleEndianRecordIsKept) {
  ScriptLegacyDetection(m_peer, BoardRecord(2, 0, 1, 64, {0x12, 0x34, 0x00, 0x00}));
  m_peer.Start();
  Open();
  TlkBoardInfo info{};
  EXPECT_EQ(TlkDetect(m_handle, &info), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
  EXPECT_EQ(info.recorderBufferSize, 0x3412);
}

TEST_F(DetectionExact, LineSyncComesBeforeTheFirstQuery) {
  // A pseudo-terminal shows no break; the two sync bytes arrive.
  m_peer.Expect({0x55, 0x55});
  ScriptLegacyDetection(m_peer, BoardRecord(2, 0, 1, 64));
  m_peer.Start();
  Open();
  EXPECT_EQ(TlkLinSyncAndDetect(m_handle, nullptr), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(DetectionExact, FailingQueriesLeaveTheSessionUndetected) {
  // No answer to either query: the exchange's timeout, and the next call
  // detects anew.
  m_peer.Expect(ConfigQuery("MTU")).Expect({0x2B, 0xC0, 0x40});
  ScriptLegacyDetection(m_peer, BoardRecord(2, 0, 1, 64));
  m_peer.Start();
  Open();
  TlkBoardInfo info{};
  EXPECT_EQ(TlkDetect(m_handle, &info), TLK_E_RESPONSE_TIMEOUT);
  EXPECT_EQ(TlkGetInfo(m_handle, &info), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
  EXPECT_EQ(info.protocolVersion, 2);
}

// Answers to a configuration query must hold the name, the separator and a
// whole value; anything else is "Error in response." and nothing is parsed
// from bytes the target did not send.
TEST_F(DetectionExact, MalformedParameterAnswersAreRejected) {
  ScriptV4Detection(m_peer, 64, 0);
  m_peer.Expect(ConfigQuery("RC")).Reply(ConfigAnswer("RX", {0x01}));
  m_peer.Expect(ConfigQuery("RC")).Reply(V4Reply({'R', 'C', 0x00}));
  m_peer.Expect(ConfigQuery("RC")).Reply(V4Reply({'R'}));
  m_peer.Expect(ConfigQuery("BA")).Reply(ConfigAnswer("BA", {0x80, 0x80}));
  m_peer.Expect(ConfigQuery("NM")).Reply(V4Reply({'N', 'M', 0x00}));
  m_peer.Expect(ConfigQuery("NM")).Reply(ConfigAnswer("NM", {'a', 'b'}));  // no terminator
  m_peer.Start();
  Open();
  uint8_t value = 0x5A;
  uint64_t wide = 7;
  char text[8] = "zzzzzzz";
  EXPECT_EQ(TlkGetConfigParameterU8(m_handle, "RC", &value), TLK_E_RESPONSE);
  EXPECT_EQ(TlkGetConfigParameterU8(m_handle, "RC", &value), TLK_E_RESPONSE);
  EXPECT_EQ(TlkGetConfigParameterU8(m_handle, "RC", &value), TLK_E_RESPONSE);
  EXPECT_EQ(value, 0x5A);
  EXPECT_EQ(TlkGetConfigParameterULEB(m_handle, "BA", &wide), TLK_E_RESPONSE);
  EXPECT_EQ(wide, 7u);
  EXPECT_EQ(TlkGetConfigParameterString(m_handle, "NM", text, sizeof text), TLK_E_RESPONSE);
  EXPECT_TRUE(TLK_SUCCEEDED(TlkGetConfigParameterString(m_handle, "NM", text, sizeof text)));
  EXPECT_STREQ(text, "ab");
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(DetectionExact, ShortLimitsAnswerKeepsWhatWasRead) {
  ScriptV4Detection(m_peer, 64, 0);
  m_peer.Expect(V4Request(0x25, {0x00, 0x82})).Reply(V4Reply(Concat({Uleb(4096), Uleb(1000)})));
  m_peer.Start();
  Open();
  TlkRecorderLimits limits{};
  limits.overheadBytes = 99;
  EXPECT_EQ(TlkGetRecorderLimits(m_handle, 0, &limits), TLK_E_RESPONSE);
  EXPECT_TRUE(m_peer.Finish());
  EXPECT_EQ(limits.bufferSize, 4096u);
  EXPECT_EQ(limits.baseTimeNs, 1000u);
  EXPECT_EQ(limits.overheadBytes, 0u);
  EXPECT_EQ(limits.overheadItems, 0u);
}

}  // namespace
}  // namespace tlk::test
