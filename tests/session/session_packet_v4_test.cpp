// SendRecvPacketV4 on a session opened through the C API: the V4 framing
// (CRC-8 check value, no length byte in the stored payload), the response
// length it reports in every outcome, and its log record.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "session/session_support.h"
#include "session/tlk_com.h"

namespace {

using tlk::test::Bytes;
using tlk::test::Hex;
using tlk::test::Inside;
using tlk::test::ReadWholeLog;
using tlk::test::ScriptedPeer;
using tlk::test::OpenSessionOnPty;
using tlk::test::StartLog;
using tlk::test::V4Frame;

class SessionPacketV4 : public OpenSessionOnPty {
 protected:
  TlkResult Exchange(uint8_t cmd, const Bytes& data, void* response, uint16_t size,
                     uint16_t* length, int feature = 0) {
    std::lock_guard<tlk::platform::RecursiveMutex> guard(Inside(m_handle).Core().Lock());
    return Inside(m_handle).Core().SendRecvPacketV4(cmd, data.empty() ? nullptr : data.data(),
                                      static_cast<uint16_t>(data.size()), response, size, length,
                                      feature);
  }
};

TEST_F(SessionPacketV4, FramesWithCrcAndReportsThePayloadLength) {
  const Bytes query = {0x00, 'M', 'T', 'U', 0x00};
  Bytes request = {0x20, 0x05};
  request.insert(request.end(), query.begin(), query.end());
  ScriptedPeer peer(m_pty);
  // Status 0x40 announces a length byte; it is not stored with the payload.
  peer.Expect(V4Frame(request)).Reply(V4Frame({0x40, 0x05, 'M', 'T', 'U', 0x00, 0x7F}));
  peer.Start();
  uint8_t response[16] = {};
  // A value no case expects, so a length that was never written is noticed.
  uint16_t length = 0xBEEF;
  // A successful exchange returns the target's status byte itself, not TLK_S_OK.
  EXPECT_EQ(Exchange(0x20, query, response, sizeof response, &length), 0x40);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(Hex(response, 5), "4D 54 55 00 7F");
  EXPECT_TRUE(peer.Finish());
}

TEST_F(SessionPacketV4, ResponseLengthInEveryOutcome) {
  struct Case {
    const char* name;
    Bytes reply;  // empty: the target stays silent
    TlkResult expected;
    uint16_t length;
  };
  Bytes badCrc = V4Frame({0x40, 0x02, 0x11, 0x22});
  badCrc.back() ^= 0x01;
  const Case cases[] = {
      {"error status", V4Frame({0x81}), TLK_E_INVALID_COMMAND, 0},
      {"empty success", V4Frame({0x40, 0x00}), 0x40, 0},
      {"check value wrong", badCrc, TLK_E_RESPONSE_CHECKSUM, 2},
      {"length filling the buffer", V4Frame({0x40, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}), 0x40, 8},
      {"length beyond the buffer", V4Frame({0x40, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
       TLK_E_RESPONSE_OVERFLOW, 0},
      // Last: the request stays owed its answer, and the next one of the
      // session would wait for it.
      {"timeout", {}, TLK_E_RESPONSE_TIMEOUT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(m_pty);
    peer.Expect(V4Frame({0x25, 0x02, 0x00, 0x82}));
    if (!c.reply.empty()) peer.Reply(c.reply);
    peer.Start();
    uint8_t response[8] = {};
    uint16_t length = 0xBEEF;
    EXPECT_EQ(Exchange(0x25, {0x00, 0x82}, response, 8, &length), c.expected);
    EXPECT_EQ(length, c.length);
    EXPECT_TRUE(peer.Finish());
    m_pty.Flush();  // the rest of a refused frame
  }
}

TEST_F(SessionPacketV4, LineSyncReadsNoResponse) {
  // A stray answer after the sync bytes must be neither waited for nor taken.
  ScriptedPeer peer(m_pty);
  // The sync bytes go out bare, without start byte, length or check value.
  peer.Expect({0x55, 0x55}).Reply(V4Frame({0x40, 0x02, 0x11, 0x22}));
  peer.Start();
  uint8_t response[4] = {};
  uint16_t length = 0xBEEF;
  EXPECT_EQ(Exchange(0xBF, {}, response, sizeof response, &length), TLK_S_OK);
  // The length is still written, as 0, although no response is read.
  EXPECT_EQ(length, 0);
  EXPECT_EQ(Hex(response, 4), "00 00 00 00");
  EXPECT_TRUE(peer.Finish());
}

TEST_F(SessionPacketV4, MissingResponseBufferStoresNothingAndSendsNothing) {
  ScriptedPeer peer(m_pty);
  peer.Start();
  uint16_t length = 0xBEEF;
  EXPECT_EQ(Exchange(0x21, {0x10, 0x04}, nullptr, 4, &length), TLK_E_POINTER);
  // This refusal comes before anything is sent and leaves the length alone, unlike a timeout,
  // which sets it to 0.
  EXPECT_EQ(length, 0xBEEF);
  EXPECT_TRUE(peer.Finish());
}

TEST_F(SessionPacketV4, LogRecordCarriesTheWholeFeature) {
  StartLog(5);
  ScriptedPeer peer(m_pty);
  peer.Expect(V4Frame({0x28, 0x01, 0x03})).Reply(V4Frame({0x40, 0x00}));
  peer.Start();
  uint8_t response[4];
  // Feature 0x106 is 262 in decimal; cut to one byte it would be logged as 6. The null length
  // pointer shows that the caller may leave the length out.
  EXPECT_EQ(Exchange(0x28, {0x03}, response, sizeof response, nullptr, 0x106), 0x40);
  EXPECT_TRUE(peer.Finish());
  const std::string log = ReadWholeLog();
  EXPECT_NE(log.find("SendRecvPacketV4(cmd:0x28, feature:262) "), std::string::npos) << log;
  EXPECT_NE(log.find("Tx:03 \n"), std::string::npos) << log;
  EXPECT_NE(log.find("Rx:[no-data]\n"), std::string::npos) << log;
  // The status 0x40 appears in decimal, as 64.
  EXPECT_NE(log.find("done [OK code=64]"), std::string::npos) << log;
}

}  // namespace
