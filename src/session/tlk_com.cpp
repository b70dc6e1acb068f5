// CTlkCom construction, opening and closing.
//
// Threads: opening runs before the handle is published and the destructor
// after the last call on the session left; both take the session lock,
// which no other thread can contend for then.
#include "session/tlk_com.h"

#include <cwchar>
#include <memory>
#include <utility>

#include "log/tlk_log.h"
#include "plugins/named_connections.h"
#include "plugins/plugin_channel.h"
#include "serial/serial_transport.h"

namespace {

// Class identifier of the built-in remote-serial transport plug-in, which
// carries a serial port of a remote communication server
// (TLK_CLSID_REMOTE_SERIAL).
constexpr const wchar_t kRemoteSerialPluginClsid[] = L"{7EB112F4-2456-4418-808F-3F03DCB237CC}";

// A server text that starts with this names a board shared by `tlk serve`
// (TLK_CLSID_BOARD_SERVER) rather than a serial-to-network server.
constexpr const wchar_t kBoardServerPrefix[] = L"tlk://";
constexpr const wchar_t kBoardServerPluginClsid[] = L"{71E776ED-27A9-4A3E-AAE4-5577E8DD1990}";

// Named connections are followed this many levels deep.
constexpr int kMaxNamedDepth = 10;

// A remote server name longer than this is refused.
constexpr size_t kMaxServerLength = 400;

// Size, in characters, of the remote-serial connect string buffer.
constexpr size_t kRemoteConnectStringSize = 512;

}  // namespace

CTlkCom::CTlkCom(TlkHandle handle)
    : m_core(handle),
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

        tlk::SerialConnectRequest serial;
        const TlkResult parsed = tlk::ParseSerialConnectString(connectString, &serial);
        if (parsed == TLK_E_CONNECT_STRING) {
          log.LogText(TLK_LOGLVL_NORMAL, "\nInvalid connect string:");
          log.LogTextW(TLK_LOGLVL_NORMAL, L"%ls", connectString);
          log.LogText(TLK_LOGLVL_NORMAL, "\n");
          return TLK_E_CONNECT_STRING;
        }
        if (parsed >= 0 && (!serial.devicePath.empty() || serial.lineKeys)) {
          log.LogText(TLK_LOGLVL_DUMP, "\nRS232 connect string:");
          log.LogTextW(TLK_LOGLVL_DUMP, L"%ls", connectString);
          log.LogText(TLK_LOGLVL_DUMP, "\n");
          if (serial.devicePath.empty()) {
            log.LogText(TLK_LOGLVL_NORMAL, "\nport:COM%d\nspeed:%ubps\n", serial.comNumber,
                        static_cast<unsigned>(serial.commState.BaudRate));
          } else {
            log.LogText(TLK_LOGLVL_NORMAL, "\ndevice:%s\nspeed:%ubps\n", serial.devicePath.c_str(),
                        static_cast<unsigned>(serial.commState.BaudRate));
          }
          return OpenSerialLine(serial);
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

        TlkGuid clsid{};
        const wchar_t* part = nullptr;
        if (TlkIsPluginConnectString(connectString, &clsid, &part) >= 0) {
          log.LogText(TLK_LOGLVL_NORMAL, "\nplugin connect string:");
          log.LogTextW(TLK_LOGLVL_NORMAL, L"%ls", connectString);
          log.LogText(TLK_LOGLVL_NORMAL, "\n");
          return OpenPlugin(clsid, part);
        }

        if (depth < kMaxNamedDepth) {
          const TlkResult hr = OpenNamedConnection(connectString, depth);
          if (hr != TLK_S_FALSE) return hr;
        }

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
    const size_t prefix = std::wcslen(kBoardServerPrefix);
    const bool boardServer = std::wcsncmp(server, kBoardServerPrefix, prefix) == 0;
    std::swprintf(connectString, kRemoteConnectStringSize, L"%ls;%ls;COM%lld;speed=%d;exclusive=1",
                  boardServer ? kBoardServerPluginClsid : kRemoteSerialPluginClsid,
                  boardServer ? server + prefix : server, static_cast<long long>(portIndex) + 1,
                  speed);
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

TlkResult CTlkCom::OpenSerialLine(const tlk::SerialConnectRequest& request) {
  const int portIndex = request.devicePath.empty() ? request.comNumber - 1 : -1;
  if (portIndex < -1) return TLK_E_FAIL;  // COM0 and below name no port
  std::unique_ptr<tlk::SerialTransport> serial;
  const TlkResult hr = tlk::SerialTransport::Open(portIndex, request.devicePath, request.commState,
                                                  &request.timeouts, request.dtr, request.rts, &serial);
  m_serialPort = &serial->Port();
  m_core.AttachTransport(std::move(serial));
  return hr;
}

void CTlkCom::ClosePort() {
  // Not in Run(): the record frame refuses a session marked closed, and
  // closing is what comes after that mark.
  tlk::SessionCore::LockScope guard(m_core);
  long result = TLK_S_OK;
  CTlkLogger record(m_core.Handle(), TLK_LOGSVC_SESSION, TLK_LOGLVL_BASIC, &result, "ClosePort");
  // A plug-in channel disconnects its plug-in and releases its thread slots
  // as it goes.
  m_serialPort = nullptr;
  m_core.CloseTransport();
}

TlkResult CTlkCom::OpenPlugin(const TlkGuid& clsid, const wchar_t* part) {
  long result = TLK_E_FAIL;
  CTlkLogger record(m_core.Handle(), TLK_LOGSVC_SESSION, TLK_LOGLVL_VERBOSE, &result, "OpenPlugin()");
  std::unique_ptr<tlk::plugins::PluginChannel> channel;
  result = tlk::plugins::PluginChannel::Open(clsid, part, &channel);
  if (channel != nullptr) m_core.AttachTransport(std::move(channel));
  return static_cast<TlkResult>(result);
}

TlkResult CTlkCom::OpenNamedConnection(const wchar_t* connectString, int depth) {
  std::wstring stored;
  const TlkResult hr = tlk::plugins::NamedConnections::Default().LoadForOpen(connectString, &stored);
  if (hr == TLK_S_FALSE) return TLK_S_FALSE;
  CTlkLog& log = CTlkLog::Instance();
  log.LogText(TLK_LOGLVL_NORMAL, "\nnamed connection:");
  log.LogTextW(TLK_LOGLVL_NORMAL, L"%ls", connectString);
  log.LogText(TLK_LOGLVL_NORMAL, "\n");
  if (hr != TLK_S_OK) return hr;  // the stored string changed while it was read
  return OpenPort(stored.c_str(), depth + 1);
}

TlkResult CTlkCom::AttachThread() {
  long result = TLK_S_OK;
  CTlkLogger record(m_core.Handle(), TLK_LOGSVC_SESSION, TLK_LOGLVL_DETAIL, &result, "AttachThread");
  tlk::Transport* transport = m_core.GetTransport();
  result = transport != nullptr ? transport->AttachThread() : TLK_S_OK;
  return static_cast<TlkResult>(result);
}

void CTlkCom::DetachThread() {
  CTlkLogger record(m_core.Handle(), TLK_LOGSVC_SESSION, TLK_LOGLVL_DETAIL, static_cast<long*>(nullptr),
                    "DetachThread");
  if (tlk::Transport* transport = m_core.GetTransport()) transport->DetachThread();
}

uint32_t CTlkCom::TransportText(uint32_t code, char* buffer, uint32_t size) {
  tlk::Transport* transport = m_core.GetTransport();
  if (transport == nullptr) return 0;
  return transport->ErrorText(static_cast<TlkResult>(code), buffer, size);
}
