// Raw legacy exchanges through TlkSendRecvPacket on a pty, checked byte for
// byte by a scripted peer: framing, status handling, the line
// synchronisation, pointer checks without traffic, the log trace, and
// several threads sharing one session.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "session/session_support.h"

namespace {

using tlk::test::Bytes;
using tlk::test::Hex;
using tlk::test::LegacyFrame;
using tlk::test::ReadWholeLog;
using tlk::test::ScriptedPeer;
using tlk::test::OpenSessionOnPty;
using tlk::test::StartLog;

using SessionExchange = OpenSessionOnPty;

TEST_F(SessionExchange, LegacyRequestAndResponseBytes) {
  // 0x2B in the data is doubled on the wire; the check value covers the
  // command, the length and the unstuffed data.
  ScriptedPeer peer(m_pty);
  peer.Expect({0x2B, 0x01, 0x02, 0x2B, 0x2B, 0x10, 0xC2}).Reply({0x2B, 0x00, 0x34, 0x12, 0xBA});
  peer.Start();
  const uint8_t request[] = {0x2B, 0x10};
  uint8_t response[2] = {};
  EXPECT_EQ(TlkSendRecvPacket(m_handle, 0x01, request, 2, response, 2, 0), TLK_S_OK);
  EXPECT_EQ(Hex(response, 2), "34 12");
  EXPECT_TRUE(peer.Finish());
}

TEST_F(SessionExchange, StatusByteBecomesTheResult) {
  struct Case {
    uint8_t status;
    Bytes data;  // what follows the status
    TlkResult expected;
  };
  const Case cases[] = {
      {0x00, {0x11, 0x22}, TLK_S_OK},
      {0x01, {0x11, 0x22}, 1},  // a positive success (e.g. recorder running)
      {0x02, {0x11, 0x22}, 2},
      {0x81, {}, TLK_E_INVALID_COMMAND},  // bit 7 set, bit 6 clear: no data follows
      {0x87, {}, TLK_RESULT(0x80000087)},
      // The highest positive status: bit 6 brings a length byte, which the
      // legacy response keeps in front of its data.
      {0x7F, {0x01, 0x11}, 0x7F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Bytes checked{c.status};
    checked.insert(checked.end(), c.data.begin(), c.data.end());
    ScriptedPeer peer(m_pty);
    peer.Expect({0x2B, 0xD1, 0x00, 0x10, 0x1F}).Reply(LegacyFrame(checked));
    peer.Start();
    const uint8_t address[] = {0x00, 0x10};
    uint8_t response[2] = {};
    EXPECT_EQ(TlkSendRecvPacket(m_handle, 0xD1, address, 2, response, 2, 0), c.expected);
    if (!c.data.empty()) {
      EXPECT_EQ(Bytes(response, response + 2), c.data);
    }
    EXPECT_TRUE(peer.Finish());
  }
}

TEST_F(SessionExchange, TransportFailuresArePassedOn) {
  // A corrupted check value, then a target that stays silent.
  ScriptedPeer peer(m_pty);
  peer.Expect({0x2B, 0xC0, 0x40}).Reply({0x2B, 0x00, 0x55, 0x00});
  peer.Expect({0x2B, 0xC0, 0x40});
  peer.Start();
  uint8_t response[1];
  EXPECT_EQ(TlkSendRecvPacket(m_handle, 0xC0, nullptr, 0, response, 1, 0), TLK_E_RESPONSE_CHECKSUM);
  EXPECT_EQ(TlkSendRecvPacket(m_handle, 0xC0, nullptr, 0, response, 1, 0), TLK_E_RESPONSE_TIMEOUT);
  EXPECT_TRUE(peer.Finish());
}

TEST_F(SessionExchange, LineSyncSendsSyncBytesAndReadsNothing) {
  StartLog(5);
  ScriptedPeer peer(m_pty);
  peer.Expect({0x55, 0x55}).Reply({0x2B, 0x00, 0x00});  // a stray answer must stay unread
  peer.Start();
  uint8_t response[4] = {};
  EXPECT_EQ(TlkSendRecvPacket(m_handle, 0xBF, nullptr, 0, response, sizeof response, 0),
            TLK_S_OK);
  EXPECT_TRUE(peer.Finish());
  const std::string log = ReadWholeLog();
  EXPECT_NE(log.find("Rx:[no-data]"), std::string::npos) << log;
}

TEST_F(SessionExchange, MissingResponseBufferFailsWithoutTraffic) {
  ScriptedPeer peer(m_pty);  // empty script: any byte on the line fails Finish()
  peer.Start();
  const uint8_t address[] = {0x00, 0x10};
  EXPECT_EQ(TlkSendRecvPacket(m_handle, 0xD1, address, 2, nullptr, 4, 0), TLK_E_POINTER);
  // Payload pointer missing, payload length too long for the length byte.
  uint8_t response[4];
  EXPECT_EQ(TlkSendRecvPacket(m_handle, 0x01, nullptr, 3, response, 4, 0), TLK_E_POINTER);
  std::vector<uint8_t> big(256, 0x11);
  EXPECT_EQ(TlkSendRecvPacket(m_handle, 0x10, big.data(), 256, response, 4, 3), TLK_E_INVALIDARG);
  EXPECT_TRUE(peer.Finish());
}

TEST_F(SessionExchange, NoResponseBufferIsFineWithResponseSizeZero) {
  ScriptedPeer peer(m_pty);
  peer.Expect({0x2B, 0xC1, 0x3F}).Reply({0x2B, 0x00, 0x00});
  peer.Start();
  EXPECT_EQ(TlkSendRecvPacket(m_handle, 0xC1, nullptr, 0, nullptr, 0, 2), TLK_S_OK);
  EXPECT_TRUE(peer.Finish());
}

TEST_F(SessionExchange, LogTraceAtDetailAndDumpLevels) {
  const uint8_t address[] = {0x00, 0x10};
  uint8_t response[2];
  auto exchange = [&](int feature) {
    ScriptedPeer peer(m_pty);
    peer.Expect({0x2B, 0xD1, 0x00, 0x10, 0x1F}).Reply({0x2B, 0x00, 0x34, 0x12, 0xBA});
    peer.Start();
    EXPECT_EQ(TlkSendRecvPacket(m_handle, 0xD1, address, 2, response, 2, feature), TLK_S_OK);
    EXPECT_TRUE(peer.Finish());
  };

  // Verbosity 4: the record alone; the feature is logged as its low 8 bits.
  StartLog(4);
  exchange(0x105);
  std::string log = ReadWholeLog();
  EXPECT_EQ(log, "@s00000001$SendRecvPacket(cmd:0xd1, feature:5) done [OK code=0]\n");

  // Verbosity 5: time stamps and the two dumps on lines of their own.
  StartLog(5);
  exchange(0);
  log = ReadWholeLog();
  const std::regex expected(
      R"(@s00000001\$\[\d\d:\d\d:\d\d\.\d\d\d\] SendRecvPacket\(cmd:0xd1, feature:0\) \n)"
      R"(  \[\+[0-9.]+ [a-z]+\] Tx:00 10 \n)"
      R"(  \[\+[0-9.]+ [a-z]+\] Rx:34 12 \n)"
      R"(  \[\+[0-9.]+ [a-z]+\] done \[OK code=0\]\n)");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;

  // A failed exchange has no "Rx:" dump.
  StartLog(5);
  ScriptedPeer peer(m_pty);
  peer.Expect({0x2B, 0xD1, 0x00, 0x10, 0x1F}).Reply({0x2B, 0x81, 0x7F});
  peer.Start();
  EXPECT_EQ(TlkSendRecvPacket(m_handle, 0xD1, address, 2, response, 2, 0), TLK_E_INVALID_COMMAND);
  EXPECT_TRUE(peer.Finish());
  log = ReadWholeLog();
  EXPECT_NE(log.find("Tx:00 10"), std::string::npos) << log;
  EXPECT_EQ(log.find("Rx:"), std::string::npos) << log;
  EXPECT_NE(log.find("done [ERROR code=0x80000081; Invalid command.]"), std::string::npos) << log;
}

// A target that answers every legacy request 0x10 with its payload reversed.
// It reads whole frames one at a time and fails the test on any frame that
// is not a complete, well-formed request (what interleaved writes of two
// threads would produce).
class ReversingTarget {
 public:
  explicit ReversingTarget(int fd) : m_fd(fd), m_thread([this] { Run(); }) {}
  ~ReversingTarget() {
    m_stop = true;
    m_thread.join();
  }
  int Served() const { return m_served.load(); }
  int Malformed() const { return m_malformed.load(); }

 private:
  bool ReadRaw(uint8_t* b) {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 10) > 0 && read(m_fd, b, 1) == 1) return true;
    }
    return false;
  }
  // One byte inside a frame: a doubled 0x2B counts once.
  bool ReadByte(uint8_t* b) {
    if (!ReadRaw(b)) return false;
    if (*b != 0x2B) return true;
    uint8_t second = 0;
    if (!ReadRaw(&second)) return false;
    if (second != 0x2B) ++m_malformed;
    return true;
  }
  void Run() {
    uint8_t b = 0;
    while (ReadRaw(&b)) {
      if (b != 0x2B) {
        ++m_malformed;
        continue;
      }
      uint8_t cmd = 0, len = 0, check = 0;
      if (!ReadByte(&cmd) || !ReadByte(&len)) return;
      Bytes data(len);
      for (uint8_t& d : data) {
        if (!ReadByte(&d)) return;
      }
      if (!ReadByte(&check)) return;
      Bytes checked{cmd, len};
      checked.insert(checked.end(), data.begin(), data.end());
      if (cmd != 0x10 || tlk::test::SumCheck(checked) != check) {
        ++m_malformed;
        continue;
      }
      Bytes reply{0x00};
      reply.insert(reply.end(), data.rbegin(), data.rend());
      const Bytes frame = LegacyFrame(reply);
      // Counted before the reply goes out: the host may read the count as
      // soon as it has the reply.
      ++m_served;
      if (write(m_fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return;
    }
  }

  int m_fd;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_served{0};
  std::atomic<int> m_malformed{0};
  std::thread m_thread;
};

TEST_F(SessionExchange, ThreadsOnOneSessionAreSerialised) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  constexpr uint8_t kLength = 24;
  std::atomic<int> failures{0};
  // Four threads queue behind one lock: on a loaded machine an answer may
  // wait far longer than the fixture's short budget, which is not what this
  // test is about.
  TlkCloseCom(m_handle);
  m_handle = nullptr;
  ASSERT_EQ(Open(L";speed=115200;tmoRI=1000;tmoRTM=2;tmoRTC=3000"), TLK_S_OK);
  {
    ReversingTarget target(m_pty.MasterFd());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          uint8_t request[kLength];
          for (int i = 0; i < kLength; ++i) {
            request[i] = static_cast<uint8_t>(0x30 + t * 0x20 + ((round + i) & 0x1F));
          }
          uint8_t response[kLength] = {};
          const TlkResult r =
              TlkSendRecvPacket(m_handle, 0x10, request, kLength, response, kLength, 3);
          bool ok = r == TLK_S_OK;
          for (int i = 0; ok && i < kLength; ++i) ok = response[i] == request[kLength - 1 - i];
          if (!ok) ++failures;
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(target.Served(), kThreads * kRounds);
    EXPECT_EQ(target.Malformed(), 0);
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
