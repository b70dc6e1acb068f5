// The page's sampling of one board for one page session: all plotted
// variables in one exchange per sample through the library's scope service
// (the oscilloscope on V4 boards, the legacy scope otherwise), taken in
// bursts on the board's worker: a burst takes samples until another job
// waits for the line or 10 ms passed, then queues itself again behind the
// others, so that no sample waits for a handoff between threads. With a
// rate, samples are taken at that rate (as far as the line allows).
//
// The points go into a History (the ring the page zooms into; a burst that
// finds it locked by a page's request for a view keeps sampling and adds
// its points once the lock is free) and to the sampler's own thread, which hands them with the watch figures and the
// measured samples per second to `deliver` about every 20 ms, and writes
// them to the CSV stream when one is on.
//
// Threads: constructed and destroyed by one thread (the destructor waits
// for the sampler's thread; a burst still queued finds the sampling
// stopped); history(), startCsv() and stopCsv() from any thread; `deliver`
// runs on the sampler's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../json.h"
#include "../feature_locks.h"
#include "csv_stream.h"
#include "history.h"
#include "page_variable.h"

namespace tlk::serve {
class Board;
}

namespace tlk::serve::web {

class Sampler final {
public:
  using Deliver = std::function<void(Json message)>;

  // `variables`: 1 to 8; `rate` in Hz, 0: as fast as the line allows.
  // `client`: the page's; while another client holds the board's scope
  // lock, no sample is taken (the batches carry TLK_E_FEATURE_LOCKED).
  Sampler(Board& board, ClientId client, int com, std::vector<PageVariable> variables, size_t historyPoints,
          double rate, Deliver deliver);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // {"type":"sampling","com","variables":[...],"t0","rate","history"}
  Json sampling() const;
  const std::vector<PageVariable>& variables() const;
  // {"type":"history",...}: min/max in `points` buckets, or with `points`
  // 0 the raw points (at most `maxRaw`; false with `why` beyond).
  bool history(double from, double to, size_t points, size_t maxRaw, Json* answer, std::string* why);
  // Streams every sample from now on into `stream` (replacing one before).
  void startCsv(std::unique_ptr<CsvStream> stream);
  // Ends the stream; its rows so far, and its path.
  uint64_t stopCsv(std::string* path);

  struct Shared;  // what the bursts on the worker share with the sampler

private:
  void run();
  void deliverBatch(double seconds);

  std::shared_ptr<Shared> m_shared;
  Deliver m_deliver;
  // The sampler thread's: (seconds, total) of the last batches, for the
  // measured rate; when the CSV stream was flushed last.
  std::deque<std::pair<double, uint64_t>> m_window;
  std::chrono::steady_clock::time_point m_lastFlush = std::chrono::steady_clock::now();
  std::thread m_thread;
};

}  // namespace tlk::serve::web
