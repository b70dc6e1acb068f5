// Benchmarks of tlk serve on loopback, each against a direct open of a line
// of the same kind in the same run (tlk-sim boards on pseudo-terminals,
// served by this process; the server a child process):
//   BM_ServeExchange: one exchange (a 4-byte variable read) through the
//     server beside the same exchange on a directly opened board, alternated
//     (counter "ratio" = served / direct; goal at most 1.15).
//   BM_ServeFourClients: four clients on one board, aggregate exchanges per
//     second, beside one client's direct rate (counter "ratio"; goal at
//     least 0.9: the server keeps the line busy while answers travel).
//   BM_ServeEightBoards: eight boards on one server with one client each,
//     beside one board served alone (counter "min_ratio", the slowest
//     board's rate over the lone board's; goal at least 0.9).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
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

std::unique_ptr<tlksim::PtyTarget> Board() {
  return std::make_unique<tlksim::PtyTarget>(tlksim::BoardPreset("v4"));
}

// A server of `boards`, one -d each, with their COM numbers in order.
std::unique_ptr<ServeProcess> Serve(const std::vector<std::unique_ptr<tlksim::PtyTarget>>& boards,
                                    std::vector<int>* coms) {
  std::vector<std::string> args;
  if (const char* threads = std::getenv("TLK_BENCH_SERVE_THREADS")) args = {"--threads", threads};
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

TlkHandle OpenDirect(const tlksim::PtyTarget& board, int com) {
  setenv(("TLK_COM" + std::to_string(com)).c_str(), board.DevicePath().c_str(), 1);
  return Open(L"RS232;port=COM" + std::to_wstring(com) + L";speed=115200");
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

void BM_ServeExchange(benchmark::State& state) {
  std::vector<std::unique_ptr<tlksim::PtyTarget>> boards;
  boards.push_back(Board());
  auto direct = Board();
  std::vector<int> coms;
  auto server = Serve(boards, &coms);
  TlkHandle served = coms.empty() ? nullptr : Open(server->connect(coms[0]));
  TlkHandle local = OpenDirect(*direct, 40);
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
  state.SetLabel("4-byte variable read, v4 board on a pty");
}
BENCHMARK(BM_ServeExchange)->UseRealTime()->MinTime(1.0);

void BM_ServeFourClients(benchmark::State& state) {
  constexpr int kClients = 4;
  constexpr double kSeconds = 1.0;
  std::vector<std::unique_ptr<tlksim::PtyTarget>> boards;
  boards.push_back(Board());
  auto direct = Board();
  std::vector<int> coms;
  auto server = Serve(boards, &coms);
  for (auto _ : state) {
    TlkHandle local = OpenDirect(*direct, 41);
    const double directRate = local != nullptr ? Rate(local, kSeconds) : 0;
    TlkCloseCom(local);
    std::atomic<uint64_t> total{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        TlkHandle h = coms.empty() ? nullptr : Open(server->connect(coms[0]));
        const double r = h != nullptr ? Rate(h, kSeconds) : 0;
        if (r == 0) failed = true;
        total += static_cast<uint64_t>(r * kSeconds);
        TlkCloseCom(h);
      });
    }
    for (auto& t : clients) t.join();
    if (failed || directRate == 0) {
      state.SkipWithError("a client failed");
      break;
    }
    const double aggregate = static_cast<double>(total) / kSeconds;
    state.counters["direct_per_s"] = directRate;
    state.counters["served_per_s"] = aggregate;
    state.counters["ratio"] = aggregate / directRate;
  }
  state.SetLabel("4 clients on one v4 board, aggregate");
}
BENCHMARK(BM_ServeFourClients)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_ServeEightBoards(benchmark::State& state) {
  constexpr int kBoards = 8;
  constexpr double kSeconds = 1.0;
  for (auto _ : state) {
    double alone = 0;
    {
      std::vector<std::unique_ptr<tlksim::PtyTarget>> one;
      one.push_back(Board());
      std::vector<int> coms;
      auto server = Serve(one, &coms);
      TlkHandle h = coms.empty() ? nullptr : Open(server->connect(coms[0]));
      alone = h != nullptr ? Rate(h, kSeconds) : 0;
      TlkCloseCom(h);
    }
    std::vector<std::unique_ptr<tlksim::PtyTarget>> boards;
    for (int i = 0; i < kBoards; ++i) boards.push_back(Board());
    std::vector<int> coms;
    auto server = Serve(boards, &coms);
    std::vector<double> rates(kBoards, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < kBoards && i < static_cast<int>(coms.size()); ++i) {
      clients.emplace_back([&, i] {
        TlkHandle h = Open(server->connect(coms[static_cast<size_t>(i)]));
        rates[static_cast<size_t>(i)] = h != nullptr ? Rate(h, kSeconds) : 0;
        TlkCloseCom(h);
      });
    }
    for (auto& t : clients) t.join();
    const double slowest = *std::min_element(rates.begin(), rates.end());
    if (alone == 0 || slowest == 0) {
      state.SkipWithError("a board failed");
      break;
    }
    double sum = 0;
    for (double r : rates) sum += r;
    state.counters["alone_per_s"] = alone;
    state.counters["mean_per_s"] = sum / kBoards;
    state.counters["min_ratio"] = slowest / alone;
  }
  state.SetLabel("8 v4 boards, one client each");
}
BENCHMARK(BM_ServeEightBoards)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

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
