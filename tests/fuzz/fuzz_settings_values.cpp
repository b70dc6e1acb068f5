// Fuzz harness: the byte and text forms of settings-store values. Stored
// text (UTF-16LE with a terminator) decodes to valid characters only and
// encodes back to bytes that decode to the same text; UTF-8 decodes to
// valid characters, and a decoded text survives UTF-8 and back unchanged.
//
// Threads: one input at a time.
#include <string>
#include <vector>

#include "fuzz/fuzz_harnesses.h"
#include "platform/settings_store.h"

namespace {

bool AllValid(const std::wstring& text) {
  for (wchar_t w : text) {
    const auto c = static_cast<uint32_t>(w);
    if (c == 0 || c > 0x10FFFF) return false;
    if (sizeof(wchar_t) == 4 && c >= 0xD800 && c <= 0xDFFF) return false;  // no lone surrogate halves
  }
  return true;
}

}  // namespace

int FuzzSettingsValues(const uint8_t* data, size_t size) {
  const std::wstring stored = tlk::platform::DecodeRegString(data, size);
  TLK_FUZZ_CHECK(AllValid(stored));
  const std::vector<uint8_t> bytes = tlk::platform::EncodeRegString(stored);
  TLK_FUZZ_CHECK(bytes.size() >= 2 && bytes[bytes.size() - 1] == 0 && bytes[bytes.size() - 2] == 0);
  TLK_FUZZ_CHECK(tlk::platform::DecodeRegString(bytes.data(), bytes.size()) == stored);

  const std::string utf8(reinterpret_cast<const char*>(data), size);
  const std::wstring wide = tlk::platform::WideFromUtf8(utf8);
  for (wchar_t w : wide) {
    const auto c = static_cast<uint32_t>(w);
    TLK_FUZZ_CHECK(c <= 0x10FFFF && !(sizeof(wchar_t) == 4 && c >= 0xD800 && c <= 0xDFFF));
  }
  TLK_FUZZ_CHECK(tlk::platform::WideFromUtf8(tlk::platform::Utf8FromWide(wide)) == wide);
  TLK_FUZZ_CHECK(tlk::platform::WideFromUtf8(tlk::platform::Utf8FromWide(stored)) == stored);
  return 0;
}

#ifdef TLK_FUZZER
TLK_FUZZ_TARGET(FuzzSettingsValues)
#endif
