// The formatting of record names and free text: vsnprintf's output for the
// conversions that record names use, without its setup cost. Recognised:
// %%, and %d %i %u %x %X %c %s with an optional '0' or '-' flag, a width and
// the length modifiers hh, h, l, ll, z. Any other conversion (or a NULL
// string) hands the whole text to vsnprintf, so the result is always what
// vsnprintf would write.
//
// Threads: stateless.
#ifndef TLK_LOG_RECORD_FORMAT_H
#define TLK_LOG_RECORD_FORMAT_H

#include <cstdarg>
#include <cstddef>

namespace tlk::log {

// Formats `format` with `args` into `buffer` of `size` (at least 1) bytes,
// cut to fit and NUL-terminated, as vsnprintf does; an output error leaves
// an empty text. `args` is not consumed (a copy is used).
void FormatText(char* buffer, size_t size, const char* format, va_list args);

}  // namespace tlk::log

#endif  // TLK_LOG_RECORD_FORMAT_H
