// CRS232 on the platform serial device service. See rs232.h; single-threaded
// per instance.
#include "serial/rs232.h"

#include <climits>
#include <string>

#include "serial/comm_defaults.h"

namespace {

// The timeouts a bare driver applies at Open: interval 10, total 10.
constexpr COMMTIMEOUTS kDriverTimeouts{10, 0, 10, 0, 0};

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
  return {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
          t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
}

}  // namespace

CRS232::CRS232(tlk::platform::SerialSystem& system)
    : m_commState(tlk::DefaultCommState()), m_commTimeouts(kDriverTimeouts), m_system(system) {}

CRS232::~CRS232() { CRS232::Close(); }

bool CRS232::Open(int portIndex) {
  if (m_port != nullptr || portIndex < 0 || portIndex == INT_MAX) return false;
  const std::string path = tlk::platform::ComPortDevicePath(portIndex + 1);
  std::unique_ptr<tlk::platform::SerialDevice> port = m_system.Open(path);
  if (port == nullptr) return false;
  port->Purge(true, true);
  port->SetTimeouts(ToTimeouts(m_commTimeouts));
  if (!port->SetLineSettings(ToLineSettings(m_commState))) return false;
  port->SetDtr(true);
  m_port = std::move(port);
  return true;
}

void CRS232::Close() {
  if (m_port == nullptr) return;
  m_port->SetDtr(false);
  m_port->Purge(true, true);
  m_port.reset();
}

bool CRS232::Write(const void* data, uint32_t count) {
  if (count == 0) return true;
  if (m_port == nullptr || data == nullptr) return false;
  return m_port->Write(data, count) == count;
}

uint32_t CRS232::Read(void* buffer, uint32_t count) {
  if (m_port == nullptr || buffer == nullptr) return 0;
  return m_port->Read(buffer, count);
}

bool CRS232::SetCommState(const DCB& state) {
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

bool CRS232::Purge(bool input, bool output) { return m_port != nullptr && m_port->Purge(input, output); }

bool CRS232::Drain() { return m_port != nullptr && m_port->Drain(); }

bool CRS232::SetBreak(bool on) { return m_port != nullptr && m_port->SetBreak(on); }

bool CRS232::SetDtr(bool on) { return m_port != nullptr && m_port->SetDtr(on); }
