// FlashProgrammerService: drives the target's flash programmer through its
// memory. The target publishes a command/status variable and an I/O buffer;
// each command's flash address, byte count and data go into the buffer, the
// command into the variable, and the variable is polled until the busy bit
// (0x80) clears, its low four bits then being the command's error code. The
// memory moves through the core's MemoryAccess, whose calls log themselves.
//
// Threads: an operation holds the session lock from its first access to its
// end, sleeps and progress function included, so no other exchange of the
// session falls between its accesses. The progress function may call the
// library on the same session from the same thread.
#ifndef TLKCOM_CHANNELS_FLASH_PROGRAMMER_H
#define TLKCOM_CHANNELS_FLASH_PROGRAMMER_H

#include <cstdint>

#include "platform/clock.h"
#include "session/session_core.h"
#include "tlkcom.h"

namespace tlk {

class FlashProgrammerService {
 public:
  explicit FlashProgrammerService(SessionCore& core,
                                  platform::Clock& clock = platform::Clock::Default())
      : m_core(core), m_clock(clock) {}

  FlashProgrammerService(const FlashProgrammerService&) = delete;
  FlashProgrammerService& operator=(const FlashProgrammerService&) = delete;

  TlkResult FlashProgSetup(const TlkFlashProgConfig* config);
  TlkResult FlashProgGetConfig(TlkFlashProgConfig* config) const;
  TlkResult FlashProgOperation(const TlkFlashProgOp* op);

  // Time for one command when the configuration gives 0.
  static constexpr uint32_t kDefaultTimeoutMs = 5000;

 private:
  // One command of an operation with `config`: buffer, command, polling.
  TlkResult RunCommand(const TlkFlashProgConfig& config, uint32_t command, uint64_t address,
                       uint16_t n, const uint8_t* writeData, uint8_t* readData);
  // Reads the command/status variable into *status.
  TlkResult ReadStatus(const TlkFlashProgConfig& config, uint32_t* status);

  SessionCore& m_core;
  platform::Clock& m_clock;
  // Filled group by group by FlashProgSetup; never cleared.
  TlkFlashProgConfig m_flashProgConfig{};
};

}  // namespace tlk

#endif  // TLKCOM_CHANNELS_FLASH_PROGRAMMER_H
