// The board's inside as the command handlers see it: the memory image in
// the target's byte order, the request and reply shapes, the protocol's
// status codes and the command table. Handlers run under the Target's lock
// and touch nothing but the Board they are given.
#ifndef TLKSIM_BOARD_H
#define TLKSIM_BOARD_H

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "frame.h"
#include "tlksim.h"

namespace tlksim {

// Status bytes the board answers with.
namespace status {
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kInvalidCommand = 0x81;
constexpr uint8_t kChecksum = 0x82;
constexpr uint8_t kTooLong = 0x83;
constexpr uint8_t kInvalidBuffer = 0x85;  // address outside memory
constexpr uint8_t kInvalidSize = 0x86;    // a length that does not fit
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

 private:
  const BoardConfig& m_config;
  std::vector<uint8_t> m_memory;
};

using Handler = std::function<Reply(Board&, const Request&)>;
using Availability = std::function<bool(const BoardConfig&)>;

// Map from (generation, command byte) to its handler. A command is served
// when the board's protocol matches the generation and its availability
// test (if any) passes; otherwise it is answered "Invalid command.".
class CommandTable final {
 public:
  void Add(Generation generation, uint8_t command, Handler handler, Availability available = {});
  const Handler* Find(const BoardConfig& config, Generation generation, uint8_t command) const;

 private:
  struct Entry {
    Handler handler;
    Availability available;
  };
  std::map<std::pair<Generation, uint8_t>, Entry> m_entries;
};

// Each command family registers its handlers here.
void AddInfoCommands(CommandTable& table);
void AddMemoryCommands(CommandTable& table);

// The whole table of the board, built once.
const CommandTable& Commands();

}  // namespace tlksim

#endif  // TLKSIM_BOARD_H
