// The POSIX clock: steady_clock for ticks and the high-resolution counter
// (nanoseconds, frequency 1e9), localtime_r for the local time. Stateless, so
// the default instance is safe from any thread and at any time.
#include <time.h>

#include <chrono>
#include <new>
#include <thread>

#include "platform/clock.h"

namespace tlk::platform {
namespace {

class PosixClock final : public Clock {
 public:
  uint32_t TickCountMs() override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<uint32_t>(ms.count());
  }

  uint64_t HighResCounter() override {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // 0 means "no counter value" to callers; steady_clock starts well above it.
    uint64_t value = static_cast<uint64_t>(ns.count());
    return value != 0 ? value : 1;
  }

  uint64_t HighResFrequency() override { return 1000000000ull; }

  LocalTime Now() override {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm parts {};
    time_t seconds = ts.tv_sec;
    localtime_r(&seconds, &parts);
    return LocalTime{static_cast<unsigned>(parts.tm_hour), static_cast<unsigned>(parts.tm_min),
                     static_cast<unsigned>(parts.tm_sec),
                     static_cast<unsigned>(ts.tv_nsec / 1000000)};
  }

  void SleepMs(uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

}  // namespace

Clock& Clock::Default() {
  // Placement into static storage: no allocation, and never destroyed, so
  // static destructors that still ask for the time find it alive.
  alignas(PosixClock) static unsigned char storage[sizeof(PosixClock)];
  static Clock* const instance = new (storage) PosixClock();
  return *instance;
}

}  // namespace tlk::platform
