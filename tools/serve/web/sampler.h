// The page's sampling of one board: its own thread asks the board's worker
// for one sample of every plotted variable at a time (the library's scope
// service, one exchange per sample), as fast as the line allows, keeps them
// in a History and hands the new points with the watch figures and the
// measured samples per second to `deliver` about twenty times a second.
//
// Threads: constructed and destroyed by one thread (the destructor waits
// for the sampling thread); `deliver` runs on the sampling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "../json.h"
#include "history.h"

namespace tlk::serve {
class Board;
}

namespace tlk::serve::web {

struct SampledVariable {
  uint32_t address = 0;
  uint8_t size = 4;  // 1, 2 or 4
  bool isSigned = false;
};

class Sampler final {
public:
  using Deliver = std::function<void(Json batch)>;

  // `variables`: 1 to 8.
  Sampler(Board& board, std::vector<SampledVariable> variables, size_t historyPoints, Deliver deliver);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

private:
  void run();
  // On the board's worker, waited for: one job with the line.
  TlkResult onLine(const std::function<TlkResult(TlkHandle)>& job);

  Board& m_board;
  const std::vector<SampledVariable> m_variables;
  std::vector<uint64_t> m_buffers;  // the scope service writes each value here
  History m_history;
  Deliver m_deliver;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace tlk::serve::web
