// Benchmarks of tlk serve on loopback, each against a direct open of a line
// of the same kind in the same run (tlk-sim boards on pseudo-terminals,
// served by this process; the server a child process). Each runs on an
// unpaced pty (argument 0: the server's own overhead) and on ptys paced like
// a UART at 115200 and 1000000 bit/s (what a user of such a board sees):
//   BM_ServeExchange: one exchange (a 4-byte variable read) through the
//     server beside the same exchange on a directly opened board, alternated
//     (counter "ratio" = served / direct; goal at most 1.15).
//   BM_ServeFourClients: four clients on one board, aggregate exchanges per
//     second, beside one client's direct rate, in alternating rounds
//     (counter "ratio"; goal at least 0.9: the server keeps the line busy
//     while answers travel).
//   BM_ServeEightBoards: eight boards on one server with one client each,
//     beside one board served alone (counter "min_ratio", the slowest
//     board's rate over the lone board's; goal at least 0.9), and the same
//     for eight boards opened directly at once (counter "direct_min_ratio":
//     how far eight lines at once scale on this machine without a server).
//   BM_LoopbackRoundTrip: a bare TCP round trip on loopback between two
//     threads (TCP_NODELAY, blocking reads), the least a served exchange
//     adds to a direct one.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serve/serve_process.h"
#include "tlkcom.h"
#include "tlksim.h"

namespace {

using Clock = std::chrono::steady_clock;
using tlkserve::ServeProcess;

constexpr uint64_t kCounter = 0x20000100;  // a variable of the v4 board

// A board paced like a UART at `pace` bit/s; 0: as fast as the pty goes.
std::unique_ptr<tlksim::PtyTarget> Board(uint32_t pace) {
  tlksim::ServeOptions options;
  options.paceBaud = pace;
  return std::make_unique<tlksim::PtyTarget>(tlksim::BoardPreset("v4"), tlksim::Faults{}, options);
}

// The line speed of a board paced at `pace`.
uint32_t Speed(uint32_t pace) { return pace != 0 ? pace : 115200; }

std::string PaceLabel(uint32_t pace) {
  return pace == 0 ? "unpaced pty" : "pty paced at " + std::to_string(pace) + " bit/s";
}

// A server of `boards` at `speed`, one -d each, with their COM numbers in
// order.
std::unique_ptr<ServeProcess> Serve(const std::vector<std::unique_ptr<tlksim::PtyTarget>>& boards, uint32_t speed,
                                    std::vector<int>* coms) {
  std::vector<std::string> args{"-b", std::to_string(speed)};
  if (const char* threads = std::getenv("TLK_BENCH_SERVE_THREADS")) {
    args.push_back("--threads");
    args.push_back(threads);
  }
  for (const auto& b : boards) {
    args.push_back("-d");
    args.push_back(b->DevicePath());
  }
  auto server = std::make_unique<ServeProcess>(args);
  // Boards are numbered in the order given, from the first free number.
  const std::string& doc = server->listening();
  for (size_t at = doc.find("\"com\":"); at != std::string::npos; at = doc.find("\"com\":", at + 1))
    coms->push_back(std::atoi(doc.c_str() + at + 6));
  return server;
}

TlkHandle Open(const std::wstring& connect) {
  TlkHandle h = nullptr;
  if (TlkOpenComEx(&h, connect.c_str()) < 0) return nullptr;
  TlkBoardInfo info{};
  if (TlkGetInfo(h, &info) < 0) {
    TlkCloseCom(h);
    return nullptr;
  }
  return h;
}

// Exchanges per second of `h` for `seconds`.
double Rate(TlkHandle h, double seconds) {
  uint32_t value = 0;
  uint64_t n = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (TlkReadVar32(h, &value, kCounter) < 0) return 0;
    ++n;
  }
  return static_cast<double>(n) / seconds;
}

// One thread per connect string, each with its own session (opened on that
// thread, as a user's program would), measuring rates on request.
class Clients {
public:
  explicit Clients(const std::vector<std::wstring>& connects) : m_rates(connects.size(), 0) {
    for (size_t i = 0; i < connects.size(); ++i) m_threads.emplace_back([this, i, c = connects[i]] { serve(i, c); });
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [this] { return m_opened == m_threads.size(); });
  }
  ~Clients() {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    for (auto& t : m_threads) t.join();
  }
  bool ok() const { return m_failed == 0; }
  // The exchanges per second of each client in `which` over the same
  // `seconds`, all at once (the others idle); 0 for a failed one.
  std::vector<double> rates(const std::vector<size_t>& which, double seconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_which = which;
    m_seconds = seconds;
    m_done = 0;
    ++m_round;
    m_wake.notify_all();
    m_wake.wait(lock, [this] { return m_done == m_which.size(); });
    std::vector<double> out;
    for (size_t i : which) out.push_back(m_rates[i]);
    return out;
  }

private:
  void serve(size_t index, const std::wstring& connect) {
    TlkHandle h = Open(connect);
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (h == nullptr) ++m_failed;
    ++m_opened;
    m_wake.notify_all();
    for (;;) {
      m_wake.wait(lock, [&] { return m_stop || m_round != seen; });
      if (m_stop) break;
      seen = m_round;
      if (std::find(m_which.begin(), m_which.end(), index) == m_which.end()) continue;
      const double seconds = m_seconds;
      lock.unlock();
      const double r = h != nullptr ? Rate(h, seconds) : 0;
      lock.lock();
      m_rates[index] = r;
      ++m_done;
      m_wake.notify_all();
    }
    lock.unlock();
    TlkCloseCom(h);
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::vector<std::thread> m_threads;
  std::vector<double> m_rates;   // guarded by m_mutex
  std::vector<size_t> m_which;   // guarded by m_mutex
  double m_seconds = 0;          // guarded by m_mutex
  uint64_t m_round = 0;          // guarded by m_mutex
  size_t m_done = 0;             // guarded by m_mutex
  size_t m_opened = 0;           // guarded by m_mutex
  size_t m_failed = 0;           // guarded by m_mutex
  bool m_stop = false;           // guarded by m_mutex
};

// The connect string of a direct open of `board` as COM `com`.
std::wstring DirectConnect(const tlksim::PtyTarget& board, int com, uint32_t speed) {
  setenv(("TLK_COM" + std::to_string(com)).c_str(), board.DevicePath().c_str(), 1);
  return L"RS232;port=COM" + std::to_wstring(com) + L";speed=" + std::to_wstring(speed);
}

double Sum(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum;
}

void BM_ServeExchange(benchmark::State& state) {
  const auto pace = static_cast<uint32_t>(state.range(0));
  std::vector<std::unique_ptr<tlksim::PtyTarget>> boards;
  boards.push_back(Board(pace));
  auto direct = Board(pace);
  std::vector<int> coms;
  auto server = Serve(boards, Speed(pace), &coms);
  TlkHandle served = coms.empty() ? nullptr : Open(server->connect(coms[0]));
  TlkHandle local = Open(DirectConnect(*direct, 40, Speed(pace)));
  if (served == nullptr || local == nullptr) {
    state.SkipWithError("no connection");
  } else {
    double servedNs = 0, directNs = 0;
    uint32_t value = 0;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      const TlkResult a = TlkReadVar32(served, &value, kCounter);
      const auto t1 = Clock::now();
      const TlkResult b = TlkReadVar32(local, &value, kCounter);
      const auto t2 = Clock::now();
      if (a < 0 || b < 0) {
        state.SkipWithError("exchange failed");
        break;
      }
      servedNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
      directNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["served_us"] = servedNs / n / 1000.0;
    state.counters["direct_us"] = directNs / n / 1000.0;
    state.counters["ratio"] = directNs > 0 ? servedNs / directNs : 0;
  }
  TlkCloseCom(served);
  TlkCloseCom(local);
  state.SetLabel("4-byte variable read, v4 board, " + PaceLabel(pace));
}
BENCHMARK(BM_ServeExchange)->UseRealTime()->MinTime(1.0)->Arg(0)->Arg(115200)->Arg(1000000);

void BM_ServeFourClients(benchmark::State& state) {
  constexpr size_t kClients = 4;
  constexpr int kRounds = 4;
  constexpr double kSeconds = 0.5;  // each round: a direct window, then a served one
  const auto pace = static_cast<uint32_t>(state.range(0));
  std::vector<std::unique_ptr<tlksim::PtyTarget>> boards;
  boards.push_back(Board(pace));
  auto direct = Board(pace);
  std::vector<int> coms;
  auto server = Serve(boards, Speed(pace), &coms);
  for (auto _ : state) {
    Clients local({DirectConnect(*direct, 41, Speed(pace))});
    Clients served(std::vector<std::wstring>(kClients, coms.empty() ? L"" : server->connect(coms[0])));
    bool failed = coms.empty() || !local.ok() || !served.ok();
    double directRate = 0;
    double servedRate = 0;
    // Rounds alternate so that a change of the machine's load meets both.
    for (int round = 0; round < kRounds && !failed; ++round) {
      const double d = local.rates({0}, kSeconds)[0];
      const std::vector<double> rates = served.rates({0, 1, 2, 3}, kSeconds);
      failed = d == 0 || *std::min_element(rates.begin(), rates.end()) == 0;
      directRate += d / kRounds;
      servedRate += Sum(rates) / kRounds;
    }
    if (failed) {
      state.SkipWithError("a client failed");
      break;
    }
    state.counters["direct_per_s"] = directRate;
    state.counters["served_per_s"] = servedRate;
    state.counters["ratio"] = servedRate / directRate;
  }
  state.SetLabel("4 clients on one v4 board, aggregate, " + PaceLabel(pace));
}
BENCHMARK(BM_ServeFourClients)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond)->Arg(0)->Arg(115200)->Arg(1000000);

void BM_ServeEightBoards(benchmark::State& state) {
  constexpr size_t kBoards = 8;
  constexpr int kRounds = 3;
  constexpr double kSeconds = 0.5;
  const auto pace = static_cast<uint32_t>(state.range(0));
  std::vector<std::unique_ptr<tlksim::PtyTarget>> boards;
  std::vector<std::unique_ptr<tlksim::PtyTarget>> directBoards;
  for (size_t i = 0; i < kBoards; ++i) {
    boards.push_back(Board(pace));
    directBoards.push_back(Board(pace));
  }
  std::vector<int> coms;
  auto server = Serve(boards, Speed(pace), &coms);
  for (auto _ : state) {
    std::vector<std::wstring> servedConnects;
    std::vector<std::wstring> directConnects;
    for (size_t i = 0; i < kBoards && i < coms.size(); ++i) {
      servedConnects.push_back(server->connect(coms[i]));
      directConnects.push_back(DirectConnect(*directBoards[i], 50 + static_cast<int>(i), Speed(pace)));
    }
    Clients served(servedConnects);
    Clients direct(directConnects);
    const std::vector<size_t> all{0, 1, 2, 3, 4, 5, 6, 7};
    bool failed = servedConnects.size() != kBoards || !served.ok() || !direct.ok();
    // Rounds alternate: one board alone (the others idle), then all eight,
    // served and direct, so that a change of the machine's load meets all.
    double alone = 0, slowest = 0, mean = 0, directAlone = 0, directSlowest = 0;
    for (int round = 0; round < kRounds && !failed; ++round) {
      const double a = served.rates({0}, kSeconds)[0];
      const std::vector<double> rates = served.rates(all, kSeconds);
      const double da = direct.rates({0}, kSeconds)[0];
      const std::vector<double> directRates = direct.rates(all, kSeconds);
      const double low = *std::min_element(rates.begin(), rates.end());
      const double directLow = *std::min_element(directRates.begin(), directRates.end());
      failed = a == 0 || low == 0 || da == 0 || directLow == 0;
      alone += a / kRounds;
      slowest += low / kRounds;
      mean += Sum(rates) / kBoards / kRounds;
      directAlone += da / kRounds;
      directSlowest += directLow / kRounds;
    }
    if (failed) {
      state.SkipWithError("a board failed");
      break;
    }
    state.counters["alone_per_s"] = alone;
    state.counters["mean_per_s"] = mean;
    state.counters["min_ratio"] = slowest / alone;
    state.counters["direct_alone_per_s"] = directAlone;
    state.counters["direct_min_ratio"] = directSlowest / directAlone;
  }
  state.SetLabel("8 v4 boards, one client each, " + PaceLabel(pace));
}
BENCHMARK(BM_ServeEightBoards)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond)->Arg(0)->Arg(115200)->Arg(1000000);

void BM_LoopbackRoundTrip(benchmark::State& state) {
  // An echo thread on one end, this thread on the other: what one request
  // and its reply cost on loopback TCP with nothing else in between.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    state.SkipWithError("no loopback socket");
    if (listener >= 0) close(listener);
    return;
  }
  const int on = 1;
  std::thread echo([listener, on] {
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    uint8_t buffer[64];
    for (ssize_t n; (n = recv(peer, buffer, sizeof buffer, 0)) > 0;) (void)!send(peer, buffer, static_cast<size_t>(n), 0);
    close(peer);
  });
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  bool ok = client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (ok) setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  uint8_t frame[20] = {};  // an exchange request's size
  for (auto _ : state) {
    if (!ok) break;
    size_t got = 0;
    ok = send(client, frame, sizeof frame, 0) == static_cast<ssize_t>(sizeof frame);
    while (ok && got < sizeof frame) {
      const ssize_t n = recv(client, frame + got, sizeof frame - got, 0);
      ok = n > 0;
      got += ok ? static_cast<size_t>(n) : 0;
    }
  }
  if (!ok) state.SkipWithError("loopback round trip failed");
  if (client >= 0) close(client);
  if (!ok) shutdown(listener, SHUT_RDWR);  // the echo thread may still wait in accept
  echo.join();
  close(listener);
  state.SetLabel("20 bytes each way, TCP_NODELAY, blocking reads");
}
BENCHMARK(BM_LoopbackRoundTrip)->UseRealTime()->MinTime(0.5)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The tool of this build and a settings folder of the run's own, for the
  // server's token file.
#ifdef TLK_BENCH_TOOL
  setenv("TLK_EXE", TLK_BENCH_TOOL, 0);
#endif
  char dir[] = "/tmp/tlk-serve-bench-XXXXXX";
  if (mkdtemp(dir) != nullptr) setenv("TLK_SETTINGS_DIR", dir, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
