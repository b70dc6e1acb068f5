// RecordingSerial and RecordingClock. See recording_serial.h.
#include "support/recording_serial.h"

#include <cstdio>

namespace tlk::test {

namespace {

// Turns each call on an opened device into one text line appended to its owner's list, so that a
// test can compare the whole sequence with expected strings. Open adds its own line and hands out
// a device that keeps a reference to the recorder, so devices opened from one recorder share one
// list. A clock that was given the same list adds its pauses there, which puts them in order
// between the device calls.
const char* OnOff(bool on) { return on ? "on" : "off"; }

class RecordingDevice final : public tlk::platform::SerialDevice {
 public:
  explicit RecordingDevice(RecordingSerial& owner) : m_owner(owner) {}
  ~RecordingDevice() override { Log("close"); }
  RecordingDevice(const RecordingDevice&) = delete;
  RecordingDevice& operator=(const RecordingDevice&) = delete;

  bool SetLineSettings(const tlk::platform::SerialLineSettings& s) override {
    Log("line " + std::to_string(s.baudRate) + " " + std::to_string(s.dataBits) + " " + std::to_string(s.parity) +
        " " + std::to_string(s.stopBits));
    return s.baudRate != 0;
  }
  void SetTimeouts(const tlk::platform::SerialTimeouts& t) override {
    Log("timeouts " + std::to_string(t.readInterval) + " " + std::to_string(t.readTotalMultiplier) + " " +
        std::to_string(t.readTotalConstant) + " " + std::to_string(t.writeTotalMultiplier) + " " +
        std::to_string(t.writeTotalConstant));
  }
  bool SetDtr(bool on) override { return Log(std::string("dtr ") + OnOff(on)); }
  bool SetRts(bool on) override { return Log(std::string("rts ") + OnOff(on)); }
  bool SetBreak(bool on) override { return Log(std::string("break ") + OnOff(on)); }
  bool Purge(bool input, bool output) override {
    return Log(std::string("purge") + (input ? " in" : "") + (output ? " out" : ""));
  }
  uint32_t Write(const void* data, uint32_t count) override {
    std::string line = "write";
    for (uint32_t i = 0; i < count; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", static_cast<const uint8_t*>(data)[i]);
      line += hex;
    }
    Log(line);
    return count;
  }
  bool Drain() override { return Log("drain") && !m_owner.drainFails; }
  uint32_t Read(void*, uint32_t count) override {
    Log("read " + std::to_string(count));
    return 0;
  }

 private:
  // The constant true lets a caller log and report success in one expression.
  bool Log(const std::string& line) {
    m_owner.calls.push_back(line);
    return true;
  }

  RecordingSerial& m_owner;
};

}  // namespace

std::unique_ptr<tlk::platform::SerialDevice> RecordingSerial::Open(const std::string& path) {
  calls.push_back("open " + path);
  return std::make_unique<RecordingDevice>(*this);
}

void RecordingClock::SleepMs(uint32_t ms) {
  sleeps.push_back(ms);
  if (m_calls != nullptr) m_calls->push_back("sleep " + std::to_string(ms));
}

}  // namespace tlk::test
