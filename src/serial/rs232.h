// CRS232: a general serial port driver over the platform serial device
// service. It opens COM port n (index n-1) exclusively, applies the stored
// comm state and comm timeouts, and offers whole-buffer writes and reads
// bounded by the timeouts. A short read is how a timeout shows; it is never
// an error code.
//
// Threads: no lock and no thread of its own. One thread at a time (the
// session lock serialises every call of a session's port).
#ifndef TLK_SERIAL_RS232_H
#define TLK_SERIAL_RS232_H

#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial_port.h"
#include "tlkcom.h"

class CRS232 {
 public:
  static constexpr uint32_t kReadAheadSize = 1024;

  // `system` opens the devices and must outlive the driver.
  explicit CRS232(tlk::platform::SerialSystem& system = tlk::platform::SerialSystem::Default());
  virtual ~CRS232();
  CRS232(const CRS232&) = delete;
  CRS232& operator=(const CRS232&) = delete;

  // Opens COM port `portIndex` + 1 (see ComPortDevicePath for the device it
  // names), purges both directions, applies the stored comm timeouts and comm
  // state and raises DTR. False when a port is already open, the index is
  // negative or INT_MAX (no COM number), or the device is missing, in use or
  // refuses the settings; nothing is left open then and the driver is
  // unchanged. A device that cannot be opened or configured is logged and
  // recorded, with its cause, as the last open failure of the process.
  virtual bool Open(int portIndex);

  // As Open, for the device at `path` (an absolute path) named directly; a
  // failure is recorded with COM number 0 and the path.
  bool OpenPath(const std::string& path);

  // Drops DTR, purges both directions and closes the port. Harmless when
  // closed, so it may be called any number of times.
  virtual void Close();

  // True only when all `count` bytes were written within the write budget.
  // A count of 0 succeeds without touching the port.
  virtual bool Write(const void* data, uint32_t count);

  // Reads up to `count` bytes within the read timeouts and returns how many
  // arrived (0 when closed); returns as soon as all have arrived. Bytes read
  // ahead (see SetReadAhead) are handed out first.
  virtual uint32_t Read(void* buffer, uint32_t count);

  // Lets the next reads take up to `bytes` bytes (at most kReadAheadSize)
  // of what has arrived in one read of the device, keeping those the caller
  // did not ask for yet for the following reads, so that an answer that is
  // there whole costs one read however the caller cuts it. The bytes kept
  // are dropped by a purge of input and by Close. 0 (the default) reads
  // exactly what is asked for.
  void SetReadAhead(uint32_t bytes);

  // Overwrites the bytes read ahead that were already handed out.
  void WipeConsumedInput();

  // True when input is pending (bytes read ahead included) or arrives
  // within `ms` milliseconds; takes nothing. False when closed.
  bool WaitForInput(uint32_t ms);

  // True when no port is open or the device is gone (see SerialDevice::Gone).
  bool DeviceGone() const { return m_port == nullptr || m_port->Gone(); }

  bool IsOpen() const { return m_port != nullptr; }

  // The stored line settings (applied at Open and by SetCommState).
  const DCB& GetCommState() const { return m_commState; }

  // Applies `state` to the open port and stores it; false (state unchanged)
  // when the port is closed or the device refuses it (e.g. a rate of 0).
  bool SetCommState(const DCB& state);

  const COMMTIMEOUTS& GetCommTimeouts() const { return m_commTimeouts; }

  // Stores the timeouts and applies them to the open port; false when closed
  // (they are still stored and applied at the next Open).
  bool SetCommTimeouts(const COMMTIMEOUTS& timeouts);

  // Discards unread input and/or unsent output; false when closed.
  bool Purge(bool input, bool output);

  // Waits until the bytes written so far have left the port, within the
  // write budget of those still queued. False when closed or the budget ran
  // out.
  bool Drain();

  // Break condition and DTR line; a device without them (a pseudo-terminal)
  // reports success. False when closed.
  bool SetBreak(bool on);
  bool SetDtr(bool on);
  bool SetRts(bool on);

 protected:
  // Records and logs that COM `comNumber` (0: the device at `path`) opened
  // but refused the line settings at `baudRate`.
  static void ReportSettingsFailure(int comNumber, const std::string& path, uint32_t baudRate);

  std::unique_ptr<tlk::platform::SerialDevice> m_port;  // null when closed
  DCB m_commState;
  COMMTIMEOUTS m_commTimeouts;

 private:
  static void ReportOpenFailure(int comNumber, const std::string& path,
                                const tlk::platform::SerialOpenFailure& why);
  void DropReadAhead();
  // Opens `path` and applies the stored settings; `comNumber` (0 for none)
  // names the port in failure reports.
  bool OpenDevice(int comNumber, const std::string& path);

  tlk::platform::SerialSystem& m_system;
  uint8_t m_ahead[kReadAheadSize] = {};  // bytes read ahead: [m_aheadPos, m_aheadEnd)
  uint32_t m_aheadPos = 0;
  uint32_t m_aheadEnd = 0;
  uint32_t m_readAhead = 0;  // how much a read may take at once
};

#endif  // TLK_SERIAL_RS232_H
