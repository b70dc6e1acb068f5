// The board's state behind the stream commands: its pipes with their
// bounded queues and the last exchange of each (to recognise a repeated
// request), the application command job, and the SFIO engine. Touched only
// by the command handlers under the Target's lock.
#ifndef TLKSIM_STREAMS_H
#define TLKSIM_STREAMS_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "board.h"

namespace tlksim {

// What a pipe port does with what the host sends.
enum class PipeKind : uint8_t {
  Echo,     // returns every byte it takes
  Console,  // a line-based text console over the board's variables
  Counter,  // ignores its input and streams "1\n2\n3\n..." without end
};

struct PipePort {
  uint8_t port = 0;
  PipeKind kind = PipeKind::Echo;
  const char* name = "";
  // Most bytes that may wait for the host; input is taken only while its
  // answer fits.
  size_t capacity = 1024;
  // Bytes for the host; the first `inFlight` went out in the last reply and
  // wait for the host's acknowledgement.
  std::deque<uint8_t> toHost;
  size_t inFlight = 0;
  // The last new exchange: request byte 0, its acknowledgement, the bytes
  // taken from it and the reply (echo, accepted count, data). A request with
  // the same byte 0 and acknowledgement whose data begin with the bytes taken
  // is a repetition and gets the same reply again.
  bool haveLast = false;
  uint8_t lastByte0 = 0;
  uint8_t lastAck = 0;
  std::vector<uint8_t> lastTaken;
  std::vector<uint8_t> lastReply;
  std::string line;      // Console: the line being typed
  bool afterCR = false;  // Console: the last byte ended a line with CR
  uint64_t counter = 1;  // Counter: the next number
};

// Status bytes of the application command job (the status command's answer).
namespace appstatus {
constexpr uint8_t kDone = 0x00;       // finished; its data can be read
constexpr uint8_t kRunning = 0x01;    // still running
constexpr uint8_t kFailed = 0x02;     // finished with a failure; data: a text
constexpr uint8_t kUnknown = 0x03;    // the code is not a known command
constexpr uint8_t kCancelled = 0x04;  // cancelled while running
constexpr uint8_t kIdle = 0xFF;       // no command since the board started
}  // namespace appstatus

// Codes of the board's application commands.
namespace appcode {
constexpr uint8_t kEcho = 0x01;  // data: the argument bytes
constexpr uint8_t kSum = 0x02;   // data: the byte sum of the arguments, u32 in target order
constexpr uint8_t kSlow = 0x03;  // runs argument 0 x 10 ms (default 200 ms); data: "done"
constexpr uint8_t kFail = 0x04;  // fails; data: "failed on purpose"
}  // namespace appcode

struct AppCommandJob {
  uint8_t status = appstatus::kIdle;
  uint8_t finalStatus = appstatus::kIdle;  // what a running job ends with
  uint64_t doneAtNs = 0;                   // a running job ends then
  int extraBusyPolls = 0;                  // the busy-polls fault
  std::vector<uint8_t> data;
};

// Opcodes (first frame byte) the board's SFIO system knows; every other
// frame is echoed.
namespace sfiocode {
constexpr uint8_t kBusy = 0xB0;   // echoed after byte 1 (default 1) busy polls
constexpr uint8_t kError = 0xE0;  // answered with the SFIO failure status
}  // namespace sfiocode

struct SfioEngine {
  bool haveFrame = false;
  uint8_t toggle = 0;  // of the last frame: 0 (0x13) or 1 (0x14)
  std::vector<uint8_t> frame;
  bool failed = false;  // the SFIO system failed on the last frame
  std::vector<uint8_t> response;
  int busyLeft = 0;  // polls still answered busy
};

struct StreamState {
  std::vector<PipePort> pipes;
  AppCommandJob job;
  SfioEngine sfio;
  std::vector<VariableInfo> variables;

  PipePort* FindPipe(uint8_t port);
};

// Bytes waiting for the host on `port`; 0 for an unknown port.
size_t PipeHostQueued(Board& board, uint16_t port);

// The console's answer to one line, prompt included.
std::string ConsoleAnswer(Board& board, StreamState& state, const std::string& line);
// The greeting and first prompt.
std::string ConsolePrompt();

}  // namespace tlksim

#endif  // TLKSIM_STREAMS_H
