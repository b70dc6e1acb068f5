// The clock service: a millisecond tick count, a high-resolution counter with
// its frequency, the local wall-clock time, and sleeping. Code that needs time
// takes a Clock& (or pointer) so that tests can pass a fake; production code
// uses Clock::Default().
//
// Threads: every member may be called from any thread at any time. The
// default clock has no state and lives for the whole process, including
// static initialisation and destruction.
#ifndef TLK_PLATFORM_CLOCK_H
#define TLK_PLATFORM_CLOCK_H

#include <cstdint>

namespace tlk::platform {

// Local wall-clock time of day.
struct LocalTime {
  unsigned hour;         // 0..23
  unsigned minute;       // 0..59
  unsigned second;       // 0..60 (leap second)
  unsigned millisecond;  // 0..999
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since an arbitrary fixed point; wraps around after about
  // 49.7 days. Monotonic: never jumps with changes of the wall clock.
  virtual uint32_t TickCountMs() = 0;

  // The high-resolution counter: monotonic ticks since an arbitrary fixed
  // point, never 0 once the process runs.
  virtual uint64_t HighResCounter() = 0;

  // Ticks per second of HighResCounter(); constant for the process.
  virtual uint64_t HighResFrequency() = 0;

  // The current local time of day.
  virtual LocalTime Now() = 0;

  // Blocks the calling thread for at least `ms` milliseconds.
  virtual void SleepMs(uint32_t ms) = 0;

  // The process-wide clock of this platform. Never destroyed; usable from
  // any static initialiser or destructor.
  static Clock& Default();
};

}  // namespace tlk::platform

#endif  // TLK_PLATFORM_CLOCK_H
