// Benchmarks of the communication log: records written per second at
// verbosity 4 with nobody reading (the ring wraps and overflows, which is part
// of what is measured), the cost of one such record, and the cost of a record
// that verbosity 0 suppresses.
#include <benchmark/benchmark.h>

#include "log/tlk_log.h"
#include "tlkcom.h"

namespace {

void Restore() {
  TlkEnableLogging(0);
  TlkSetLogVerbosity(0);
}

// One service record with one nested packet record, as a memory read writes
// them: two records per iteration.
void BM_LogRecordsVerbosity4(benchmark::State& state) {
  TlkEnableLogging(static_cast<uint32_t>(state.range(0)));
  TlkSetLogVerbosity(4);
  uint64_t address = 0x1000;
  for (auto _ : state) {
    long hr = TLK_E_FAIL;
    CTlkLogger log(nullptr, TLK_LOGSVC_READ, TLK_LOGLVL_NORMAL, &hr,
                   "ReadVar(addr:0x%08llx, size:0x%x)", static_cast<unsigned long long>(address),
                   2u);
    {
      long inner = 0;
      CTlkLogger packet(nullptr, TLK_LOGSVC_PACKET, TLK_LOGLVL_DETAIL, &inner,
                        "SendRecvPacket(cmd:0x%02x)", 0xD1);
    }
    hr = 0;
    ++address;
  }
  state.counters["records_per_s"] =
      benchmark::Counter(2.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  Restore();
}
BENCHMARK(BM_LogRecordsVerbosity4)->Arg(64 * 1024)->Arg(0x400000);

// One service record at verbosity 4 with nobody reading: formatting its
// name and end text, and copying them into the ring (goal: under 300 ns).
void BM_LogActiveRecordVerbosity4(benchmark::State& state) {
  TlkEnableLogging(0x400000);
  TlkSetLogVerbosity(4);
  uint64_t address = 0x1000;
  for (auto _ : state) {
    long hr = 0;
    CTlkLogger log(nullptr, TLK_LOGSVC_READ, TLK_LOGLVL_NORMAL, &hr,
                   "ReadVar(addr:0x%08llx, size:0x%x)", static_cast<unsigned long long>(address),
                   2u);
    ++address;
  }
  state.counters["ns_per_record"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 1e-9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  Restore();
}
BENCHMARK(BM_LogActiveRecordVerbosity4);

// A record whose level is above the verbosity: no formatting, no writing
// (goal: under 10 ns).
void BM_LogSuppressedRecord(benchmark::State& state) {
  TlkEnableLogging(64 * 1024);
  TlkSetLogVerbosity(0);
  uint64_t address = 0x1000;
  for (auto _ : state) {
    long hr = 0;
    CTlkLogger log(nullptr, TLK_LOGSVC_READ, TLK_LOGLVL_NORMAL, &hr,
                   "ReadVar(addr:0x%08llx, size:0x%x)", static_cast<unsigned long long>(address),
                   2u);
    ++address;
  }
  state.counters["ns_per_record"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 1e-9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  Restore();
}
BENCHMARK(BM_LogSuppressedRecord);

// The packet dump of a 32-byte exchange at verbosity 5, time stamps included.
void BM_LogDump32(benchmark::State& state) {
  TlkEnableLogging(0x400000);
  TlkSetLogVerbosity(5);
  unsigned char bytes[32] = {};
  TlkLogBeginRecord(TLK_LOGSVC_PACKET, TLK_LOGLVL_DETAIL, "SendRecvPacket");
  for (auto _ : state) {
    CTlkLog::Instance().LogDump(TLK_LOGLVL_DUMP, "Tx:", bytes, sizeof bytes);
    ++bytes[0];
  }
  TlkLogEndRecordResult(nullptr, 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 32);
  Restore();
}
BENCHMARK(BM_LogDump32);

}  // namespace

BENCHMARK_MAIN();
