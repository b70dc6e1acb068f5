// CTlkCom: one session, that is one open connection to one target, known by
// the handle it was built with (the table of live sessions, api/, hands it
// out and finds the session again). The session owns the core (lock,
// transport, exchange, detection, target description) and one object per
// service; the exports reach a service through its accessor and the core
// through Core().
//
// Threads: the core and the services take the session lock for every call
// that talks to the target. Opening runs before the handle is published;
// the destructor runs once the table has seen the last call leave.
#ifndef TLK_SESSION_TLK_COM_H
#define TLK_SESSION_TLK_COM_H

#include "access/access_service.h"
#include "channels/flash_programmer.h"
#include "access/symbol_info_service.h"
#include "channels/sfio_service.h"
#include "memory/memory_service.h"
#include "sampling/recorder_limits.h"
#include "sampling/recorder_service.h"
#include "sampling/scope_service.h"
#include "session/rs232_connect_string.h"
#include "session/session_core.h"
#include "streams/app_command_service.h"
#include "streams/pipe_service.h"
#include "tlkcom.h"

class CTlkRS232;

class CTlkCom final {
 public:
  // `handle` is the session as the log and the message texts know it.
  explicit CTlkCom(TlkHandle handle);
  // Closes the transport (ClosePort), then releases every service's state.
  ~CTlkCom();

  CTlkCom(const CTlkCom&) = delete;
  CTlkCom& operator=(const CTlkCom&) = delete;

  // ---- Opening and closing ---------------------------------------------

  // Opens the connection named by `connectString`: a serial connect string,
  // then a plug-in connect string, then the name of a stored connection
  // (followed at most ten levels deep, `depth` counting them). Anything else
  // gives TLK_E_CONNECT_STRING. Does not contact the target.
  TlkResult OpenPort(const wchar_t* connectString, int depth);
  // Opens the serial line a connect string with a device path or line
  // settings asks for; on failure as OpenComPort.
  TlkResult OpenSerialLine(const tlk::SerialConnectRequest& request);
  // Opens COM<portIndex + 1> at `speed` bit/s locally (server NULL or empty),
  // or through a remote communication server. `timeouts` NULL means the
  // transport's defaults. On failure the transport stays attached and goes
  // with the session.
  TlkResult OpenComPort(int portIndex, int speed, const wchar_t* server,
                        const COMMTIMEOUTS* timeouts);
  // Closes the transport; idempotent. Runs also on a session marked closed.
  void ClosePort();

  // Makes the session usable from the calling thread in advance (a plug-in
  // session's thread slot); TLK_S_OK on a serial session.
  TlkResult AttachThread();
  // Gives the calling thread's plug-in slot back for another thread.
  void DetachThread();

  // The transport's text of a code no table knows (behind the session
  // message function, resources/message_text.h); 0 without a transport.
  uint32_t TransportText(uint32_t code, char* buffer, uint32_t size);

  // ---- The core and the services ---------------------------------------

  tlk::SessionCore& Core() { return m_core; }
  tlk::MemoryService& Memory() { return m_memory; }
  tlk::RecorderLimitsService& RecorderLimits() { return m_recorderLimits; }
  tlk::ScopeService& Scope() { return m_scope; }
  tlk::RecorderService& Recorder() { return m_recorder; }
  tlk::AccessService& Access() { return m_access; }
  tlk::FlashProgrammerService& FlashProgrammer() { return m_flashProgrammer; }
  tlk::PipeService& Pipes() { return m_pipes; }
  tlk::AppCommandService& AppCommands() { return m_appCommands; }
  tlk::SymbolInfoService& SymbolInfo() { return m_symbolInfo; }
  tlk::SfioService& Sfio() { return m_sfio; }

  // The serial port of a serial session (its line settings and timeouts);
  // NULL for another transport and after ClosePort.
  const CTlkRS232* SerialPort() const { return m_serialPort; }

 private:
  // Declared first: the services hold references to it.
  tlk::SessionCore m_core;
  tlk::MemoryService m_memory;
  tlk::RecorderLimitsService m_recorderLimits;
  tlk::ScopeService m_scope;
  // Reads its buffers back through the core's memory access (m_memory).
  tlk::RecorderService m_recorder;
  tlk::AccessService m_access;
  tlk::FlashProgrammerService m_flashProgrammer;
  tlk::PipeService m_pipes;
  tlk::AppCommandService m_appCommands;
  tlk::SymbolInfoService m_symbolInfo;
  tlk::SfioService m_sfio;
  // Borrowed from the serial transport the core owns.
  const CTlkRS232* m_serialPort = nullptr;

  // OpenPort's branches for plug-in connect strings and named connections.
  TlkResult OpenPlugin(const TlkGuid& clsid, const wchar_t* part);
  // TLK_S_FALSE when `connectString` names no stored connection.
  TlkResult OpenNamedConnection(const wchar_t* connectString, int depth);
};

#endif  // TLK_SESSION_TLK_COM_H
