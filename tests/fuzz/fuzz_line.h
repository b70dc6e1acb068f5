// A fake serial line for the frame harnesses: reads hand out the bytes of a
// fuzz input in order (cycling when `endless`); past the end they come up
// short, as on a line that went quiet. Writes and purges keep nothing (the
// bytes stand for what arrives after the request). Line synchronisation
// pauses cost no time.
//
// Threads: one input at a time.
#ifndef TLK_TESTS_FUZZ_FUZZ_LINE_H
#define TLK_TESTS_FUZZ_FUZZ_LINE_H

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_harnesses.h"
#include "serial/tlk_rs232.h"

namespace tlk::fuzz {

struct Line {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  bool endless = false;
  size_t consumed = 0;
};

class LineDevice final : public tlk::platform::SerialDevice {
 public:
  explicit LineDevice(Line& line) : m_line(line) {}
  TLK_FUZZ_UNTRACED bool SetLineSettings(const tlk::platform::SerialLineSettings& s) override { return s.baudRate != 0; }
  void SetTimeouts(const tlk::platform::SerialTimeouts&) override {}
  bool SetDtr(bool) override { return true; }
  bool SetBreak(bool) override { return true; }
  TLK_FUZZ_UNTRACED bool Purge(bool, bool) override { return true; }
  TLK_FUZZ_UNTRACED uint32_t Write(const void*, uint32_t count) override { return count; }
  bool Drain() override { return true; }
  TLK_FUZZ_UNTRACED uint32_t Read(void* buffer, uint32_t count) override {
    TLK_FUZZ_CHECK(count <= CTlkRS232::kReceiveBufferSize);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t n = 0;
    while (n < count && m_line.size > 0) {
      size_t at = m_line.consumed;
      if (m_line.endless) at %= m_line.size;
      if (at >= m_line.size) break;
      const size_t piece = std::min<size_t>(count - n, m_line.size - at);
      std::memcpy(out + n, m_line.bytes + at, piece);
      n += static_cast<uint32_t>(piece);
      m_line.consumed += piece;
    }
    return n;
  }

 private:
  Line& m_line;
};

class NoSleepClock final : public tlk::platform::Clock {
 public:
  uint32_t TickCountMs() override { return 0; }
  uint64_t HighResCounter() override { return 1; }
  uint64_t HighResFrequency() override { return 1000; }
  tlk::platform::LocalTime Now() override { return {0, 0, 0, 0}; }
  void SleepMs(uint32_t) override {}
};

class LineSystem final : public tlk::platform::SerialSystem {
 public:
  explicit LineSystem(Line& line) : m_line(line) {}
  TLK_FUZZ_UNTRACED std::unique_ptr<tlk::platform::SerialDevice> Open(const std::string&) override {
    return std::make_unique<LineDevice>(m_line);
  }

 private:
  Line& m_line;
};

// A result that carries a target's status byte (0x00-0x7F, or 0x80-0xFF as
// 0x80000080-0x800000FF).
inline bool IsStatus(TlkResult hr) {
  return (hr >= 0 && hr <= 0x7F) || (hr >= TLK_RESULT(0x80000080) && hr <= TLK_RESULT(0x800000FF));
}

}  // namespace tlk::fuzz

#endif  // TLK_TESTS_FUZZ_FUZZ_LINE_H
