// Scope sampling and recorder read-back through the public C API against
// tlk-sim on a pseudo-terminal.
//
//   Sampling/Scope/<board>  one scope sample per iteration (TlkReadScope on
//                           a legacy board, TlkReadOscilloscopeData on V4)
//                           of three (still) variables, then one bare round trip
//                           (the same request bytes, the same answer size)
//                           to a second tlk-sim set up alike. Counters:
//                           samples_per_s, bare_per_s, ratio (call time over
//                           bare time; goal 1.10 at most) and exchanges per
//                           sample (goal 1).
//   Sampling/ReadBack/<board>/paced115200
//                           TlkReadRecorderData of a full recorder buffer
//                           with tlk-sim pacing the line at 115200 bit/s.
//                           Counters: payload_Bps; line_fraction, the time
//                           the frames of the read-back need on the line
//                           (ten bit times per byte, both directions)
//                           over the measured time (goal 0.97 at least);
//                           exchanges, counted by the target, and fewest,
//                           the fewest the chunking rules allow (an
//                           information query, then chunks of 2048 bytes
//                           each cut by the command buffer or MTU); the
//                           benchmark fails when they differ.
//
// Each benchmark owns its targets and sessions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/syscall_counter.h"
#include "tlkcom.h"
#include "tlksim.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

TlkHandle Open(const tlksim::PtyTarget& t, int com) {
  setenv(("TLK_COM" + std::to_string(com)).c_str(), t.DevicePath().c_str(), 1);
  TlkHandle h = nullptr;
  const std::wstring cs = L"RS232;port=COM" + std::to_wstring(com) + L";speed=115200";
  if (TlkOpenComEx(&h, cs.c_str()) != TLK_S_OK) return nullptr;
  if (TlkDetect(h, nullptr) < 0) {
    TlkCloseCom(h);
    return nullptr;
  }
  return h;
}

const tlksim::VariableInfo* Var(tlksim::Target& t, const char* name) {
  for (const tlksim::VariableInfo& v : t.Variables())
    if (v.name == name) return &v;
  return nullptr;
}

// The scope of a session: three variables set up, one sample per Read().
class Scope {
 public:
  Scope(TlkHandle h, tlksim::Target& t) : m_h(h), m_v4(t.config().protocolVersion >= 4) {
    uint32_t at = 0;
    // Variables that hold still, so that every answer has the same size on
    // the wire (a moving value may come to need a stuffed byte).
    for (const char* name : {"amplitude", "frequency", "offset"}) {
      const tlksim::VariableInfo* v = Var(t, name);
      const uint8_t size = static_cast<uint8_t>(tlksim::VarTypeSize(v->type));
      m_scope.push_back(TlkScopeVar{size, static_cast<uint32_t>(v->address), m_sample + at, size});
      m_osc.push_back(TlkOscVar{v->address, size});
      at += size;
    }
    m_size = at;
    TlkOscSetup setup{static_cast<uint8_t>(m_osc.size())};
    m_ok = (m_v4 ? TlkSetupOscilloscope(h, 0, &setup, m_osc.data())
                 : TlkSetupScope(h, static_cast<int>(m_scope.size()), m_scope.data())) >= 0;
  }
  bool ok() const { return m_ok; }
  TlkResult Read() { return m_v4 ? TlkReadOscilloscopeData(m_h, 0, m_sample, m_size, 1) : TlkReadScope(m_h); }

 private:
  TlkHandle m_h;
  bool m_v4;
  bool m_ok = false;
  uint8_t m_sample[32] = {};
  uint32_t m_size = 0;
  std::vector<TlkScopeVar> m_scope;
  std::vector<TlkOscVar> m_osc;
};

class BareClient {
 public:
  explicit BareClient(const std::string& device)
      : m_fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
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

void BM_Scope(benchmark::State& state, const std::string& preset) {
  const tlksim::BoardConfig config = tlksim::BoardPreset(preset);
  tlksim::PtyTarget mine(config), other(config);
  TlkHandle h = Open(mine, 90);
  // The second board gets the same setup from a session of its own, which
  // then leaves it to the bare client.
  bool otherReady = false;
  if (TlkHandle setupOnly = Open(other, 91)) {
    otherReady = Scope(setupOnly, other.target()).ok();
    TlkCloseCom(setupOnly);
  }
  if (h == nullptr || !otherReady) {
    state.SkipWithError("cannot set up the targets");
    if (h != nullptr) TlkCloseCom(h);
    return;
  }
  Scope scope(h, mine.target());
  BareClient bare(other.DevicePath());
  std::vector<uint8_t> request;
  size_t answerBytes = 0;
  {
    tlk::test::SyscallRecording recording;
    const TlkResult hr = scope.ok() ? scope.Read() : TLK_E_FAIL;
    request = recording.Written();
    answerBytes = recording.ReadBytes();
    if (hr < 0 || !bare.Ok() || answerBytes == 0) {
      state.SkipWithError("cannot sample");
      TlkCloseCom(h);
      return;
    }
  }
  SteadyClock::duration callTime{}, bareTime{};
  const uint64_t requestsBefore = mine.target().RequestCount();
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    const TlkResult hr = scope.Read();
    const auto t1 = SteadyClock::now();
    const bool ok = bare.RoundTrip(request, answerBytes);
    const auto t2 = SteadyClock::now();
    if (hr < 0 || !ok) {
      state.SkipWithError(hr < 0 ? "a sample failed" : "the bare round trip failed");
      break;
    }
    callTime += t1 - t0;
    bareTime += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double exchanges = static_cast<double>(mine.target().RequestCount() - requestsBefore) / n;
  TlkCloseCom(h);
  const double callS = std::chrono::duration<double>(callTime).count() / n;
  const double bareS = std::chrono::duration<double>(bareTime).count() / n;
  state.counters["samples_per_s"] = callS > 0 ? 1 / callS : 0;
  state.counters["bare_per_s"] = bareS > 0 ? 1 / bareS : 0;
  state.counters["ratio"] = bareS > 0 ? callS / bareS : 0;
  state.counters["exchanges"] = exchanges;
}

// ---- Read-back: an independent model of its frames ------------------------

uint8_t Crc8(const std::vector<uint8_t>& bytes) {
  uint8_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

uint8_t SumCheck(const std::vector<uint8_t>& bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return static_cast<uint8_t>(-sum);
}

// Wire bytes of a frame whose checked bytes are `checked`: the start byte,
// the bytes (0x2B doubled after the first), the check value.
size_t WireLength(bool v4, const std::vector<uint8_t>& checked) {
  const uint8_t check = v4 ? Crc8(checked) : SumCheck(checked);
  size_t n = 1 + checked.size() + (check == 0x2B ? 2 : 1);
  n += static_cast<size_t>(std::count(checked.begin() + 1, checked.end(), uint8_t{0x2B}));
  return n;
}

void AppendUleb(std::vector<uint8_t>& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}

void AppendSleb(std::vector<uint8_t>& out, int64_t v) {
  for (;;) {
    uint8_t b = v & 0x7F;
    v >>= 7;
    const bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
    out.push_back(static_cast<uint8_t>(b | (done ? 0 : 0x80)));
    if (done) return;
  }
}

struct Plan {
  size_t exchanges = 0;
  size_t wireBytes = 0;
};

// The fewest exchanges of a read-back and their wire bytes: the
// information query (V4 0x25; legacy 0xC3 and 0xC4), then the buffer oldest
// first in runs cut into 2048-byte chunks, each cut into requests of at most
// `most` bytes (whole multiples of `unit` while more follows).
Plan ReadBackPlan(const tlksim::BoardConfig& c, const std::vector<uint8_t>& image, uint64_t bufferAddress,
                  uint32_t offset, const std::vector<uint8_t>& infoAnswer) {
  const bool v4 = c.protocolVersion >= 4;
  Plan plan;
  auto exchange = [&](const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer) {
    ++plan.exchanges;
    plan.wireBytes += WireLength(v4, request) + WireLength(v4, answer);
  };
  if (v4) {
    std::vector<uint8_t> answer{0x40, static_cast<uint8_t>(infoAnswer.size())};
    answer.insert(answer.end(), infoAnswer.begin(), infoAnswer.end());
    exchange({0x25, 2, 0, 0x83}, answer);
  } else {
    exchange({0xC3}, {0x02});
    std::vector<uint8_t> answer{0x00};
    answer.insert(answer.end(), infoAnswer.begin(), infoAnswer.end());
    exchange({0xC4}, answer);
  }
  const uint32_t most = v4 ? std::min<uint32_t>(c.mtu, 255) : c.commandBufferSize;
  const uint32_t unit = v4 ? 8 : c.busWidth;
  const uint32_t total = static_cast<uint32_t>(image.size());
  const uint32_t runs[2][2] = {{offset, total - offset}, {0, offset}};
  for (const auto& run : runs) {
    for (uint32_t chunk = 0; chunk < run[1]; chunk += 2048) {
      const uint32_t chunkLength = std::min<uint32_t>(2048, run[1] - chunk);
      for (uint32_t done = 0; done < chunkLength;) {
        const uint32_t n = chunkLength - done <= most ? chunkLength - done : most - most % unit;
        const uint32_t at = run[0] + chunk + done;
        std::vector<uint8_t> request;
        if (v4) {
          // The shorter of the absolute and the base-relative address.
          std::vector<uint8_t> absolute, relative;
          AppendUleb(absolute, bufferAddress + at);
          AppendSleb(relative, static_cast<int64_t>(bufferAddress + at - c.baseAddress));
          const bool useRelative = c.baseAddress != 0 && relative.size() < absolute.size();
          std::vector<uint8_t>& payload = useRelative ? relative : absolute;
          AppendUleb(payload, n);
          request.push_back(useRelative ? 0x22 : 0x21);
          request.push_back(static_cast<uint8_t>(payload.size()));
          for (uint8_t b : payload) request.push_back(b);
        } else {
          const uint64_t unitAddress = bufferAddress + at / c.busWidth;
          request = {0x01, 3, static_cast<uint8_t>(n), static_cast<uint8_t>(unitAddress),
                     static_cast<uint8_t>(unitAddress >> 8)};
          if (c.bigEndian) std::swap(request[3], request[4]);
        }
        std::vector<uint8_t> answer{0x00};
        answer.insert(answer.end(), image.begin() + at, image.begin() + at + n);
        exchange(request, answer);
        done += n;
      }
    }
  }
  return plan;
}

void BM_ReadBack(benchmark::State& state, const std::string& preset, uint32_t baud) {
  const tlksim::BoardConfig config = tlksim::BoardPreset(preset);
  tlksim::ServeOptions options;
  options.paceBaud = baud;
  tlksim::PtyTarget target(config, {}, options);
  TlkHandle h = Open(target, 92);
  if (h == nullptr) {
    state.SkipWithError("cannot open the target");
    return;
  }
  // A buffer as full as the recorder allows, of the 4-byte counter,
  // recorded without a trigger at the fastest rate: it wraps at once.
  TlkRecorderLimits limits{};
  TlkGetRecorderLimits(h, 0, &limits);
  const uint32_t room = limits.bufferSize - limits.overheadBytes - 8 * limits.overheadItems;
  const uint32_t points = room / 4;
  TlkRecorderVar var{Var(target.target(), "counter")->address, 0, 4, 0};
  TlkRecorderSetup setup{points, points / 2, 1, 1};
  uint8_t recState = 0;
  bool ready = TlkSetupRecorder(h, 0, &setup, &var) >= 0 && TlkControlRecorder(h, 0, TLK_RECCTL_START) >= 0;
  for (int i = 0; ready && i < 200 && recState != TLK_RECSTATE_PREPARED; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ready = TlkGetRecorderStatus(h, 0, &recState) >= 0;
  }
  TlkRecorderInfo info{};
  if (!ready || recState != TLK_RECSTATE_PREPARED || TlkGetRecorderInfo(h, 0, &info) < 0) {
    state.SkipWithError("the recorder did not finish");
    TlkCloseCom(h);
    return;
  }
  const bool v4 = config.protocolVersion >= 4;
  const uint64_t byteAddress = v4 ? info.bufferAddress : info.bufferAddress * config.busWidth;
  const uint32_t total = points * 4;
  const std::vector<uint8_t> image = target.target().ReadMemory(byteAddress, total);
  std::vector<uint8_t> infoAnswer;
  if (v4) {
    infoAnswer = {info.status, static_cast<uint8_t>(info.varCount)};
    AppendUleb(infoAnswer, info.bufferAddress);
    AppendUleb(infoAnswer, info.pointSize);
    AppendUleb(infoAnswer, info.pointCount);
    AppendUleb(infoAnswer, info.startIndex);
  } else {
    const uint16_t a = static_cast<uint16_t>(info.bufferAddress), s = static_cast<uint16_t>(info.startIndex);
    infoAnswer = {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(s),
                  static_cast<uint8_t>(s >> 8)};
    if (config.bigEndian) {
      std::swap(infoAnswer[0], infoAnswer[1]);
      std::swap(infoAnswer[2], infoAnswer[3]);
    }
  }
  const Plan plan = ReadBackPlan(config, image, info.bufferAddress, info.startIndex * 4, infoAnswer);

  std::vector<uint8_t> data(total);
  double seconds = 0;
  uint64_t exchanges = 0;
  for (auto _ : state) {
    const uint64_t before = target.target().RequestCount();
    const auto start = SteadyClock::now();
    const TlkResult hr = TlkReadRecorderData(h, 0, nullptr, data.data(), total, 1);
    seconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
    exchanges = target.target().RequestCount() - before;
    if (hr < 0) {
      state.SkipWithError("the read-back failed");
      break;
    }
  }
  TlkCloseCom(h);
  if (exchanges != plan.exchanges) state.SkipWithError("exchanges differ from the fewest the rules allow");
  const double perRead = state.iterations() > 0 ? seconds / static_cast<double>(state.iterations()) : 0;
  state.counters["payload_Bps"] = perRead > 0 ? total / perRead : 0;
  state.counters["exchanges"] = static_cast<double>(exchanges);
  state.counters["fewest"] = static_cast<double>(plan.exchanges);
  state.counters["line_fraction"] =
      perRead > 0 ? static_cast<double>(plan.wireBytes) * 10.0 / baud / perRead : 0;
}

void Register() {
  for (const char* preset : {"legacy16", "legacy32", "v4"}) {
    benchmark::RegisterBenchmark((std::string("Sampling/Scope/") + preset).c_str(),
                                 [=](benchmark::State& s) { BM_Scope(s, preset); })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  for (const char* preset : {"legacy32", "v4"}) {
    benchmark::RegisterBenchmark((std::string("Sampling/ReadBack/") + preset + "/paced115200").c_str(),
                                 [=](benchmark::State& s) { BM_ReadBack(s, preset, 115200); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
