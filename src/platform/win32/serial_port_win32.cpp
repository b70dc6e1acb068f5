// The serial device service on Windows: the Win32 comm API on a COM device
// opened for overlapped I/O, exclusive (no sharing). Line settings through
// the comm state (DCB), the five timeouts through SetCommTimeouts, which
// gives reads and writes exactly the meaning of the comm timeouts record;
// DTR and break through EscapeCommFunction and SetCommBreak; purge through
// PurgeComm. Every failed read or write clears the port's error state so
// that the next one can proceed. One thread at a time per device.
//
// Port names: "COMn" for COM1 to COM9, the device namespace "\\.\COMn" from
// COM10 on (the plain name of a port above 9 does not open), unless the
// environment variable TLK_COM<n> names another device.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/serial_port.h"
#include "platform/text_code_page.h"

namespace tlk::platform {

namespace {

constexpr DWORD kQueueSize = 4096;

std::string SystemErrorText(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::wstring wide = length > 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' ||
                           wide.back() == L'.')) {
    wide.pop_back();
  }
  std::string out = NarrowText(wide);
  if (out.empty()) out = "system error " + std::to_string(error);
  return out;
}

// An overlapped record with its own manual-reset event.
class Overlapped final {
 public:
  Overlapped() { m_record.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Overlapped() {
    if (m_record.hEvent != nullptr) CloseHandle(m_record.hEvent);
  }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;

  bool Ok() const { return m_record.hEvent != nullptr; }
  // The record, reset for the next operation.
  OVERLAPPED* Fresh() {
    HANDLE event = m_record.hEvent;
    ZeroMemory(&m_record, sizeof m_record);
    m_record.hEvent = event;
    ResetEvent(event);
    return &m_record;
  }
  HANDLE Event() const { return m_record.hEvent; }

 private:
  OVERLAPPED m_record{};
};

class Win32SerialDevice final : public SerialDevice {
 public:
  explicit Win32SerialDevice(HANDLE port) : m_port(port) {}
  ~Win32SerialDevice() override {
    CancelIo(m_port);
    CloseHandle(m_port);
  }

  bool Ready() const { return m_read.Ok() && m_write.Ok() && m_wait.Ok(); }

  bool SetLineSettings(const SerialLineSettings& s) override {
    if (s.baudRate == 0 || s.dataBits < 5 || s.dataBits > 8 || s.parity > 4 || s.stopBits > 2) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(m_port, &dcb)) return false;
    dcb.BaudRate = s.baudRate;
    dcb.ByteSize = s.dataBits;
    dcb.Parity = s.parity;
    dcb.StopBits = s.stopBits;
    dcb.fBinary = TRUE;
    dcb.fParity = s.parityCheck ? TRUE : FALSE;
    dcb.fOutxCtsFlow = s.ctsFlow ? TRUE : FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = FALSE;
    dcb.fOutX = s.xonXoffOut ? TRUE : FALSE;
    dcb.fInX = s.xonXoffIn ? TRUE : FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = s.ctsFlow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    dcb.XonLim = 100;
    dcb.XoffLim = 100;
    dcb.XonChar = static_cast<char>(s.xonChar);
    dcb.XoffChar = static_cast<char>(s.xoffChar);
    if (!SetCommState(m_port, &dcb)) return false;
    // A driver that rounds the rate to one it has must stay within 3 %.
    DCB applied{};
    applied.DCBlength = sizeof applied;
    if (!GetCommState(m_port, &applied)) return false;
    const double ratio = static_cast<double>(applied.BaudRate) / static_cast<double>(s.baudRate);
    return ratio > 0.97 && ratio < 1.03;
  }

  void SetTimeouts(const SerialTimeouts& t) override {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = t.readInterval;
    timeouts.ReadTotalTimeoutMultiplier = t.readTotalMultiplier;
    timeouts.ReadTotalTimeoutConstant = t.readTotalConstant;
    timeouts.WriteTotalTimeoutMultiplier = t.writeTotalMultiplier;
    timeouts.WriteTotalTimeoutConstant = t.writeTotalConstant;
    SetCommTimeouts(m_port, &timeouts);
  }

  // A pseudo-terminal behind the port (Wine) has no modem lines: the call
  // fails there, which counts as success, as on Linux.
  bool SetDtr(bool on) override {
    EscapeCommFunction(m_port, on ? SETDTR : CLRDTR);
    return true;
  }

  bool SetBreak(bool on) override {
    if (on) {
      SetCommBreak(m_port);
    } else {
      ClearCommBreak(m_port);
    }
    return true;
  }

  bool Purge(bool input, bool output) override {
    DWORD flags = 0;
    if (input) flags |= PURGE_RXABORT | PURGE_RXCLEAR;
    if (output) flags |= PURGE_TXABORT | PURGE_TXCLEAR;
    return flags == 0 || PurgeComm(m_port, flags) != FALSE;
  }

  uint32_t Write(const void* data, uint32_t count) override {
    if (count == 0) return 0;
    OVERLAPPED* record = m_write.Fresh();
    DWORD written = 0;
    if (!WriteFile(m_port, data, count, &written, record)) {
      if (GetLastError() != ERROR_IO_PENDING) {
        ClearError();
        return 0;
      }
      if (!GetOverlappedResult(m_port, record, &written, TRUE)) {
        ClearError();
      }
    }
    return written;
  }

  bool Drain() override { return FlushFileBuffers(m_port) != FALSE; }

  uint32_t Read(void* buffer, uint32_t count) override {
    if (count == 0) return 0;
    OVERLAPPED* record = m_read.Fresh();
    DWORD got = 0;
    if (!ReadFile(m_port, buffer, count, &got, record)) {
      if (GetLastError() != ERROR_IO_PENDING) {
        ClearError();
        return 0;
      }
      if (!GetOverlappedResult(m_port, record, &got, TRUE)) {
        ClearError();
      }
    }
    return got;
  }

  // The first `count` bytes by the timeouts, then whatever else is already
  // in the driver's input queue, up to `capacity`.
  uint32_t ReadAtLeast(void* buffer, uint32_t count, uint32_t capacity) override {
    uint32_t got = Read(buffer, count);
    if (got < count || capacity <= count) return got;
    const uint32_t queued = QueuedInput();
    if (queued == 0) return got;
    const uint32_t more = queued < capacity - got ? queued : capacity - got;
    return got + Read(static_cast<uint8_t*>(buffer) + got, more);
  }

  bool WaitForInput(uint32_t ms) override {
    if (QueuedInput() > 0) return true;
    if (!SetCommMask(m_port, EV_RXCHAR)) return false;
    OVERLAPPED* record = m_wait.Fresh();
    DWORD events = 0;
    if (!WaitCommEvent(m_port, &events, record)) {
      if (GetLastError() != ERROR_IO_PENDING) return QueuedInput() > 0;
      if (WaitForSingleObject(m_wait.Event(), ms) != WAIT_OBJECT_0) {
        // Changing the mask ends the pending wait; collect it before the
        // record is used again.
        SetCommMask(m_port, EV_RXCHAR);
        DWORD ignored = 0;
        GetOverlappedResult(m_port, record, &ignored, TRUE);
      }
    }
    return QueuedInput() > 0;
  }

 private:
  uint32_t QueuedInput() {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(m_port, &errors, &status)) return 0;
    return status.cbInQue;
  }

  void ClearError() {
    DWORD errors = 0;
    ClearCommError(m_port, &errors, nullptr);
  }

  HANDLE m_port;
  Overlapped m_read;
  Overlapped m_write;
  Overlapped m_wait;
};

class Win32SerialSystem final : public SerialSystem {
 public:
  std::unique_ptr<SerialDevice> OpenDevice(const std::string& path, SerialOpenFailure* failure) override {
    if (failure != nullptr) *failure = SerialOpenFailure();
    const std::wstring name = WidenText(path);
    HANDLE port = name.empty() ? INVALID_HANDLE_VALUE
                               : CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED,
                                             nullptr);
    if (port == INVALID_HANDLE_VALUE) {
      Describe(name.empty() ? ERROR_FILE_NOT_FOUND : GetLastError(), failure);
      return nullptr;
    }
    auto device = std::make_unique<Win32SerialDevice>(port);
    if (!device->Ready()) {
      Describe(GetLastError(), failure);
      return nullptr;
    }
    SetCommMask(port, EV_RXCHAR);
    SetupComm(port, kQueueSize, kQueueSize);
    PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    return device;
  }

  std::unique_ptr<SerialDevice> Open(const std::string& path) override { return OpenDevice(path, nullptr); }

 private:
  // The cause of a failed open, from the system's error.
  static void Describe(DWORD error, SerialOpenFailure* failure) {
    if (failure == nullptr) return;
    failure->osError = static_cast<int>(error);
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_BAD_UNIT:
        failure->error = SerialOpenError::NotFound;
        break;
      // A port that another program has open answers "access denied".
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
        failure->error = SerialOpenError::Busy;
        break;
      default:
        failure->error = SerialOpenError::Other;
        break;
    }
    failure->detail = SystemErrorText(error);
    if (failure->error == SerialOpenError::Busy) failure->detail += " (in use by another program?)";
  }
};

}  // namespace

SerialSystem& SerialSystem::Default() {
  static Win32SerialSystem* const system = new Win32SerialSystem();
  return *system;
}

std::string ComPortDevicePath(int comNumber) { return ComPortDevicePath(comNumber, nullptr); }

std::string ComPortDevicePath(int comNumber, ComPortSource* source) {
  if (source != nullptr) *source = comNumber < 1 ? ComPortSource::None : ComPortSource::Default;
  if (comNumber < 1) return std::string();
  // TLK_COM<n> names another device for COM n, as on Linux (the tests map
  // their COM numbers to the ports of a pair this way).
  const std::string variable = "TLK_COM" + std::to_string(comNumber);
  const char* mapped = std::getenv(variable.c_str());
  if (mapped != nullptr && *mapped != '\0') {
    if (source != nullptr) *source = ComPortSource::Environment;
    return mapped;
  }
  char name[32];
  std::snprintf(name, sizeof name, comNumber <= 9 ? "COM%d" : "\\\\.\\COM%d", comNumber);
  return name;
}

}  // namespace tlk::platform
