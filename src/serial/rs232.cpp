// CRS232 on the platform serial device service. See rs232.h; single-threaded
// per instance.
#include "serial/rs232.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "log/tlk_log.h"
#include "platform/hash.h"
#include "resources/open_failure.h"
#include "serial/comm_defaults.h"

namespace {

// The timeouts a bare driver applies at Open: interval 10, total 10.
constexpr COMMTIMEOUTS kDriverTimeouts{10, 0, 10, 0, 0};

// Flag fields become booleans and the rest is copied by value. fRtsControl, XonLim and XoffLim are
// not passed on, so changing them in a DCB does not alter what the device is given.
tlk::platform::SerialLineSettings ToLineSettings(const DCB& dcb) {
  tlk::platform::SerialLineSettings s;
  s.baudRate = dcb.BaudRate;
  s.dataBits = dcb.ByteSize;
  s.parity = dcb.Parity;
  s.stopBits = dcb.StopBits;
  s.parityCheck = dcb.fParity != 0;
  s.ctsFlow = dcb.fOutxCtsFlow != 0;
  s.xonXoffOut = dcb.fOutX != 0;
  s.xonXoffIn = dcb.fInX != 0;
  s.xonChar = static_cast<uint8_t>(dcb.XonChar);
  s.xoffChar = static_cast<uint8_t>(dcb.XoffChar);
  return s;
}

tlk::platform::SerialTimeouts ToTimeouts(const COMMTIMEOUTS& t) {
  // Filled by position, so this order must match the member order of SerialTimeouts.
  return {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
          t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
}

uint32_t ToOpenFailureCause(tlk::platform::SerialOpenError error) {
  using tlk::platform::SerialOpenError;
  switch (error) {
    case SerialOpenError::NotFound: return TLK_OPENFAIL_NOT_FOUND;
    case SerialOpenError::Busy: return TLK_OPENFAIL_BUSY;
    case SerialOpenError::AccessDenied: return TLK_OPENFAIL_ACCESS_DENIED;
    case SerialOpenError::NotATerminal: return TLK_OPENFAIL_NOT_A_TERMINAL;
    case SerialOpenError::Settings: return TLK_OPENFAIL_SETTINGS;
    // None and Other leave the switch and share the general cause below, as would a value outside
    // the list.
    case SerialOpenError::None:
    case SerialOpenError::Other: break;
  }
  return TLK_OPENFAIL_OTHER;
}

}  // namespace

// The open path's failure report: one log line and the process-wide record
// that the caller reads after the failed open. The port's result code is
// E_FAIL whatever the cause.
void CRS232::ReportOpenFailure(int comNumber, const std::string& path,
                               const tlk::platform::SerialOpenFailure& why) {
  TlkOpenFailure record{};
  record.result = TLK_E_FAIL;
  record.cause = ToOpenFailureCause(why.error);
  record.osError = why.osError;
  record.holderPid = why.holderPid;
  record.comNumber = comNumber;
  tlk::CopyOpenFailureText(record.path, sizeof record.path, path.c_str());
  tlk::CopyOpenFailureText(record.group, sizeof record.group, why.group.c_str());
  const std::string text = (path.empty() ? "COM" + std::to_string(comNumber) : path) + ": " + why.detail;
  tlk::CopyOpenFailureText(record.text, sizeof record.text, text.c_str());
  tlk::StoreLastOpenFailure(record);
  if (comNumber != 0) {
    CTlkLog::Instance().LogText(TLK_LOGLVL_BASIC, "\ncannot open COM%d (%s)\n", comNumber, text.c_str());
  } else {
    CTlkLog::Instance().LogText(TLK_LOGLVL_BASIC, "\ncannot open %s\n", text.c_str());
  }
}

void CRS232::ReportSettingsFailure(int comNumber, const std::string& path, uint32_t baudRate) {
  tlk::platform::SerialOpenFailure why;
  why.error = tlk::platform::SerialOpenError::Settings;
  why.detail = "the device refuses the line settings (" + std::to_string(baudRate) + " bit/s)";
  ReportOpenFailure(comNumber, path, why);
}

CRS232::CRS232(tlk::platform::SerialSystem& system)
    : m_commState(tlk::DefaultCommState()), m_commTimeouts(kDriverTimeouts), m_system(system) {}

// The qualified call names this class's own Close, which is what runs in a destructor in any case.
// If a derived destructor has already closed the port, it returns at once.
CRS232::~CRS232() { CRS232::Close(); }

bool CRS232::Open(int portIndex) {
  if (m_port != nullptr || portIndex < 0 || portIndex == INT_MAX) return false;
  return OpenDevice(portIndex + 1, tlk::platform::ComPortDevicePath(portIndex + 1));
}

bool CRS232::OpenPath(const std::string& path) {
  if (m_port != nullptr || path.empty() || path[0] != '/') return false;
  return OpenDevice(0, path);
}

bool CRS232::OpenDevice(int comNumber, const std::string& path) {
  tlk::platform::SerialOpenFailure why;
  std::unique_ptr<tlk::platform::SerialDevice> port = m_system.OpenDevice(path, &why);
  if (port == nullptr) {
    ReportOpenFailure(comNumber, path, why);
    return false;
  }
  port->Purge(true, true);
  port->SetTimeouts(ToTimeouts(m_commTimeouts));
  if (!port->SetLineSettings(ToLineSettings(m_commState))) {
    ReportSettingsFailure(comNumber, path, m_commState.BaudRate);
    return false;
  }
  port->SetDtr(true);
  m_port = std::move(port);
  return true;
}

void CRS232::Close() {
  if (m_port == nullptr) return;
  m_port->SetDtr(false);
  m_port->Purge(true, true);
  m_port.reset();
  // Bytes kept from this port must not be handed out by reads after the next Open.
  DropReadAhead();
}

bool CRS232::Write(const void* data, uint32_t count) {
  // Comes before the null checks, so an empty write succeeds even on a closed port.
  if (count == 0) return true;
  if (m_port == nullptr || data == nullptr) return false;
  // A short write is reported as failure, although some of the bytes may already have been
  // accepted.
  return m_port->Write(data, count) == count;
}

uint32_t CRS232::Read(void* buffer, uint32_t count) {
  if (m_port == nullptr || buffer == nullptr) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  // Kept bytes go out first. If they do not cover the request, they are used up and m_aheadPos
  // equals m_aheadEnd from here on.
  uint32_t got = std::min(count, m_aheadEnd - m_aheadPos);
  std::memcpy(out, m_ahead + m_aheadPos, got);
  m_aheadPos += got;
  if (got == count) return got;
  const uint32_t rest = count - got;
  // A remainder at least as large as the read-ahead limit goes straight into the caller's buffer.
  // With the default limit of 0 every remainder takes this way.
  if (rest >= m_readAhead) return got + m_port->Read(out + got, rest);
  // The buffer read ahead is empty here: refill it with what has arrived.
  m_aheadPos = 0;
  // Asks for at least the remainder but accepts up to the limit, which SetReadAhead keeps within
  // m_ahead. With a limit of 20, a request for 3 bytes and 10 arriving, the caller gets 3 and the
  // next reads find 7 here.
  m_aheadEnd = m_port->ReadAtLeast(m_ahead, rest, m_readAhead);
  // Fewer bytes than asked for may have come, so the copy is bounded by what is really in the
  // buffer.
  const uint32_t more = std::min(rest, m_aheadEnd);
  std::memcpy(out + got, m_ahead, more);
  m_aheadPos = more;
  return got + more;
}

void CRS232::WipeConsumedInput() { tlk::platform::SecureWipe(m_ahead, m_aheadPos); }

// The clamp keeps device reads inside m_ahead. Lowering the limit discards nothing: bytes already
// kept are still handed out first.
void CRS232::SetReadAhead(uint32_t bytes) { m_readAhead = std::min(bytes, kReadAheadSize); }

bool CRS232::WaitForInput(uint32_t ms) {
  if (m_port == nullptr) return false;
  // Kept bytes have already left the device, so waiting on it alone could miss input that is
  // ready.
  return m_aheadPos != m_aheadEnd || m_port->WaitForInput(ms);
}

void CRS232::DropReadAhead() {
  m_aheadPos = 0;
  m_aheadEnd = 0;
}

bool CRS232::SetCommState(const DCB& state) {
  // The device is asked first and the state stored only on success, so GetCommState keeps
  // describing settings that were not refused here. SetCommTimeouts stores first instead.
  if (m_port == nullptr || !m_port->SetLineSettings(ToLineSettings(state))) return false;
  m_commState = state;
  return true;
}

bool CRS232::SetCommTimeouts(const COMMTIMEOUTS& timeouts) {
  m_commTimeouts = timeouts;
  if (m_port == nullptr) return false;
  m_port->SetTimeouts(ToTimeouts(timeouts));
  return true;
}

bool CRS232::Purge(bool input, bool output) {
  // Purging the device cannot reach bytes already taken from it, so they are dropped here, even
  // when the port is closed. An output-only purge leaves them in place.
  if (input) DropReadAhead();
  return m_port != nullptr && m_port->Purge(input, output);
}

bool CRS232::Drain() { return m_port != nullptr && m_port->Drain(); }

bool CRS232::SetBreak(bool on) { return m_port != nullptr && m_port->SetBreak(on); }

bool CRS232::SetDtr(bool on) { return m_port != nullptr && m_port->SetDtr(on); }

bool CRS232::SetRts(bool on) { return m_port != nullptr && m_port->SetRts(on); }
