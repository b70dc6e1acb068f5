// FormatText: a quick path for the common conversions, vsnprintf for the
// rest. See record_format.h.
#include "log/record_format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tlk::log {
namespace {

// Appends to a buffer, cutting at its end; the cut text is what vsnprintf
// would leave.
class Output final {
 public:
  // `size` must be at least 1: m_last is the index kept for the NUL, and a size of 0 would wrap it
  // to a huge limit.
  Output(char* buffer, size_t size) : m_buffer(buffer), m_last(size - 1) {}
  void Put(char c) {
    if (m_used < m_last) m_buffer[m_used] = c;
    // Counts characters that were cut too, so m_used can pass m_last and later puts then store
    // nothing.
    ++m_used;
  }
  void Put(const char* text, size_t n) {
    // The test before the copy keeps m_last - m_used from wrapping once text was cut. With m_last
    // 7 and m_used 5, a run of 4 stores 2 characters and m_used becomes 9.
    if (m_used < m_last) std::memcpy(m_buffer + m_used, text, n < m_last - m_used ? n : m_last - m_used);
    m_used += n;
  }
  void Repeat(char c, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(c);
  }
  void Finish() { m_buffer[m_used < m_last ? m_used : m_last] = '\0'; }

 private:
  char* m_buffer;
  size_t m_last;
  size_t m_used = 0;
};

// Selects the type that va_arg fetches; kInt also stands for no modifier.
enum class Length { kInt, kChar, kShort, kLong, kLongLong, kSize };

// Formats one field of `n` characters in `text` with its width and flags.
void PutField(Output& out, const char* sign, const char* digits, size_t n, size_t width, bool zero, bool left) {
  const size_t signLength = std::strlen(sign);
  const size_t total = signLength + n;
  // Text wider than the field gets no padding and is never cut to the width.
  const size_t pad = width > total ? width - total : 0;
  if (!left && !zero) out.Repeat(' ', pad);
  out.Put(sign, signLength);
  // Zeros go between sign and digits: -42 with width 5 has total 3 and pad 2, giving "-0042".
  if (!left && zero) out.Repeat('0', pad);
  out.Put(digits, n);
  if (left) out.Repeat(' ', pad);
}

// Digits of `value` in `base`, written backwards from `end`; returns the first.
char* Digits(uint64_t value, unsigned base, bool upper, char* end) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Tests after the first digit, so that 0 still gives "0".
  do {
    *--end = set[value % base];
    value /= base;
  } while (value != 0);
  return end;
}

// The quick path; false (output unusable) for anything it does not know.
bool QuickFormat(Output& out, const char* format, va_list args) {
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      const char* next = std::strchr(p, '%');
      const size_t n = next != nullptr ? static_cast<size_t>(next - p) : std::strlen(p);
      out.Put(p, n);
      // Stops on the run's last character, because the loop's ++p steps to the '%' or the NUL. n
      // is at least 1 here.
      p += n - 1;
      continue;
    }
    ++p;
    if (*p == '%') {
      out.Put('%');
      continue;
    }
    bool zero = false;
    bool left = false;
    for (; *p == '0' || *p == '-'; ++p) {
      if (*p == '0') zero = true;
      else left = true;
    }
    // As in printf, '-' overrides '0'.
    if (left) zero = false;
    size_t width = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      width = width * 10 + static_cast<size_t>(*p - '0');
      // Checked at each digit, so the sum cannot overflow; larger widths go to vsnprintf.
      if (width > 4096) return false;
    }
    Length length = Length::kInt;
    if (*p == 'h') {
      length = p[1] == 'h' ? Length::kChar : Length::kShort;
      p += p[1] == 'h' ? 2 : 1;
    } else if (*p == 'l') {
      length = p[1] == 'l' ? Length::kLongLong : Length::kLong;
      p += p[1] == 'l' ? 2 : 1;
    } else if (*p == 'z') {
      length = Length::kSize;
      ++p;
    }
    // A 64-bit value needs at most 20 decimal digits; no NUL is stored, as the length is passed
    // on.
    char digits[32];
    char* end = digits + sizeof digits;
    switch (*p) {
      case 'd':
      case 'i': {
        int64_t value = 0;
        switch (length) {
          case Length::kInt: value = va_arg(args, int); break;
          // char and short arguments arrive promoted to int; the cast cuts them back, so 200 with
          // %hhd prints -56.
          case Length::kChar: value = static_cast<signed char>(va_arg(args, int)); break;
          case Length::kShort: value = static_cast<short>(va_arg(args, int)); break;
          case Length::kLong: value = va_arg(args, long); break;
          case Length::kLongLong: value = va_arg(args, long long); break;
          case Length::kSize: value = static_cast<int64_t>(va_arg(args, size_t)); break;
        }
        // Negating as unsigned also covers the lowest int64_t, whose magnitude 9223372036854775808
        // does not fit in int64_t.
        const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        char* first = Digits(magnitude, 10, false, end);
        PutField(out, value < 0 ? "-" : "", first, static_cast<size_t>(end - first), width, zero, left);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        uint64_t value = 0;
        switch (length) {
          case Length::kInt: value = va_arg(args, unsigned); break;
          case Length::kChar: value = static_cast<unsigned char>(va_arg(args, unsigned)); break;
          case Length::kShort: value = static_cast<unsigned short>(va_arg(args, unsigned)); break;
          case Length::kLong: value = va_arg(args, unsigned long); break;
          case Length::kLongLong: value = va_arg(args, unsigned long long); break;
          case Length::kSize: value = va_arg(args, size_t); break;
        }
        char* first = Digits(value, *p == 'u' ? 10 : 16, *p == 'X', end);
        PutField(out, "", first, static_cast<size_t>(end - first), width, zero, left);
        break;
      }
      case 'c': {
        if (length != Length::kInt || zero) return false;
        const char c = static_cast<char>(va_arg(args, int));
        // The length is given as 1, so a NUL character still counts as one character of output.
        PutField(out, "", &c, 1, width, false, left);
        break;
      }
      case 's': {
        if (length != Length::kInt || zero) return false;
        const char* text = va_arg(args, const char*);
        if (text == nullptr) return false;
        PutField(out, "", text, std::strlen(text), width, false, left);
        break;
      }
      default:
        // Flags such as '+' or '#', a precision, a '*' width and a lone '%' at the end of the
        // format all land here.
        return false;
    }
  }
  return true;
}

}  // namespace

void FormatText(char* buffer, size_t size, const char* format, va_list args) {
  Output out(buffer, size);
  va_list quick;
  // The quick path may fetch some arguments before it gives up, so it works on its own copy and
  // vsnprintf can start again from the first one.
  va_copy(quick, args);
  const bool done = QuickFormat(out, format, quick);
  va_end(quick);
  if (done) {
    out.Finish();
    return;
  }
  va_list copy;
  va_copy(copy, args);
  // Writes from the start of the buffer, replacing whatever the quick path had put there.
  if (std::vsnprintf(buffer, size, format, copy) < 0) buffer[0] = '\0';
  va_end(copy);
}

}  // namespace tlk::log
