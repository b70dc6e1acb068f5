// libtlksym on a large firmware: a generated source of 20,000 variables
// (a quarter of them structs with nested members, arrays and bit fields)
// compiled with -g.
//
// Benchmarks and counters:
//   SymOpenAndIndex   opening the ELF file and indexing every variable;
//                     nm_ms is what `nm` takes on the same file (median of
//                     five runs), open_vs_nm the ratio (goal: at most 2)
//   SymLookup1000     resolving 1,000 expressions (names, members, elements)
//                     on an open file; us_per_lookup per expression (goal:
//                     under 50), first_pass_us_per_lookup for the first
//                     pass, which converts the types it meets
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tlksym.h"

namespace {

const std::string kElf = TLK_BENCH_FIRMWARE;
const std::string kNames = TLK_BENCH_NAMES;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double NmSeconds() {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    FILE* p = popen(("nm " + kElf).c_str(), "r");
    if (!p) return 0;
    char buffer[65536];
    while (fread(buffer, 1, sizeof buffer, p) > 0) {
    }
    pclose(p);
    runs.push_back(Seconds(std::chrono::steady_clock::now() - start));
  }
  std::sort(runs.begin(), runs.end());
  return runs[2];
}

void SymOpenAndIndex(benchmark::State& state) {
  double nm = NmSeconds();
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    TlkSymbols* s = nullptr;
    if (TlkSymOpen(kElf.c_str(), &s) != TLK_S_OK) {
      state.SkipWithError("cannot open the benchmark firmware");
      return;
    }
    uint32_t count = 0;
    TlkSymGetVariableCount(s, &count);
    benchmark::DoNotOptimize(count);
    TlkSymClose(s);
    total += Seconds(std::chrono::steady_clock::now() - start);
  }
  double each = total / static_cast<double>(state.iterations());
  state.counters["nm_ms"] = nm * 1e3;
  state.counters["open_ms"] = each * 1e3;
  state.counters["open_vs_nm"] = nm > 0 ? each / nm : 0;
}
BENCHMARK(SymOpenAndIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

void SymLookup1000(benchmark::State& state) {
  std::vector<std::string> names;
  std::ifstream in(kNames);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.push_back(line);
  TlkSymbols* s = nullptr;
  if (names.size() != 1000 || TlkSymOpen(kElf.c_str(), &s) != TLK_S_OK) {
    state.SkipWithError("cannot open the benchmark firmware or its names");
    return;
  }
  TlkSymNode node;
  auto start = std::chrono::steady_clock::now();
  for (const std::string& n : names)
    if (TlkSymResolve(s, n.c_str(), &node) != TLK_S_OK) {
      state.SkipWithError(("cannot resolve " + n).c_str());
      TlkSymClose(s);
      return;
    }
  double first = Seconds(std::chrono::steady_clock::now() - start);
  double total = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    for (const std::string& n : names) {
      TlkSymResolve(s, n.c_str(), &node);
      benchmark::DoNotOptimize(node.address);
    }
    total += Seconds(std::chrono::steady_clock::now() - begin);
  }
  TlkSymClose(s);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
  state.counters["us_per_lookup"] =
      total * 1e6 / (static_cast<double>(state.iterations()) * static_cast<double>(names.size()));
  state.counters["first_pass_us_per_lookup"] = first * 1e6 / static_cast<double>(names.size());
}
BENCHMARK(SymLookup1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
