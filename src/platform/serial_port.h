// The serial device service: opening a serial device by path with exclusive
// access, its line settings, modem lines, break, purging, and reads and
// writes bounded by the five comm timeouts. The COM-number-to-path mapping
// lives here too. Code above the platform layer talks to a SerialDevice and
// never to the OS; tests can hand CRS232 their own SerialSystem.
//
// Threads: a SerialDevice has no lock; one thread at a time uses it (the
// session lock serialises all I/O of a port). SerialSystem::Default() may be
// used from any thread. ComPortDevicePath() reads the environment: do not
// change TLK_COM<n> while another thread opens a port.
#ifndef TLK_PLATFORM_SERIAL_PORT_H
#define TLK_PLATFORM_SERIAL_PORT_H

#include <cstdint>
#include <memory>
#include <string>

namespace tlk::platform {

// The line settings a device is configured with.
struct SerialLineSettings {
  uint32_t baudRate = 9600;  // any rate > 0; 0 is refused
  uint8_t dataBits = 8;      // 5..8
  uint8_t parity = 0;        // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t stopBits = 0;      // 0 one, 1 one and a half (sent as two), 2 two
  bool parityCheck = false;  // check the parity of received bytes
  bool ctsFlow = false;      // hardware (RTS/CTS) flow control
  bool xonXoffOut = false;   // obey XON/XOFF from the peer
  bool xonXoffIn = false;    // send XON/XOFF to the peer
  uint8_t xonChar = 0x11;
  uint8_t xoffChar = 0x13;
};

// The comm timeouts in milliseconds; the meaning of each value is that of
// the COMMTIMEOUTS record of tlkcom.h.
struct SerialTimeouts {
  uint32_t readInterval = 0;
  uint32_t readTotalMultiplier = 0;
  uint32_t readTotalConstant = 0;
  uint32_t writeTotalMultiplier = 0;
  uint32_t writeTotalConstant = 0;
};

// The "no limit" / "return at once" value of a timeout.
constexpr uint32_t kSerialTimeoutMax = 0xFFFFFFFFu;

// One open serial device. The destructor releases the lock on the device and
// closes it.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;

  // Applies the line settings in raw mode. Returns false when the device
  // refuses them (an unsupported rate, rate 0, bad data bits or parity) or
  // keeps a rate more than 3 % from the one asked for; the line is never hung
  // up by a rate of 0.
  virtual bool SetLineSettings(const SerialLineSettings& settings) = 0;

  // Stores the timeouts used by every following Read and Write.
  virtual void SetTimeouts(const SerialTimeouts& timeouts) = 0;

  // Raises or drops DTR. Devices without modem lines (pseudo-terminals)
  // refuse it; that counts as success. False only on other failures.
  virtual bool SetDtr(bool on) = 0;
  // Raises or drops RTS, as SetDtr does DTR. A device that cannot counts
  // as success.
  virtual bool SetRts(bool on) {
    (void)on;
    return true;
  }

  // Sets or clears the break condition; a device that cannot send a break
  // counts as success, as for DTR.
  virtual bool SetBreak(bool on) = 0;

  // Discards unread input and/or unsent output. A purge of input alone may
  // first look whether any is waiting and do nothing when none is.
  virtual bool Purge(bool input, bool output) = 0;

  // Writes up to `count` bytes within the write budget and returns how many
  // were written. Fewer than `count` means the budget ran out or the device
  // failed.
  virtual uint32_t Write(const void* data, uint32_t count) = 0;

  // Waits until every byte written so far has left the device, bounded by
  // the write budget of the bytes still queued (no bound when both write
  // timeouts are 0). A device that keeps no output queue of its own (a
  // pseudo-terminal) is drained at once. False when the budget ran out or
  // the device failed.
  virtual bool Drain() = 0;

  // Reads up to `count` bytes within the read timeouts and returns how many
  // arrived; it returns as soon as all `count` have arrived. Fewer than
  // `count` is how a timeout or a failure of the device shows.
  virtual uint32_t Read(void* buffer, uint32_t count) = 0;

  // As Read: waits by the same timeouts for `count` bytes and returns as soon
  // as they are there, but each read of the device takes up to `capacity`
  // bytes (at least `count`) of what has arrived, so that bytes behind the
  // first `count` need no read of their own. Returns the bytes stored, at
  // most `capacity`; fewer than `count` is how a timeout or a failure shows.
  // A device that cannot take more reads exactly `count`.
  virtual uint32_t ReadAtLeast(void* buffer, uint32_t count, uint32_t capacity) {
    (void)capacity;
    return Read(buffer, count);
  }

  // Waits up to `ms` milliseconds for input to be pending and tells whether
  // there is some; it takes nothing. False at once when the device failed or
  // the other end went away. A device that cannot tell reports no input.
  virtual bool WaitForInput(uint32_t ms) {
    (void)ms;
    return false;
  }
  // True once a wait or a read found that the device failed or its other
  // end went away (a pseudo-terminal hung up, a connection lost): nothing
  // more will arrive. A device that cannot tell reports false.
  virtual bool Gone() const { return false; }
};

// Why opening a serial device failed, as the backend found it once from the
// system's error: the kind, the system's error number and the reason in
// words, with what helps the user act on it (the process holding a busy
// device, the group owning a device that access was denied to).
// Settings: opened, but the device refused the line settings.
enum class SerialOpenError { None, NotFound, Busy, AccessDenied, NotATerminal, Settings, Other };

struct SerialOpenFailure {
  SerialOpenError error = SerialOpenError::None;
  int osError = 0;         // errno, 0 when the failure has none
  int holderPid = 0;       // a process that has the device open, 0 when not found
  std::string holderName;  // its command name, when found
  std::string group;       // the group that owns the device (access denied)
  std::string detail;      // "in use by process 1234 (tlk)", "no such device", ...
};

// Opens devices. The default instance talks to the OS.
class SerialSystem {
 public:
  virtual ~SerialSystem() = default;

  // As Open, and on failure says why through `failure` (may be null). A
  // backend that cannot tell reports SerialOpenError::Other.
  virtual std::unique_ptr<SerialDevice> OpenDevice(const std::string& path, SerialOpenFailure* failure) {
    std::unique_ptr<SerialDevice> device = Open(path);
    if (device == nullptr && failure != nullptr) {
      *failure = SerialOpenFailure();
      failure->error = SerialOpenError::Other;
      failure->detail = "the device cannot be opened";
    }
    return device;
  }

  // Opens `path` for exclusive reading and writing (no other descriptor, of
  // this process or another, can have it open through this service at the
  // same time). Returns nullptr when the device does not exist, is not a
  // terminal, is in use, or access is denied; nothing stays open then.
  virtual std::unique_ptr<SerialDevice> Open(const std::string& path) = 0;

  static SerialSystem& Default();
};

// The device path of COM port `comNumber` (COM1 is 1): the environment
// variable TLK_COM<n> when set and not empty, else the value COM<n> under the
// settings store's ports key (user, then machine; see settings_store.h), else
// /dev/ttyS<n-1>. On Windows: TLK_COM<n>, else the system's name, "COMn" up
// to COM9 and "\\.\COMn" from COM10 on. Returns an empty string for numbers
// below 1.
std::string ComPortDevicePath(int comNumber);

// Where a COM number's device path came from.
enum class ComPortSource { None, Environment, SettingsStore, Default };

// As ComPortDevicePath, and says where the path came from (None for numbers
// below 1).
std::string ComPortDevicePath(int comNumber, ComPortSource* source);

}  // namespace tlk::platform

#endif  // TLK_PLATFORM_SERIAL_PORT_H
