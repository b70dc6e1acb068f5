// Text conversions on POSIX: the C library's multibyte conversion in the
// current locale, UTF-8 in the plain C locale or when the locale cannot
// convert the text. See text_code_page.h.
#include "platform/text_code_page.h"

#include <climits>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "platform/settings_store.h"

namespace tlk::platform {

namespace {

// Encodes one code point as UTF-8 into `out` (room for 4 bytes); 0 for a
// value that is not a Unicode scalar value.
size_t EncodeUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return 0;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

// Converts wide text to 8-bit text of at most `size` - 1 bytes in the current
// locale; the plain C locale, which knows only ASCII, gets UTF-8. Characters
// that cannot be converted become '?'; a character that would not fit whole
// ends the text.
void WideTo8Bit(const wchar_t* in, char* out, size_t size) {
  const char* locale = std::setlocale(LC_CTYPE, nullptr);
  bool utf8 = locale == nullptr || std::strcmp(locale, "C") == 0 ||
              std::strcmp(locale, "POSIX") == 0;
  std::mbstate_t state{};
  size_t used = 0;
  for (; *in != L'\0'; ++in) {
    char piece[MB_LEN_MAX > 4 ? MB_LEN_MAX : 4];
    size_t length;
    if (utf8) {
      length = EncodeUtf8(static_cast<uint32_t>(*in), piece);
    } else {
      length = std::wcrtomb(piece, *in, &state);
      if (length == static_cast<size_t>(-1)) {
        state = std::mbstate_t{};
        length = 0;
      }
    }
    if (length == 0) {
      piece[0] = '?';
      length = 1;
    }
    if (used + length > size - 1) {
      break;
    }
    std::memcpy(out + used, piece, length);
    used += length;
  }
  out[used] = '\0';
}

std::string NarrowText(const std::wstring& text) {
  std::string out;
  std::mbstate_t state{};
  char piece[MB_LEN_MAX];
  for (wchar_t c : text) {
    const size_t n = std::wcrtomb(piece, c, &state);
    if (n == static_cast<size_t>(-1)) return Utf8FromWide(text);
    out.append(piece, n);
  }
  return out;
}

std::wstring WidenText(const std::string& text) {
  std::wstring out;
  std::mbstate_t state{};
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    wchar_t c = 0;
    const size_t n = std::mbrtowc(&c, p, left, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      return WideFromUtf8(text);
    }
    const size_t used = n == 0 ? 1 : n;  // an embedded NUL
    out.push_back(c);
    p += used;
    left -= used;
  }
  return out;
}

}  // namespace tlk::platform
