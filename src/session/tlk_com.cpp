// CTlkCom construction, opening and closing.
//
// Threads: opening runs before the handle is published and the destructor
// after the caller's last use; both run in the core's record frame, whose
// lock no other thread can contend for then.
#include "session/tlk_com.h"

#include <cwchar>
#include <memory>
#include <utility>

#include "log/tlk_log.h"
#include "serial/serial_transport.h"

namespace {

// Class identifier of the built-in remote-serial transport plug-in, which
// carries a serial port of a remote communication server.
constexpr const wchar_t kRemoteSerialPluginClsid[] = L"{7A3F5C21-9B4E-4D8A-A6C3-2E51F0B8D947}";

// A remote server name longer than this is refused.
constexpr size_t kMaxServerLength = 400;

// Size, in characters, of the remote-serial connect string buffer.
constexpr size_t kRemoteConnectStringSize = 512;

}  // namespace

CTlkCom::CTlkCom()
    : m_core(this),
      m_memory(m_core),
      m_recorderLimits(m_core),
      m_scope(m_core),
      m_recorder(m_core),
      m_access(m_core),
      m_flashProgrammer(m_core),
      m_pipes(m_core),
      m_appCommands(m_core),
      m_symbolInfo(m_core),
      m_sfio(m_core) {}

CTlkCom::~CTlkCom() {
  ClosePort();
  // The services' state is released by their destructors, the core (and
  // with it the lock) last.
}

TlkResult CTlkCom::OpenPort(const wchar_t* connectString, int depth) {
  return m_core.Run(
      TLK_LOGSVC_SESSION, TLK_LOGLVL_BASIC, tlk::Preamble::kNone,
      [&]() -> TlkResult {
        CTlkLog& log = CTlkLog::Instance();
        if (connectString == nullptr) {
          log.LogText(TLK_LOGLVL_NORMAL, "\nInvalid connect string:(null)\n");
          return TLK_E_CONNECT_STRING;
        }

        int comNumber = 0;
        DCB settings{};
        COMMTIMEOUTS timeouts{};
        if (TlkIsRS232ConnectString(connectString, &comNumber, &settings, &timeouts) >= 0) {
          log.LogText(TLK_LOGLVL_DUMP, "\nRS232 connect string:");
          log.LogTextW(TLK_LOGLVL_DUMP, L"%ls", connectString);
          log.LogText(TLK_LOGLVL_DUMP, "\n");
          log.LogText(TLK_LOGLVL_NORMAL, "\nport:COM%d\nspeed:%ubps\n", comNumber,
                      static_cast<unsigned>(settings.BaudRate));
          return OpenComPort(comNumber - 1, static_cast<int>(settings.BaudRate), nullptr,
                             &timeouts);
        }

        // Plug-in connect strings and the names of stored connections
        // (followed while depth < 10) are tried here, in this order, once
        // those kinds exist.
        (void)depth;

        log.LogText(TLK_LOGLVL_NORMAL, "\nInvalid connect string:");
        log.LogTextW(TLK_LOGLVL_NORMAL, L"%ls", connectString);
        log.LogText(TLK_LOGLVL_NORMAL, "\n");
        return TLK_E_CONNECT_STRING;
      },
      "OpenPort");
}

TlkResult CTlkCom::OpenComPort(int portIndex, int speed, const wchar_t* server,
                               const COMMTIMEOUTS* timeouts) {
  if (server != nullptr && server[0] != L'\0') {
    if (std::wcslen(server) > kMaxServerLength) {
      return TLK_E_INVALIDARG;
    }
    // The port number is formed in 64 bits: every int index has one.
    wchar_t connectString[kRemoteConnectStringSize];
    std::swprintf(connectString, kRemoteConnectStringSize, L"%ls;%ls;COM%lld;speed=%d;exclusive=1",
                  kRemoteSerialPluginClsid, server, static_cast<long long>(portIndex) + 1, speed);
    return OpenPort(connectString, 0);
  }
  // A negative speed is no rate at all: the transport refuses it as it does 0.
  const uint32_t baudRate = speed > 0 ? static_cast<uint32_t>(speed) : 0;
  std::unique_ptr<tlk::SerialTransport> serial;
  const TlkResult hr = tlk::SerialTransport::Open(portIndex, baudRate, timeouts, &serial);
  m_serialPort = &serial->Port();
  m_core.AttachTransport(std::move(serial));
  return hr;
}

void CTlkCom::ClosePort() {
  m_core.Run(
      TLK_LOGSVC_SESSION, TLK_LOGLVL_BASIC, tlk::Preamble::kNone,
      [&]() -> TlkResult {
        m_serialPort = nullptr;
        m_core.CloseTransport();
        // A plug-in session disconnects its plug-in and releases its thread
        // slots here once the plug-in channel exists.
        return TLK_S_OK;
      },
      "ClosePort");
}
