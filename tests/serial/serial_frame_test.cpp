// The serial frame codec end to end: CTlkRS232 on a pseudo-terminal, with a
// scripted peer on the other end that checks the exact request bytes and
// answers with exact response bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "serial/frame_codec.h"
#include "serial/tlk_rs232.h"
#include "support/pty_pair.h"
#include "support/recording_serial.h"
#include "support/scripted_peer.h"

namespace {

using tlk::test::Bytes;
using tlk::test::Hex;
using tlk::test::PtyPair;
using tlk::test::RecordingClock;
using tlk::test::RecordingSerial;
using tlk::test::ScopedComMapping;
using tlk::test::ScriptedPeer;
using std::chrono::milliseconds;

// Sends requests through a real transport and judges both directions byte for byte: the peer's
// script is queued first, Start sets it running, the test then calls SendFrame and ReceiveFrame,
// and Finish reports whether the script was met. Starting the peer before its script is complete
// would break that order. Two tests go around the pseudo-terminal: one records the serial calls
// and sleeps in a single list, the other fills small buffers with the codec directly.
constexpr uint8_t L = TLK_FRAMING_LEGACY;
constexpr uint8_t V4 = TLK_FRAMING_V4;
// Preset for length outputs, to tell "not written" from a stored 0. No response here is longer
// than 10 bytes, so it cannot be a real length.
constexpr uint16_t kUnset = 0xFFFF;
// Small timeouts so that a timeout costs tens of milliseconds.
constexpr COMMTIMEOUTS kFast{10, 1, 30, 5, 200};
// For calls that end by a byte count, not a timeout: a loaded machine may
// pause the peer far longer than kFast's gaps.
constexpr COMMTIMEOUTS kPatient{1000, 1, 3000, 5, 200};

// A pty with a scripted peer and an open transport on COM61.
struct Line {
  // The member order matters: the mapping and the peer are built from the pty, so it must be
  // declared before them. Destruction runs in reverse, which takes the port down first and the pty
  // last.
  PtyPair pty;
  ScopedComMapping com{61, pty.SlavePath()};
  ScriptedPeer peer{pty};
  CTlkRS232 port;

  // EXPECT, because gtest's ASSERT macros return from the function and do not compile in a
  // constructor. After a failed open the test therefore runs on with a port that is not open.
  explicit Line(const COMMTIMEOUTS& timeouts = kFast, uint32_t baud = 115200) {
    EXPECT_EQ(TLK_S_OK, port.OpenAndConfigure(com.PortIndex(), baud, &timeouts));
  }
};

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Values run from 0x30 to 0x6F and then repeat, so no byte of it can begin a frame or form a
// stuffed pair.
Bytes Noise(size_t count) {
  Bytes noise(count);
  for (size_t i = 0; i < count; ++i) noise[i] = static_cast<uint8_t>(0x30 + i % 0x40);  // never 0x2B
  return noise;
}

// One request and its answer. The peer's bytes are given raw, with stuffing and check value
// written out, so a codec error cannot cancel itself out by being made on both sides.
struct Exchange {
  const char* name;
  uint8_t generation;
  uint8_t command;
  Bytes data;
  // Without status bit 0x40 the frame carries no length, and this size says how many data bytes
  // come before the check value. With that bit it is only the upper limit for the length in the
  // frame.
  uint16_t responseSize;
  Bytes request;  // exact bytes on the wire
  Bytes reply;    // what the peer answers
  // A status with bit 7 clear is returned as it came, so 0x40 is a success here and not an error.
  TlkResult result;
  Bytes response;  // expected data; when the length is stored
  bool echoFirst = false;
  // False for the overflow rows, where the caller's length must stay untouched. A wrong check
  // value still stores both data and length.
  bool lengthStored = true;
};

// A legacy 16-bit read of 0x1000 and its answer 0x1234.
const Bytes kReadVarRequest{0x2B, 0xD1, 0x00, 0x10, 0x1F};
// The legacy check value brings the byte sum after 0x2B to zero modulo 256. Request: 0xD1 + 0x00 +
// 0x10 = 0xE1, and 0xE1 + 0x1F = 0x100. Reply: 0x00 + 0x34 + 0x12 = 0x46, and 0x46 + 0xBA = 0x100.
const Bytes kReadVarReply{0x2B, 0x00, 0x34, 0x12, 0xBA};

// The address goes out low byte first, and 0xD1 has no length byte on the wire, unlike 0x01 in the
// table below.
TlkResult SendReadVar(CTlkRS232& port) {
  const uint8_t address[] = {0x00, 0x10};
  return port.SendFrame(0xD1, address, 2, L);
}

// Passes no length pointer, which ReceiveFrame accepts.
void ExpectReadVarAnswer(CTlkRS232& port) {
  uint8_t response[2] = {};
  EXPECT_EQ(TLK_S_OK, port.ReceiveFrame(response, 2, nullptr, L));
  EXPECT_EQ(0x34, response[0]);
  EXPECT_EQ(0x12, response[1]);
}

TEST(SerialFrame, ExchangesExactFrames) {
  // The nine bytes sum to 0x2D, which gives the legacy length-9 row its check value: 0x40 + 0x09 +
  // 0x2D = 0x76, and 0x76 + 0x8A = 0x100.
  const Bytes nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // A doubled 0x2B counts once in the check value: 0x01 + 0x02 + 0x2B + 0x10 = 0x3E, and 0x3E +
  // 0xC2 = 0x100. The check value itself is doubled too when it is 0x2B. Legacy framing stores the
  // length byte with the data, so length 9 needs 10 places and length 10 already overflows size
  // 10; V4 drops that byte, so its limit is one higher. A single 0x2B followed by another value
  // starts a new frame, whatever was read before it.
  const Exchange cases[] = {
      {"legacy read of 0x1000", L, 0xD1, {0x00, 0x10}, 2, kReadVarRequest, kReadVarReply, 0,
       {0x34, 0x12}},
      {"get information", L, 0xC0, {}, 0, {0x2B, 0xC0, 0x40}, {0x2B, 0x00, 0x00}, 0, {}},
      {"stuffed request data", L, 0x01, {0x2B, 0x10}, 0, {0x2B, 0x01, 0x02, 0x2B, 0x2B, 0x10, 0xC2},
       {0x2B, 0x00, 0x00}, 0, {}},
      {"stuffed response data", L, 0xD1, {0x00, 0x10}, 2, kReadVarRequest, {0x2B, 0x00, 0x2B, 0x2B, 0x12, 0xC3}, 0,
       {0x2B, 0x12}},
      {"legacy check value 0x2B", L, 0xD1, {0x00, 0x10}, 1, kReadVarRequest, {0x2B, 0x00, 0xD5, 0x2B, 0x2B}, 0,
       {0xD5}},
      {"V4 check value 0x2B", V4, 0xC0, {}, 1, {0x2B, 0xC0, 0x4E}, {0x2B, 0x00, 0xD7, 0x2B, 0x2B}, 0, {0xD7}},
      {"V4 request, empty V4 response", V4, 0x05, {1, 2, 3}, 1, {0x2B, 0x05, 0x03, 1, 2, 3, 0x9F},
       {0x2B, 0x40, 0x00, 0x5B}, 0x40, {}},
      {"V4 response with length", V4, 0xC0, {}, 8, {0x2B, 0xC0, 0x4E}, {0x2B, 0x40, 0x03, 0xAA, 0xBB, 0xCC, 0x8F},
       0x40, {0xAA, 0xBB, 0xCC}},
      {"status bit 7 ends the frame", L, 0xD1, {0x00, 0x10}, 4, kReadVarRequest, {0x2B, 0x81, 0x7F},
       TLK_E_INVALID_COMMAND, {}},
      {"status bit 7, V4", V4, 0xC0, {}, 4, {0x2B, 0xC0, 0x4E}, {0x2B, 0x81, 0x8E}, TLK_E_INVALID_COMMAND, {}},
      {"length 9 fits size 10 (legacy keeps the length byte)", L, 0xD1, {0x00, 0x10}, 10, kReadVarRequest,
       Concat(Concat({0x2B, 0x40, 0x09}, nine), {0x8A}), 0x40, Concat({0x09}, nine)},
      {"length 9 fits size 10, V4", V4, 0xC0, {}, 10, {0x2B, 0xC0, 0x4E},
       Concat(Concat({0x2B, 0x40, 0x09}, nine), {0x71}), 0x40, nine},
      {"length 10 fits size 10, V4 (the length byte is not stored)", V4, 0xC0, {}, 10, {0x2B, 0xC0, 0x4E},
       Concat(Concat({0x2B, 0x40, 0x0A}, nine), {0x0A, 0x47}), 0x40, Concat(nine, {0x0A})},
      {"length 11 overflows size 10, V4", V4, 0xC0, {}, 10, {0x2B, 0xC0, 0x4E},
       Concat(Concat({0x2B, 0x40, 0x0B}, nine), {0x0A, 0x0B, 0x00}), TLK_E_RESPONSE_OVERFLOW, {}, false, false},
      {"length 10 overflows size 10", L, 0xD1, {0x00, 0x10}, 10, kReadVarRequest,
       Concat(Concat({0x2B, 0x40, 0x0A}, nine), {0x0A, 0x00}), TLK_E_RESPONSE_OVERFLOW, {}, false, false},
      {"garbage before the frame", L, 0xD1, {0x00, 0x10}, 2, kReadVarRequest,
       {0x11, 0x22, 0x33, 0x44, 0x2B, 0x00, 0x34, 0x12, 0xBA}, 0, {0x34, 0x12}},
      {"stuffed pair and garbage before the frame", L, 0xD1, {0x00, 0x10}, 2, kReadVarRequest,
       {0x2B, 0x2B, 0x55, 0x2B, 0x00, 0x34, 0x12, 0xBA}, 0, {0x34, 0x12}},
      {"echo of the request first", L, 0x01, {0x2B, 0x10}, 2, {0x2B, 0x01, 0x02, 0x2B, 0x2B, 0x10, 0xC2},
       kReadVarReply, 0, {0x34, 0x12}, true},
      {"a start byte restarts the frame", L, 0xD1, {0x00, 0x10}, 2, kReadVarRequest,
       {0x2B, 0x00, 0x34, 0x2B, 0x00, 0x34, 0x12, 0xBA}, 0, {0x34, 0x12}},
      {"check value mismatch", L, 0xD1, {0x00, 0x10}, 2, kReadVarRequest, {0x2B, 0x00, 0x34, 0x12, 0xBB},
       TLK_E_RESPONSE_CHECKSUM, {0x34, 0x12}},
      {"V4 check value mismatch", V4, 0xC0, {}, 2, {0x2B, 0xC0, 0x4E}, {0x2B, 0x00, 0x34, 0x12, 0xD4},
       TLK_E_RESPONSE_CHECKSUM, {0x34, 0x12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    line.peer.Expect(c.request);
    if (c.echoFirst) line.peer.Echo();
    line.peer.Reply(c.reply);
    line.peer.Start();

    ASSERT_EQ(TLK_S_OK, line.port.SendFrame(c.command, c.data.empty() ? nullptr : c.data.data(),
                                            static_cast<uint16_t>(c.data.size()), c.generation));
    EXPECT_EQ(c.command, line.port.LastCommand());
    // Four spare bytes filled with 0xEE make a write past the response size visible without
    // leaving the vector.
    Bytes response(c.responseSize + 4u, 0xEE);
    uint16_t length = kUnset;
    EXPECT_EQ(c.result, line.port.ReceiveFrame(response.data(), c.responseSize, &length, c.generation));
    if (c.lengthStored) {
      // ASSERT, because the next line reads that many bytes from the buffer, and a wrong length
      // could run past its end.
      ASSERT_EQ(c.response.size(), length);
      EXPECT_EQ(Hex(c.response), Hex(response.data(), length));
    } else {
      EXPECT_EQ(kUnset, length);
    }
    EXPECT_EQ(0xEE, response[c.responseSize]) << "written past the response size";
    EXPECT_TRUE(line.peer.Finish());
  }
}

TEST(SerialFrame, NullResponseDropsTheData) {
  Line line;
  line.peer.Expect(kReadVarRequest).Reply(kReadVarReply);
  line.peer.Start();
  ASSERT_EQ(TLK_S_OK, SendReadVar(line.port));
  uint16_t length = kUnset;
  EXPECT_EQ(TLK_S_OK, line.port.ReceiveFrame(nullptr, 2, &length, L));
  // The frame is still read to its end and succeeds, but the length counts stored bytes, so it is
  // 0 and not 2.
  EXPECT_EQ(0, length);
  EXPECT_TRUE(line.peer.Finish());
}

TEST(SerialFrame, TimesOutWithinTheConfiguredBudget) {
  // The rows stop the peer at different points of a frame, since a wait that is bounded in one
  // state may hang in another.
  const struct {
    const char* name;
    Bytes reply;
  } cases[] = {
      {"silent peer", {}},
      {"stops after the start byte", {0x2B}},
      {"stops mid-frame", {0x2B, 0x00, 0x34}},
      {"stops before the check value", {0x2B, 0x00, 0x34, 0x12}},
      {"stops inside a stuffed pair", {0x2B, 0x00, 0x34, 0x2B}},
      {"garbage only", {0x11, 0x22, 0x33, 0x44}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    line.peer.Expect(kReadVarRequest).Reply(c.reply);
    line.peer.Start();
    ASSERT_EQ(TLK_S_OK, SendReadVar(line.port));
    uint8_t response[2];
    uint16_t length = kUnset;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TLK_E_RESPONSE_TIMEOUT, line.port.ReceiveFrame(response, 2, &length, L));
    // Bounded by a few reads of 1 ms/byte + 30 ms each; never a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
    // A timeout leaves the length alone, even when data bytes had already arrived.
    EXPECT_EQ(kUnset, length);
    EXPECT_TRUE(line.peer.Finish());
  }
}

TEST(SerialFrame, FloodedLineEndsTheCall) {
  {
    SCOPED_TRACE("noise without a start byte");
    Line line(kPatient);
    // 4 MiB, far more than the receiver may skip, so the call has to give up while bytes are still
    // coming.
    line.peer.Expect(kReadVarRequest).Flood(1u << 22);
    line.peer.Start();
    ASSERT_EQ(TLK_S_OK, SendReadVar(line.port));
    uint8_t response[2];
    EXPECT_EQ(TLK_E_RESPONSE_TIMEOUT, line.port.ReceiveFrame(response, 2, nullptr, L));
    EXPECT_TRUE(line.peer.Finish());
    // The lower bound shows that the noise allowance was really used up, the upper one that the
    // flood was cut short.
    EXPECT_GE(line.peer.FloodWritten(), CTlkRS232::kMaxNoiseBytes);
    EXPECT_LT(line.peer.FloodWritten(), 1u << 22);
  }
  {
    SCOPED_TRACE("frames restarted for ever");
    Bytes restarts;
    // 5000 bytes in which each 0x2B is followed by 0x00 and so opens a new frame. With size 0 the
    // check value is due right after the status, but the next start byte always comes instead.
    for (int i = 0; i < 2500; ++i) restarts.insert(restarts.end(), {0x2B, 0x00});
    Line line(kPatient);
    line.peer.Expect(kReadVarRequest).Reply(restarts);
    line.peer.Start();
    ASSERT_EQ(TLK_S_OK, SendReadVar(line.port));
    EXPECT_EQ(TLK_E_RESPONSE_TIMEOUT, line.port.ReceiveFrame(nullptr, 0, nullptr, L));
    EXPECT_TRUE(line.peer.Finish());
  }
  {
    SCOPED_TRACE("noise just below the limit, then a frame");
    Line line(kPatient);
    // The allowance must not be so tight that a valid answer behind 4000 bytes of noise is lost.
    line.peer.Expect(kReadVarRequest).Reply(Concat(Noise(4000), kReadVarReply));
    line.peer.Start();
    ASSERT_EQ(TLK_S_OK, SendReadVar(line.port));
    ExpectReadVarAnswer(line.port);
    EXPECT_TRUE(line.peer.Finish());
  }
}

TEST(SerialFrame, RequestMustFitTheRequestBuffer) {
  // 0xC5 carries no length byte: 2 + 508 data bytes + check value 0x2B
  // doubled fill the 512-byte buffer exactly; one data byte more does not fit.
  Bytes fits(508, 0x00);
  fits[100] = 0x10;  // 0xC5 + 0x10 = 0xD5, so the check value is 0x2B
  Line line;
  line.peer.Expect(Concat(Concat({0x2B, 0xC5}, fits), {0x2B, 0x2B})).ExpectSilence(milliseconds(30));
  line.peer.Start();
  EXPECT_EQ(TLK_S_OK, line.port.SendFrame(0xC5, fits.data(), static_cast<uint16_t>(fits.size()), L));
  // 2 + 509 bytes make 511, and the check value 0x3B would need only the last place. It is refused
  // all the same, because a byte goes in only while fewer than 511 are there.
  Bytes tooLong(509, 0x00);
  EXPECT_EQ(TLK_E_PORT_WRITE, line.port.SendFrame(0xC5, tooLong.data(), static_cast<uint16_t>(tooLong.size()), L));
  // Doubling counts against the buffer: 255 data bytes take 510 places, which with start byte and
  // command leaves none for the check value. The peer's silence shows that neither refused frame
  // was sent in part.
  Bytes stuffedTooLong(255, 0x2B);
  EXPECT_EQ(TLK_E_PORT_WRITE, line.port.SendFrame(0x01, stuffedTooLong.data(), 255, V4));
  EXPECT_TRUE(line.peer.Finish());
}

TEST(SerialFrame, BadArgumentsSendNothing) {
  Line line;
  line.peer.ExpectSilence(milliseconds(30));
  line.peer.Start();
  Bytes data(300, 0x01);
  EXPECT_EQ(TLK_E_INVALIDARG, line.port.SendFrame(0x01, data.data(), 256, L));  // length byte cannot hold it
  EXPECT_EQ(TLK_E_POINTER, line.port.SendFrame(0x01, nullptr, 2, L));
  // 5 here and 0 in the next call are no framing generations. The null data pointer is not the
  // reason, as it is allowed with a count of 0.
  EXPECT_EQ(TLK_E_INVALIDARG, line.port.SendFrame(0xC0, nullptr, 0, 5));
  EXPECT_EQ(TLK_E_INVALIDARG, line.port.ReceiveFrame(nullptr, 0, nullptr, 0));
  EXPECT_TRUE(line.peer.Finish());

  CTlkRS232 closed;
  EXPECT_EQ(TLK_E_PORT_WRITE, closed.SendFrame(0xC0, nullptr, 0, L));
  // A closed port gives the same codes as a failed write and a silent line, so callers need no
  // separate case for it.
  EXPECT_EQ(TLK_E_RESPONSE_TIMEOUT, closed.ReceiveFrame(nullptr, 0, nullptr, L));
}

TEST(SerialFrame, PurgesStaleInputBeforeSending) {
  Line line;
  // Looks like a complete answer to the read, but its check value is wrong: 0x99 + 0x99 leaves
  // 0x32, which calls for 0xCE. If it survived the purge, the read would not return 0x1234.
  const uint8_t stale[] = {0x2B, 0x00, 0x99, 0x99, 0x00};
  ASSERT_EQ(static_cast<ssize_t>(sizeof stale), ::write(line.pty.MasterFd(), stale, sizeof stale));
  // Waits until the bytes can be read on the port's side. Otherwise they might arrive after the
  // purge and the test would depend on timing.
  ASSERT_TRUE(line.pty.WaitSlaveReadable(1000));
  line.peer.Expect(kReadVarRequest).Reply(kReadVarReply);
  line.peer.Start();
  ASSERT_EQ(TLK_S_OK, SendReadVar(line.port));
  ExpectReadVarAnswer(line.port);
  EXPECT_TRUE(line.peer.Finish());
}

TEST(SerialFrame, LineSyncSendsBreakAndTwoSyncBytes) {
  // From 110 baud up the pauses equal 12000 / baud rounded up to whole milliseconds: 9600 gives
  // 1.25, so 2, and 110 gives 109.09, so 110. The two rates below 110 share a flat 100.
  const struct {
    uint32_t baud;
    uint32_t pause;
  } cases[] = {{9600, 2}, {100, 100}, {109, 100}, {110, 110}, {115200, 1}, {12001, 1}, {250000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    EXPECT_EQ(c.pause, CTlkRS232::LineSyncPauseMs(c.baud));
  }
  for (uint32_t baud : {9600u, 100u}) {
    SCOPED_TRACE(baud);
    PtyPair pty;
    ScopedComMapping com(62, pty.SlavePath());
    RecordingClock clock;
    CTlkRS232 port(tlk::platform::SerialSystem::Default(), clock);
    ASSERT_EQ(TLK_S_OK, port.OpenAndConfigure(com.PortIndex(), baud, &kFast));
    ScriptedPeer peer(pty);
    peer.Expect({0x55, 0x55}).ExpectSilence(milliseconds(20));
    peer.Start();
    const uint8_t ignored[] = {1, 2, 3};
    // Command 0xBF is not framed: no start byte, command or check value reaches the line, and the
    // data passed with it is dropped.
    EXPECT_EQ(TLK_S_OK, port.SendFrame(0xBF, ignored, 3, L));
    const uint32_t t = CTlkRS232::LineSyncPauseMs(baud);
    // One pause while the break is on and one after each sync byte.
    EXPECT_EQ((std::vector<uint32_t>{t, t, t}), clock.sleeps);
    EXPECT_TRUE(peer.Finish());
  }
}

TEST(SerialFrame, LineSyncPausesStartOnceTheSyncByteHasLeft) {
  using Calls = std::vector<std::string>;
  RecordingSerial serial;
  // The clock writes into the serial double's list, so that sleeps and port calls appear in their
  // true order relative to each other.
  RecordingClock clock(&serial.calls);
  CTlkRS232 port(serial, clock);
  ASSERT_EQ(TLK_S_OK, port.OpenAndConfigure(0, 9600, nullptr));
  // Drops the calls made while opening, which are not part of the sequence under test.
  serial.calls.clear();
  EXPECT_EQ(TLK_S_OK, port.SendFrame(0xBF, nullptr, 0, V4));
  EXPECT_EQ((Calls{"purge in", "break on", "sleep 2", "break off", "write 55", "drain", "sleep 2", "write 55",
                   "drain", "sleep 2"}),
            serial.calls);

  // A sync byte that does not leave within the write budget is a write error.
  serial.calls.clear();
  // The sequence must end at the first failed drain, with no pause and no second sync byte after
  // it.
  serial.drainFails = true;
  EXPECT_EQ(TLK_E_PORT_WRITE, port.SendFrame(0xBF, nullptr, 0, V4));
  EXPECT_EQ((Calls{"purge in", "break on", "sleep 2", "break off", "write 55", "drain"}), serial.calls);
}

TEST(SerialFrameCodec, CheckValuesAndCapacity) {
  uint8_t crc = 0;
  for (char c : std::string("123456789")) crc = CFrameCodec::Crc8Step(crc, static_cast<uint8_t>(c));
  EXPECT_EQ(0xF4, crc);
  // A run folded at once checks as the same bytes folded one by one, for
  // every length around the four-byte groups of the V4 check.
  const std::string check = "123456789";
  CFrameCodec run;
  run.ResetCheck(V4);
  run.Fold(reinterpret_cast<const uint8_t*>(check.data()), check.size());
  EXPECT_EQ(0xF4, run.CheckValue());
  Bytes bytes(37);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 97 + 31);
  for (uint8_t generation : {L, V4}) {
    for (size_t n = 0; n <= bytes.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "generation " << int{generation} << ", " << n << " bytes");
      CFrameCodec single;
      single.ResetCheck(generation);
      single.Fold(0x5A);  // a check that does not start from 0
      for (size_t i = 0; i < n; ++i) single.Fold(bytes[i]);
      CFrameCodec whole;
      whole.ResetCheck(generation);
      whole.Fold(0x5A);
      whole.Fold(bytes.data(), n);
      EXPECT_EQ(single.CheckValue(), whole.CheckValue());
    }
  }

  // A byte goes in only while fewer than capacity - 1 bytes are there; a
  // 0x2B then takes two places, so a frame may end exactly at the capacity.
  const struct {
    int capacity;
    Bytes data;
    bool fits;
    int count;
  } cases[] = {
      {5, {0x01}, true, 4},         // 2B C5 01 check
      {5, {0x01, 0x02}, false, 4},  // the check value does not fit
      {6, {0x2B}, true, 5},         // 2B C5 2B 2B 10
      {5, {0x10}, true, 5},         // 2B C5 10 2B 2B: the doubled check value ends at the capacity
      {5, {0x2B}, false, 4},        // the doubled byte fits, the check does not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << ": " << Hex(c.data));
    uint8_t buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    CFrameCodec codec;
    codec.Begin(L, buffer, c.capacity, 0xC5);
    const bool ok = codec.Append(c.data.data(), c.data.size()) && codec.Finish();
    EXPECT_EQ(c.fits, ok);
    EXPECT_EQ(c.fits, !codec.Overflow());
    EXPECT_EQ(c.count, codec.Count());
    EXPECT_EQ(0xEE, buffer[c.capacity]);
  }
}

}  // namespace
