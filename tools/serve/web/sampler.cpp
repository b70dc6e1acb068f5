// See sampler.h.
#include "sampler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>

#include "../board.h"

namespace tlk::serve::web {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBurst = std::chrono::milliseconds(10);  // longest run of samples before the line is offered to others
constexpr auto kBatch = std::chrono::milliseconds(20);
constexpr auto kRetry = std::chrono::milliseconds(100);  // after a failing exchange
constexpr auto kNear = std::chrono::milliseconds(2);     // a sample due this soon is waited for on the worker
constexpr auto kBehind = std::chrono::milliseconds(50);  // a set rate that fell this far behind starts anew
constexpr auto kFlush = std::chrono::seconds(1);
constexpr size_t kRateWindow = 50;  // batches the measured rate is taken over (1 s)

std::atomic<uint64_t> g_nextSampler{1};

}  // namespace

struct Sampler::Shared {
  Shared(Board& b, ClientId k, int c, std::vector<PageVariable> v, size_t historyPoints, double r)
      : board(b),
        client(k),
        com(c),
        vars(std::move(v)),
        rate(r),
        id(g_nextSampler.fetch_add(1)),
        start(Clock::now()),
        t0Ms(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count()),
        history(vars.size(), historyPoints) {
    size_t total = 0;
    for (const PageVariable& var : vars) {
      offsets.push_back(total);
      total += var.size;
    }
    sample.resize(total);
  }

  Board& board;
  const ClientId client;
  const int com;
  const std::vector<PageVariable> vars;
  const double rate;
  const uint64_t id;  // the scope holder on the board's worker
  const Clock::time_point start;
  const int64_t t0Ms;
  std::atomic<bool> stop{false};

  // The worker's.
  bool v4 = false;
  std::vector<uint8_t> sample;  // one sample, the values back to back in host order
  std::vector<double> pendingT, pendingV;  // taken, not yet in the history (its lock was busy)
  std::vector<size_t> offsets;
  Clock::time_point rateOrigin{};
  uint64_t rateCount = 0;

  std::mutex mutex;
  std::condition_variable wake;
  History history;              // guarded by mutex
  std::vector<double> freshT;   // guarded by mutex: points since the last batch
  std::vector<double> freshV;   // guarded by mutex: their values, a row per point
  TlkResult lineResult = 0;     // guarded by mutex: the last failure since the last batch
  bool inFlight = false;        // guarded by mutex: a burst is queued or running
  Clock::time_point nextPost{};  // guarded by mutex: when the next burst is due

  std::mutex csvMutex;
  std::unique_ptr<CsvStream> csv;  // guarded by csvMutex
};

namespace {

using Shared = Sampler::Shared;

TlkResult setUp(Shared& s, TlkHandle line) {
  TlkBoardInfo info{};
  const TlkResult hr = TlkGetInfo(line, &info);
  if (TLK_FAILED(hr)) return hr;
  s.v4 = info.protocolVersion >= 4;
  if (s.v4) {
    std::vector<TlkOscVar> osc;
    for (const PageVariable& v : s.vars) osc.push_back(TlkOscVar{v.address, v.size});
    const TlkOscSetup setup{static_cast<uint8_t>(osc.size())};
    return TlkSetupOscilloscope(line, 0, &setup, osc.data());
  }
  std::vector<TlkScopeVar> scope;
  for (size_t i = 0; i < s.vars.size(); ++i) {
    if (s.vars[i].address > 0xFFFFFFFFu) return TLK_E_ADDR64_NOT_SUPPORTED;
    scope.push_back(TlkScopeVar{s.vars[i].size, static_cast<uint32_t>(s.vars[i].address),
                                s.sample.data() + s.offsets[i], s.vars[i].size});
  }
  return TlkSetupScope(line, static_cast<int>(scope.size()), scope.data());
}

TlkResult readOne(Shared& s, TlkHandle line) {
  if (s.v4) return TlkReadOscilloscopeData(line, 0, s.sample.data(), static_cast<uint32_t>(s.sample.size()), 1);
  return TlkReadScope(line);
}

// Under s.mutex: the points the burst took since it last had the lock
// into the history and the next batch.
void flushPending(Shared& s) {
  const size_t n = s.vars.size();
  for (size_t i = 0; i < s.pendingT.size(); ++i) s.history.add(s.pendingT[i], s.pendingV.data() + i * n);
  s.freshT.insert(s.freshT.end(), s.pendingT.begin(), s.pendingT.end());
  s.freshV.insert(s.freshV.end(), s.pendingV.begin(), s.pendingV.end());
  s.pendingT.clear();
  s.pendingV.clear();
}

// Ends a burst: the sampler's thread queues the next one at `next`.
void finish(Shared& s, Clock::time_point next, TlkResult failure) {
  std::lock_guard<std::mutex> guard(s.mutex);
  flushPending(s);
  s.inFlight = false;
  s.nextPost = next;
  if (TLK_FAILED(failure)) s.lineResult = failure;
  s.wake.notify_all();
}

// On the board's worker: samples until the line is wanted elsewhere or the
// burst's time is up, then queues itself again (or leaves the next burst to
// the sampler's thread when the next sample of a set rate is far off).
void burst(const std::shared_ptr<Shared>& shared, TlkHandle line) {
  Shared& s = *shared;
  Board& board = s.board;
  if (s.stop) return finish(s, Clock::now(), TLK_S_OK);
  if (line == nullptr) return finish(s, Clock::now() + kRetry, TLK_E_PORT_NOT_OPENED);
  if (board.heldByOther(s.client, TLK_FEATURE_SCOPE)) return finish(s, Clock::now() + kRetry, TLK_E_FEATURE_LOCKED);
  if (board.scopeHolder() != s.id) {
    const TlkResult hr = setUp(s, line);
    board.noteLineResult(hr);
    if (TLK_FAILED(hr)) return finish(s, Clock::now() + kRetry, hr);
    board.setScopeHolder(s.id);
    s.rateOrigin = Clock::now();
    s.rateCount = 0;
  }
  const auto period = s.rate > 0 ? std::chrono::duration<double>(1.0 / s.rate) : std::chrono::duration<double>(0);
  auto dueAt = [&] {
    return s.rateOrigin + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(s.rateCount));
  };
  const auto deadline = Clock::now() + kBurst;
  std::vector<double> values(s.vars.size());
  for (;;) {
    if (s.rate > 0) {
      const auto now = Clock::now();
      auto due = dueAt();
      if (due < now - kBehind) {  // the line was busy: no rush of samples to catch up
        s.rateOrigin = now;
        s.rateCount = 0;
        due = now;
      }
      if (due > now) {
        if (due - now > kNear || due > deadline || board.othersWaiting() || s.stop) break;
        std::this_thread::sleep_until(due);
      }
    }
    const auto before = Clock::now();
    const TlkResult hr = readOne(s, line);
    const auto after = Clock::now();
    if (TLK_FAILED(hr)) {
      board.noteLineResult(hr);
      board.setScopeHolder(0);  // a board that restarted has lost the setup
      return finish(s, after + kRetry, hr);
    }
    ++s.rateCount;
    for (size_t k = 0; k < s.vars.size(); ++k) values[k] = s.vars[k].value(s.sample.data() + s.offsets[k]);
    // The middle of the exchange, to the microsecond (short in JSON).
    const double t = std::round((std::chrono::duration<double>(before - s.start).count() +
                                 std::chrono::duration<double>(after - before).count() / 2) * 1e6) / 1e6;
    // Into the history when the lock is free at once: a page's request for
    // a view of the history holds it for a while, and the line does not
    // wait for that.
    s.pendingT.push_back(t);
    s.pendingV.insert(s.pendingV.end(), values.begin(), values.end());
    if (std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock); lock.owns_lock()) flushPending(s);
    if (after >= deadline || s.stop || board.othersWaiting()) break;
  }
  if (s.stop) return finish(s, Clock::now(), TLK_S_OK);
  const auto now = Clock::now();
  const auto next = s.rate > 0 ? dueAt() : now;
  if (next - now < kNear) {
    {
      std::lock_guard<std::mutex> guard(s.mutex);
      flushPending(s);
    }
    board.onLine([shared](TlkHandle l) { burst(shared, l); });  // still in flight
    return;
  }
  finish(s, next - std::chrono::milliseconds(1), TLK_S_OK);
}

}  // namespace

Sampler::Sampler(Board& board, ClientId client, int com, std::vector<PageVariable> variables, size_t historyPoints,
                 double rate, Deliver deliver)
    : m_shared(std::make_shared<Shared>(board, client, com, std::move(variables), historyPoints, rate)),
      m_deliver(std::move(deliver)) {
  m_thread = std::thread([this] { run(); });
}

Sampler::~Sampler() {
  {
    std::lock_guard<std::mutex> guard(m_shared->mutex);
    m_shared->stop = true;
  }
  m_shared->wake.notify_all();
  m_thread.join();
}

const std::vector<PageVariable>& Sampler::variables() const { return m_shared->vars; }

Json Sampler::sampling() const {
  Json j;
  j["type"] = "sampling";
  j["com"] = m_shared->com;
  Json vars = Json::array();
  for (const PageVariable& v : m_shared->vars) vars.push_back(v.json());
  j["variables"] = vars;
  j["t0"] = m_shared->t0Ms;
  j["rate"] = m_shared->rate;
  std::lock_guard<std::mutex> guard(m_shared->mutex);
  j["history"] = m_shared->history.capacity();
  return j;
}

void Sampler::run() {
  Shared& s = *m_shared;
  const std::shared_ptr<Shared> shared = m_shared;
  auto nextBatch = s.start + kBatch;
  std::unique_lock<std::mutex> lock(s.mutex);
  while (!s.stop) {
    const auto now = Clock::now();
    if (!s.inFlight && now >= s.nextPost) {
      s.inFlight = true;
      lock.unlock();
      s.board.onLine([shared](TlkHandle line) { burst(shared, line); });
      lock.lock();
      continue;
    }
    if (now >= nextBatch) {
      lock.unlock();
      deliverBatch(std::chrono::duration<double>(now - s.start).count());
      lock.lock();
      nextBatch = std::max(nextBatch + kBatch, now);
      continue;
    }
    s.wake.wait_until(lock, s.inFlight ? nextBatch : std::min(nextBatch, s.nextPost));
  }
}

void Sampler::deliverBatch(double seconds) {
  Shared& s = *m_shared;
  const size_t n = s.vars.size();
  std::vector<double> times, values;
  std::vector<Watch> watch(n);
  uint64_t total;
  TlkResult lineResult;
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    times.swap(s.freshT);
    values.swap(s.freshV);
    for (size_t k = 0; k < n; ++k) watch[k] = s.history.watch(k);
    total = s.history.total();
    lineResult = s.lineResult;
    s.lineResult = TLK_S_OK;
  }
  // The measured rate over the last second of batches.
  std::deque<std::pair<double, uint64_t>>& window = m_window;
  window.emplace_back(seconds, total);
  while (window.size() > kRateWindow) window.pop_front();
  const double span = window.back().first - window.front().first;
  const double rate = span > 0 ? static_cast<double>(window.back().second - window.front().second) / span : 0;

  Json batch;
  batch["type"] = "samples";
  batch["com"] = s.com;
  batch["total"] = total;
  batch["rate"] = rate;
  batch["t"] = times;
  Json v = Json::array(), w = Json::array();
  for (size_t k = 0; k < n; ++k) {
    Json column = Json::array();
    for (size_t i = 0; i < times.size(); ++i) column.push_back(values[i * n + k]);
    v.push_back(std::move(column));
    const Watch& x = watch[k];
    w.push_back(x.count == 0 ? Json{{"count", 0}}
                             : Json{{"last", x.last}, {"min", x.min}, {"max", x.max}, {"mean", x.mean()},
                                    {"count", x.count}});
  }
  batch["v"] = std::move(v);
  batch["watch"] = std::move(w);
  if (TLK_FAILED(lineResult)) batch["lineResult"] = lineResult;

  std::string csvFailure, csvPath;
  uint64_t csvRows = 0;
  {
    std::lock_guard<std::mutex> guard(s.csvMutex);
    if (s.csv) {
      bool ok = s.csv->write(times.data(), values.data(), times.size(), &csvFailure);
      if (ok && Clock::now() - m_lastFlush >= kFlush) {
        ok = s.csv->flush(&csvFailure);
        m_lastFlush = Clock::now();
      }
      csvRows = s.csv->rows();
      csvPath = s.csv->path();
      if (ok) batch["csvRows"] = csvRows; else s.csv.reset();
    }
  }
  m_deliver(std::move(batch));
  if (!csvFailure.empty()) {
    m_deliver(Json{{"type", "error"}, {"com", s.com}, {"error", csvFailure}});
    m_deliver(Json{{"type", "csv"}, {"com", s.com}, {"on", false}, {"file", csvPath}, {"rows", csvRows}});
  }
}

bool Sampler::history(double from, double to, size_t points, size_t maxRaw, Json* answer, std::string* why) {
  Shared& s = *m_shared;
  Json& j = *answer;
  j["type"] = "history";
  j["com"] = s.com;
  j["from"] = from;
  j["to"] = to;
  std::lock_guard<std::mutex> guard(s.mutex);
  if (points == 0) {
    if (s.history.countIn(from, to) > maxRaw) {
      *why = "the range holds more than " + std::to_string(maxRaw) + " points; narrow it";
      return false;
    }
    RawPoints raw = s.history.raw(from, to);
    j["count"] = raw.t.size();
    j["t"] = std::move(raw.t);
    j["v"] = std::move(raw.v);
    return true;
  }
  Decimated d = s.history.decimate(from, to, points);
  j["t"] = std::move(d.t);
  j["min"] = std::move(d.min);
  j["max"] = std::move(d.max);
  j["count"] = d.count;
  return true;
}

void Sampler::startCsv(std::unique_ptr<CsvStream> stream) {
  std::lock_guard<std::mutex> guard(m_shared->csvMutex);
  m_shared->csv = std::move(stream);
}

uint64_t Sampler::stopCsv(std::string* path) {
  std::lock_guard<std::mutex> guard(m_shared->csvMutex);
  if (!m_shared->csv) return 0;
  std::string ignored;
  m_shared->csv->flush(&ignored);
  const uint64_t rows = m_shared->csv->rows();
  *path = m_shared->csv->path();
  m_shared->csv.reset();
  return rows;
}

}  // namespace tlk::serve::web
