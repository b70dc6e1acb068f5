// One board of the server: its line (a session of the library, opened once
// with the library's own serial transport or its remote-serial plug-in),
// the clients attached to it, their feature locks, and a worker thread that
// carries the clients' packets onto the line one whole exchange at a time,
// in the order they arrived. The line's timeouts and late-answer handling
// are the library's, so a silent or vanished board gives each client the
// line's code within the line's timeouts.
//
// Threads: the members may be called from any thread; the clients, locks
// and speed are guarded by the board's lock. The line belongs to the worker,
// which runs the board's own executor: the connection of a client alone on
// the board moves its socket there, so that its requests are read, carried
// onto the line and answered on that one thread, with no handoff between
// threads (and each board scales on its own thread). Completions run on the
// worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "../json.h"
#include "feature_locks.h"
#include "requests.h"
#include "tlkcom.h"

namespace tlk::serve {

// How a board's line is opened.
struct LineSpec {
  int com = 0;               // the number clients name it by
  std::string label;         // what it is, for people: a device path, a connect string
  std::wstring connect;      // the connect string of the line at `speed`
  uint32_t speed = 0;        // the line's speed; 0 when the connect string does not say
  // When set: the connect string at another speed (a serial line); empty
  // when the speed is fixed by the connect string (a plug-in's line).
  std::function<std::wstring(uint32_t)> atSpeed;
};

class Board final {
public:
  using AttachDone = std::function<void(TlkResult, std::string why)>;
  using ExchangeDone = std::function<void(TlkResult, std::vector<uint8_t> response)>;
  using Executor = boost::asio::io_context::executor_type;

  explicit Board(LineSpec spec);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Opens the line; a line that does not open leaves the board disabled
  // (clients are refused with TLK_E_SERVER_PORT_DISABLED) and `*why` says
  // why. Before the first client.
  bool open(std::string* why);

  int com() const { return m_spec.com; }
  bool enabled() const { return m_enabled; }
  const std::string& label() const { return m_spec.label; }
  // The worker's executor: its handlers run one at a time on the worker,
  // beside the line's jobs.
  Executor executor() { return m_io.get_executor(); }

  // Attaches `client`: refused when the board is disabled, held
  // exclusively by another, shared while `exclusive` is asked, or in use
  // at another speed (a client alone on a serial line gets its speed).
  // `done` runs at once on the calling thread, or on the worker after the
  // line changed speed.
  void attach(ClientId client, uint32_t speed, bool exclusive, AttachDone done);
  // Detaches `client` and releases its locks.
  void detach(ClientId client);

  // The clients attached now.
  size_t clients() const;

  TlkResult lockFeature(ClientId client, int32_t feature, bool lock);
  // True when a client other than `client` holds `feature` (the page's
  // sampling gives way to another client's scope lock).
  bool heldByOther(ClientId client, int32_t feature) const;

  // Carries out the exchange of `request`, or refuses it at once (a feature
  // another client holds). On the worker it runs at once, from any other
  // thread it is queued behind the jobs before it. `done` runs on the
  // worker (or at once for a refusal) with the line's result and the
  // response bytes received.
  void exchange(ClientId client, const Request& request, ExchangeDone done);

  // Queues `job` behind the exchanges before it; it runs on the worker with
  // the line (the page's sampling and writes go through the library's own
  // services this way).
  void onLine(std::function<void(TlkHandle line)> job);
  // For a job on the worker: true when others may want the line (a job that
  // takes many exchanges in a row yields to them): jobs wait on the worker,
  // or a client is attached (its requests wait in its socket, which the
  // worker reads between two jobs).
  bool othersWaiting() const;
  // For a job on the worker: notes a result of its own exchange, so that a
  // device that went away is opened anew.
  void noteLineResult(TlkResult hr) { noteLine(hr); }
  // For a job on the worker: the page's sampler whose scope setup the line
  // holds (0: none, or another client may have changed it since).
  uint64_t scopeHolder() const { return m_scopeHolder; }
  void setScopeHolder(uint64_t holder) { m_scopeHolder = holder; }

  // Once a second: the exchanges per second of the last second.
  void tick();
  // {"com","line","enabled","speed","clients","exclusive","locks","exchanges","exchangesPerSecond"}
  Json status() const;

private:
  void post(std::function<void()> job);
  void run();
  // On the worker: one exchange on the line.
  void carryOut(const Request& request, const ExchangeDone& done);
  // On the worker: the line at `speed`.
  TlkResult reopen(uint32_t speed);
  // On the worker: after an exchange's result `hr`, notes a line whose
  // device went away.
  void noteLine(TlkResult hr);
  // On the worker: true when the line can be used, opening a lost one anew
  // (at most every 250 ms) once its device is back.
  bool lineUsable();

  const LineSpec m_spec;
  bool m_enabled = false;  // set by open(), before any client
  std::string m_disabledWhy;

  mutable std::mutex m_stateMutex;
  std::set<ClientId> m_clients;  // guarded by m_stateMutex
  ClientId m_exclusive = 0;      // guarded by m_stateMutex; 0: none
  uint32_t m_speed = 0;          // guarded by m_stateMutex
  FeatureLocks m_locks;          // guarded by m_stateMutex
  uint64_t m_lastCount = 0;      // guarded by m_stateMutex
  uint64_t m_rate = 0;           // guarded by m_stateMutex
  std::atomic<uint64_t> m_exchanges{0};

  TlkHandle m_line = nullptr;  // the worker's, after open()
  bool m_lineLost = false;     // the worker's: the device went away
  std::chrono::steady_clock::time_point m_lastReopen{};  // the worker's
  uint64_t m_scopeHolder = 0;  // the worker's
  boost::asio::io_context m_io{1};  // run by the worker alone
  boost::asio::executor_work_guard<Executor> m_work{m_io.get_executor()};
  std::atomic<size_t> m_posted{0};  // jobs posted and not yet begun
  std::thread m_worker;
};

}  // namespace tlk::serve
