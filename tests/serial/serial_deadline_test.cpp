// Deadlines through the public C API: a peer on a pseudo-terminal that
// trickles noise (a byte every 10 ms, each one restarting the interval
// timeout), floods it, or trickles the start of a frame that never ends.
// Every call ends with a code within the worst case the header gives for
// it: per exchange the drain, the write, the frame's time bound and one
// byte's read timeouts; a failing detection makes at most kDetectExchanges.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_pair.h"
#include "tlkcom.h"

namespace {

using tlk::test::PtyPair;
using tlk::test::ScopedComMapping;
using Clock = std::chrono::steady_clock;

constexpr int kCom = 71;
// A detection that fails at its first exchange: the V4 probe, the legacy
// query and its brief form.
constexpr int kDetectExchanges = 3;
// Slack for a loaded machine on top of each bound.
constexpr int64_t kMarginMs = 3000;

// What the line sends, on a thread of its own, until stopped.
enum class Line { kTrickle, kFlood, kEndlessFrame };

class Peer {
 public:
  Peer(int fd, Line line) : m_fd(fd), m_thread([this, line] { Run(line); }) {}
  ~Peer() {
    m_stop = true;
    m_thread.join();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

 private:
  void Run(Line line) {
    uint8_t drain[256];
    uint8_t noise[256];
    for (size_t i = 0; i < sizeof noise; ++i) noise[i] = static_cast<uint8_t>(0x30 + i % 0x40);
    bool frameStarted = false;
    while (!m_stop) {
      while (read(m_fd, drain, sizeof drain) > 0) {}  // the requests go nowhere
      switch (line) {
        case Line::kTrickle:
          (void)!write(m_fd, noise, 1);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          break;
        case Line::kFlood:
          (void)!write(m_fd, noise, sizeof noise);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          break;
        case Line::kEndlessFrame: {
          // A start byte and a status that announces data, then data bytes
          // one by one, restarting the frame now and then.
          const uint8_t start[] = {0x2B, 0x00};
          if (!frameStarted) (void)!write(m_fd, start, sizeof start);
          frameStarted = true;
          (void)!write(m_fd, noise + 5, 1);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          break;
        }
      }
    }
  }

  int m_fd;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

struct Timeouts {
  const char* name;
  const wchar_t* keys;
  COMMTIMEOUTS values;
};

// The worst case of one exchange with a response of `size` bytes and a
// request frame of `requestBytes`, as the header states it.
int64_t ExchangeBoundMs(const COMMTIMEOUTS& t, uint32_t baud, uint32_t size, uint32_t requestBytes) {
  const int64_t first = int64_t{t.ReadTotalTimeoutMultiplier} * 3 + t.ReadTotalTimeoutConstant;
  const int64_t budget = std::min<int64_t>(first == 0 ? t.ReadIntervalTimeout : first, 5000);
  const int64_t frame = 1 + 2 * (3 + int64_t{size});
  const int64_t line = ((frame + 4096) * 10 * 1000 + baud - 1) / baud;
  const int64_t receive = first + int64_t{t.ReadTotalTimeoutMultiplier} * frame + 2 * line + t.ReadIntervalTimeout;
  const int64_t write = int64_t{t.WriteTotalTimeoutMultiplier} * requestBytes + t.WriteTotalTimeoutConstant;
  const int64_t oneByte = int64_t{t.ReadTotalTimeoutMultiplier} + t.ReadTotalTimeoutConstant;
  return 4 * budget + write + receive + oneByte;
}

// One row: a line, timeouts, and the calls made on it.
struct Row {
  const char* line;
  Line kind;
  const Timeouts* timeouts;
  bool detect;
  int com;
  std::unique_ptr<PtyPair> pty;
  std::unique_ptr<ScopedComMapping> mapping;
  std::vector<std::string> errors;
  int64_t exchangeMs = 0;
  int64_t detectMs = 0;
};

void RunRow(Row& r) {
  TlkHandle h = nullptr;
  const std::wstring cs = L"RS232;port=COM" + std::to_wstring(r.com) + L";speed=115200" + r.timeouts->keys;
  if (TlkOpenComEx(&h, cs.c_str()) != TLK_S_OK) {
    r.errors.push_back("open failed");
    return;
  }
  Peer peer(r.pty->MasterFd(), r.kind);
  // One raw exchange: the board information query, 35 bytes back.
  uint8_t info[35];
  auto start = Clock::now();
  if (TlkSendRecvPacket(h, 0xC0, nullptr, 0, info, sizeof info, 0) >= 0) r.errors.push_back("the exchange succeeded");
  r.exchangeMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (r.exchangeMs > ExchangeBoundMs(r.timeouts->values, 115200, sizeof info, 3) + kMarginMs)
    r.errors.push_back("the exchange took " + std::to_string(r.exchangeMs) + " ms");
  if (r.detect) {
    // A failing detection: the V4 probe, then the legacy query (and its
    // brief form after a refusal only).
    start = Clock::now();
    if (TlkDetect(h, nullptr) >= 0) r.errors.push_back("the detection succeeded");
    r.detectMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (r.detectMs > kDetectExchanges * ExchangeBoundMs(r.timeouts->values, 115200, 255, 16) + kMarginMs)
      r.errors.push_back("the detection took " + std::to_string(r.detectMs) + " ms");
  }
  TlkCloseCom(h);
}

TEST(SerialDeadline, EveryCallEndsWithinItsWorstCaseWhateverTheLineSends) {
  static const Timeouts kDefaults{"the defaults", L"", {40, 40, 50, 40, 50}};
  static const Timeouts kShort{"short budgets", L";tmoRI=20;tmoRTM=0;tmoRTC=100", {20, 0, 100, 40, 50}};
  const struct {
    const char* name;
    Line line;
  } lines[] = {{"trickled noise", Line::kTrickle}, {"a flood", Line::kFlood}, {"an endless frame", Line::kEndlessFrame}};
  // The COM mappings live in the environment: all are made before any
  // thread opens a port.
  std::vector<Row> rows;
  int com = kCom;
  for (const auto& l : lines) {
    // With the default timeouts (40 ms a byte) a detection's worst case is
    // long: one exchange shows the bound there.
    for (const Timeouts* t : {&kDefaults, &kShort}) {
      Row r{l.name, l.line, t, t == &kShort, com++, std::make_unique<PtyPair>(), nullptr, {}, 0, 0};
      ASSERT_TRUE(r.pty->Ok());
      r.mapping = std::make_unique<ScopedComMapping>(r.com, r.pty->SlavePath());
      rows.push_back(std::move(r));
    }
  }
  std::vector<std::thread> threads;
  for (Row& r : rows) threads.emplace_back([&r] { RunRow(r); });
  for (std::thread& t : threads) t.join();
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.line) + ", " + r.timeouts->name);
    std::printf("deadline | %-16s | %-13s | exchange %5lld ms | detection %5lld ms\n", r.line, r.timeouts->name,
                static_cast<long long>(r.exchangeMs), static_cast<long long>(r.detectMs));
    for (const std::string& e : r.errors) ADD_FAILURE() << e;
  }
}

}  // namespace
