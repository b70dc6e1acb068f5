// Application commands: start a job (legacy 0x10, V4 0x30), its status
// (0xC6, 0x31), its data (0xD3, 0x32) and cancel (legacy 0xC7). One job at a
// time; a timed job runs on the board's clock. Handlers run under the
// Target's lock.
#include <algorithm>
#include <string>

#include "streams.h"

namespace tlksim {
namespace {

constexpr uint64_t kMs = 1000000;

// A running job ends when its time has come.
void Advance(Board& board, AppCommandJob& job) {
  if (job.status == appstatus::kRunning && board.ElapsedNs() >= job.doneAtNs) {
    if (job.extraBusyPolls > 0) return;
    job.status = job.finalStatus;
  }
}

std::vector<uint8_t> Text(const char* s) { return std::vector<uint8_t>(s, s + std::char_traits<char>::length(s)); }

// Request: code, argument bytes. No reply data.
Reply Start(Board& board, const Request& r) {
  const std::vector<uint8_t>& p = r.payload;
  if (p.empty()) return Reply::Error(status::kInvalidSize);
  AppCommandJob& job = board.Streams().job;
  Advance(board, job);
  if (job.status == appstatus::kRunning) return Reply::Error(status::kBusy);
  std::vector<uint8_t> args(p.begin() + 1, p.end());
  job = AppCommandJob{};
  job.status = appstatus::kRunning;
  job.doneAtNs = board.ElapsedNs();
  job.finalStatus = appstatus::kDone;
  switch (p[0]) {
    case appcode::kEcho:
      job.data = args;
      break;
    case appcode::kSum: {
      uint32_t sum = 0;
      for (uint8_t b : args) sum += b;
      job.data.resize(4);
      board.Store(job.data.data(), sum, 4);
      break;
    }
    case appcode::kSlow:
      job.doneAtNs += (args.empty() ? 20 : args[0]) * 10 * kMs;
      job.data = Text("done");
      break;
    case appcode::kFail:
      job.finalStatus = appstatus::kFailed;
      job.data = Text("failed on purpose");
      break;
    default:
      job.finalStatus = appstatus::kUnknown;
      break;
  }
  if (const Faults* f = board.BoardFaults()) job.extraBusyPolls = f->busyPolls;
  Advance(board, job);
  return Reply::Fixed();
}

// Reply: the status byte.
Reply Status(Board& board, const Request& r) {
  if (!r.payload.empty()) return Reply::Error(status::kInvalidSize);
  AppCommandJob& job = board.Streams().job;
  if (job.status == appstatus::kRunning && board.ElapsedNs() >= job.doneAtNs && job.extraBusyPolls > 0) {
    --job.extraBusyPolls;
    return Reply::Fixed({appstatus::kRunning});
  }
  Advance(board, job);
  return Reply::Fixed({job.status});
}

// `n` bytes of the job's data from `position`, zero past its end.
Reply Data(Board& board, uint64_t n, uint64_t position, size_t limit) {
  if (n > limit) return Reply::Error(status::kInvalidSize);
  const std::vector<uint8_t>& data = board.Streams().job.data;
  std::vector<uint8_t> out(static_cast<size_t>(n), 0);
  for (size_t i = 0; i < out.size(); ++i)
    if (position + i < data.size()) out[i] = data[static_cast<size_t>(position + i)];
  return Reply::Fixed(std::move(out));
}

// Legacy request: size, position (one byte each).
Reply LegacyData(Board& board, const Request& r) {
  if (r.payload.size() != 2) return Reply::Error(status::kInvalidSize);
  return Data(board, r.payload[0], r.payload[1], board.config().commandBufferSize);
}

// V4 request: size, position (V4 unsigned integers).
Reply V4Data(Board& board, const Request& r) {
  const uint8_t* p = r.payload.data();
  const uint8_t* end = p + r.payload.size();
  uint64_t n = 0, position = 0;
  if (!ReadUleb(p, end, &n) || !ReadUleb(p, end, &position) || p != end) return Reply::Error(status::kInvalidSize);
  return Data(board, n, position, board.config().mtu);
}

Reply Cancel(Board& board, const Request& r) {
  if (!r.payload.empty()) return Reply::Error(status::kInvalidSize);
  AppCommandJob& job = board.Streams().job;
  Advance(board, job);
  if (job.status == appstatus::kRunning) {
    job.status = appstatus::kCancelled;
    job.data.clear();
  }
  return Reply::Fixed();
}

}  // namespace

void AddAppCommandCommands(CommandTable& t) {
  t.Add(Generation::Legacy, 0x10, Start);
  t.Add(Generation::Legacy, 0xC6, Status);
  t.Add(Generation::Legacy, 0xD3, LegacyData);
  t.Add(Generation::Legacy, 0xC7, Cancel);
  t.Add(Generation::V4, 0x30, Start);
  t.Add(Generation::V4, 0x31, Status);
  t.Add(Generation::V4, 0x32, V4Data);
}

}  // namespace tlksim
