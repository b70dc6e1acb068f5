// The cost of an exchange through the public C API against tlk-sim on a
// pseudo-terminal, as ratios to a bare client in the same run:
//
//   BM_Exchange/<call>   TlkSendRecvPacket, TlkReadVar (legacy, V4) and
//                        TlkReadDataMem (255 bytes legacy, 248 bytes V4),
//                        each iteration one call and then one bare round trip
//                        (write the same request bytes, poll and read the
//                        same number of answer bytes) to a second tlk-sim of
//                        the same board. Counters: call_us, bare_us, ratio
//                        (goal 1.05 at most) and syscalls, the system calls
//                        one call makes, counted here by wrapping the C
//                        library's read, write, poll and ioctl (goal 4: the
//                        look for stale input, the write, the look at the
//                        line's read time while the answer is on its way
//                        and one read that waits for the answer).
//   BM_SimPacing/<baud>  tlk-sim's pacing alone (see there).
//   BM_Parallel/<log>    eight sessions on eight threads, each against its
//                        own tlk-sim, against eight bare loops on the same
//                        targets, in alternating rounds; with the log off and
//                        at verbosity 5. Counter: of_bare, calls per second of
//                        the sessions over round trips per second of the bare
//                        loops (goal 0.9 at least).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/syscall_counter.h"
#include "tlkcom.h"
#include "tlksim.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

std::vector<uint8_t> Image(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
  return data;
}

// One tlk-sim of `preset` with a known memory image, reachable as COM<com>.
struct Target {
  tlksim::BoardConfig config;
  std::unique_ptr<tlksim::PtyTarget> sim;
  int com;
  uint64_t byteAddress;

  Target(const std::string& preset, int comNumber)
      : config(tlksim::BoardPreset(preset)),
        sim(std::make_unique<tlksim::PtyTarget>(config)),
        com(comNumber),
        byteAddress(config.memoryBase + 0x6000) {
    sim->target().WriteMemory(byteAddress, Image(1024));
    setenv(("TLK_COM" + std::to_string(com)).c_str(), sim->DevicePath().c_str(), 1);
  }
  // The image must stay as written (no live variable or table of the board
  // there), or answers would change size between the call and the bare
  // round trip.
  bool Still() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return sim->target().ReadMemory(byteAddress, 1024) == Image(1024);
  }
  // The address of the image in the protocol's units.
  uint64_t Address() const { return config.protocolVersion == 4 ? byteAddress : byteAddress / config.busWidth; }
};

TlkHandle OpenSession(const Target& t) {
  TlkHandle h = nullptr;
  const std::wstring cs = L"RS232;port=COM" + std::to_wstring(t.com) + L";speed=115200";
  if (TlkOpenComEx(&h, cs.c_str()) != TLK_S_OK) return nullptr;
  if (TlkDetect(h, nullptr) < 0) {
    TlkCloseCom(h);
    return nullptr;
  }
  return h;
}

// A bare client of a target: its own descriptor of the pty, one write of
// the request, then poll and read until the answer is there.
class BareClient {
 public:
  explicit BareClient(const Target& t)
      : m_fd(::open(t.sim->DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~BareClient() {
    if (m_fd >= 0) ::close(m_fd);
  }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;
  bool Ok() const { return m_fd >= 0; }

  bool RoundTrip(const std::vector<uint8_t>& request, size_t answerBytes) {
    if (::write(m_fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
    size_t have = 0;
    while (have < answerBytes) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return false;
      const ssize_t n = ::read(m_fd, m_answer, sizeof m_answer);
      if (n > 0) have += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int m_fd;
  uint8_t m_answer[1024];
};

// The calls measured: each returns the result of one call on `h`.
using Call = std::function<TlkResult(TlkHandle h, const Target& t, uint8_t* buffer)>;

struct CallKind {
  const char* name;
  const char* preset;
  Call call;
  int verbosity = 0;  // the log, switched on for the run when above 0
};

std::vector<CallKind> Calls() {
  return {
      {"SendRecvPacket/legacy", "legacy32",
       [](TlkHandle h, const Target& t, uint8_t* buffer) {
         const uint64_t a = t.Address();
         const uint8_t request[] = {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8)};
         return TlkSendRecvPacket(h, 0xD1, request, 2, buffer, 2, 0);
       }},
      {"ReadVar/legacy", "legacy32",
       [](TlkHandle h, const Target& t, uint8_t* buffer) { return TlkReadVar(h, buffer, t.Address(), 2); }},
      {"ReadVar/V4", "v4",
       [](TlkHandle h, const Target& t, uint8_t* buffer) { return TlkReadVar(h, buffer, t.Address(), 2); }},
      {"ReadDataMem/legacy255", "legacy32",
       [](TlkHandle h, const Target& t, uint8_t* buffer) { return TlkReadDataMem(h, buffer, t.Address(), 255); }},
      {"ReadDataMem/V4_248", "v4",
       [](TlkHandle h, const Target& t, uint8_t* buffer) { return TlkReadDataMem(h, buffer, t.Address(), 248); }},
      {"ReadVar/legacy_verbosity5", "legacy32",
       [](TlkHandle h, const Target& t, uint8_t* buffer) { return TlkReadVar(h, buffer, t.Address(), 2); }, 5},
  };
}

void BM_Exchange(benchmark::State& state, const CallKind& kind) {
  Target mine(kind.preset, 80);
  Target other(kind.preset, 81);
  TlkHandle h = OpenSession(mine);
  BareClient bare(other);
  if (h == nullptr || !bare.Ok() || !mine.Still()) {
    state.SkipWithError("cannot open the targets");
    if (h != nullptr) TlkCloseCom(h);
    return;
  }
  if (kind.verbosity > 0) {
    TlkEnableLogging(0x400000);
    TlkSetLogVerbosity(kind.verbosity);
  }
  uint8_t buffer[256];
  // One call recorded: its request bytes and answer size for the bare
  // client, and its system calls.
  std::vector<uint8_t> request;
  size_t answerBytes = 0;
  size_t syscalls = 0;
  {
    tlk::test::SyscallRecording recording;
    const TlkResult hr = kind.call(h, mine, buffer);
    request = recording.Written();
    answerBytes = recording.ReadBytes();
    syscalls = recording.Calls().size();
    if (hr < 0 || request.empty() || answerBytes == 0) {
      state.SkipWithError("the call failed");
      TlkCloseCom(h);
      return;
    }
  }
  SteadyClock::duration callTime{}, bareTime{};
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    const TlkResult hr = kind.call(h, mine, buffer);
    const auto t1 = SteadyClock::now();
    const bool ok = bare.RoundTrip(request, answerBytes);
    const auto t2 = SteadyClock::now();
    if (hr < 0 || !ok) {
      state.SkipWithError(hr < 0 ? "the call failed" : "the bare round trip failed");
      break;
    }
    callTime += t1 - t0;
    bareTime += t2 - t1;
  }
  // The system calls of the calls in the loop, recorded for a few more.
  size_t recorded = 0;
  {
    tlk::test::SyscallRecording recording;
    for (int i = 0; i < 20; ++i) kind.call(h, mine, buffer);
    recorded = recording.Calls().size();
  }
  TlkCloseCom(h);
  TlkEnableLogging(0);
  TlkSetLogVerbosity(0);
  const double n = static_cast<double>(state.iterations());
  const double callUs = std::chrono::duration<double, std::micro>(callTime).count() / n;
  const double bareUs = std::chrono::duration<double, std::micro>(bareTime).count() / n;
  state.counters["call_us"] = callUs;
  state.counters["bare_us"] = bareUs;
  state.counters["ratio"] = bareUs > 0 ? callUs / bareUs : 0;
  state.counters["syscalls"] = static_cast<double>(std::max(syscalls, recorded / 20));
  state.counters["request_bytes"] = static_cast<double>(request.size());
  state.counters["answer_bytes"] = static_cast<double>(answerBytes);
}

// Runs `body(i)` on `threads` threads at once for `duration`; returns the
// number of successful iterations of all threads together.
uint64_t RunTogether(int threads, std::chrono::milliseconds duration, const std::function<bool(int)>& body) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      uint64_t mine = 0;
      while (!stop)
        if (body(i)) ++mine;
      total += mine;
    });
  }
  go = true;
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& w : workers) w.join();
  return total;
}

void BM_Parallel(benchmark::State& state) {
  const int verbosity = static_cast<int>(state.range(0));
  constexpr int kThreads = 8;
  constexpr std::chrono::milliseconds kRound{400};
  std::vector<std::unique_ptr<Target>> targets;
  for (int i = 0; i < kThreads; ++i) targets.push_back(std::make_unique<Target>("legacy32", 82 + i));
  // The request and answer of one variable read, for the bare loops.
  std::vector<uint8_t> request;
  size_t answerBytes = 0;
  {
    TlkHandle h = OpenSession(*targets[0]);
    uint8_t value[2];
    tlk::test::SyscallRecording recording;
    const TlkResult hr = h != nullptr ? TlkReadVar(h, value, targets[0]->Address(), 2) : TLK_E_FAIL;
    request = recording.Written();
    answerBytes = recording.ReadBytes();
    if (h != nullptr) TlkCloseCom(h);
    if (hr < 0) {
      state.SkipWithError("cannot read from the target");
      return;
    }
  }
  if (verbosity > 0) {
    TlkEnableLogging(0x400000);
    TlkSetLogVerbosity(verbosity);
  }
  uint64_t calls = 0, trips = 0;
  double callSeconds = 0, bareSeconds = 0;
  for (auto _ : state) {
    {
      std::vector<std::unique_ptr<BareClient>> clients;
      for (auto& t : targets) clients.push_back(std::make_unique<BareClient>(*t));
      const auto start = SteadyClock::now();
      trips += RunTogether(kThreads, kRound, [&](int i) { return clients[i]->RoundTrip(request, answerBytes); });
      bareSeconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
    }
    std::vector<TlkHandle> sessions;
    for (auto& t : targets) sessions.push_back(OpenSession(*t));
    if (std::find(sessions.begin(), sessions.end(), nullptr) != sessions.end()) {
      state.SkipWithError("cannot open the sessions");
      for (TlkHandle h : sessions)
        if (h != nullptr) TlkCloseCom(h);
      break;
    }
    const auto start = SteadyClock::now();
    calls += RunTogether(kThreads, kRound, [&](int i) {
      uint8_t value[2];
      return TlkReadVar(sessions[i], value, targets[i]->Address(), 2) >= 0;
    });
    callSeconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
    for (TlkHandle h : sessions) TlkCloseCom(h);
  }
  TlkEnableLogging(0);
  TlkSetLogVerbosity(0);
  const double callRate = calls / callSeconds;
  const double bareRate = trips / bareSeconds;
  state.counters["calls_per_s"] = callRate;
  state.counters["bare_per_s"] = bareRate;
  state.counters["of_bare"] = bareRate > 0 ? callRate / bareRate : 0;
}

// tlk-sim's own pacing, without the host: a bare client asks a paced target
// for 255 bytes and times the answer from its first piece to its last byte,
// which a UART at the rate needs (bytes after the first piece) x 10 / baud
// for. Counter: pace_fraction, that time over the measured one (1.0: exact;
// goal within 1 %).
void BM_SimPacing(benchmark::State& state) {
  const auto baud = static_cast<uint32_t>(state.range(0));
  tlksim::ServeOptions options;
  options.paceBaud = baud;
  const tlksim::BoardConfig config = tlksim::BoardPreset("legacy32");
  tlksim::PtyTarget sim(config, {}, options);
  sim.target().WriteMemory(0x800, Image(255));
  const int fd = ::open(sim.DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // Legacy block read of 255 bytes at 0x0800: 2B 01 03 FF 00 08 and the check value.
  const std::vector<uint8_t> request{0x2B, 0x01, 0x03, 0xFF, 0x00, 0x08,
                                     static_cast<uint8_t>(-(0x01 + 0x03 + 0xFF + 0x00 + 0x08))};
  // The answer: 2B, status 0, the 255 bytes and the check value, each 0x2B
  // doubled.
  const std::vector<uint8_t> data = Image(255);
  uint8_t sum = 0;
  size_t answerBytes = 2;
  for (uint8_t b : data) {
    sum = static_cast<uint8_t>(sum + b);
    answerBytes += b == 0x2B ? 2 : 1;
  }
  answerBytes += static_cast<uint8_t>(-sum) == 0x2B ? 2 : 1;
  double ideal = 0, measured = 0;
  for (auto _ : state) {
    if (fd < 0 || ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("cannot write to the target");
      break;
    }
    uint8_t answer[1024];
    size_t have = 0, first = 0;
    SteadyClock::time_point firstAt{}, lastAt{};
    while (have < answerBytes) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::read(fd, answer, sizeof answer);
      if (n <= 0) continue;
      lastAt = SteadyClock::now();
      if (have == 0) {
        firstAt = lastAt;
        first = static_cast<size_t>(n);
      }
      have += static_cast<size_t>(n);
    }
    if (have < answerBytes) {
      state.SkipWithError("the answer did not arrive");
      break;
    }
    ideal += static_cast<double>(have - first) * 10.0 / baud;
    measured += std::chrono::duration<double>(lastAt - firstAt).count();
  }
  if (fd >= 0) ::close(fd);
  state.counters["pace_fraction"] = measured > 0 ? ideal / measured : 0;
}

void Register() {
  static const std::vector<CallKind> kinds = Calls();
  for (const CallKind& kind : kinds) {
    benchmark::RegisterBenchmark((std::string("BM_Exchange/") + kind.name).c_str(),
                                 [&kind](benchmark::State& s) { BM_Exchange(s, kind); })
        ->UseRealTime()
        ->MinTime(1.0);
  }
  benchmark::RegisterBenchmark("BM_SimPacing", BM_SimPacing)
      ->Arg(115200)
      ->Arg(921600)
      ->Arg(3000000)
      ->Iterations(20)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_Parallel/log_off", BM_Parallel)->Arg(0)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("BM_Parallel/verbosity5", BM_Parallel)->Arg(5)->Iterations(3)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
