// The pieces a built-in plug-in's connect string is read with (the remote
// serial port's, the board server client's): blanks trimmed, names in lower
// case, decimal numbers within a bound, printable ASCII.
#ifndef TLK_TRANSPORT_PLUGIN_FIELDS_H
#define TLK_TRANSPORT_PLUGIN_FIELDS_H

#include <cstdint>
#include <cwctype>
#include <string>

namespace tlk::plugins::fields {

inline std::wstring Trim(const std::wstring& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::iswspace(s[b])) ++b;
  while (e > b && std::iswspace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

inline std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// A decimal number of at most `max`; false for anything else.
inline bool Number(const std::wstring& text, uint32_t max, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    v = v * 10 + static_cast<uint64_t>(c - L'0');
  }
  if (v > max) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Printable ASCII without blanks, else empty.
inline std::string Ascii(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    if (c <= 0x20 || c >= 0x7F) return "";
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace tlk::plugins::fields

#endif  // TLK_TRANSPORT_PLUGIN_FIELDS_H
