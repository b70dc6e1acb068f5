// Block-read and block-write goodput over a pseudo-terminal against the
// virtual target, for a legacy and a V4 board, 4 KiB and 32 KiB.
//
// Counters:
//   payload_Bps      payload bytes per second
//   exchanges        requests one transfer used (counted by the target)
//   fewest           the fewest requests the chunking rules allow for that
//                    transfer, computed here from the board's limits (the
//                    benchmark fails when the two differ)
//   line_fraction    (paced runs only) the time the transfer's frames need
//                    on the paced line (115200, 921600 or 3000000 bit/s),
//                    divided by the measured time: 1.0 means neither the
//                    host nor the simulator leaves the line idle (goals:
//                    0.97, 0.95 and 0.90 at least)
//
// Each benchmark owns its target and session; nothing is shared between
// threads except the target's serving thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tlkcom.h"
#include "tlksim.h"

namespace {

constexpr int kCom = 46;

// ---- Independent model of the wire --------------------------------------

uint8_t Crc8(const std::vector<uint8_t>& bytes) {
  uint8_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

uint8_t SumCheck(const std::vector<uint8_t>& bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return static_cast<uint8_t>(-sum);
}

// Bytes on the wire of a frame whose checked bytes are `checked` (command
// or status first, never stuffed): start byte, bytes with 0x2B doubled, check.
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

size_t UlebSize(uint64_t v) {
  std::vector<uint8_t> out;
  AppendUleb(out, v);
  return out.size();
}

// One request of a planned transfer.
struct Chunk {
  uint64_t address;
  uint32_t offset;
  uint32_t length;
};

// The fewest chunks a transfer of `size` bytes can take when one request
// carries at most `most` bytes and chunks other than the last are multiples
// of `unit`: whole units of `most` until the rest fits.
std::vector<Chunk> Plan(uint64_t address, uint32_t size, uint32_t most, uint32_t unit,
                        uint32_t addressStep) {
  std::vector<Chunk> chunks;
  const uint32_t full = most - most % unit;
  for (uint32_t offset = 0; offset < size;) {
    const uint32_t n = size - offset <= most ? size - offset : full;
    chunks.push_back({address + offset / addressStep, offset, n});
    offset += n;
  }
  return chunks;
}

struct Board {
  tlksim::BoardConfig config;
  uint64_t address;      // in the protocol's units
  uint64_t byteAddress;  // in the target's memory
};

Board MakeBoard(const std::string& preset) {
  Board b{tlksim::BoardPreset(preset), 0, 0};
  if (b.config.protocolVersion == 4) {
    b.address = b.byteAddress = b.config.memoryBase + 0x8000;
  } else {
    b.byteAddress = 0x8000;
    b.address = b.byteAddress / b.config.busWidth;
  }
  return b;
}

// The requests a transfer needs by the chunking rules, and their frames.
std::vector<Chunk> RulePlan(const Board& b, bool write, uint32_t size) {
  const tlksim::BoardConfig& c = b.config;
  if (c.protocolVersion == 4) {
    const uint32_t mtu = std::min<uint32_t>(c.mtu, 255);  // one length byte
    if (!write) return Plan(b.address, size, mtu, 8, 1);
    const uint32_t room =
        mtu - static_cast<uint32_t>(UlebSize(b.address + size - 1) + UlebSize(size)) - 2;
    return Plan(b.address, size, room, 8, 1);
  }
  const uint32_t most = write ? c.commandBufferSize - 5u : c.commandBufferSize;
  return Plan(b.address, size, most, c.busWidth, c.busWidth);
}

// Wire bytes of every request and response of the planned transfer.
size_t PlannedWireBytes(const Board& b, bool write, const std::vector<Chunk>& plan,
                        const std::vector<uint8_t>& data) {
  const bool v4 = b.config.protocolVersion == 4;
  size_t total = 0;
  for (const Chunk& k : plan) {
    std::vector<uint8_t> request, response;
    if (v4) {
      std::vector<uint8_t> payload;
      if (write) payload.push_back(0x00);
      AppendUleb(payload, k.address);
      AppendUleb(payload, k.length);
      if (write)
        payload.insert(payload.end(), data.begin() + k.offset, data.begin() + k.offset + k.length);
      request = {static_cast<uint8_t>(write ? 0x23 : 0x21), static_cast<uint8_t>(payload.size())};
      request.insert(request.end(), payload.begin(), payload.end());
    } else {
      request = {static_cast<uint8_t>(write ? 0x02 : 0x01), 0, static_cast<uint8_t>(k.length),
                 static_cast<uint8_t>(k.address), static_cast<uint8_t>(k.address >> 8)};
      if (b.config.bigEndian) std::swap(request[3], request[4]);
      if (write)
        request.insert(request.end(), data.begin() + k.offset, data.begin() + k.offset + k.length);
      request[1] = static_cast<uint8_t>(request.size() - 2);
    }
    response = {0x00};  // status 0; reads carry exactly the bytes asked for
    if (!write)
      response.insert(response.end(), data.begin() + k.offset, data.begin() + k.offset + k.length);
    total += WireLength(v4, request) + WireLength(v4, response);
  }
  return total;
}

// ---- The benchmark ----------------------------------------------------

void Transfer(benchmark::State& state, const std::string& preset, bool write, uint32_t paceBaud) {
  const bool paced = paceBaud != 0;
  const auto size = static_cast<uint32_t>(state.range(0));
  const Board board = MakeBoard(preset);
  tlksim::ServeOptions options;
  options.paceBaud = paceBaud;
  tlksim::PtyTarget target(board.config, {}, options);
  setenv(("TLK_COM" + std::to_string(kCom)).c_str(), target.DevicePath().c_str(), 1);

  TlkHandle h = nullptr;
  const std::wstring cs = L"RS232;port=COM" + std::to_wstring(kCom) + L";speed=115200";
  if (TlkOpenComEx(&h, cs.c_str()) != TLK_S_OK || TlkDetect(h, nullptr) < 0) {
    state.SkipWithError("cannot open or detect the virtual target");
    if (h != nullptr) TlkCloseCom(h);
    return;
  }

  std::vector<uint8_t> data(size);
  for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
  target.target().WriteMemory(board.byteAddress, data);
  std::vector<uint8_t> buffer = data;

  const std::vector<Chunk> plan = RulePlan(board, write, size);
  const double boundSeconds =
      paced ? static_cast<double>(PlannedWireBytes(board, write, plan, data)) * 10.0 / paceBaud : 0.0;

  uint64_t exchanges = 0;
  double seconds = 0;
  for (auto _ : state) {
    const uint64_t before = target.target().RequestCount();
    const auto start = std::chrono::steady_clock::now();
    const TlkResult hr =
        write ? TlkWriteDataMem(h, buffer.data(), board.address, static_cast<uint16_t>(size))
              : TlkReadDataMem(h, buffer.data(), board.address, static_cast<uint16_t>(size));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    exchanges = target.target().RequestCount() - before;
    if (hr < 0) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  TlkCloseCom(h);
  if (exchanges != plan.size())
    state.SkipWithError("exchanges differ from the fewest the rules allow");

  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["payload_Bps"] =
      benchmark::Counter(static_cast<double>(size), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["exchanges"] = static_cast<double>(exchanges);
  state.counters["fewest"] = static_cast<double>(plan.size());
  if (paced && state.iterations() > 0) {
    state.counters["line_fraction"] =
        boundSeconds / (seconds / static_cast<double>(state.iterations()));
  }
}

void Register() {
  for (const char* preset : {"legacy32", "v4"}) {
    for (const bool write : {false, true}) {
      for (const uint32_t baud : {0u, 115200u, 921600u, 3000000u}) {
        const std::string name = std::string("Memory/") + (write ? "Write/" : "Read/") + preset +
                                 (baud != 0 ? "/paced" + std::to_string(baud) : std::string("/unpaced"));
        auto* b = benchmark::RegisterBenchmark(
            name.c_str(), [=](benchmark::State& s) { Transfer(s, preset, write, baud); });
        b->UseRealTime()->Unit(benchmark::kMillisecond);
        if (baud == 0) {
          b->Arg(4096)->Arg(32768);
        } else {
          // Long enough for the line time to dominate, short enough at 115200.
          b->Arg(baud == 115200 ? 8192 : 32768)->Iterations(3);
        }
      }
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
