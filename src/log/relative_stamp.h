// The relative time stamp of a log line, "[+%.3f unit] ": the time since the
// previous line in seconds, milliseconds, microseconds or nanoseconds, the
// unit chosen as the largest whose value is at least 0.5 (the text "%.3f"
// gives, rounded to the nearest thousandth). Integer arithmetic throughout,
// so that the text is the same on every floating-point unit (x87 and SSE
// alike).
//
// Threads: stateless.
#ifndef TLK_LOG_RELATIVE_STAMP_H
#define TLK_LOG_RELATIVE_STAMP_H

#include <cstddef>
#include <cstdint>

namespace tlk::log {

// Writes the stamp of `ticks` of a counter of `frequency` ticks per second
// (frequency > 0) into `text` of `size` bytes (at least 32), NUL-terminated,
// and returns its length.
size_t FormatRelativeStamp(uint64_t ticks, uint64_t frequency, char* text, size_t size);

}  // namespace tlk::log

#endif  // TLK_LOG_RELATIVE_STAMP_H
