// Pipe throughput through the echo port (pipe 0) of the virtual target over
// a pseudo-terminal, legacy and V4: the host writes a block and reads it
// back; every exchange carries data both ways.
//
// Counters:
//   payload_Bps      payload bytes per second (each byte travels there and back)
//   exchanges        pipe exchanges one transfer used (counted by the target)
//   line_fraction    (paced runs) the time the transfer's frames need on a
//                    115200 bit/s line, divided by the measured time
//   exchange_us      (unpaced) mean time of one pipe exchange
//   roundtrip_us     (unpaced) mean time of a bare exchange (brief board
//                    information) on the same line, for comparison
//
// Each benchmark owns its target and session; nothing is shared between
// threads except the target's serving thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tlkcom.h"
#include "tlksim.h"

namespace {

constexpr uint32_t kPaceBaud = 115200;
constexpr int kCom = 47;

// Wire bytes of one exchange besides its data: the request (start byte,
// command, length, port byte, acknowledgement, check) and the answer (start
// byte, status, length, echo, accepted count, check). The payload carries
// no 0x2B, so nothing is stuffed but now and then a check value.
constexpr double kExchangeOverhead = 12.0;

using Clock = std::chrono::steady_clock;

void EchoTransfer(benchmark::State& state, const std::string& preset, bool paced) {
  const auto size = static_cast<uint32_t>(state.range(0));
  tlksim::ServeOptions options;
  if (paced) options.paceBaud = kPaceBaud;
  tlksim::PtyTarget target(tlksim::BoardPreset(preset), {}, options);
  setenv(("TLK_COM" + std::to_string(kCom)).c_str(), target.DevicePath().c_str(), 1);
  TlkHandle h = nullptr;
  const std::wstring cs = L"RS232;port=COM" + std::to_wstring(kCom) + L";speed=115200";
  if (TlkOpenComEx(&h, cs.c_str()) != TLK_S_OK || TlkDetect(h, nullptr) < 0 ||
      TlkPipeOpen(h, 0, size + 1, size + 1) != TLK_S_OK) {
    state.SkipWithError("cannot open or detect the virtual target");
    if (h != nullptr) TlkCloseCom(h);
    return;
  }
  std::vector<uint8_t> data(size), back(size);
  // Letters and digits: no 0x2B to stuff.
  for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(0x30 + i % 64);

  uint64_t exchanges = 0;
  double seconds = 0;
  for (auto _ : state) {
    const uint64_t before = target.target().RequestCount();
    const auto start = Clock::now();
    uint32_t n = 0, got = 0;
    TlkResult hr = TlkPipeWrite(h, 0, data.data(), size, 1, &n);
    if (hr >= 0 && n == size) hr = TlkPipeRead(h, 0, back.data(), size, 1, 600000, &got);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    exchanges = target.target().RequestCount() - before;
    if (hr < 0 || got != size || back != data) {
      state.SkipWithError("the echo did not come back whole");
      break;
    }
    TlkPipeFlush(h, 0, 0, nullptr);  // acknowledges the last answer (outside the timing)
  }
  if (!paced && state.iterations() > 0) {
    // The bare round trip on the same line.
    uint8_t info[6];
    const int trips = 200;
    const auto start = Clock::now();
    for (int i = 0; i < trips; ++i) TlkSendRecvPacket(h, 0xC8, nullptr, 0, info, sizeof info, 0);
    const double trip = std::chrono::duration<double>(Clock::now() - start).count() / trips;
    state.counters["roundtrip_us"] = trip * 1e6;
    state.counters["exchange_us"] =
        seconds / static_cast<double>(state.iterations()) / static_cast<double>(exchanges) * 1e6;
  }
  TlkCloseCom(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["payload_Bps"] =
      benchmark::Counter(static_cast<double>(size), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["exchanges"] = static_cast<double>(exchanges);
  if (paced && state.iterations() > 0) {
    const double wireBytes = 2.0 * size + kExchangeOverhead * static_cast<double>(exchanges);
    const double boundSeconds = wireBytes * 10.0 / kPaceBaud;
    state.counters["line_fraction"] = boundSeconds / (seconds / static_cast<double>(state.iterations()));
  }
}

void Register() {
  for (const char* preset : {"legacy32", "v4"}) {
    for (const bool paced : {false, true}) {
      const std::string name = std::string("Pipe/Echo/") + preset + (paced ? "/paced115200" : "/unpaced");
      auto* b = benchmark::RegisterBenchmark(name.c_str(),
                                             [=](benchmark::State& s) { EchoTransfer(s, preset, paced); });
      b->UseRealTime()->Unit(benchmark::kMillisecond);
      if (paced)
        b->Arg(16384)->Iterations(1);
      else
        b->Arg(1 << 19);
    }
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
