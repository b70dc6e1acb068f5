// Test support: a serial system and a clock that record what the driver
// asks of them, for checks of the order of device calls that a
// pseudo-terminal cannot show (DTR, break, drain, timeouts, pauses).
//
// RecordingSerial opens a device for any path. Each call on it appends one
// line to `calls`, for example "open /dev/ttyS8", "purge in out",
// "timeouts 40 40 50 40 50", "line 9600 8 0 0" (rate, data bits,
// parity, stop bits), "dtr on", "rts off", "break off",
// "write 2B C0 40", "drain", "read 3", "close". Writes take every byte,
// reads return nothing, a drain succeeds unless `drainFails` is set.
//
// RecordingClock records each sleep in `sleeps` (and as "sleep <ms>" in the
// call list it was given) without sleeping; the other members tell the real
// time.
//
// Threads: one thread at a time; the objects must outlive the driver that
// uses them.
#ifndef TLK_TESTS_SUPPORT_RECORDING_SERIAL_H
#define TLK_TESTS_SUPPORT_RECORDING_SERIAL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/serial_port.h"

namespace tlk::test {

class RecordingSerial final : public tlk::platform::SerialSystem {
 public:
  std::unique_ptr<tlk::platform::SerialDevice> Open(const std::string& path) override;

  std::vector<std::string> calls;
  bool drainFails = false;
};

class RecordingClock final : public tlk::platform::Clock {
 public:
  explicit RecordingClock(std::vector<std::string>* calls = nullptr) : m_calls(calls) {}

  uint32_t TickCountMs() override { return Default().TickCountMs(); }
  uint64_t HighResCounter() override { return Default().HighResCounter(); }
  uint64_t HighResFrequency() override { return Default().HighResFrequency(); }
  tlk::platform::LocalTime Now() override { return Default().Now(); }
  void SleepMs(uint32_t ms) override;

  std::vector<uint32_t> sleeps;

 private:
  std::vector<std::string>* m_calls;
};

}  // namespace tlk::test

#endif  // TLK_TESTS_SUPPORT_RECORDING_SERIAL_H
