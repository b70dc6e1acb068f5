// Closing a session while other threads are in calls on it: readers on a
// virtual board while another thread closes, calls that wait for the session
// lock while the close comes, and a close from inside a call of the same
// session. Every call ends with its own result or the closed-handle code,
// the close gives the port back before it returns, and no memory error
// (the sanitizer builds run these).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/session_table.h"
#include "session/session_support.h"
#include "tlksim.h"
#include "transport/transport.h"

namespace tlk::test {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds for a loaded machine (the sanitizer builds included).
constexpr auto kPrompt = std::chrono::seconds(10);

constexpr int kReaders = 8;
constexpr int kRounds = 12;

TlkResult OpenOn(int com, TlkHandle* h, const wchar_t* keys) {
  const std::wstring cs = L"RS232;port=COM" + std::to_wstring(com) + keys;
  return TlkOpenComEx(h, cs.c_str());
}

// Eight threads read a variable of a virtual board while the main thread
// closes the session; then the next round opens the same port again (which
// the exclusive open allows only once the close has given it back).
TEST(SessionClose, ReadersAndACloserOnAVirtualBoard) {
  tlksim::BoardConfig config = tlksim::BoardPreset("legacy32");
  tlksim::PtyTarget board(config);
  const uint64_t at = config.memoryBase + 0x5000;
  const uint32_t value = 0x5A17C0DEu;
  board.target().WriteMemory(at, {0xDE, 0xC0, 0x17, 0x5A});
  ScopedComMapping com(46, board.DevicePath());
  const wchar_t* keys = L";speed=115200;tmoRI=20;tmoRTM=2;tmoRTC=200";

  std::set<TlkHandle> handles;
  TlkHandle h = nullptr;
  ASSERT_EQ(OpenOn(46, &h, keys), TLK_S_OK);
  int reads = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(TlkDetect(h, nullptr), TLK_S_OK) << "round " << round;
    handles.insert(h);
    std::atomic<int> started{0};
    std::atomic<int> good{0};
    std::vector<std::string> wrong(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        ++started;
        for (;;) {
          uint32_t got = 0;
          const TlkResult hr = TlkReadVar(h, &got, at, 4);
          if (hr == TLK_E_NOT_OPEN) return;
          if (hr != TLK_S_OK || got != value) {
            wrong[r] = "result " + std::to_string(hr) + ", value " + std::to_string(got);
            return;
          }
          ++good;
        }
      });
    }
    while (started < kReaders) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 4 * 5));
    TlkCloseCom(h);
    const auto closed = Clock::now();
    uint32_t after = 0;
    EXPECT_EQ(TlkReadVar(h, &after, at, 4), TLK_E_NOT_OPEN);
    // The port is free again at once: the next round's session.
    TlkHandle next = nullptr;
    EXPECT_EQ(OpenOn(46, &next, keys), TLK_S_OK) << "round " << round;
    for (std::thread& t : readers) t.join();
    EXPECT_LT(Clock::now() - closed, kPrompt);
    for (int r = 0; r < kReaders; ++r) EXPECT_EQ(wrong[r], "") << "round " << round << ", reader " << r;
    reads += good;
    h = next;
    if (h == nullptr) break;
  }
  // Handles are never handed out twice, whatever addresses the sessions had.
  EXPECT_EQ(handles.size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(handles.count(h), 0u);
  TlkCloseCom(h);
  std::printf("%d reads in %d rounds\n", reads, kRounds);
}

// One call waits out a silent line with the session lock while four others
// wait for the lock; the close comes meanwhile. The waiting calls return
// the closed-handle code as soon as they get the lock instead of waiting
// out the line in turn: at most one call (the one that held the lock) ends
// with the line's failure.
TEST(SessionClose, CallsWaitingForTheLockEndWithTheClosedHandleCode) {
  PtyPair pty;
  ScopedComMapping com(48, pty.SlavePath());
  TlkHandle h = nullptr;
  ASSERT_EQ(OpenOn(48, &h, L";speed=115200;tmoRI=0;tmoRTM=0;tmoRTC=800"), TLK_S_OK);
  constexpr int kCalls = 5;
  std::vector<TlkResult> results(kCalls, TLK_S_OK);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] {
      uint8_t answer[4];
      results[i] = TlkSendRecvPacket(h, 0xC0, nullptr, 0, answer, sizeof answer, 0);
    });
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  TlkCloseCom(h);
  for (std::thread& t : calls) t.join();
  EXPECT_LT(Clock::now() - start, kPrompt);
  int lineFailures = 0;
  for (TlkResult hr : results) {
    if (hr == TLK_E_NOT_OPEN) continue;
    EXPECT_LT(hr, 0) << "a silent line answered";
    ++lineFailures;
  }
  EXPECT_LE(lineFailures, 1);
}

// A transport whose exchange closes its own session, as a plug-in calling
// the library back could: the close cannot wait for the call it is made
// from, so the call runs to its end and the session goes when it leaves.
class ClosingTransport final : public Transport {
 public:
  ClosingTransport(TlkHandle* handle, bool* destroyed, bool* aliveAfterClose)
      : m_handle(handle), m_destroyed(destroyed), m_aliveAfterClose(aliveAfterClose) {}
  ~ClosingTransport() override { *m_destroyed = true; }
  TlkResult Transfer(const Packet& packet, uint16_t* received) override {
    TlkCloseCom(*m_handle);
    *m_aliveAfterClose = !*m_destroyed;
    std::memset(packet.response, 0x11, packet.responseSize);
    *received = packet.responseSize;
    return TLK_S_OK;
  }
  uint16_t MaxV4Payload() const override { return 255; }

 private:
  TlkHandle* m_handle;
  bool* m_destroyed;
  bool* m_aliveAfterClose;
};

TEST(SessionClose, CloseFromInsideACallOfTheSameSession) {
  TlkHandle h = nullptr;
  bool destroyed = false;
  bool aliveAfterClose = false;
  ASSERT_EQ(SessionTable::Instance().Open(&h,
                                          [&](CTlkCom& session) {
                                            session.Core().AttachTransport(std::make_unique<ClosingTransport>(
                                                &h, &destroyed, &aliveAfterClose));
                                            return TLK_S_OK;
                                          }),
            TLK_S_OK);
  uint8_t answer[2] = {};
  EXPECT_EQ(TlkSendRecvPacket(h, 0xC0, nullptr, 0, answer, sizeof answer, 0), TLK_S_OK);
  EXPECT_EQ(answer[1], 0x11);
  EXPECT_TRUE(aliveAfterClose);
  EXPECT_TRUE(destroyed);  // by the call, as it left
  EXPECT_EQ(TlkSendRecvPacket(h, 0xC0, nullptr, 0, answer, sizeof answer, 0), TLK_E_NOT_OPEN);
  TlkCloseCom(h);
}

}  // namespace
}  // namespace tlk::test
