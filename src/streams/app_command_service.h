// AppCommandService: application commands of one session. A one-byte code
// with optional argument bytes goes to the target application, which runs
// it on its own time; the host polls a status byte, fetches result data and
// (legacy targets only) cancels. The library gives codes, status and data
// no meaning. Each operation has a legacy and a V4 form; the legacy-named
// method hands over to the V4 one on a V4 target, inside its own record.
//
// Threads: every method runs in the core's record frame (session lock held).
// The service keeps no state.
#ifndef TLKCOM_STREAMS_APP_COMMAND_SERVICE_H
#define TLKCOM_STREAMS_APP_COMMAND_SERVICE_H

#include <cstdint>

#include "session/session_core.h"
#include "tlkcom.h"

namespace tlk {

class AppCommandService {
 public:
  explicit AppCommandService(SessionCore& core) : m_core(core) {}

  AppCommandService(const AppCommandService&) = delete;
  AppCommandService& operator=(const AppCommandService&) = delete;

  TlkResult SendAppCmd(int code, uint32_t argSize, const void* args);
  TlkResult SendAppCmdV4(int code, uint32_t argSize, const void* args);
  TlkResult GetAppCmdStatus(uint8_t* status);
  TlkResult GetAppCmdStatusV4(uint8_t* status);
  TlkResult GetAppCmdData(void* data, uint16_t size, uint16_t position);
  TlkResult GetAppCmdDataV4(void* data, uint16_t size, uint16_t position);
  TlkResult CancelAppCmd();

 private:
  // The send of either generation with its size check.
  TlkResult Send(bool v4, int code, uint32_t argSize, const void* args);

  SessionCore& m_core;
};

}  // namespace tlk

#endif  // TLKCOM_STREAMS_APP_COMMAND_SERVICE_H
