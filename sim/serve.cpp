// Serving a Target over a Transport: the serving loop with line-rate
// pacing, reply delays and the idle-gap reset, the in-process byte channel,
// and the PtyTarget / ChannelTarget threads. Serve runs on one thread; the
// channel's ends may be used from two threads.
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <deque>

#include "tlksim.h"

namespace tlksim {

namespace {

using Clock = std::chrono::steady_clock;

// The last stretch of every wait is spun, not slept: a sleeping thread wakes
// some microseconds late, which at megabit rates is several byte times.
constexpr auto kSpinWindow = std::chrono::microseconds(30);
// Paced bytes go out in batches of about this much line time (at least one
// byte), so that fast lines do not cost one write per byte.
constexpr auto kBatchTime = std::chrono::microseconds(100);
constexpr uint64_t kNsPerSecond = 1'000'000'000;

// Sleeps until `when` on absolute deadlines of the monotonic clock (which
// steady_clock reads), spinning through the last kSpinWindow, and wakes
// early when `stop` is set (within 10 ms).
void SleepUntil(Clock::time_point when, const std::atomic<bool>& stop) {
  for (;;) {
    if (stop) return;
    const auto now = Clock::now();
    if (now >= when) return;
    if (when - now <= kSpinWindow) {
      while (Clock::now() < when) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      return;
    }
    const auto wake = std::min<Clock::time_point>(when - kSpinWindow, now + std::chrono::milliseconds(10));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch()).count();
    timespec ts{static_cast<time_t>(ns / static_cast<int64_t>(kNsPerSecond)),
                static_cast<long>(ns % static_cast<int64_t>(kNsPerSecond))};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  }
}

// The time a UART line of `baud` bit/s (ten bit times per byte) is busy
// until, kept exactly: the fraction of a nanosecond that byte times leave
// is carried, so long transfers do not drift from the rate.
class LineTime final {
 public:
  explicit LineTime(uint32_t baud) : m_baud(baud) {}

  // An idle line starts its next byte no earlier than `now`.
  void NotBefore(Clock::time_point now) {
    if (m_free < now) {
      m_free = now;
      m_carry = 0;
    }
  }
  // The moment the `n`-th byte from here has been shifted out completely.
  Clock::time_point After(uint64_t n) const {
    return m_free + std::chrono::nanoseconds((n * 10 * kNsPerSecond + m_carry) / m_baud);
  }
  // How many bytes from here have been shifted out completely at `now`.
  uint64_t DoneBy(Clock::time_point now) const {
    if (now <= m_free) return 0;
    const uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::min<Clock::duration>(now - m_free, std::chrono::seconds(10)))
                                                  .count());
    const uint64_t scaled = ns * m_baud;
    return scaled < m_carry ? 0 : (scaled - m_carry) / (10 * kNsPerSecond);
  }
  void Advance(uint64_t n) {
    const uint64_t total = n * 10 * kNsPerSecond + m_carry;
    m_free += std::chrono::nanoseconds(total / m_baud);
    m_carry = total % m_baud;
  }
  Clock::time_point Free() const { return m_free; }

 private:
  uint64_t m_baud;
  Clock::time_point m_free{};
  uint64_t m_carry = 0;  // in units of 1/baud ns
};

// Writes bytes no faster than a UART at `baud` bit/s (0: at once): a byte
// goes out when it would have been shifted out completely.
class PacedWriter final {
 public:
  explicit PacedWriter(uint32_t baud)
      : m_baud(baud),
        m_line(baud > 0 ? baud : 1),
        m_batch(baud > 0 ? std::max<uint64_t>(1, static_cast<uint64_t>(
                                                     std::chrono::duration_cast<std::chrono::nanoseconds>(kBatchTime).count()) *
                                                     baud / (10 * kNsPerSecond))
                         : 1) {}

  bool Write(Transport& transport, const std::vector<uint8_t>& bytes, const std::atomic<bool>& stop) {
    if (m_baud == 0) return transport.Write(bytes.data(), bytes.size());
    m_line.NotBefore(Clock::now());
    size_t sent = 0;
    while (sent < bytes.size() && !stop) {
      const size_t due = static_cast<size_t>(std::min<uint64_t>(m_line.DoneBy(Clock::now()), bytes.size() - sent));
      if (due > 0) {
        if (!transport.Write(bytes.data() + sent, due)) return false;
        sent += due;
        m_line.Advance(due);
      }
      if (sent < bytes.size()) SleepUntil(m_line.After(std::min<uint64_t>(m_batch, bytes.size() - sent)), stop);
    }
    return true;
  }

 private:
  uint32_t m_baud;
  LineTime m_line;
  uint64_t m_batch;
};

}  // namespace

void Serve(Target& target, Transport& transport, const std::atomic<bool>& stop, const ServeOptions& options) {
  // Waits end within a microsecond of their deadline instead of the default
  // 50 microseconds of timer slack.
  if (options.paceBaud > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  PacedWriter writer(options.paceBaud);
  LineTime received(options.paceBaud > 0 ? options.paceBaud : 1);
  Clock::time_point lastByte = Clock::now();
  std::vector<uint8_t> buffer(1024);
  while (!stop) {
    long n = transport.Read(buffer.data(), buffer.size(), 10);
    if (n < 0) return;
    if (n == 0) {
      if (target.InFrame() && Clock::now() - lastByte >= options.idleGap) target.IdleGap();
      continue;
    }
    if (options.paceBaud > 0) {
      // The bytes are taken as received when a UART would have received them.
      received.NotBefore(Clock::now());
      received.Advance(static_cast<uint64_t>(n));
      SleepUntil(received.Free(), stop);
    }
    lastByte = Clock::now();
    for (const OutputChunk& chunk : target.Feed(buffer.data(), static_cast<size_t>(n))) {
      if (chunk.delay.count() > 0) SleepUntil(Clock::now() + chunk.delay, stop);
      if (stop) return;
      if (!writer.Write(transport, chunk.bytes, stop)) return;
    }
  }
}

struct ByteChannel::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<uint8_t> toBoard;
  std::deque<uint8_t> toHost;
  bool closed = false;
};

namespace {

class ChannelEnd final : public Transport {
 public:
  ChannelEnd(std::shared_ptr<ByteChannel::State> state, bool host) : m_state(std::move(state)), m_host(host) {}

  long Read(uint8_t* buffer, size_t size, int timeoutMs) override {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    std::deque<uint8_t>& in = m_host ? m_state->toHost : m_state->toBoard;
    m_state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_state->closed || !in.empty(); });
    if (m_state->closed) return -1;
    size_t n = std::min(size, in.size());
    std::copy(in.begin(), in.begin() + static_cast<long>(n), buffer);
    in.erase(in.begin(), in.begin() + static_cast<long>(n));
    return static_cast<long>(n);
  }

  bool Write(const uint8_t* data, size_t size) override {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->closed) return false;
    std::deque<uint8_t>& out = m_host ? m_state->toBoard : m_state->toHost;
    out.insert(out.end(), data, data + size);
    m_state->changed.notify_all();
    return true;
  }

 private:
  std::shared_ptr<ByteChannel::State> m_state;
  bool m_host;
};

}  // namespace

ByteChannel::ByteChannel()
    : m_state(std::make_shared<State>()),
      m_host(std::make_unique<ChannelEnd>(m_state, true)),
      m_board(std::make_unique<ChannelEnd>(m_state, false)) {}

ByteChannel::~ByteChannel() { Close(); }

Transport& ByteChannel::Host() { return *m_host; }
Transport& ByteChannel::Board() { return *m_board; }

void ByteChannel::Close() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->closed = true;
  m_state->changed.notify_all();
}

PtyTarget::PtyTarget(const BoardConfig& config, const Faults& faults, const ServeOptions& options)
    : m_target(config, faults) {
  m_thread = std::thread([this, options] { Serve(m_target, m_transport, m_stop, options); });
}

PtyTarget::~PtyTarget() {
  m_stop = true;
  m_thread.join();
}

ChannelTarget::ChannelTarget(const BoardConfig& config, const Faults& faults, const ServeOptions& options)
    : m_target(config, faults) {
  m_thread = std::thread([this, options] { Serve(m_target, m_channel.Board(), m_stop, options); });
}

ChannelTarget::~ChannelTarget() {
  m_stop = true;
  m_channel.Close();
  m_thread.join();
}

}  // namespace tlksim
