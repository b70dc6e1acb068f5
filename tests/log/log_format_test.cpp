// The log's quick formatter gives exactly what vsnprintf gives, for the
// conversions it knows and for those it hands on, in buffers of any size.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "log/record_format.h"

namespace {

// Formats with both and returns them as "quick" and "reference".
void Both(std::string* quick, std::string* reference, size_t size, const char* format, ...) {
  // Both buffers start filled with '#' and are compared over their full size, so a byte changed
  // behind the terminator counts as a difference too.
  std::string a(size, '#'), b(size, '#');
  va_list args;
  va_start(args, format);
  tlk::log::FormatText(a.data(), size, format, args);
  va_end(args);
  // The first formatter has used up the argument list, so it is started afresh for the second.
  va_start(args, format);
  std::vsnprintf(b.data(), size, format, args);
  va_end(args);
  *quick = a;
  *reference = b;
}

// The arguments are also turned into text, so a failure shows the format and values that caused
// it.
#define EXPECT_SAME(size, ...)                      \
  do {                                              \
    std::string quick, reference;                   \
    Both(&quick, &reference, size, __VA_ARGS__);    \
    EXPECT_EQ(reference, quick) << #__VA_ARGS__;    \
  } while (0)

// Size 1 has room for the terminator alone; 2 and 7 cut most results part way through a conversion
// or literal.
TEST(LogFormat, KnownConversionsMatchVsnprintf) {
  for (size_t size : {size_t{256}, size_t{1}, size_t{2}, size_t{7}}) {
    SCOPED_TRACE(size);
    EXPECT_SAME(size, "ReadVar(addr:0x%08llx, size:0x%x)", 0x1000ull, 2u);
    EXPECT_SAME(size, "SendRecvPacket(cmd:0x%02x, feature:%d)", 0xD1u, -1);
    EXPECT_SAME(size, "%d %d %d %i", INT_MIN, -5, 0, INT_MAX);
    EXPECT_SAME(size, "[%05d|%-6d|%6d|%-05d]", -5, 42, -42, 7);
    EXPECT_SAME(size, "%u %x %X %08X %02x", UINT_MAX, 0xBEEFu, 0xBEEFu, 0xABu, 0x1u);
    // The arguments are wider than the conversions and must be narrowed: 0x1FF prints as ff and
    // 255, 0xFF as -1, 0x12345 as 2345 and 70000 as 4464.
    EXPECT_SAME(size, "%hhx %hhu %hhd %hx %hd", 0x1FF, 0x1FF, 0xFF, 0x12345, 70000);
    EXPECT_SAME(size, "%lld %llu %llx %ld %lx", LLONG_MIN, ULLONG_MAX, ULLONG_MAX, LONG_MIN, ULONG_MAX);
    EXPECT_SAME(size, "%zu %zx %zd", SIZE_MAX, size_t{255}, size_t{12});
    EXPECT_SAME(size, "%s|%10s|%-10s|%c%c", "text", "right", "left", 'A', 'z');
    EXPECT_SAME(size, "100%% %s%%", "done");
    EXPECT_SAME(size, "no conversions at all");
    // Longer than the largest buffer, so even 256 bytes end in a cut at 255 characters.
    EXPECT_SAME(size, "%s", std::string(400, 'n').c_str());
  }
}

TEST(LogFormat, OtherConversionsGoToVsnprintf) {
  for (size_t size : {size_t{256}, size_t{3}}) {
    SCOPED_TRACE(size);
    EXPECT_SAME(size, "%.3f %e", 1.23456, 1e-9);
    EXPECT_SAME(size, "%+d % d %#x %#o", 5, 5, 255u, 8u);
    EXPECT_SAME(size, "%*d|%-*s|%.2s", 6, 12, 4, "ab", "abcdef");
    EXPECT_SAME(size, "%p", static_cast<void*>(nullptr));
    // What a null string prints is up to the C library; only agreement with it is asked for.
    EXPECT_SAME(size, "%s and %d", static_cast<const char*>(nullptr), 3);
    EXPECT_SAME(size, "%05s|%ls|%lc", "x", L"wide", L'w');
  }
}

}  // namespace
