// The virtual target end to end: the library's public C API on a
// pseudo-terminal served by PtyTarget detects each board preset, exchanges
// raw packets and moves memory, and takes the fallbacks the board's faults
// force.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tlkcom.h"
#include "tlksim.h"

namespace {

constexpr int kCom = 45;

// A library session on a fresh board at COM45.
class Session {
 public:
  explicit Session(const tlksim::BoardConfig& config, const tlksim::Faults& faults = {}) : m_sim(config, faults) {
    setenv(("TLK_COM" + std::to_string(kCom)).c_str(), m_sim.DevicePath().c_str(), 1);
    m_open = TlkOpenComEx(&m_handle, L"RS232;port=COM45;speed=115200;tmoRI=200;tmoRTM=2;tmoRTC=1000");
  }
  ~Session() {
    if (m_handle) TlkCloseCom(m_handle);
    unsetenv(("TLK_COM" + std::to_string(kCom)).c_str());
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  TlkResult open() const { return m_open; }
  TlkHandle handle() const { return m_handle; }
  tlksim::Target& target() { return m_sim.target(); }

 private:
  tlksim::PtyTarget m_sim;
  TlkHandle m_handle = nullptr;
  TlkResult m_open = TLK_E_FAIL;
};

TEST(SimLibrary, DetectsEveryPreset) {
  struct Expected {
    const char* preset;
    uint8_t version, flags, busWidth, bufferSize;
    uint16_t recorderBufferSize, recorderTimeBase;
    const char* name;
  };
  const Expected cases[] = {
      {"legacy16", 2, 0x01, 2, 64, 1024, 0x8032, "tlk-sim legacy16"},
      {"legacy32", 3, 0x00, 1, 255, 4096, 0x8019, "tlk-sim legacy32"},
      {"v4", 4, 0x00, 1, 254, 4096 - 16 - 16, 0xC3E8, "tlk-sim V4 board"},
      {"v4-be", 4, 0x01, 1, 254, 4096 - 16 - 16, 0xC3E8, "tlk-sim V4 big-endian"},
  };
  for (const Expected& e : cases) {
    SCOPED_TRACE(e.preset);
    Session s(tlksim::BoardPreset(e.preset));
    ASSERT_EQ(s.open(), TLK_S_OK);
    TlkBoardInfo info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_GE(TlkDetect(s.handle(), &info), 0);
    EXPECT_EQ(info.protocolVersion, e.version);
    EXPECT_EQ(info.configFlags, e.flags);
    EXPECT_EQ(info.busWidth, e.busWidth);
    EXPECT_EQ(info.commandBufferSize, e.bufferSize);
    EXPECT_EQ(info.recorderBufferSize, e.recorderBufferSize);
    EXPECT_EQ(info.recorderTimeBase, e.recorderTimeBase);
    EXPECT_EQ(std::string(info.boardName, strnlen(info.boardName, sizeof info.boardName)), e.name);
  }
}

TEST(SimLibrary, RawPacketsMemoryAndFallbacks) {
  {
    Session s(tlksim::BoardPreset("legacy32"));
    ASSERT_EQ(s.open(), TLK_S_OK);
    uint8_t brief[6] = {};
    EXPECT_EQ(TlkSendRecvPacket(s.handle(), 0xC8, nullptr, 0, brief, sizeof brief, 0), 0);
    EXPECT_EQ(brief[0], 3);
    EXPECT_EQ(TlkSendRecvPacket(s.handle(), 0x7F, nullptr, 0, nullptr, 0, 0), TLK_RESULT(0x80000081));

    // A block larger than one request travels in chunks both ways.
    std::vector<uint8_t> block(1000);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    EXPECT_GE(TlkWriteDataMem(s.handle(), block.data(), 0x12F00, static_cast<uint16_t>(block.size())), 0);
    EXPECT_EQ(s.target().ReadMemory(0x12F00, block.size()), block);
    std::vector<uint8_t> back(block.size());
    EXPECT_GE(TlkReadDataMem(s.handle(), back.data(), 0x12F00, static_cast<uint16_t>(back.size())), 0);
    EXPECT_EQ(back, block);
  }
  {
    // The board refuses the full information: detection takes the brief one.
    tlksim::Faults refuse;
    refuse.refused = {0xC0};
    Session s(tlksim::BoardPreset("legacy32"), refuse);
    TlkBoardInfo info;
    ASSERT_GE(TlkDetect(s.handle(), &info), 0);
    EXPECT_EQ(info.protocolVersion, 3);
    EXPECT_EQ(info.recorderBufferSize, 0);
    EXPECT_EQ(info.boardName[0], 0);
  }
  {
    // A line that echoes: the host skips its own request.
    tlksim::Faults echo;
    echo.echo = true;
    Session s(tlksim::BoardPreset("legacy16"), echo);
    int16_t value = -1234;
    uint64_t amplitude = 0;
    for (const auto& v : s.target().Variables())
      if (v.name == "amplitude") amplitude = v.address;
    EXPECT_GE(TlkWriteVar(s.handle(), &value, amplitude, 2), 0);
    EXPECT_EQ(s.target().ReadVariable("amplitude"), -1234);
    int16_t read = 0;
    EXPECT_GE(TlkReadVar(s.handle(), &read, amplitude, 2), 0);
    EXPECT_EQ(read, -1234);
  }
  {
    // A spoilt check value reaches the caller as a checksum error.
    tlksim::Faults corrupt;
    corrupt.corruptCheck = true;
    Session s(tlksim::BoardPreset("legacy32"), corrupt);
    uint8_t brief[6];
    EXPECT_EQ(TlkSendRecvPacket(s.handle(), 0xC8, nullptr, 0, brief, sizeof brief, 0), TLK_RESULT(0x80000102));
  }
  {
    // V4 memory: base-relative reads and big blocks.
    Session s(tlksim::BoardPreset("v4"));
    std::vector<uint8_t> block(700);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
    EXPECT_GE(TlkWriteDataMem(s.handle(), block.data(), 0x20004000, static_cast<uint16_t>(block.size())), 0);
    EXPECT_EQ(s.target().ReadMemory(0x20004000, block.size()), block);
    std::vector<uint8_t> back(block.size());
    EXPECT_GE(TlkReadDataMem(s.handle(), back.data(), 0x20004000, static_cast<uint16_t>(back.size())), 0);
    EXPECT_EQ(back, block);
  }
}

}  // namespace
