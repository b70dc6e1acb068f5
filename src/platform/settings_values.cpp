// The platform-neutral helpers of the settings store: the byte form of text
// values, UTF-8 conversion and the COM port lookup. Pure functions (the
// lookup reads the store); safe from any thread.
#include <cstring>

#include "platform/settings_store.h"

namespace tlk::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Surrogates (0xD800 to 0xDFFF) are halves of UTF-16 pairs and no characters on their own, so they
// are refused along with values past the Unicode limit.
bool IsScalarValue(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Appends the code points of `text`, whatever the width of wchar_t: on a
// 16-bit wchar_t surrogate pairs are joined.
template <class F>
void ForEachCodePoint(const std::wstring& text, F&& emit) {
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<char32_t>(text[i]);
    if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      const char32_t low = static_cast<char32_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each surrogate carries 10 bits of the value above 0x10000: 0xD83D 0xDE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    emit(IsScalarValue(c) ? c : kReplacement);
  }
}

// Expects a scalar value; the callers replace anything else beforehand. With a 16-bit wchar_t,
// larger values are split into a surrogate pair.
void AppendWide(std::wstring* out, char32_t c) {
  if (sizeof(wchar_t) == 2 && c >= 0x10000) {
    c -= 0x10000;
    out->push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
    out->push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out->push_back(static_cast<wchar_t>(c));
  }
}

}  // namespace

std::vector<uint8_t> EncodeRegString(const std::wstring& text) {
  std::vector<uint8_t> out;
  out.reserve((text.size() + 1) * 2);
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  ForEachCodePoint(text, [&](char32_t c) {
    if (c == 0) return;  // a text ends at its terminator
    if (c >= 0x10000) {
      // The reverse of the pair joining: 0x1F600 leaves v = 0xF600, whose upper bits give 0xD83D
      // and whose low ten bits give 0xDE00.
      const uint32_t v = c - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(c);
    }
  });
  unit(0);
  return out;
}

// Builds each unit from two single bytes, so neither the host's byte order nor the alignment of
// `data` matters. Null data gives an empty text.
std::wstring DecodeRegString(const uint8_t* data, size_t size) {
  std::wstring out;
  if (data == nullptr) return out;
  const size_t units = size / 2;  // an odd last byte is no code unit
  for (size_t i = 0; i < units; ++i) {
    char32_t c = static_cast<char32_t>(data[2 * i] | (data[2 * i + 1] << 8));
    if (c == 0) break;
    // The bound on i + 1 keeps the look-ahead inside the data; a high surrogate in the last unit
    // falls through to the branch for unpaired ones.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
      const char32_t low = static_cast<char32_t>(data[2 * i + 2] | (data[2 * i + 3] << 8));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        // The unit after it is not consumed and gets decoded by itself: 0xD83D 0x0041 becomes
        // U+FFFD and then "A".
        c = kReplacement;
      }
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendWide(&out, c);
  }
  return out;
}

std::wstring WideFromUtf8(const std::string& text) {
  std::wstring out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    size_t len = 0;
    char32_t c = 0;
    // Smallest value that needs this length. It rejects overlong forms such as C0 80, which would
    // otherwise smuggle in a NUL as two bytes.
    char32_t min = 0;
    if (b < 0x80) {
      len = 1, c = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, c = b & 0x07, min = 0x10000;
    }
    // A len of 0 means a stray continuation byte or an invalid lead byte; the second test catches
    // a sequence cut off by the end of the text.
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
      // Each continuation byte adds six bits: E2 82 AC runs through 0x2 and 0x82 to 0x20AC.
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    if (!ok || c < min || !IsScalarValue(c)) {
      AppendWide(&out, kReplacement);
      // Skips one byte, not len, so a valid character behind a broken lead byte survives: C3 41
      // gives U+FFFD and "A". A truncated E2 82 gives two replacements.
      ++i;
      continue;
    }
    AppendWide(&out, c);
    i += len;
  }
  return out;
}

// ForEachCodePoint has already replaced invalid values, so four bytes are enough for whatever
// arrives here.
std::string Utf8FromWide(const std::wstring& text) {
  std::string out;
  ForEachCodePoint(text, [&out](char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  });
  return out;
}

const SettingsPath& PortsKeyPath() {
  // Leaving the object alive keeps the returned reference valid even for code that runs during
  // static destruction.
  static const SettingsPath* const path =
      new SettingsPath{"Software", "Quorvane", "Tarvelo", "Ports"};  // never destroyed
  return *path;
}

// Writes `*path` only when it returns true, so the caller's earlier text survives a failed lookup.
bool LookupComPortInStore(int comNumber, std::string* path) {
  if (comNumber < 1 || path == nullptr) return false;
  const std::string name = "COM" + std::to_string(comNumber);
  for (SettingsRoot root : {SettingsRoot::kUser, SettingsRoot::kMachine}) {
    SettingsValue value;
    // Any failure, a damaged database included, counts as no entry in this root, and the search
    // moves on.
    if (SettingsStore::Default().QueryValue(root, PortsKeyPath(), name, &value) !=
        SettingsStatus::kOk) {
      continue;
    }
    if (value.type != kRegSz && value.type != kRegExpandSz) continue;
    const std::string device = Utf8FromWide(DecodeRegString(value.data.data(), value.data.size()));
    // An empty or non-text user value does not hide the machine's entry; the loop goes on to it.
    if (!device.empty()) {
      *path = device;
      return true;
    }
  }
  return false;
}

}  // namespace tlk::platform
