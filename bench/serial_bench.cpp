// Benchmarks of the serial transport: frame encoding and parsing throughput,
// and one request/response exchange on a pseudo-terminal against a peer
// that answers at once, beside the bare write/poll/read round trip of the
// same pty measured in the same run (counter "ratio" = exchange / bare).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "serial/frame_codec.h"
#include "serial/tlk_rs232.h"
#include "support/pty_pair.h"

namespace {

// The generator has a fixed seed and wraps modulo 2^32, so each call with the same count gives the
// same bytes and both framings are measured on identical data. Bits 16 to 23 are taken because the
// low bits of such a generator repeat after short periods.
std::vector<uint8_t> Payload(size_t count) {
  std::vector<uint8_t> data(count);
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);  // about one byte in 256 is 0x2B
  }
  return data;
}

void BM_FrameEncode(benchmark::State& state) {
  const auto generation = static_cast<uint8_t>(state.range(0));
  const std::vector<uint8_t> data = Payload(255);
  uint8_t frame[CTlkRS232::kRequestBufferSize];
  for (auto _ : state) {
    CFrameCodec codec;
    codec.Begin(generation, frame, sizeof frame, 0x05);
    // 255 is the largest count this one-byte length field can carry; it goes in ahead of the data
    // it describes.
    const uint8_t length = 255;
    codec.Append(&length, 1);
    codec.Append(data.data(), data.size());
    codec.Finish();
    benchmark::DoNotOptimize(frame);
    benchmark::ClobberMemory();
  }
  // Only the 255 data bytes count towards this rate, whereas BM_FrameParse counts whole frames
  // with their stuffing, so the two throughputs have different bases.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.SetLabel(generation == TLK_FRAMING_LEGACY ? "legacy" : "V4");
}
BENCHMARK(BM_FrameEncode)->Arg(TLK_FRAMING_LEGACY)->Arg(TLK_FRAMING_V4);

// A transport whose line is a byte buffer that repeats one response frame.
class MemoryLine final : public CTlkRS232 {
 public:
  explicit MemoryLine(std::vector<uint8_t> frame) : m_frame(std::move(frame)) {}
  uint32_t Read(void* buffer, uint32_t count) override {
    // Whole runs of the frame at a time, so that the line costs little
    // beside the parser it feeds.
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
      const size_t run = std::min<size_t>(count - done, m_frame.size() - m_pos);
      std::memcpy(out + done, m_frame.data() + m_pos, run);
      done += static_cast<uint32_t>(run);
      m_pos = (m_pos + run) % m_frame.size();
    }
    return count;
  }

 private:
  std::vector<uint8_t> m_frame;
  size_t m_pos = 0;
};

void BM_FrameParse(benchmark::State& state) {
  const auto generation = static_cast<uint8_t>(state.range(0));
  const std::vector<uint8_t> data = Payload(1000);
  // 2B 00 <1000 data bytes, stuffed> check
  CFrameCodec check;
  check.ResetCheck(generation);
  std::vector<uint8_t> frame{0x2B, 0x00};
  // The check covers the bytes after the start byte, so folding begins with 0x00 and leaves out
  // 0x2B.
  check.Fold(0x00);
  for (uint8_t b : data) {
    check.Fold(b);
    frame.push_back(b);
    // The doubled byte exists only on the line: it is pushed but not folded, or the check value
    // would be wrong.
    if (b == 0x2B) frame.push_back(b);
  }
  frame.push_back(check.CheckValue());
  // The check value is stuffed like data when it happens to equal 0x2B.
  if (frame.back() == 0x2B) frame.push_back(0x2B);
  MemoryLine line(frame);
  std::vector<uint8_t> response(data.size());
  for (auto _ : state) {
    uint16_t length = 0;
    const TlkResult hr = line.ReceiveFrame(response.data(), static_cast<uint16_t>(response.size()), &length,
                                           generation);
    if (hr != TLK_S_OK || length != data.size()) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(response.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
  state.SetLabel(generation == TLK_FRAMING_LEGACY ? "legacy" : "V4");
}
BENCHMARK(BM_FrameParse)->Arg(TLK_FRAMING_LEGACY)->Arg(TLK_FRAMING_V4);

// The last byte makes the bytes after 0x2B sum to zero modulo 256: D1 + 00 + 10 = E1, and its
// negative is 1F. In the reply, 00 + 34 + 12 = 46 gives BA.
constexpr uint8_t kRequest[] = {0x2B, 0xD1, 0x00, 0x10, 0x1F};
constexpr uint8_t kReply[] = {0x2B, 0x00, 0x34, 0x12, 0xBA};

// Answers every 5 bytes read on the master with the 5-byte reply at once.
class Responder {
 public:
  explicit Responder(int master) : m_master(master) {
    if (::pipe2(m_stop, O_CLOEXEC) != 0) m_stop[0] = m_stop[1] = -1;
    m_thread = std::thread([this] { Run(); });
  }
  ~Responder() {
    const char b = 0;
    // The byte wakes the poll in Run, which has no timeout. The join comes before the closes so
    // that the thread never polls a closed descriptor.
    [[maybe_unused]] ssize_t w = ::write(m_stop[1], &b, 1);
    m_thread.join();
    ::close(m_stop[0]);
    ::close(m_stop[1]);
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

 private:
  void Run() {
    uint8_t buffer[64];
    size_t have = 0;
    for (;;) {
      pollfd p[2] = {{m_master, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      const ssize_t n = ::read(m_master, buffer + have, sizeof buffer - have);
      if (n <= 0) continue;
      have += static_cast<size_t>(n);
      // Requests are counted by length and their content is not examined. If 7 bytes have arrived,
      // one reply goes out and the 2 left over move to the front to await the next read.
      while (have >= sizeof kRequest) {
        [[maybe_unused]] ssize_t w = ::write(m_master, kReply, sizeof kReply);
        have -= sizeof kRequest;
        std::memmove(buffer, buffer + sizeof kRequest, have);
      }
    }
  }

  int m_master;
  int m_stop[2];
  std::thread m_thread;
};

// The bare round trip: write the request, then poll and read until the
// whole reply is there.
bool BareRoundTrip(int fd) {
  if (::write(fd, kRequest, sizeof kRequest) != static_cast<ssize_t>(sizeof kRequest)) return false;
  uint8_t reply[sizeof kReply];
  size_t have = 0;
  while (have < sizeof reply) {
    pollfd p{fd, POLLIN, 0};
    // The one-second limit applies to each wait, not to the whole reply.
    if (::poll(&p, 1, 1000) <= 0) return false;
    const ssize_t n = ::read(fd, reply + have, sizeof reply - have);
    if (n > 0) have += static_cast<size_t>(n);
  }
  return true;
}

void BM_PtyExchange(benchmark::State& state) {
  tlk::test::PtyPair pty;
  tlk::test::ScopedComMapping com(90, pty.SlavePath());
  CTlkRS232 port;
  const COMMTIMEOUTS timeouts{40, 40, 50, 40, 50};
  if (!pty.Ok() || port.OpenAndConfigure(com.PortIndex(), 115200, &timeouts) != TLK_S_OK) {
    state.SkipWithError("cannot open the pty");
    return;
  }
  // The bare round trip uses its own non-blocking descriptor of the same pty.
  const int bare = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // Declared after the pty, so it is destroyed first and its thread has ended before the pair goes
  // away.
  Responder responder(pty.MasterFd());
  using Clock = std::chrono::steady_clock;
  Clock::duration exchange{}, roundTrip{};
  const uint8_t address[] = {0x00, 0x10};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // These are the command and address bytes of kRequest, so both halves ask for the same thing.
    // They share one pty, so each must take its full reply before the other starts.
    bool ok = port.SendFrame(0xD1, address, 2, TLK_FRAMING_LEGACY) == TLK_S_OK;
    uint8_t response[2];
    ok = ok && port.ReceiveFrame(response, 2, nullptr, TLK_FRAMING_LEGACY) == TLK_S_OK;
    const auto t1 = Clock::now();
    ok = ok && BareRoundTrip(bare);
    const auto t2 = Clock::now();
    if (!ok) {
      state.SkipWithError("exchange failed");
      break;
    }
    exchange += t1 - t0;
    roundTrip += t2 - t1;
  }
  ::close(bare);
  const double n = static_cast<double>(state.iterations());
  const double exchangeUs = std::chrono::duration<double, std::micro>(exchange).count() / n;
  const double bareUs = std::chrono::duration<double, std::micro>(roundTrip).count() / n;
  state.counters["exchange_us"] = exchangeUs;
  state.counters["bare_us"] = bareUs;
  // Both means divide by the same n, so this equals the ratio of total times: 12 us against 10 us
  // gives 1.2.
  state.counters["ratio"] = bareUs > 0 ? exchangeUs / bareUs : 0;
}
// Real time is used because much of an exchange is spent waiting for the responder's thread, which
// this thread's CPU time would not show.
BENCHMARK(BM_PtyExchange)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
