// Pipes, application commands, symbol information and SFIO byte for byte
// against a scripted peer: sequence bits, acknowledgements and retries with
// the same sequence bit, the limits on what an answer may claim, the
// argument and size checks, the legacy fallbacks of the symbol queries and
// the SFIO toggle, polls and repetition.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "memory/memory_support.h"

namespace tlk::test {
namespace {

using StreamsExact = ScriptedSession;

// Copies the characters without a terminating zero, so payload sizes and length bytes computed
// from the result count the text alone.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A legacy answer with status 0x40 and a length byte.
Bytes LegacyVarReply(const Bytes& data) {
  // The size is cut to eight bits. The largest data used here, 255 bytes, still fits; 256 would
  // announce a length of 0.
  return Frame(false, 0x40, Concat({{static_cast<uint8_t>(data.size())}, data}));
}

// A legacy pipe exchange is command 0x15. In byte0 the low seven bits are the pipe and bit 7 is
// the sequence bit, so pipe 5 appears as 0x05 and 0x85 in turn. The ack byte says how many bytes
// of the last good answer the host stored.
Bytes PipeRequest(uint8_t byte0, uint8_t ack, const std::string& data = "") {
  return LegacyRequest(0x15, Concat({{byte0, ack}, Text(data)}));
}
// The mirror of PipeRequest: byte0 repeats the request's pipe and sequence bit, accepted counts
// the request's data bytes that the peer took, and the peer's own data follow.
Bytes PipeAnswer(uint8_t byte0, uint8_t accepted, const std::string& data = "") {
  return LegacyVarReply(Concat({{byte0, accepted}, Text(data)}));
}

// ---- Pipes -------------------------------------------------------------

TEST_F(StreamsExact, SequenceBitTogglesAndAcknowledgementCountsStoredBytes) {
  // The last argument is the board's command buffer size. At 64, "hi" goes out in one request.
  ScriptLegacyDetection(m_peer, BoardRecord(3, 0, 1, 64));
  // The same exchange carries data both ways: two bytes are accepted and three come back. The next
  // request must therefore have bit 7 set and acknowledge 3.
  m_peer.Expect(PipeRequest(0x05, 0, "hi")).Reply(PipeAnswer(0x05, 2, "abc"));
  m_peer.Expect(PipeRequest(0x85, 3)).Reply(PipeAnswer(0x85, 0));
  m_peer.Start();
  Open();
  ASSERT_EQ(TlkPipeOpen(m_handle, 5, 64, 64), TLK_S_OK);
  uint32_t n = 0;
  // A write fills the transmit ring and reports what it stored. The bytes travel with the flush
  // below.
  ASSERT_EQ(TlkPipeWrite(m_handle, 5, "hi", 2, 1, &n), TLK_S_OK);
  EXPECT_EQ(n, 2u);
  uint32_t pending = 99;
  // A timeout of 0 still makes one exchange. The result is the answer's status byte, 0x40, passed
  // on as a success code, so comparing with TLK_S_OK would fail here.
  EXPECT_EQ(TlkPipeFlush(m_handle, 5, 0, &pending), 0x40);
  EXPECT_EQ(pending, 0u);
  // Nothing is left to send, yet this flush makes an exchange too, and that is how the
  // acknowledgement of 3 reaches the peer.
  EXPECT_EQ(TlkPipeFlush(m_handle, 5, 0, nullptr), 0x40);
  EXPECT_TRUE(m_peer.Finish());
  char buf[8] = {};
  // The script is used up by now, so these three bytes can come only from the receive ring; a
  // timeout of -1 takes them without an exchange.
  EXPECT_EQ(TlkPipeRead(m_handle, 5, buf, 8, 1, -1, &n), TLK_S_OK);
  EXPECT_EQ(std::string(buf, n), "abc");
}

TEST_F(StreamsExact, FailedExchangesAreRetriedWithTheSameSequenceBit) {
  ScriptLegacyDetection(m_peer, BoardRecord(3, 0, 1, 64));
  m_peer.Expect(PipeRequest(0x01, 0, "x")).Reply(PipeAnswer(0x01, 1));  // good: toggles
  // A late answer (timeout; it is absorbed, never taken for the answer to
  // the repeat), a wrong echo, an answer too short to hold the count, a
  // fixed-size answer whose first byte claims more than came: each is sent
  // again unchanged.
  m_peer.Expect(PipeRequest(0x81, 0, "y")).Delay(kLate).Reply(PipeAnswer(0x81, 1));
  m_peer.Expect(PipeRequest(0x81, 0, "y")).Reply(PipeAnswer(0x01, 1));
  m_peer.Expect(PipeRequest(0x81, 0, "y")).Reply(LegacyVarReply({0x81}));
  m_peer.Expect(PipeRequest(0x81, 0, "y")).Reply(LegacyReply(Concat({{0xFF, 0x81, 1}, Bytes(61, 0)})));
  m_peer.Expect(PipeRequest(0x81, 0, "y")).Reply(PipeAnswer(0x81, 1, "z"));
  m_peer.Expect(PipeRequest(0x01, 1)).Reply(PipeAnswer(0x01, 0));
  m_peer.Start();
  Open();
  ASSERT_EQ(TlkPipeOpen(m_handle, 1, 64, 64), TLK_S_OK);
  ASSERT_EQ(TlkPipeWrite(m_handle, 1, "x", 1, 1, nullptr), TLK_S_OK);
  EXPECT_EQ(TlkPipeFlush(m_handle, 1, 0, nullptr), 0x40);
  ASSERT_EQ(TlkPipeWrite(m_handle, 1, "y", 1, 1, nullptr), TLK_S_OK);
  EXPECT_EQ(TlkPipeFlush(m_handle, 1, 0, nullptr), TLK_E_RESPONSE_TIMEOUT);
  // A bad answer with a good status is no success.
  EXPECT_EQ(TlkPipeFlush(m_handle, 1, 0, nullptr), TLK_E_RESPONSE);
  EXPECT_EQ(TlkPipeFlush(m_handle, 1, 0, nullptr), TLK_E_RESPONSE);
  EXPECT_EQ(TlkPipeFlush(m_handle, 1, 0, nullptr), TLK_E_RESPONSE);
  EXPECT_EQ(TlkPipeFlush(m_handle, 1, 5000, nullptr), 0x40);  // stops once all is through
  EXPECT_TRUE(m_peer.Finish());
  char c = 0;
  uint32_t n = 0;
  EXPECT_EQ(TlkPipeRead(m_handle, 1, &c, 1, 1, -1, &n), TLK_S_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(c, 'z');
}

// Ten bytes leave as 4, 4 and 2, with the sequence bit going clear, set, clear.
TEST_F(StreamsExact, AcceptedCountIsCappedAtTheBytesSent) {
  // Command buffer 8: four data bytes per request.
  ScriptLegacyDetection(m_peer, BoardRecord(3, 0, 1, 8));
  // The peer claims 200 bytes for a request that carried four. The count is cut to 4, which leaves
  // 10 - 4 = 6 pending; taken as it stands, it would drop bytes that were never sent.
  m_peer.Expect(PipeRequest(0x02, 0, "0123")).Reply(PipeAnswer(0x02, 200));
  m_peer.Expect(PipeRequest(0x82, 0, "4567")).Reply(PipeAnswer(0x82, 4));
  m_peer.Expect(PipeRequest(0x02, 0, "89")).Reply(PipeAnswer(0x02, 2));
  m_peer.Start();
  Open();
  ASSERT_EQ(TlkPipeOpen(m_handle, 2, 64, 64), TLK_S_OK);
  ASSERT_EQ(TlkPipeWrite(m_handle, 2, "0123456789", 10, 1, nullptr), TLK_S_OK);
  uint32_t pending = 0;
  EXPECT_EQ(TlkPipeFlush(m_handle, 2, 0, &pending), 0x40);
  EXPECT_EQ(pending, 6u);
  // With time left, one call makes the two remaining exchanges, 4 and then 2 bytes, and leaves
  // nothing pending.
  EXPECT_EQ(TlkPipeFlush(m_handle, 2, 5000, &pending), 0x40);
  EXPECT_EQ(pending, 0u);
  EXPECT_TRUE(m_peer.Finish());
}

// A full receive ring loses nothing: the host acknowledges the part it stored, and the peer offers
// the rest again.
TEST_F(StreamsExact, AcknowledgementTellsHowMuchTheReceiveRingTook) {
  ScriptLegacyDetection(m_peer, BoardRecord(3, 0, 1, 64));
  m_peer.Expect(PipeRequest(0x03, 0)).Reply(PipeAnswer(0x03, 0, "abcde"));
  // Three of the five bytes were stored, so the ack is 3 and not 5. The peer continues from the
  // fourth byte, "d".
  m_peer.Expect(PipeRequest(0x83, 3)).Reply(PipeAnswer(0x83, 0, "de"));
  m_peer.Start();
  Open();
  ASSERT_EQ(TlkPipeOpen(m_handle, 3, 16, 4), TLK_S_OK);  // the receive ring holds 3
  EXPECT_EQ(TlkPipeFlush(m_handle, 3, 0, nullptr), 0x40);
  char buf[8];
  uint32_t n = 0;
  // Emptying the ring with a timeout of -1 makes no exchange, so the request with ack 3 is still
  // to come when the next read starts.
  EXPECT_EQ(TlkPipeRead(m_handle, 3, buf, 8, 1, -1, &n), TLK_S_OK);
  EXPECT_EQ(std::string(buf, n), "abc");
  // Now the ring has room: the rest comes with the next exchange.
  EXPECT_EQ(TlkPipeRead(m_handle, 3, buf, 2, 1, 0, &n), 0x40);
  EXPECT_EQ(std::string(buf, n), "de");
  EXPECT_TRUE(m_peer.Finish());
}

// A granule is the smallest unit a read may hand over. What does not fill one stays in the ring
// for a later read.
TEST_F(StreamsExact, ReadStopsWhenLessThanAGranuleIsLeft) {
  ScriptLegacyDetection(m_peer, BoardRecord(3, 0, 1, 64));
  m_peer.Expect(PipeRequest(0x04, 0)).Reply(PipeAnswer(0x04, 0, "0123456789"));
  m_peer.Start();
  Open();
  ASSERT_EQ(TlkPipeOpen(m_handle, 4, 64, 64), TLK_S_OK);
  char buf[10];
  uint32_t n = 0;
  // Ten bytes in granules of four: after eight, two could never come whole.
  EXPECT_EQ(TlkPipeRead(m_handle, 4, buf, 10, 4, 60000, &n), 0x40);
  // Two granules of four were delivered. The caller's buffer has two bytes left, too few for a
  // third, so waiting out the 60000 ms could bring nothing more.
  EXPECT_EQ(std::string(buf, n), "01234567");
  EXPECT_TRUE(m_peer.Finish());
  // What is buffered: a NULL buffer counts it; a negative timeout takes it
  // without an exchange, in whole granules.
  EXPECT_EQ(TlkPipeRead(m_handle, 4, nullptr, 0, 0, 0, &n), TLK_S_OK);
  EXPECT_EQ(n, 2u);
  // Two bytes are buffered and the granule is four, so the read succeeds with a count of 0 and
  // leaves them where they are. The read with granule 1 then gets both.
  EXPECT_EQ(TlkPipeRead(m_handle, 4, buf, 10, 4, -1, &n), TLK_S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(TlkPipeRead(m_handle, 4, buf, 10, 1, -1, &n), TLK_S_OK);
  EXPECT_EQ(std::string(buf, n), "89");
}

// An error status from the peer ends the flush after one exchange, even with 60000 ms allowed.
// Both requests carry 0x06, which shows that a refused exchange does not flip the sequence bit.
TEST_F(StreamsExact, PipeRefusalsStopTheFlushAtOnce) {
  ScriptLegacyDetection(m_peer, BoardRecord(3, 0, 1, 64));
  m_peer.Expect(PipeRequest(0x06, 0)).Reply(LegacyError(0x8C));
  m_peer.Expect(PipeRequest(0x06, 0)).Reply(LegacyError(0x81));
  m_peer.Start();
  Open();
  ASSERT_EQ(TlkPipeOpen(m_handle, 6, 64, 64), TLK_S_OK);
  EXPECT_EQ(TlkPipeFlush(m_handle, 6, 60000, nullptr), TLK_E_PIPE_ACCESS);
  EXPECT_EQ(TlkPipeFlush(m_handle, 6, 60000, nullptr), TLK_E_INVALID_COMMAND);
  // A negative timeout makes no exchange and reports what waits.
  uint32_t pending = 0;
  ASSERT_EQ(TlkPipeWrite(m_handle, 6, "abc", 3, 1, nullptr), TLK_S_OK);
  EXPECT_EQ(TlkPipeFlush(m_handle, 6, -1, &pending), TLK_S_OK);
  EXPECT_EQ(pending, 3u);
  EXPECT_TRUE(m_peer.Finish());
}

// V4 pipe exchanges use 0x28 with the same two leading bytes, and the sequence bit and
// acknowledgement follow the legacy rules. The pipe queries go out as 0x2F.
TEST_F(StreamsExact, V4ExchangesUseTheirOwnCommand) {
  ScriptV4Detection(m_peer, 64, 0);
  m_peer.Expect(V4Request(0x28, {0x07, 0, 'q'})).Reply(V4Reply({0x07, 1, 'r'}));
  m_peer.Expect(V4Request(0x28, {0x87, 1})).Reply(V4Reply({0x87, 0}));
  // The second argument 0x105 travels as its low eight bits, 0x05, followed by the first argument,
  // 2.
  m_peer.Expect(V4Request(0x2F, {0x05, 0x02, 0x82})).Reply(V4Reply({9, 8}));
  m_peer.Expect(V4Request(0x2F, {0x00, 0x01, 0x81})).Reply(V4Reply(Text("verylongname")));
  m_peer.Start();
  Open();
  ASSERT_EQ(TlkPipeOpen(m_handle, 7, 64, 64), TLK_S_OK);
  ASSERT_EQ(TlkPipeWrite(m_handle, 7, "q", 1, 1, nullptr), TLK_S_OK);
  EXPECT_EQ(TlkPipeFlush(m_handle, 7, 5000, nullptr), 0x40);
  TlkPipeInfo info;
  // The fill of 0xEE makes untouched fields visible. After the short answer value2 must read 0, so
  // the call clears what the peer did not supply.
  std::memset(&info, 0xEE, sizeof info);
  EXPECT_EQ(TlkGetPipeInfo(m_handle, 2, 0x105, &info), TLK_E_RESPONSE);  // only two bytes came
  EXPECT_EQ(info.value0, 9);
  EXPECT_EQ(info.value1, 8);
  EXPECT_EQ(info.value2, 0);
  char name[4];
  // The buffer of four takes three characters and the terminator. The caller gets a usable,
  // shortened name along with the error.
  EXPECT_EQ(TlkGetPipeName(m_handle, 1, 0, name, sizeof name), TLK_E_BUFFER_TOO_SMALL);
  EXPECT_STREQ(name, "ver");
  // Refused before any traffic.
  EXPECT_EQ(TlkGetPipeInfo(m_handle, 256, 0, &info), TLK_E_TOO_MANY_ENTITIES);
  EXPECT_EQ(TlkGetPipeInfo(m_handle, 0, 0, nullptr), TLK_E_BUFFER_POINTER);
  // A buffer of one byte has room for the terminator alone and is turned down like a missing
  // buffer.
  EXPECT_EQ(TlkGetPipeName(m_handle, 0, 0, name, 1), TLK_E_BUFFER_POINTER);
  EXPECT_TRUE(m_peer.Finish());
}

// No detection is scripted, so a call here that talked to the board would find no answer prepared.
TEST_F(StreamsExact, PipeTableAndRingRules) {
  m_peer.Start();
  Open();
  EXPECT_EQ(TlkPipeOpen(m_handle, 0x80, 16, 16), TLK_E_INVALIDARG);  // bit 7 is the sequence bit
  EXPECT_EQ(TlkPipeOpen(m_handle, 0x7F, 1, 0x100000), TLK_S_OK);
  uint32_t tx = 9, rx = 9;
  EXPECT_EQ(TlkPipeGetBufferSizes(m_handle, 0x7F, &tx, &rx), TLK_S_OK);
  // A ring keeps one byte free and so holds its size less one: size 1 gives 0, and size 8 gives 7
  // further down.
  EXPECT_EQ(tx, 0u);  // size 1 holds nothing
  EXPECT_EQ(rx, 0u);  // too large: size 0
  EXPECT_EQ(TlkPipeOpen(m_handle, 0x7F, 16, 16), TLK_E_PIPE_ALREADY_OPEN);
  // Pipe 0x7F is still open, so these 31 bring the table to its limit of 32. The next open is
  // refused until a close frees an entry.
  for (uint16_t port = 0; port < 31; ++port) ASSERT_EQ(TlkPipeOpen(m_handle, port, 0, 0), TLK_S_OK);
  EXPECT_EQ(TlkPipeOpen(m_handle, 40, 16, 16), TLK_E_TOO_MANY_PIPES);
  EXPECT_EQ(TlkPipeClose(m_handle, 0x7F), TLK_S_OK);
  EXPECT_EQ(TlkPipeClose(m_handle, 0x7F), TLK_E_PIPE_NOT_OPEN);
  EXPECT_EQ(TlkPipeGetBufferSizes(m_handle, 0x7F, nullptr, nullptr), TLK_E_PIPE_NOT_OPEN);
  EXPECT_EQ(TlkPipeOpen(m_handle, 40, 8, 16), TLK_S_OK);
  EXPECT_EQ(TlkPipeGetBufferSizes(m_handle, 40, &tx, nullptr), TLK_S_OK);
  EXPECT_EQ(tx, 7u);
  EXPECT_TRUE(m_peer.Finish());  // no traffic so far: opening is local
}

// The count stored is the largest multiple of the granularity that fits both the free space and
// the data offered. Storing nothing still returns TLK_S_OK, so callers must look at the count.
TEST_F(StreamsExact, WritesTakeWholeGranulesOfWhatFits) {
  ScriptLegacyDetection(m_peer, BoardRecord(3, 0, 1, 64));
  m_peer.Start();
  Open();
  ASSERT_EQ(TlkPipeOpen(m_handle, 1, 8, 8), TLK_S_OK);  // 7 bytes free
  const char ten[] = "0123456789";
  struct Case {
    uint32_t granularity, expected;
  } cases[] = {{4, 4}, {0, 7}, {1, 7}, {3, 6}, {8, 0}, {20, 0}};
  for (const Case& c : cases) {
    // Closing and reopening gives every case an empty ring; otherwise bytes from the case before
    // would shrink the free space. The open ahead of the loop is there for the first close.
    ASSERT_EQ(TlkPipeClose(m_handle, 1), TLK_S_OK);
    ASSERT_EQ(TlkPipeOpen(m_handle, 1, 8, 8), TLK_S_OK);
    uint32_t n = 99;
    EXPECT_EQ(TlkPipeWrite(m_handle, 1, ten, 10, c.granularity, &n), TLK_S_OK);
    EXPECT_EQ(n, c.expected) << "granularity " << c.granularity;
  }
  uint32_t free = 0;
  // A null buffer asks for the free space. The last case stored nothing, so all 7 bytes are free.
  EXPECT_EQ(TlkPipeWrite(m_handle, 1, nullptr, 0, 0, &free), TLK_S_OK);
  EXPECT_EQ(free, 7u);
  EXPECT_EQ(TlkPipeWrite(m_handle, 9, ten, 1, 1, &free), TLK_E_PIPE_NOT_OPEN);
  EXPECT_TRUE(m_peer.Finish());
}

// ---- Application commands ------------------------------------------------

TEST_F(StreamsExact, ApplicationCommandPacketsAndRefusals) {
  ScriptLegacyDetection(m_peer, BoardRecord(3, 0, 1, 255));
  m_peer.Expect(LegacyRequest(0x10, {0x42})).Reply(LegacyReply({}));
  m_peer.Expect(LegacyRequest(0x10, {0x43})).Reply(LegacyReply({}));
  // The code byte and 254 arguments make 255 bytes, which fills both the length byte and the
  // command buffer of 255. One argument more is refused below.
  m_peer.Expect(LegacyRequest(0x10, Concat({{0x44}, Bytes(254, 0x11)}))).Reply(LegacyReply({}));
  m_peer.Expect(LegacyRequest(0xC6, {})).Reply(LegacyError(0x87));
  m_peer.Expect(LegacyRequest(0xC6, {})).Reply(LegacyReply({0x05}));
  m_peer.Expect(LegacyRequest(0xD3, {3, 7})).Reply(LegacyReply({1, 2, 3}));
  m_peer.Expect(LegacyRequest(0xC7, {})).Reply(LegacyReply({}));
  m_peer.Start();
  Open();
  const Bytes args(300, 0x11);
  // The code is cut to eight bits, so 0x142 goes out as 0x42.
  EXPECT_EQ(TlkSendAppCmd(m_handle, 0x142, 0, args.data()), TLK_S_OK);  // the code alone
  EXPECT_EQ(TlkSendAppCmd(m_handle, 0x43, 5, nullptr), TLK_S_OK);       // no arguments given
  EXPECT_EQ(TlkSendAppCmd(m_handle, 0x44, 254, args.data()), TLK_S_OK);
  // More than a frame carries, and sizes whose arithmetic would wrap.
  EXPECT_EQ(TlkSendAppCmd(m_handle, 0x45, 255, args.data()), TLK_E_COMMAND_TOO_LONG);
  // Adding the code byte to 0xFFFFFFFF in 32 bits gives 0, which would pass a plain comparison
  // with the limit.
  EXPECT_EQ(TlkSendAppCmd(m_handle, 0x45, 0xFFFFFFFFu, args.data()), TLK_E_COMMAND_TOO_LONG);
  uint8_t status = 0xEE;
  EXPECT_EQ(TlkGetAppCmdStatus(m_handle, &status), TLK_E_SERVICE_BUSY);
  // A failed query leaves the caller's status byte as it was.
  EXPECT_EQ(status, 0xEE);
  EXPECT_EQ(TlkGetAppCmdStatus(m_handle, &status), TLK_S_OK);
  EXPECT_EQ(status, 0x05);
  EXPECT_EQ(TlkGetAppCmdStatus(m_handle, nullptr), TLK_E_POINTER);
  uint8_t data[300];
  EXPECT_EQ(TlkGetAppCmdData(m_handle, data, 3, 7), TLK_S_OK);
  EXPECT_EQ(Bytes(data, data + 3), Bytes({1, 2, 3}));
  // The legacy request has one byte each for size and offset, so 256 fits neither and is refused
  // without traffic.
  EXPECT_EQ(TlkGetAppCmdData(m_handle, data, 256, 0), TLK_E_INVALID_SIZE);
  EXPECT_EQ(TlkGetAppCmdData(m_handle, data, 1, 256), TLK_E_INVALID_SIZE);
  EXPECT_EQ(TlkGetAppCmdData(m_handle, nullptr, 1, 0), TLK_E_POINTER);
  EXPECT_EQ(TlkCancelAppCmd(m_handle), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
}

// V4 numbers travel in groups of seven bits, lowest first, with bit 7 set when more follow. The
// size 256 becomes 0x80 0x02, so the one-byte limit of the legacy form does not apply.
TEST_F(StreamsExact, V4ApplicationCommands) {
  ScriptV4Detection(m_peer, 300, 0);
  m_peer.Expect(V4Request(0x30, {0x01, 9, 8})).Reply(V4FixedReply({}));
  m_peer.Expect(V4Request(0x31, {})).Reply(V4FixedReply({0x00}));
  m_peer.Expect(V4Request(0x32, {0x80, 0x02, 0x05})).Reply(V4FixedReply(Bytes(256, 0x11)));
  m_peer.Expect(V4Request(0x32, {0x04, 0x00})).Reply(V4Reply({7, 7}));
  m_peer.Start();
  Open();
  const uint8_t args[] = {9, 8};
  EXPECT_EQ(TlkSendAppCmd(m_handle, 1, 2, args), TLK_S_OK);
  uint8_t status = 0xEE;
  EXPECT_EQ(TlkGetAppCmdStatus(m_handle, &status), TLK_S_OK);
  EXPECT_EQ(status, 0);
  uint8_t data[256];
  EXPECT_EQ(TlkGetAppCmdData(m_handle, data, 256, 5), TLK_S_OK);
  EXPECT_EQ(data[255], 0x11);
  std::memset(data, 0xEE, 4);
  EXPECT_EQ(TlkGetAppCmdData(m_handle, data, 4, 0), 0x40);  // fewer bytes came: the rest is 0
  // Two of the four bytes asked for arrived. The other two are set to 0 rather than left at 0xEE,
  // and the status 0x40 is still a success.
  EXPECT_EQ(Bytes(data, data + 4), Bytes({7, 7, 0, 0}));
  EXPECT_EQ(TlkCancelAppCmd(m_handle), TLK_E_INVALID_COMMAND);  // no exchange
  EXPECT_TRUE(m_peer.Finish());
}

// ---- Symbol information and string length --------------------------------

TEST_F(StreamsExact, SymbolInfoMapsLegacyFlagsAndFallsBackTo32BitForm) {
  // Big-endian legacy target.
  ScriptLegacyDetection(m_peer, BoardRecord(3, 0x01, 1, 64));
  m_peer.Expect(LegacyRequest(0x11, {0x00, 0x02})).Reply(LegacyReply({0x03, 0x30, 0x01, 0x00, 0x12, 0x34}));
  // A timeout (the answer comes late, and is absorbed): the 32-bit form in
  // the same call.
  m_peer.Expect(LegacyRequest(0x11, {0x00, 0x03})).Delay(kLate).Reply(LegacyReply({0x09, 0x09, 0x09, 0x09, 0x09, 0x09}));
  m_peer.Expect(LegacyRequest(0x12, {0x00, 0x03}))
      .Reply(LegacyReply({0x02, 0x00, 0x00, 0x40, 0x00, 0x01, 0x80, 0x00}));
  m_peer.Expect(LegacyRequest(0x11, {0x00, 0x04})).Reply(LegacyError(0x81));
  m_peer.Expect(LegacyRequest(0x12, {0x00, 0x04})).Reply(LegacyError(0x94));
  m_peer.Expect(LegacyRequest(0x12, {0x00, 0x05})).Reply(LegacyError(0x81));  // 0x11 remembered
  m_peer.Start();
  Open();
  TlkSymbolTableInfo info{};
  EXPECT_EQ(TlkGetTargetSideSymbolInfo(m_handle, 2, &info), TLK_S_OK);
  EXPECT_EQ(info.flags, 0x0390u);
  EXPECT_EQ(info.size, 0x0100u);
  EXPECT_EQ(info.address, 0x1234u);
  EXPECT_EQ(TlkGetTargetSideSymbolInfo(m_handle, 3, &info), TLK_S_OK);
  EXPECT_EQ(info.flags, 0x0280u);
  EXPECT_EQ(info.size, 0x40u);
  EXPECT_EQ(info.address, 0x18000u);
  EXPECT_EQ(TlkGetTargetSideSymbolInfo(m_handle, 4, &info), TLK_E_NO_RESOURCE_INSTANCE);
  EXPECT_EQ(TlkGetTargetSideSymbolInfo(m_handle, 5, &info), TLK_E_INVALID_COMMAND);
  EXPECT_EQ(TlkGetTargetSideSymbolInfo(m_handle, 6, &info), TLK_E_INVALID_COMMAND);  // no traffic
  EXPECT_EQ(TlkGetTargetSideSymbolInfo(m_handle, 6, nullptr), TLK_E_BUFFER_POINTER);
  EXPECT_TRUE(m_peer.Finish());
}

// Addresses up to 0xFFFF use 0xD4 with two bytes, larger ones 0xE6 with four, low byte first on
// this little-endian board. 0x10000 is sent as 00 00 01 00, and the answer 10 01 means 0x0110.
TEST_F(StreamsExact, StringLengthForms) {
  ScriptLegacyDetection(m_peer, BoardRecord(3, 0, 1, 64));
  m_peer.Expect(LegacyRequest(0xD4, {0x00, 0x12})).Reply(LegacyReply({0x07, 0x00}));
  m_peer.Expect(LegacyRequest(0xE6, {0x00, 0x00, 0x01, 0x00})).Reply(LegacyReply({0x10, 0x01}));
  m_peer.Expect(LegacyRequest(0xE6, {0x00, 0x00, 0x02, 0x00})).Reply(LegacyError(0x81));
  m_peer.Expect(LegacyRequest(0xD4, {0x34, 0x12})).Reply(LegacyError(0x85));
  m_peer.Start();
  Open();
  uint32_t length = 99;
  EXPECT_EQ(TlkGetStringLength(m_handle, 0x1200, &length), TLK_S_OK);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(TlkGetStringLength(m_handle, 0x10000, &length), TLK_S_OK);  // the 32-bit form at once
  EXPECT_EQ(length, 0x110u);
  EXPECT_EQ(TlkGetStringLength(m_handle, 0x20000, &length), TLK_E_INVALID_COMMAND);
  EXPECT_EQ(length, 0u);
  // 0xE6 is remembered as refused and 0xD4 does not reach the address: a
  // refusal like the others, without traffic.
  length = 99;
  EXPECT_EQ(TlkGetStringLength(m_handle, 0x30000, &length), TLK_E_INVALID_COMMAND);
  EXPECT_EQ(length, 0u);
  // The refusal of 0xE6 does not affect 0xD4: this address fits 16 bits and still reaches the
  // board, which answers with an error of its own.
  EXPECT_EQ(TlkGetStringLength(m_handle, 0x1234, &length), TLK_E_INVALID_BUFFER);
  // This address needs 33 bits, more than either legacy form carries, so it fails before any
  // request.
  EXPECT_EQ(TlkGetStringLength(m_handle, 0x100000000ull, &length), TLK_E_ADDR64_NOT_SUPPORTED);
  EXPECT_EQ(TlkGetStringLength(m_handle, 0x1200, nullptr), TLK_E_BUFFER_POINTER);
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(StreamsExact, V4SymbolInfoAndStringLengthAnswers) {
  ScriptV4Detection(m_peer, 64, 0);
  m_peer.Expect(V4Request(0x29, {0x00})).Reply(V4Reply({0x11, 0x05, 0x07}));
  // Index 128 is sent as 80 01. The answer decodes to flags 1, size 128 from 80 01, and address 2
  // << 28 = 0x20000000 from the last five bytes.
  m_peer.Expect(V4Request(0x29, {0x80, 0x01})).Reply(V4Reply({0x01, 0x80, 0x01, 0x80, 0x80, 0x80, 0x80, 0x02}));
  m_peer.Expect(V4Request(0x29, {0x01})).Reply(V4Error(0x94));
  // The final 0x80 announces another byte and none follows. The address is incomplete, and the
  // whole entry is rejected.
  m_peer.Expect(V4Request(0x29, {0x02})).Reply(V4Reply({0x01, 0x05, 0x80}));
  m_peer.Expect(V4Request(0x2A, {0x80, 0x80, 0x80, 0x80, 0x02})).Reply(V4Reply({0x81, 0x01}));
  m_peer.Expect(V4Request(0x2A, {0x00})).Reply(V4Reply({}));
  m_peer.Expect(V4Request(0x2A, {0x01})).Reply(V4Reply({0x80}));
  m_peer.Start();
  Open();
  TlkSymbolTableInfo info{};
  EXPECT_EQ(TlkGetTargetSideSymbolInfo(m_handle, 0, &info), 0x40);  // exactly 3 bytes
  EXPECT_EQ(info.flags, 0x11u);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.address, 7u);
  EXPECT_EQ(TlkGetTargetSideSymbolInfo(m_handle, 128, &info), 0x40);
  EXPECT_EQ(info.size, 128u);
  EXPECT_EQ(info.address, 0x20000000u);
  EXPECT_EQ(TlkGetTargetSideSymbolInfo(m_handle, 1, &info), TLK_E_ENTRY_DATA);  // error, no payload
  EXPECT_EQ(TlkGetTargetSideSymbolInfo(m_handle, 2, &info), TLK_E_ENTRY_DATA);  // address cut
  uint32_t length = 0;
  EXPECT_EQ(TlkGetStringLength(m_handle, 0x20000000, &length), 0x40);
  // 81 01 is 1 + (1 << 7) = 129.
  EXPECT_EQ(length, 129u);
  // An empty answer holds no number at all and is an error, not a length of 0.
  EXPECT_EQ(TlkGetStringLength(m_handle, 0, &length), TLK_E_ENTRY_DATA);
  EXPECT_EQ(TlkGetStringLength(m_handle, 1, &length), TLK_E_ENTRY_DATA);
  EXPECT_TRUE(m_peer.Finish());
}

// ---- SFIO ----------------------------------------------------------------

TEST_F(StreamsExact, SfioToggleResponseWithTheFrameAndPolls) {
  // Frames alternate between 0x14 and 0x13, starting with 0x14. A busy answer leaves the response
  // to be fetched by a poll that matches the frame's command: 0xCB after 0x13, and 0xCA after 0x14
  // as in the next test.
  ScriptLegacyDetection(m_peer, BoardRecord(3, 0, 1, 255));
  m_peer.Expect(LegacyRequest(0x14, Text("one"))).Reply(LegacyVarReply(Text("abc")));
  m_peer.Expect(LegacyRequest(0x13, Text("two"))).Reply(LegacyError(0x87));
  m_peer.Expect(LegacyRequest(0xCB, {})).Reply(LegacyError(0x87));
  m_peer.Expect(LegacyRequest(0xCB, {})).Reply(LegacyVarReply(Text("xyz!")));
  m_peer.Expect(LegacyRequest(0x14, Text("three"))).Reply(LegacyError(0x8B));
  m_peer.Expect(LegacyRequest(0x14, Text("three"))).Reply(LegacyVarReply(Text("3")));
  // In this status-0 answer the first data byte is taken as the response length. It is 0, so the
  // send succeeds but the read that follows finds no response.
  m_peer.Expect(LegacyRequest(0x13, Text("four"))).Reply(LegacyReply(Bytes(254, 0)));
  m_peer.Start();
  Open();
  EXPECT_EQ(TlkSendSfioFrame(m_handle, "one", 3), 0x40);
  TlkSfioResponse r{};
  EXPECT_EQ(TlkReadSfioResponse(m_handle, &r, 0), 0x40);  // no traffic
  EXPECT_EQ(std::string(r.data, r.data + r.length), "abc");
  EXPECT_EQ(TlkReadSfioResponse(m_handle, &r, 0), 0x40);  // again, still no traffic

  EXPECT_EQ(TlkSendSfioFrame(m_handle, "two", 3), TLK_E_SERVICE_BUSY);
  EXPECT_EQ(TlkReadSfioResponse(m_handle, &r, 0), TLK_E_SERVICE_BUSY);
  // A null record still polls, and the response is kept. The reads after it are served from that
  // copy with no further request.
  EXPECT_EQ(TlkReadSfioResponse(m_handle, nullptr, 0), 0x40);  // polled, nothing copied
  // A response longer than the record is refused, nothing copied, and
  // delivered to a larger one.
  r.length = 0;
  EXPECT_EQ(TlkReadSfioResponse(m_handle, &r, 3), TLK_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.length, 0);
  EXPECT_EQ(TlkReadSfioResponse(m_handle, &r, 4), 0x40);
  EXPECT_EQ(std::string(r.data, r.data + r.length), "xyz!");

  EXPECT_EQ(TlkSendSfioFrame(m_handle, "three", 5), TLK_E_SFIO_SEQUENCE);
  // The sequence error means the frame itself must go again. The caller passes no frame here, so
  // the one kept from the send is repeated, with 0x14 unchanged because the toggle has not moved
  // on.
  EXPECT_EQ(TlkReadSfioResponse(m_handle, nullptr, 0), 0x40);  // the frame again, same command
  EXPECT_EQ(TlkReadSfioResponse(m_handle, &r, 0), 0x40);
  EXPECT_EQ(std::string(r.data, r.data + r.length), "3");

  EXPECT_EQ(TlkSendSfioFrame(m_handle, "four", 4), TLK_S_OK);
  EXPECT_EQ(TlkReadSfioResponse(m_handle, &r, 0), TLK_E_SFIO_UNEXPECTED);  // no traffic
  EXPECT_TRUE(m_peer.Finish());
}

// The record's capacity matters at two moments: while polling it limits what the peer may send,
// and with a response already held it limits what may be copied, as in the test above.
TEST_F(StreamsExact, SfioResponseSizesAndRefusals) {
  ScriptLegacyDetection(m_peer, BoardRecord(3, 0, 1, 100));
  m_peer.Expect(LegacyRequest(0x14, {1})).Reply(LegacyError(0x87));
  // Capacity 9 asks for 10 bytes: a length byte of 10 overflows.
  m_peer.Expect(LegacyRequest(0xCA, {})).Reply(LegacyVarReply(Bytes(10, 1)));
  // After the overflow the same poll is made again with 0xCA, so a read with enough room can still
  // get the response.
  m_peer.Expect(LegacyRequest(0xCA, {})).Reply(LegacyVarReply(Bytes(10, 2)));
  m_peer.Expect(LegacyRequest(0x13, {2})).Reply(LegacyError(0x8A));
  // A capacity beyond the response area asks for no more than it holds
  // (a length byte and 254 bytes).
  m_peer.Expect(LegacyRequest(0xCB, {})).Reply(LegacyVarReply(Bytes(255, 3)));
  m_peer.Expect(LegacyRequest(0xCB, {})).Reply(LegacyVarReply(Bytes(254, 4)));
  m_peer.Expect(LegacyRequest(0x14, {3})).Reply(LegacyVarReply({}));
  m_peer.Start();
  Open();
  const Bytes big(255, 0);
  EXPECT_EQ(TlkSendSfioFrame(m_handle, big.data(), 255), TLK_E_COMMAND_TOO_LONG);
  EXPECT_EQ(TlkSendSfioFrame(m_handle, big.data(), 101), TLK_E_COMMAND_TOO_LONG);  // above the command buffer
  EXPECT_EQ(TlkSendSfioFrame(m_handle, big.data(), 0), TLK_E_UNEXPECTED);
  EXPECT_EQ(TlkSendSfioFrame(m_handle, nullptr, 3), TLK_E_BUFFER_POINTER);
  const uint8_t frames[] = {1, 2, 3};
  // The script expects 0x14, the first command of the alternation, so the four refused sends above
  // must have left the toggle alone.
  EXPECT_EQ(TlkSendSfioFrame(m_handle, &frames[0], 1), TLK_E_SERVICE_BUSY);  // refusals did not toggle
  TlkSfioResponse r{};
  EXPECT_EQ(TlkReadSfioResponse(m_handle, &r, 9), TLK_E_RESPONSE_OVERFLOW);
  EXPECT_EQ(TlkReadSfioResponse(m_handle, &r, 10), 0x40);
  EXPECT_EQ(r.length, 10);
  EXPECT_EQ(r.data[9], 2);
  EXPECT_EQ(TlkSendSfioFrame(m_handle, &frames[1], 1), TLK_E_SFIO_ERROR);
  // The capacity of 1000 is cut to 254, so a claimed length of 255 overflows although the caller
  // named more room. The repeated poll brings 254 bytes, which just fit.
  EXPECT_EQ(TlkReadSfioResponse(m_handle, &r, 1000), TLK_E_RESPONSE_OVERFLOW);
  EXPECT_EQ(TlkReadSfioResponse(m_handle, &r, 1000), 0x40);
  EXPECT_EQ(r.length, 254);
  EXPECT_EQ(r.data[253], 4);
  // The send reports the answer's 0x40 even though the response is empty. The zero length shows up
  // as an error only when the response is read.
  EXPECT_EQ(TlkSendSfioFrame(m_handle, &frames[2], 1), 0x40);
  EXPECT_EQ(TlkReadSfioResponse(m_handle, &r, 0), TLK_E_SFIO_UNEXPECTED);  // a length of 0
  EXPECT_TRUE(m_peer.Finish());
}

}  // namespace
}  // namespace tlk::test
