// Conversions between wide text and the 8-bit text of the system: on Linux
// the C library's multibyte conversion in the current locale (UTF-8 in the
// plain C locale, or when the locale cannot convert the text); on Windows
// the system code page (CP_ACP) of the Win32 conversion calls, wide text
// being UTF-16 there.
//
// Threads: stateless; may be called from any thread. WideTo8Bit allocates
// nothing (the log calls it on its hot path).
#ifndef TLK_PLATFORM_TEXT_CODE_PAGE_H
#define TLK_PLATFORM_TEXT_CODE_PAGE_H

#include <cstddef>
#include <string>

namespace tlk::platform {

// Converts the NUL-terminated wide text `in` into `out` of `size` bytes
// (size > 0), NUL-terminated, at most size - 1 bytes. A character the
// system cannot convert becomes '?'; a character that would not fit whole
// ends the text.
void WideTo8Bit(const wchar_t* in, char* out, size_t size);

// Whole texts, both ways, in the same conversion.
std::string NarrowText(const std::wstring& text);
std::wstring WidenText(const std::string& text);

}  // namespace tlk::platform

#endif  // TLK_PLATFORM_TEXT_CODE_PAGE_H
