// See sampler.h.
#include "sampler.h"

#include <chrono>
#include <cstring>
#include <future>

#include "../board.h"

namespace tlk::serve::web {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBatchPeriod = std::chrono::milliseconds(50);

double valueOf(uint64_t raw, const SampledVariable& v) {
  const unsigned bits = v.size * 8u;
  const uint64_t mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
  raw &= mask;
  if (v.isSigned && bits < 64 && (raw >> (bits - 1)) != 0) return static_cast<double>(static_cast<int64_t>(raw | ~mask));
  return static_cast<double>(raw);
}

}  // namespace

Sampler::Sampler(Board& board, std::vector<SampledVariable> variables, size_t historyPoints, Deliver deliver)
    : m_board(board),
      m_variables(std::move(variables)),
      m_buffers(m_variables.size()),
      m_history(m_variables.size(), historyPoints),
      m_deliver(std::move(deliver)) {
  m_thread = std::thread([this] { run(); });
}

Sampler::~Sampler() {
  m_stop = true;
  m_thread.join();
}

TlkResult Sampler::onLine(const std::function<TlkResult(TlkHandle)>& job) {
  std::promise<TlkResult> done;
  m_board.onLine([&done, &job](TlkHandle line) { done.set_value(line == nullptr ? TLK_E_PORT_NOT_OPENED : job(line)); });
  return done.get_future().get();
}

void Sampler::run() {
  std::vector<TlkScopeVar> records(m_variables.size());
  for (size_t i = 0; i < m_variables.size(); ++i)
    records[i] = TlkScopeVar{m_variables[i].size, m_variables[i].address, &m_buffers[i], sizeof(uint64_t)};
  const TlkResult setup = onLine([&](TlkHandle line) {
    return TlkSetupScope(line, static_cast<int>(records.size()), records.data());
  });
  if (setup < 0) {
    Json error;
    error["type"] = "error";
    error["error"] = "the board refused the sampling setup";
    error["result"] = setup;
    m_deliver(error);
    return;
  }
  const Clock::time_point start = Clock::now();
  Clock::time_point lastBatch = start;
  uint64_t delivered = 0, atLastBatch = 0;
  std::vector<double> values(m_variables.size());
  while (!m_stop) {
    std::vector<uint64_t> raw(m_variables.size());
    const TlkResult hr = onLine([&](TlkHandle line) {
      const TlkResult r = TlkReadScope(line);
      if (r >= 0) raw = m_buffers;  // copied on the worker, which wrote them
      return r;
    });
    const Clock::time_point now = Clock::now();
    if (hr >= 0) {
      for (size_t i = 0; i < m_variables.size(); ++i) values[i] = valueOf(raw[i], m_variables[i]);
      m_history.add(std::chrono::duration<double>(now - start).count(), values);
    }
    if (now - lastBatch < kBatchPeriod) continue;
    const uint64_t fresh = std::min<uint64_t>(m_history.total() - delivered, m_history.size());
    Json batch;
    batch["type"] = "samples";
    batch["total"] = m_history.total();
    batch["rate"] = static_cast<double>(m_history.total() - atLastBatch) /
                    std::chrono::duration<double>(now - lastBatch).count();
    Json t = Json::array(), v = Json::array(), watch = Json::array();
    for (size_t i = fresh; i-- > 0;) t.push_back(m_history.time(i));
    for (size_t k = 0; k < m_variables.size(); ++k) {
      Json column = Json::array();
      for (size_t i = fresh; i-- > 0;) column.push_back(m_history.value(k, i));
      v.push_back(column);
      const Watch& w = m_history.watch(k);
      watch.push_back(w.count == 0 ? Json{{"count", 0}}
                                   : Json{{"last", w.last}, {"min", w.min}, {"max", w.max}, {"mean", w.mean()},
                                          {"count", w.count}});
    }
    batch["t"] = t;
    batch["v"] = v;
    batch["watch"] = watch;
    if (hr < 0) batch["lineResult"] = hr;
    delivered = m_history.total();
    atLastBatch = delivered;
    lastBatch = now;
    m_deliver(batch);
  }
}

}  // namespace tlk::serve::web
