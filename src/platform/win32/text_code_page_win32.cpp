// Text conversions on Windows: wide text is UTF-16; 8-bit text is in the
// system code page (CP_ACP), '?' standing for what it cannot show. See
// text_code_page.h.
#include <windows.h>

#include <cstring>

#include "platform/text_code_page.h"

namespace tlk::platform {

void WideTo8Bit(const wchar_t* in, char* out, size_t size) {
  size_t used = 0;
  while (*in != L'\0') {
    // One character: a code unit, or a surrogate pair.
    const int units = (in[0] >= 0xD800 && in[0] <= 0xDBFF && in[1] >= 0xDC00 && in[1] <= 0xDFFF) ? 2 : 1;
    char piece[8];
    int length = WideCharToMultiByte(CP_ACP, 0, in, units, piece, sizeof piece, "?", nullptr);
    if (length <= 0) {
      piece[0] = '?';
      length = 1;
    }
    if (used + static_cast<size_t>(length) > size - 1) break;
    std::memcpy(out + used, piece, static_cast<size_t>(length));
    used += static_cast<size_t>(length);
    in += units;
  }
  out[used] = '\0';
}

std::string NarrowText(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int length = static_cast<int>(text.size());
  const int bytes = WideCharToMultiByte(CP_ACP, 0, text.data(), length, nullptr, 0, "?", nullptr);
  if (bytes <= 0) return std::string();
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), length, &out[0], bytes, "?", nullptr);
  return out;
}

std::wstring WidenText(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  if (units <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), length, &out[0], units);
  return out;
}

}  // namespace tlk::platform
