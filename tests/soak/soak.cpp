// tlk-soak: a long run of the library under load and faults, through the
// public C API against virtual boards on pseudo-terminals.
//
//   tlk-soak [SECONDS]      (default 30; scripts/soak builds and runs it)
//
// Two sessions, each shared by three threads (variable reads, raw packet
// exchanges, block writes read back), on a legacy and a V4 board; a thread
// that opens, detects, reads and closes sessions on a third board without
// pause; a thread that reads the log; and a thread that switches faults on
// the shared boards on and off (late answers, dropped bytes, wrong check
// values, echo, noise below and above the host's bound). Every successful
// call's data are checked against the board. At the end, with every session
// closed and every thread joined, the open descriptors, the threads and the
// memory in use must be back where they were before the first session.
// Prints the figures; exit status 0 when every check held, 1 otherwise.
//
// Threads: the ones above; the boards' own serving threads exist before the
// first figures are taken and after the last.
#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tlkcom.h"
#include "tlksim.h"

namespace {

using Clock = std::chrono::steady_clock;

const wchar_t kTimeouts[] = L";speed=115200;tmoRI=20;tmoRTM=1;tmoRTC=60";
constexpr uint32_t kPatternSize = 0x1000;
constexpr uint16_t kBlock = 1024;

// ---- process figures -------------------------------------------------------

struct Figures {
  int fds = 0;
  int threads = 0;
  size_t heapInUse = 0;  // bytes handed out by malloc
  long rssKiB = 0;
};

int CountFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    --n;  // the directory's own descriptor
  }
  return n;
}

long StatusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(status, line))
    if (line.compare(0, key.size(), key) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

Figures Measure() {
  Figures f;
  f.fds = CountFds();
  f.threads = static_cast<int>(StatusField("Threads"));
  const struct mallinfo2 mi = mallinfo2();
  f.heapInUse = mi.uordblks + mi.hblkhd;
  f.rssKiB = StatusField("VmRSS");
  return f;
}

// ---- counters --------------------------------------------------------------

struct Tally {
  std::mutex lock;
  std::map<std::string, uint64_t> ok;
  std::map<std::string, std::map<uint32_t, uint64_t>> failed;
  std::atomic<uint64_t> wrongData{0};
  std::atomic<uint64_t> logLines{0};
  std::atomic<uint64_t> badLogLines{0};
  std::atomic<uint64_t> faultSwitches{0};

  void Count(const std::string& kind, TlkResult hr) {
    std::lock_guard<std::mutex> guard(lock);
    if (hr >= 0) {
      ++ok[kind];
    } else {
      ++failed[kind][static_cast<uint32_t>(hr)];
    }
  }
  void Wrong(const std::string& what) {
    ++wrongData;
    std::fprintf(stderr, "tlk-soak: wrong data: %s\n", what.c_str());
  }
};

// ---- the boards ------------------------------------------------------------

struct Board {
  int com;
  std::unique_ptr<tlksim::PtyTarget> sim;
  tlksim::BoardConfig config;
  std::vector<uint8_t> pattern;  // at the pattern area, never written

  uint64_t PatternByte() const { return config.memoryBase + 0x2000; }
  // Area of writer `k`, after the pattern.
  uint64_t WriterByte(int k) const { return PatternByte() + kPatternSize + static_cast<uint64_t>(k) * kBlock; }
  uint64_t Unit(uint64_t byteAddress) const {
    return config.protocolVersion == 4 ? byteAddress : byteAddress / config.busWidth;
  }
};

std::unique_ptr<Board> MakeBoard(const char* preset, int com) {
  auto b = std::make_unique<Board>();
  b->com = com;
  b->config = tlksim::BoardPreset(preset);
  b->sim = std::make_unique<tlksim::PtyTarget>(b->config);
  b->pattern.resize(kPatternSize);
  std::mt19937 rng(static_cast<uint32_t>(com));
  for (uint8_t& x : b->pattern) x = static_cast<uint8_t>(rng());
  b->sim->target().WriteMemory(b->PatternByte(), b->pattern);
  const std::string var = "TLK_COM" + std::to_string(com);
  setenv(var.c_str(), b->sim->DevicePath().c_str(), 1);
  return b;
}

TlkHandle OpenSession(const Board& b) {
  const std::wstring cs = L"RS232;port=COM" + std::to_wstring(b.com) + kTimeouts;
  TlkHandle h = nullptr;
  return TlkOpenComEx(&h, cs.c_str()) >= 0 ? h : nullptr;
}

// ---- the workers -----------------------------------------------------------

std::atomic<int> g_fault{-1};

void VariableReads(const Board& b, TlkHandle h, const std::atomic<bool>& stop, Tally& t, uint32_t seed) {
  std::mt19937 rng(seed);
  while (!stop) {
    const uint32_t offset = rng() % (kPatternSize - 8) & ~3u;
    uint8_t got[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const TlkResult hr = TlkReadVar(h, got, b.Unit(b.PatternByte() + offset), 4);
    t.Count("variable read", hr);
    if (hr < 0) continue;
    uint8_t want[4];
    std::memcpy(want, &b.pattern[offset], 4);
    if (b.config.bigEndian) std::reverse(want, want + 4);
    if (std::memcmp(got, want, 4) != 0) {
      char what[160];
      std::snprintf(what, sizeof what, "variable read on %s at offset 0x%x: %02x %02x %02x %02x, not %02x %02x %02x %02x",
                    b.config.preset.c_str(), offset, got[0], got[1], got[2], got[3], want[0], want[1], want[2], want[3]);
      std::string where = "nowhere in the pattern";
      for (size_t k = 0; k + 4 <= b.pattern.size(); ++k)
        if (std::memcmp(&b.pattern[k], b.config.bigEndian ? want : got, 4) == 0) where = "at pattern offset " + std::to_string(k);
      t.Wrong(std::string(what) + " (" + where + "), fault " + std::to_string(g_fault.load()));
    }
  }
}

// Raw legacy read packets on the legacy board (0x01: read memory, 16-bit
// address, size byte), board information on the V4 board's config query.
void RawExchanges(const Board& b, TlkHandle h, const std::atomic<bool>& stop, Tally& t, uint32_t seed) {
  std::mt19937 rng(seed);
  while (!stop) {
    if (b.config.protocolVersion == 4) {
      uint64_t mtu = 0;
      const TlkResult hr = TlkGetConfigParameterULEB(h, "MTU", &mtu);
      t.Count("configuration parameter", hr);
      if (hr >= 0 && mtu != b.config.mtu) t.Wrong("configuration parameter MTU " + std::to_string(mtu));
      continue;
    }
    const uint32_t size = 1 + rng() % 64;
    const uint32_t offset = rng() % (kPatternSize - size);
    const uint64_t at = b.Unit(b.PatternByte() + offset);
    const uint8_t request[3] = {static_cast<uint8_t>(size), static_cast<uint8_t>(at & 0xFF),
                                static_cast<uint8_t>(at >> 8)};
    std::vector<uint8_t> got(size, 0xEE);
    const TlkResult hr = TlkSendRecvPacket(h, 0x01, request, 3, got.data(), static_cast<uint16_t>(size), 0);
    t.Count("raw packet", hr);
    if (hr == 0 && std::memcmp(got.data(), &b.pattern[offset], size) != 0)
      t.Wrong("raw packet at offset " + std::to_string(offset));
  }
}

void BlockTransfers(Board& b, TlkHandle h, const std::atomic<bool>& stop, Tally& t, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(kBlock);
  while (!stop) {
    for (uint8_t& x : data) x = static_cast<uint8_t>(rng());
    const uint64_t at = b.Unit(b.WriterByte(0));
    const TlkResult w = TlkWriteDataMem(h, data.data(), at, kBlock);
    t.Count("block write", w);
    if (w >= 0 && b.sim->target().ReadMemory(b.WriterByte(0), kBlock) != data) t.Wrong("block write");
    std::vector<uint8_t> back(kBlock, 0xEE);
    const TlkResult r = TlkReadDataMem(h, back.data(), at, kBlock);
    t.Count("block read", r);
    // The area holds what the last write left, whole or in part.
    if (r >= 0 && back != b.sim->target().ReadMemory(b.WriterByte(0), kBlock)) t.Wrong("block read");
  }
}

void SessionChurn(const Board& b, const std::atomic<bool>& stop, Tally& t) {
  while (!stop) {
    TlkHandle h = OpenSession(b);
    t.Count("open", h != nullptr ? TLK_S_OK : TLK_E_FAIL);
    if (h == nullptr) continue;
    TlkBoardInfo info;
    const TlkResult d = TlkDetect(h, &info);
    t.Count("detection", d);
    if (d >= 0 && info.protocolVersion != b.config.protocolVersion) t.Wrong("detection");
    uint8_t got[2];
    const TlkResult r = TlkReadVar(h, got, b.Unit(b.PatternByte()), 2);
    t.Count("variable read (fresh session)", r);
    uint8_t want[2] = {b.pattern[0], b.pattern[1]};
    if (b.config.bigEndian) std::swap(want[0], want[1]);
    if (r >= 0 && std::memcmp(got, want, 2) != 0) t.Wrong("variable read on a fresh session");
    TlkCloseCom(h);
  }
}

void LogReader(const std::atomic<bool>& stop, Tally& t) {
  char line[300];
  while (!stop) {
    uint32_t count = 0;
    const TlkResult hr = TlkReadLogLine(line, sizeof line, &count);
    if (hr == TLK_E_LOG_EMPTY) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    ++t.logLines;
    if (hr != TLK_S_OK || count == 0 || count >= sizeof line || std::strlen(line) != count) ++t.badLogLines;
  }
}

tlksim::Faults RandomFault(std::mt19937& rng) {
  tlksim::Faults f;
  const int kind = static_cast<int>(rng() % 7);
  g_fault = kind;
  switch (kind) {
    // Late, within what the host drains: more than one answer budget
    // (3 x tmoRTM + tmoRTC = 63 ms), less than two.
    case 0: f.replyDelay = std::chrono::milliseconds(70 + rng() % 45); break;
    case 1: f.dropByte = static_cast<int>(rng() % 6); break;
    case 2: f.corruptCheck = true; break;
    case 3: f.echo = true; break;
    case 4: f.garbage.assign(1 + rng() % 2000, 0x55); break;
    case 5: f.garbage.assign(4200 + rng() % 2000, 0x33); break;
    default: break;  // a quiet spell
  }
  f.skipReplies = rng() % 4;
  f.faultyReplies = 1 + static_cast<int64_t>(rng() % 3);
  return f;
}

void FaultSwitch(std::vector<Board*> boards, const std::atomic<bool>& stop, Tally& t) {
  std::mt19937 rng(7);
  while (!stop) {
    for (Board* b : boards) b->sim->target().SetFaults(RandomFault(rng));
    ++t.faultSwitches;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 150));
  }
  for (Board* b : boards) b->sim->target().SetFaults({});
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: tlk-soak [SECONDS]\n");
    return 2;
  }
  std::unique_ptr<Board> legacy = MakeBoard("legacy32", 61);
  std::unique_ptr<Board> v4 = MakeBoard("v4", 62);
  std::unique_ptr<Board> churn = MakeBoard("legacy16", 63);
  TlkEnableLogging(1 << 20);
  TlkSetLogVerbosity(TLK_LOGLVL_DETAIL);
  // One session first, so that what the library sets up once per process
  // (the log, the message table) is there before the first figures.
  if (TlkHandle h = OpenSession(*churn)) {
    TlkDetect(h, nullptr);
    TlkCloseCom(h);
  }
  const Figures before = Measure();

  Tally tally;
  std::atomic<bool> stop{false};
  {
    TlkHandle a = OpenSession(*legacy);
    TlkHandle b = OpenSession(*v4);
    if (a == nullptr || b == nullptr) {
      std::fprintf(stderr, "tlk-soak: cannot open the sessions\n");
      return 1;
    }
    std::vector<std::thread> threads;
    uint32_t seed = 1;
    for (auto [board, h] : {std::pair<Board*, TlkHandle>{legacy.get(), a}, {v4.get(), b}}) {
      threads.emplace_back(VariableReads, std::cref(*board), h, std::cref(stop), std::ref(tally), seed++);
      threads.emplace_back(RawExchanges, std::cref(*board), h, std::cref(stop), std::ref(tally), seed++);
      threads.emplace_back(BlockTransfers, std::ref(*board), h, std::cref(stop), std::ref(tally), seed++);
    }
    threads.emplace_back(SessionChurn, std::cref(*churn), std::cref(stop), std::ref(tally));
    threads.emplace_back(LogReader, std::cref(stop), std::ref(tally));
    threads.emplace_back(FaultSwitch, std::vector<Board*>{legacy.get(), v4.get()}, std::cref(stop),
                         std::ref(tally));
    const Figures during = Measure();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (std::thread& th : threads) th.join();
    TlkCloseCom(a);
    TlkCloseCom(b);
    std::printf("during: %d descriptors, %d threads, %zu bytes in use, %ld KiB resident\n", during.fds,
                during.threads, during.heapInUse, during.rssKiB);
  }
  malloc_trim(0);
  const Figures after = Measure();

  std::printf("tlk-soak: %d s, 9 threads, faults switched %llu times\n", seconds,
              static_cast<unsigned long long>(tally.faultSwitches.load()));
  uint64_t calls = 0;
  for (const auto& [kind, n] : tally.ok) {
    uint64_t failures = 0;
    std::string codes;
    for (const auto& [code, m] : tally.failed[kind]) {
      failures += m;
      char piece[40];
      std::snprintf(piece, sizeof piece, " 0x%08X x%llu", code, static_cast<unsigned long long>(m));
      codes += piece;
    }
    calls += n + failures;
    std::printf("  %-30s %8llu ok %7llu failed%s\n", kind.c_str(), static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(failures), codes.c_str());
  }
  std::printf("  %-30s %8llu lines, %llu malformed\n", "log read", static_cast<unsigned long long>(tally.logLines.load()),
              static_cast<unsigned long long>(tally.badLogLines.load()));
  std::printf("calls: %llu, wrong data: %llu\n", static_cast<unsigned long long>(calls),
              static_cast<unsigned long long>(tally.wrongData.load()));
  std::printf("before: %d descriptors, %d threads, %zu bytes in use, %ld KiB resident\n", before.fds,
              before.threads, before.heapInUse, before.rssKiB);
  std::printf("after:  %d descriptors, %d threads, %zu bytes in use, %ld KiB resident\n", after.fds, after.threads,
              after.heapInUse, after.rssKiB);

  bool good = true;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::printf("FAILED: %s\n", what);
      good = false;
    }
  };
  check(tally.wrongData == 0, "a call reported success with wrong data");
  check(tally.badLogLines == 0, "a log line was malformed");
  check(after.fds == before.fds, "descriptors are not back where they started");
  check(after.threads == before.threads, "threads are not back where they started");
  // The allocator may keep a little for itself; a leak grows with the run.
  check(after.heapInUse <= before.heapInUse + 256 * 1024, "memory in use is not back where it started");
  for (const char* kind : {"variable read", "block write", "block read", "detection"})
    check(tally.ok[kind] > 0, "a kind of call never succeeded");
  TlkEnableLogging(0);
  std::printf("%s\n", good ? "soak: every check held" : "soak: FAILED");
  return good ? 0 : 1;
}
