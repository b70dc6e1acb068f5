// A capture of the board's recorder (the library's recorder service,
// instance 0) set up from the page: the variables sampled inside the target
// every base time x the divisor, `pretrigger` points kept from before the
// trigger (a variable crossing a threshold on a rising or falling edge) or
// none when the capture starts at once. Its own thread sets the recorder
// up and starts it, asks for its state ten times a second and pushes it
// ({"type":"recorder","state":"armed"|"triggered"|"done"|"failed",
// "progress"}), then reads the capture back and pushes it ({"type":
// "capture",...}, the trigger at index `pretrigger`). The page holds the
// server's recorder lock of the board meanwhile, so that no other client's
// recorder requests come between.
//
// Threads: constructed and destroyed by one thread (the destructor stops a
// capture that is still running and waits for the thread); `deliver` runs
// on the recorder's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../../json.h"
#include "../feature_locks.h"
#include "page_variable.h"

namespace tlk::serve {
class Board;
}

namespace tlk::serve::web {

struct RecordSetup {
  std::vector<PageVariable> variables;  // 1 to 8
  uint32_t samples = 0;
  uint32_t pretrigger = 0;  // below samples
  double period = 0;        // seconds; 0: `divisor` counts
  uint32_t divisor = 1;
  std::optional<PageVariable> trigger;
  bool rising = true;
  double threshold = 0;
};

class PageRecorder final {
public:
  using Deliver = std::function<void(Json message)>;

  PageRecorder(Board& board, ClientId client, int com, RecordSetup setup, Deliver deliver);
  ~PageRecorder();
  PageRecorder(const PageRecorder&) = delete;
  PageRecorder& operator=(const PageRecorder&) = delete;

  // True until the capture was pushed or failed.
  bool running() const { return !m_finished; }

private:
  void run();
  // One recorder message.
  void push(const char* state, double progress, TlkResult result = TLK_S_OK, const std::string& error = "");
  // Waits `ms` or until stopped; false when stopped.
  bool pause(int ms);

  Board& m_board;
  const ClientId m_client;
  const int m_com;
  const RecordSetup m_setup;
  Deliver m_deliver;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;  // guarded by m_mutex
  std::atomic<bool> m_finished{false};
  std::thread m_thread;
};

// The threshold of a trigger variable as its low `size` bytes (floats as
// their bits); false with `why` when it does not fit.
bool thresholdBits(const PageVariable& var, double threshold, uint64_t* bits, std::string* why);

}  // namespace tlk::serve::web
