// Detection, board information, configuration parameters and recorder
// limits through the public C API against the virtual target on a
// pseudo-terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "memory/memory_support.h"

namespace tlk::test {
namespace {

// The expected values come from the preset's own configuration, so the multi-byte fields must read
// back as the same numbers whichever byte order the target declares. The session is opened but
// never explicitly detected: the first TlkGetInfo triggers detection itself.
TEST(DetectionSim, LegacyBoardInformationInHostOrder) {
  for (const char* preset : {"legacy16", "legacy32"}) {
    const tlksim::BoardConfig config = Board(preset);
    SimSession s(config);
    ASSERT_EQ(s.openResult(), TLK_S_OK) << preset;
    TlkBoardInfo info{};
    ASSERT_EQ(TlkGetInfo(s.handle(), &info), TLK_S_OK) << preset;
    EXPECT_EQ(info.protocolVersion, config.protocolVersion) << preset;
    EXPECT_EQ((info.configFlags & TLK_CFG_BIGENDIAN) != 0, config.bigEndian) << preset;
    EXPECT_EQ(info.busWidth, config.busWidth) << preset;
    EXPECT_EQ(info.commandBufferSize, config.commandBufferSize) << preset;
    EXPECT_EQ(info.recorderBufferSize, config.recorderBufferSize) << preset;
    EXPECT_EQ(info.recorderTimeBase, config.recorderTimeBase) << preset;
    EXPECT_EQ(std::string(info.boardName), config.boardName) << preset;
    // Detected once, the information is served without traffic.
    const uint64_t requests = s.target().RequestCount();
    TlkBoardInfo again{};
    EXPECT_EQ(TlkGetInfo(s.handle(), &again), TLK_S_OK);
    // A null pointer is accepted as well, and like the call before it must leave the request count
    // unchanged.
    EXPECT_EQ(TlkGetInfo(s.handle(), nullptr), TLK_S_OK);
    // Comparing the raw bytes also covers what follows the terminator in boardName, which a string
    // comparison would miss.
    EXPECT_EQ(std::memcmp(&info, &again, sizeof info), 0);
    EXPECT_EQ(s.target().RequestCount(), requests);
  }
}

TEST(DetectionSim, BriefInformationWhenFullRecordIsRefused) {
  tlksim::Faults faults;
  // Refusing only 0xC0 leaves the brief query 0xC8 as the last way to identify the board.
  faults.refused = {0xC0};
  SimSession s(Board("legacy16"), faults);
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  PacketLog log;
  TlkBoardInfo info{};
  ASSERT_EQ(TlkDetect(s.handle(), &info), TLK_S_OK);
  // Exact equality fixes the order and rules out retries: the V4 query 0x20 comes first, then the
  // full record, then the brief one.
  EXPECT_EQ(log.Commands(), (std::vector<uint8_t>{0x20, 0xC0, 0xC8}));
  EXPECT_EQ(info.protocolVersion, 2);
  EXPECT_EQ(info.commandBufferSize, 64);
  // The brief answer has no recorder fields or name, so these must come back as zero and an empty
  // string.
  EXPECT_EQ(info.recorderBufferSize, 0);
  EXPECT_EQ(info.recorderTimeBase, 0);
  EXPECT_EQ(info.boardName[0], '\0');
}

TEST(DetectionSim, V4BoardInformationFromParameters) {
  struct Case {
    uint32_t mtu;
    uint8_t commandBufferSize;
  };
  // The MTU is reported as the command buffer size but capped at 254: 1024 becomes 254, while 100
  // and 32 pass through. 32 is also the smallest MTU still accepted as V4.
  for (const Case& c : {Case{1024, 254}, Case{100, 100}, Case{32, 32}}) {
    tlksim::BoardConfig config = Board("v4-be");
    config.mtu = c.mtu;
    config.boardName = "a board name of thirty chars..";  // 30 characters
    SimSession s(config);
    ASSERT_EQ(s.openResult(), TLK_S_OK);
    TlkBoardInfo info{};
    ASSERT_EQ(TlkDetect(s.handle(), &info), TLK_S_OK) << c.mtu;
    EXPECT_EQ(info.protocolVersion, 4);
    EXPECT_EQ(info.busWidth, 1);
    EXPECT_EQ(info.configFlags, TLK_CFG_BIGENDIAN);
    EXPECT_EQ(info.commandBufferSize, c.commandBufferSize) << c.mtu;
    // The name is cut to its first 24 characters and still terminated.
    EXPECT_EQ(std::string(info.boardName), "a board name of thirty c");
    // Recorder 0 of the preset: 4096 - 8 x 2 - 16 bytes, 1000 ns.
    EXPECT_EQ(info.recorderBufferSize, 4064);
    EXPECT_EQ(info.recorderTimeBase, 0xC3E8);
  }
}

TEST(DetectionSim, V4RecorderTimeBaseUnits) {
  struct Case {
    uint64_t ns;
    uint16_t timeBase;
  };
  // The top two bits select the unit (3 ns, 2 us, 1 ms, 0 s) and the low 14 bits hold the count.
  // The finest unit whose count fits is used: 16383 ns still fits as 0xFFFF, while 16384 ns moves
  // to microseconds and is truncated to 16, giving 0x8010. The largest input exceeds 14 bits even
  // in seconds, so the count saturates at 0x3FFF.
  const Case cases[] = {{1000, 0xC3E8},  {50000, 0x8032}, {20000000, 0x4014},
                        {16383, 0xFFFF}, {16384, 0x8010}, {20000000000ull, 0x0014},
                        {~0ull, 0x3FFF}};
  for (const Case& c : cases) {
    tlksim::BoardConfig config = Board("v4");
    config.recorderLimits.baseTimeNs = c.ns;
    config.recorderLimits.bufferSize = 8;  // 8 - 16 - 16 wraps: capped
    SimSession s(config);
    ASSERT_EQ(s.openResult(), TLK_S_OK);
    TlkBoardInfo info{};
    ASSERT_EQ(TlkDetect(s.handle(), &info), TLK_S_OK) << c.ns;
    EXPECT_EQ(info.recorderTimeBase, c.timeBase) << c.ns;
    EXPECT_EQ(info.recorderBufferSize, 0xFFFF) << c.ns;
  }
}

TEST(DetectionSim, V4MtuBelow32FallsBackToLegacyCommands) {
  tlksim::BoardConfig config = Board("v4");
  // One below the accepted minimum: the target answers the V4 query, yet the host goes on to the
  // legacy query 0xC0.
  config.mtu = 31;
  SimSession s(config);
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  PacketLog log;
  // Only failure is required here, not a particular code, because the result depends on how the
  // legacy queries end.
  EXPECT_LT(TlkDetect(s.handle(), nullptr), 0);
  const std::vector<uint8_t> commands = log.Commands();
  // Must be an assertion that stops the test, since the next lines index the vector.
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], 0x20);
  EXPECT_EQ(commands[1], 0xC0);
  uint8_t value = 0;
  // With no detected protocol, a memory read fails with the detection error instead of going
  // ahead.
  EXPECT_EQ(TlkReadVar8(s.handle(), &value, 0x20000000), TLK_E_CANT_DETECT);
}

TEST(DetectionSim, V4TargetThatStopsAnsweringIsNotTakenForLegacy) {
  SimSession s(Board("v4"));
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  ASSERT_EQ(TlkDetect(s.handle(), nullptr), TLK_S_OK);
  // The earlier successful detection is what matters: from a fresh session a refused 0x20 would
  // lead on to 0xC0, but here the log must stop after 0x20.
  s.target().Refuse(0x20);
  PacketLog log;
  TlkBoardInfo info{};
  info.protocolVersion = 9;
  EXPECT_EQ(TlkDetect(s.handle(), &info), TLK_E_CANT_DETECT);
  EXPECT_EQ(log.Commands(), (std::vector<uint8_t>{0x20}));
  EXPECT_EQ(info.protocolVersion, 9);  // not written on failure
  // The failed detection also drops the information gathered before, so TlkGetInfo does not serve
  // the old record.
  EXPECT_EQ(TlkGetInfo(s.handle(), &info), TLK_E_CANT_DETECT);
}

// Answers with a length byte carry status 0x40, which the getters pass on
// as a positive success code.
TEST(DetectionSim, ConfigParameterGetters) {
  tlksim::BoardConfig config = Board("v4");
  config.versionString = "0123456789";
  SimSession s(config);
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  const TlkHandle h = s.handle();

  char text[16] = {};
  EXPECT_TRUE(TLK_SUCCEEDED(TlkGetConfigParameterString(h, "VS", text, sizeof text)));
  EXPECT_STREQ(text, "0123456789");
  // Filled with 'x' so that the terminator checked below has to come from the getter. Four bytes
  // hold "012" plus the terminator, and the call still reports the truncation as an error.
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(TlkGetConfigParameterString(h, "VS", small, sizeof small), TLK_E_BUFFER_TOO_SMALL);
  EXPECT_STREQ(small, "012");
  EXPECT_EQ(TlkGetConfigParameterString(h, "VS", small, 1), TLK_E_BUFFER_TOO_SMALL);
  // A null buffer counts as too small whatever size is passed, not as a pointer error.
  EXPECT_EQ(TlkGetConfigParameterString(h, "VS", nullptr, 8), TLK_E_BUFFER_TOO_SMALL);

  uint8_t rc = 0;
  EXPECT_TRUE(TLK_SUCCEEDED(TlkGetConfigParameterU8(h, "RC", &rc)));
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(TLK_SUCCEEDED(TlkGetConfigParameterU8(h, "RC", nullptr)));
  uint64_t ba = 0;
  EXPECT_TRUE(TLK_SUCCEEDED(TlkGetConfigParameterULEB(h, "BA", &ba)));
  EXPECT_EQ(ba, 0x20000000u);
  EXPECT_EQ(TlkGetConfigParameterULEB(h, "XX", &ba), static_cast<TlkResult>(0x80000094));

  // Name and buffer bounds are checked before anything is sent.
  const uint64_t requests = s.target().RequestCount();
  const std::string longName(127, 'N');
  EXPECT_EQ(TlkGetConfigParameterU8(h, longName.c_str(), &rc), TLK_E_INVALIDARG);
  EXPECT_EQ(TlkGetConfigParameterU8(h, "", &rc), TLK_E_INVALIDARG);
  EXPECT_EQ(TlkGetConfigParameterU8(h, nullptr, &rc), TLK_E_POINTER);
  // 510 is the first size rejected and 509 the largest accepted, so the two calls pin the limit
  // from both sides.
  std::vector<char> big(510);
  EXPECT_EQ(TlkGetConfigParameterString(h, "NM", big.data(), 510), TLK_E_INVALIDARG);
  EXPECT_EQ(s.target().RequestCount(), requests);
  EXPECT_TRUE(TLK_SUCCEEDED(TlkGetConfigParameterString(h, "NM", big.data(), 509)));
  EXPECT_STREQ(big.data(), config.boardName.c_str());
  // Exactly one more request: the rejected calls sent nothing, and the accepted one needed no new
  // detection.
  EXPECT_EQ(s.target().RequestCount(), requests + 1);
}

// The getters have to learn the protocol themselves, as nothing detects beforehand. Even MTU,
// which detection itself queries, is refused on a legacy target.
TEST(DetectionSim, ConfigParametersAndV4OnlyCallsOnLegacyTarget) {
  SimSession s(Board("legacy32"));
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  uint8_t value = 0;
  uint64_t wide = 0;
  char text[8];
  EXPECT_EQ(TlkGetConfigParameterU8(s.handle(), "F1", &value), TLK_E_V4_ONLY);
  EXPECT_EQ(TlkGetConfigParameterULEB(s.handle(), "MTU", &wide), TLK_E_V4_ONLY);
  EXPECT_EQ(TlkGetConfigParameterString(s.handle(), "NM", text, sizeof text), TLK_E_V4_ONLY);
}

TEST(DetectionSim, RecorderLimits) {
  {
    SimSession s(Board("legacy32"));  // time base 0x8019, 4096 bytes
    ASSERT_EQ(s.openResult(), TLK_S_OK);
    TlkRecorderLimits limits{};
    ASSERT_EQ(TlkGetRecorderLimits(s.handle(), 0, &limits), TLK_S_OK);
    // 0x8019 is unit 2, microseconds, with count 0x19 = 25, hence 25000 ns.
    EXPECT_EQ(limits.baseTimeNs, 25000u);
    EXPECT_EQ(limits.bufferSize, 4096u);
    // The legacy record supplies no overhead figures, so both stay zero.
    EXPECT_EQ(limits.overheadBytes, 0u);
    EXPECT_EQ(limits.overheadItems, 0u);
    // A legacy target offers recorder 0 only.
    EXPECT_EQ(TlkGetRecorderLimits(s.handle(), 1, &limits), TLK_E_NO_RESOURCE_INSTANCE);
    EXPECT_EQ(TlkGetRecorderLimits(s.handle(), 0, nullptr), TLK_E_BUFFER_POINTER);
  }
  {
    SimSession s(Board("v4"));
    ASSERT_EQ(s.openResult(), TLK_S_OK);
    TlkRecorderLimits limits{};
    ASSERT_TRUE(TLK_SUCCEEDED(TlkGetRecorderLimits(s.handle(), 0, &limits)));
    EXPECT_EQ(limits.bufferSize, 4096u);
    EXPECT_EQ(limits.baseTimeNs, 1000u);
    // These two overheads are what detection subtracts to get the usable size: 4096 - 8 x 2 - 16 =
    // 4064.
    EXPECT_EQ(limits.overheadBytes, 16u);
    EXPECT_EQ(limits.overheadItems, 2u);
    const uint64_t requests = s.target().RequestCount();
    // 256 no longer fits in a byte and is turned down by the host, as is the null pointer; neither
    // may cause a request.
    EXPECT_EQ(TlkGetRecorderLimits(s.handle(), 256, &limits), TLK_E_TOO_MANY_ENTITIES);
    EXPECT_EQ(TlkGetRecorderLimits(s.handle(), 0, nullptr), TLK_E_BUFFER_POINTER);
    EXPECT_EQ(s.target().RequestCount(), requests);
    // Placed after the request check because recorder 1 is within range, so this call may reach
    // the target.
    EXPECT_EQ(TlkGetRecorderLimits(s.handle(), 1, &limits), TLK_E_NO_RESOURCE_INSTANCE);
  }
}

// Detection alone must also log a limits query for recorder 0, since a V4 target's recorder size
// and time base in the board information are derived from those limits.
TEST(DetectionSim, LogRecordsOfDetectionAndLimits) {
  SimSession s(Board("v4"));
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  PacketLog log;
  ASSERT_EQ(TlkDetect(s.handle(), nullptr), TLK_S_OK);
  const std::string text = log.Text();
  EXPECT_NE(text.find("$Detect "), std::string::npos) << text;
  EXPECT_NE(text.find("GetRecorderLimitsV4(0) "), std::string::npos) << text;
  EXPECT_NE(text.find("done [OK code=0]"), std::string::npos) << text;
}

}  // namespace
}  // namespace tlk::test
