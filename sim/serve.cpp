// Serving a Target over a Transport: the serving loop with line-rate
// pacing, reply delays and the idle-gap reset, the in-process byte channel,
// and the PtyTarget / ChannelTarget threads. Serve runs on one thread; the
// channel's ends may be used from two threads.
#include <algorithm>
#include <condition_variable>
#include <deque>

#include "tlksim.h"

namespace tlksim {

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps until `when`, waking early when `stop` is set.
void SleepUntil(Clock::time_point when, const std::atomic<bool>& stop) {
  while (!stop) {
    auto now = Clock::now();
    if (now >= when) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(when - now, std::chrono::milliseconds(10)));
  }
}

// Writes bytes no faster than a UART that needs `byteTime` for each byte:
// a byte goes out when it would have been shifted out completely.
class PacedWriter final {
 public:
  explicit PacedWriter(Clock::duration byteTime) : m_byteTime(byteTime) {}

  bool Write(Transport& transport, const std::vector<uint8_t>& bytes, const std::atomic<bool>& stop) {
    if (m_byteTime == Clock::duration::zero()) return transport.Write(bytes.data(), bytes.size());
    auto now = Clock::now();
    if (m_lineFree < now) m_lineFree = now;
    size_t sent = 0;
    while (sent < bytes.size() && !stop) {
      now = Clock::now();
      size_t due = now >= m_lineFree ? static_cast<size_t>((now - m_lineFree) / m_byteTime) : 0;
      due = std::min(due, bytes.size() - sent);
      if (due > 0) {
        if (!transport.Write(bytes.data() + sent, due)) return false;
        sent += due;
        m_lineFree += m_byteTime * static_cast<long>(due);
      }
      if (sent < bytes.size()) SleepUntil(m_lineFree + m_byteTime, stop);
    }
    return true;
  }

 private:
  Clock::duration m_byteTime;
  Clock::time_point m_lineFree{};
};

}  // namespace

void Serve(Target& target, Transport& transport, const std::atomic<bool>& stop, const ServeOptions& options) {
  Clock::duration byteTime = Clock::duration::zero();
  if (options.paceBaud > 0)
    byteTime = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL / options.paceBaud));
  PacedWriter writer(byteTime);
  Clock::time_point rxFree{};
  Clock::time_point lastByte = Clock::now();
  std::vector<uint8_t> buffer(1024);
  while (!stop) {
    long n = transport.Read(buffer.data(), buffer.size(), 10);
    if (n < 0) return;
    if (n == 0) {
      if (target.InFrame() && Clock::now() - lastByte >= options.idleGap) target.IdleGap();
      continue;
    }
    if (byteTime != Clock::duration::zero()) {
      // The bytes are taken as received when a UART would have received them.
      rxFree = std::max(rxFree, Clock::now()) + byteTime * n;
      SleepUntil(rxFree, stop);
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
