// Pipe commands: the exchange (legacy 0x15, V4 0x28) and the V4 pipe
// information and name query (0x2F). Handlers run under the Target's lock.
//
// Exchange request: port | sequence bit (0x80), the number of bytes of the
// last reply the host stored, then the host's data. Reply (status 0x40,
// length byte): request byte 0, the number of data bytes taken, then data
// for the host. Bytes for the host stay queued until acknowledged; a
// repeated request (same byte 0 and acknowledgement, data beginning with the
// bytes taken last time) gets the last reply again and takes nothing new.
#include <algorithm>

#include "streams.h"

namespace tlksim {
namespace {

// Answers must fit the host's response buffer: the command buffer (legacy)
// or the MTU capped at 254 (V4), less the length byte, echo and count.
size_t ReplyDataLimit(const Board& board, Generation generation) {
  const BoardConfig& c = board.config();
  size_t buffer = generation == Generation::V4 ? std::min<size_t>(c.mtu, 254) : c.commandBufferSize;
  return buffer > 3 ? buffer - 3 : 0;
}

// Bytes the console may still take: one answer must always fit behind.
constexpr size_t kConsoleAnswerRoom = 640;
constexpr size_t kConsoleLineLimit = 120;

void Put(PipePort& pipe, const std::string& text) { pipe.toHost.insert(pipe.toHost.end(), text.begin(), text.end()); }

// Takes what the port has room for from `data`; returns the bytes taken.
std::vector<uint8_t> TakeInput(Board& board, PipePort& pipe, const uint8_t* data, size_t n) {
  std::vector<uint8_t> taken;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = data[i];
    if (pipe.kind == PipeKind::Echo) {
      if (pipe.toHost.size() >= pipe.capacity) break;
      pipe.toHost.push_back(b);
    } else if (pipe.kind == PipeKind::Console) {
      if (pipe.toHost.size() + kConsoleAnswerRoom > pipe.capacity) break;
      bool crlf = b == '\n' && pipe.afterCR;
      pipe.afterCR = b == '\r';
      if (crlf) {
      } else if (b == '\r' || b == '\n') {
        Put(pipe, "\r\n");
        Put(pipe, ConsoleAnswer(board, board.Streams(), pipe.line));
        pipe.line.clear();
      } else if (b == 0x08 || b == 0x7F) {
        if (!pipe.line.empty()) {
          pipe.line.pop_back();
          Put(pipe, "\b \b");
        }
      } else if (b >= 0x20 && b < 0x7F && pipe.line.size() < kConsoleLineLimit) {
        pipe.line.push_back(static_cast<char>(b));
        pipe.toHost.push_back(b);
      }
    }
    // The counter takes and drops everything.
    taken.push_back(b);
  }
  return taken;
}

void TopUpCounter(PipePort& pipe) {
  for (;;) {
    std::string line = std::to_string(pipe.counter) + "\n";
    if (pipe.toHost.size() + line.size() > pipe.capacity) return;
    Put(pipe, line);
    ++pipe.counter;
  }
}

bool IsRepetition(const PipePort& pipe, uint8_t byte0, uint8_t ack, const uint8_t* data, size_t n) {
  return pipe.haveLast && byte0 == pipe.lastByte0 && ack == pipe.lastAck && n >= pipe.lastTaken.size() &&
         std::equal(pipe.lastTaken.begin(), pipe.lastTaken.end(), data);
}

Reply PipeExchange(Board& board, const Request& r) {
  const std::vector<uint8_t>& p = r.payload;
  if (p.size() < 2) return Reply::Error(status::kInvalidSize);
  PipePort* pipe = board.Streams().FindPipe(p[0] & 0x7F);
  if (!pipe) return Reply::Error(status::kPipeAccess);
  const uint8_t* data = p.data() + 2;
  size_t n = p.size() - 2;

  if (!IsRepetition(*pipe, p[0], p[1], data, n)) {
    size_t acknowledged = std::min<size_t>(p[1], pipe->inFlight);
    pipe->toHost.erase(pipe->toHost.begin(), pipe->toHost.begin() + static_cast<long>(acknowledged));
    pipe->inFlight = 0;
    std::vector<uint8_t> taken = TakeInput(board, *pipe, data, n);
    if (pipe->kind == PipeKind::Counter) TopUpCounter(*pipe);
    size_t out = std::min(pipe->toHost.size(), ReplyDataLimit(board, r.generation));
    std::vector<uint8_t> reply{p[0], static_cast<uint8_t>(taken.size())};
    reply.insert(reply.end(), pipe->toHost.begin(), pipe->toHost.begin() + static_cast<long>(out));
    pipe->inFlight = out;
    pipe->haveLast = true;
    pipe->lastByte0 = p[0];
    pipe->lastAck = p[1];
    pipe->lastTaken = std::move(taken);
    pipe->lastReply = std::move(reply);
  }
  std::vector<uint8_t> reply = pipe->lastReply;
  if (const Faults* f = board.ReplyFaults()) {
    if (f->wrongEcho) reply[0] ^= 0x80;
    if (f->overAccept) reply[1] = 0xFF;
  }
  return Reply::Variable(std::move(reply));
}

// 0x2F: selector (0), pipe index, 0x82 information or 0x81 name.
// Information: port, flags (bit 0 takes input, bit 1 sends output), queue
// capacity in 64-byte units. Name: the pipe's name without terminator.
Reply PipeQuery(Board& board, const Request& r) {
  const std::vector<uint8_t>& p = r.payload;
  if (p.size() != 3) return Reply::Error(status::kInvalidSize);
  StreamState& s = board.Streams();
  if (p[0] != 0 || p[1] >= s.pipes.size()) return Reply::Error(status::kNoInstance);
  const PipePort& pipe = s.pipes[p[1]];
  if (p[2] == 0x82) {
    uint8_t flags = pipe.kind == PipeKind::Counter ? 0x02 : 0x03;
    return Reply::Variable({pipe.port, flags, static_cast<uint8_t>(std::min<size_t>(pipe.capacity / 64, 255))});
  }
  if (p[2] == 0x81) return Reply::Variable(std::vector<uint8_t>(pipe.name, pipe.name + std::char_traits<char>::length(pipe.name)));
  return Reply::Error(status::kInvalidOperation);
}

}  // namespace

void AddPipeCommands(CommandTable& table) {
  table.Add(Generation::Legacy, 0x15, PipeExchange);
  table.Add(Generation::V4, 0x28, PipeExchange);
  table.Add(Generation::V4, 0x2F, PipeQuery);
}

}  // namespace tlksim
