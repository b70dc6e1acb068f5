// The clock service on Windows: the millisecond tick count, the performance
// counter and its frequency, the local time and Sleep. Stateless; safe from
// any thread at any time. See clock.h.
#include <windows.h>

#include "platform/clock.h"

namespace tlk::platform {

namespace {

class SystemClock final : public Clock {
 public:
  uint32_t TickCountMs() override { return static_cast<uint32_t>(GetTickCount()); }

  uint64_t HighResCounter() override {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Never 0 once the process runs: 0 means "no stamp yet" to the log.
    return now.QuadPart != 0 ? static_cast<uint64_t>(now.QuadPart) : 1;
  }

  uint64_t HighResFrequency() override {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<uint64_t>(frequency.QuadPart);
  }

  LocalTime Now() override {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return LocalTime{t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
  }

  void SleepMs(uint32_t ms) override { Sleep(ms); }
};

}  // namespace

Clock& Clock::Default() {
  // Constant-initialisable and never destroyed: usable from any static
  // initialiser or destructor.
  static SystemClock clock;
  return clock;
}

}  // namespace tlk::platform
