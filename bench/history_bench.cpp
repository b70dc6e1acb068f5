// The page's history ring in tlk serve: min/max decimation of a full ring
// (10^6 points x 8 variables) into the buckets of a plot's pixels, as the
// page asks for it while zooming; it has to stay well under a frame
// (16 ms at 60 fps). And adding one sample of 8 variables, as the sampler
// does at every exchange.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "serve/web/history.h"

namespace {

using tlk::serve::web::History;

constexpr size_t kPoints = 1000000;
constexpr size_t kVariables = 8;

History& fullRing() {
  static History* ring = [] {
    auto* h = new History(kVariables, kPoints);
    double values[kVariables];
    for (size_t i = 0; i < kPoints; ++i) {
      for (size_t v = 0; v < kVariables; ++v) values[v] = std::sin(static_cast<double>(i * (v + 1)) * 1e-3);
      h->add(static_cast<double>(i) * 1e-5, values);  // 100 kHz for 10 s
    }
    return h;
  }();
  return *ring;
}

void BM_DecimateFullRing(benchmark::State& state) {
  History& h = fullRing();
  const size_t buckets = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto d = h.decimate(0, 10, buckets);
    benchmark::DoNotOptimize(d.min.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints * kVariables));
  state.counters["points"] = static_cast<double>(kPoints);
  state.counters["variables"] = kVariables;
}
BENCHMARK(BM_DecimateFullRing)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A zoomed-in view: a tenth of the ring.
void BM_DecimateTenth(benchmark::State& state) {
  History& h = fullRing();
  for (auto _ : state) {
    auto d = h.decimate(4, 5, 2000);
    benchmark::DoNotOptimize(d.min.data());
  }
}
BENCHMARK(BM_DecimateTenth)->Unit(benchmark::kMillisecond);

void BM_AddSample(benchmark::State& state) {
  History h(kVariables, 1u << 20);
  double values[kVariables] = {1, 2, 3, 4, 5, 6, 7, 8};
  double t = 0;
  for (auto _ : state) {
    h.add(t, values);
    t += 1e-5;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AddSample);

}  // namespace

BENCHMARK_MAIN();
