// The board's inside as the command handlers see it: the memory image in
// the target's byte order, the request and reply shapes, the protocol's
// status codes and the command table. Handlers run under the Target's lock
// and touch nothing but the Board they are given.
#ifndef TLKSIM_BOARD_H
#define TLKSIM_BOARD_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "access.h"
#include "flash.h"
#include "frame.h"
#include "sampling.h"
#include "tlksim.h"

namespace tlksim {

struct StreamState;

// Status bytes the board answers with.
namespace status {
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kInvalidCommand = 0x81;
constexpr uint8_t kChecksum = 0x82;
constexpr uint8_t kTooLong = 0x83;
constexpr uint8_t kInvalidBuffer = 0x85;  // address outside memory
constexpr uint8_t kNotInitialised = 0x88;  // a service used before its setup
constexpr uint8_t kInvalidSize = 0x86;    // a length that does not fit
constexpr uint8_t kBusy = 0x87;           // service is busy
constexpr uint8_t kSfioError = 0x8A;      // the SFIO system failed
constexpr uint8_t kSfioSequence = 0x8B;   // SFIO frame sequence lost
constexpr uint8_t kPipeAccess = 0x8C;     // no such pipe on the board
constexpr uint8_t kNoInstance = 0x94;     // no such parameter or instance
constexpr uint8_t kInvalidOperation = 0x95;  // unknown sub-code or flags
}  // namespace status

struct Request {
  Generation generation = Generation::Legacy;
  uint8_t command = 0;
  std::vector<uint8_t> payload;
};

struct Reply {
  uint8_t status = status::kOk;
  std::vector<uint8_t> data;
  bool withLength = false;  // status gets bit 6 and a length byte precedes data

  static Reply Fixed(std::vector<uint8_t> bytes = {}) { return Reply{status::kOk, std::move(bytes), false}; }
  static Reply Variable(std::vector<uint8_t> bytes) { return Reply{status::kOk, std::move(bytes), true}; }
  static Reply Error(uint8_t code) { return Reply{code, {}, false}; }
};

class Board final {
 public:
  explicit Board(const BoardConfig& config);
  const BoardConfig& config() const { return m_config; }

  // True when [byteAddress, byteAddress + n) lies inside the image.
  bool Contains(uint64_t byteAddress, uint64_t n) const;
  // Callers check Contains first.
  uint8_t* At(uint64_t byteAddress) { return m_memory.data() + (byteAddress - m_config.memoryBase); }
  const uint8_t* At(uint64_t byteAddress) const { return m_memory.data() + (byteAddress - m_config.memoryBase); }

  // An unsigned value of n bytes (n <= 8) in the target's byte order.
  uint64_t Load(const uint8_t* p, size_t n) const;
  void Store(uint8_t* p, uint64_t value, size_t n) const;

  // Legacy addresses count in bus-width units. Returns false on overflow.
  bool UnitToByte(uint64_t unitAddress, uint64_t* byteAddress) const;

  // The value of a variable as a number, and its update (clamped to the
  // variable's type). The variable lies inside memory.
  double LoadValue(const VariableInfo& v) const;
  void StoreValue(const VariableInfo& v, double value);

  // ---- Time, reply faults and the stream services' state ----------------
  // Time since the board started, as of the request being served.
  uint64_t ElapsedNs() const { return m_elapsedNs; }
  void SetElapsedNs(uint64_t ns) { m_elapsedNs = ns; }
  // The board's faults (NULL outside a handler call), and the same when
  // they harm the reply being built (NULL when it is spared). Set by the
  // Target around each handler call.
  const Faults* BoardFaults() const { return m_faults; }
  const Faults* ReplyFaults() const { return m_harmed ? m_faults : nullptr; }
  void SetFaults(const Faults* faults, bool harmed) {
    m_faults = faults;
    m_harmed = harmed;
  }
  // Pipes, application commands and SFIO (sim/streams.h): the state lives
  // as long as the board, across host sessions.
  StreamState& Streams();

  // Scope and recorder setups and run state (sampling.h).
  SamplingState& sampling() { return m_sampling; }
  // Authentication (access.h) and the flash programmer (flash.h).
  AccessState& access() { return m_access; }
  const AccessState& access() const { return m_access; }
  FlashState& flash() { return m_flash; }

 private:
  const BoardConfig& m_config;
  std::vector<uint8_t> m_memory;
  uint64_t m_elapsedNs = 0;
  const Faults* m_faults = nullptr;
  bool m_harmed = false;
  std::shared_ptr<StreamState> m_streams;
  SamplingState m_sampling;
  AccessState m_access;
  FlashState m_flash;
};

using Handler = std::function<Reply(Board&, const Request&)>;
using Availability = std::function<bool(const BoardConfig&)>;

// Map from (generation, command byte) to its handler. A command is served
// when the board's protocol matches the generation and its availability
// test (if any) passes; otherwise it is answered "Invalid command.".
class CommandTable final {
 public:
  void Add(Generation generation, uint8_t command, Handler handler, Availability available = {});
  // A command of `generation` that boards of the other protocol serve too
  // (the legacy SFIO commands on V4 boards).
  void AddForEveryBoard(Generation generation, uint8_t command, Handler handler);
  const Handler* Find(const BoardConfig& config, Generation generation, uint8_t command) const;

 private:
  struct Entry {
    Handler handler;
    Availability available;
    bool everyBoard = false;
  };
  std::map<std::pair<Generation, uint8_t>, Entry> m_entries;
};

// Each command family registers its handlers here.
void AddInfoCommands(CommandTable& table);
void AddMemoryCommands(CommandTable& table);
// Stream services: pipes, application commands, target-side symbol
// information and SFIO (sim/commands_pipe.cpp, commands_appcmd.cpp,
// commands_symbols.cpp, commands_sfio.cpp).
void AddPipeCommands(CommandTable& table);
void AddAppCommandCommands(CommandTable& table);
void AddSymbolCommands(CommandTable& table);
void AddSfioCommands(CommandTable& table);
// Authentication: 0x2C, 0x2D (sim/commands_access.cpp).
void AddAccessCommands(CommandTable& table);
// Writes the symbol table describing the board's variables into memory
// (the last KiB); nothing when the board has no room for it.
void InstallSymbolTable(Board& board);
void AddScopeCommands(CommandTable& table);
void AddRecorderCommands(CommandTable& table);

// The whole table of the board, built once.
const CommandTable& Commands();

}  // namespace tlksim

#endif  // TLKSIM_BOARD_H
