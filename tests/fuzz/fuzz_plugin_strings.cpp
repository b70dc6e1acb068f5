// Fuzz harness: the plug-in texts. The input, read as text, is tried as the
// braced form of a class identifier (which must then print back as the same
// text in upper case and parse to the same identifier) and as a plug-in
// connect string through the C API (whose class and plug-in part must build
// back into a string that parses to the same class and part); the part is
// also copied out into buffers of every small size.
//
// Threads: one input at a time. The settings store is an empty folder of
// its own, so that no name on the machine answers.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "fuzz/fuzz_harnesses.h"
#include "platform/guid.h"
#include "tlkcom.h"

namespace {

// An empty settings folder, once per process.
void UseEmptySettings() {
  static const bool done = [] {
    char dir[] = "/tmp/tlk-fuzz-settings-XXXXXX";
    if (mkdtemp(dir) != nullptr) setenv("TLK_SETTINGS_DIR", dir, 1);
    return true;
  }();
  (void)done;
}

bool SameGuid(const TlkGuid& a, const TlkGuid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

int FuzzPluginStrings(const uint8_t* data, size_t size) {
  UseEmptySettings();
  // Each byte one character, NUL ending the text as a C caller's would.
  std::wstring text;
  for (size_t i = 0; i < size && data[i] != 0; ++i) text.push_back(static_cast<wchar_t>(data[i]));

  TlkGuid guid;
  std::memset(&guid, 0xA5, sizeof guid);
  if (tlk::platform::GuidFromText(text, &guid)) {
    std::wstring upper = text;
    for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    TLK_FUZZ_CHECK(tlk::platform::GuidToText(guid) == upper);
    TlkGuid again;
    TLK_FUZZ_CHECK(tlk::platform::GuidFromText(tlk::platform::GuidToText(guid), &again) && SameGuid(guid, again));
  } else {
    TlkGuid untouched;
    std::memset(&untouched, 0xA5, sizeof untouched);
    TLK_FUZZ_CHECK(SameGuid(guid, untouched));
  }

  TlkGuid clsid;
  const wchar_t* part = nullptr;
  const TlkResult hr = TlkIsPluginConnectString(text.c_str(), &clsid, &part);
  if (hr < 0) return 0;
  TLK_FUZZ_CHECK(part != nullptr && part >= text.c_str() && part <= text.c_str() + text.size());
  const std::wstring partText(part);

  int need = 0;
  TLK_FUZZ_CHECK(TlkBuildPluginConnectString(&clsid, partText.c_str(), nullptr, &need) >= 0);
  TLK_FUZZ_CHECK(need == 38 + 2 + static_cast<int>(partText.size()) + 1);
  std::vector<wchar_t> built(static_cast<size_t>(need));
  int builtSize = need;
  TLK_FUZZ_CHECK(TlkBuildPluginConnectString(&clsid, partText.c_str(), built.data(), &builtSize) >= 0);
  TlkGuid clsid2;
  const wchar_t* part2 = nullptr;
  TLK_FUZZ_CHECK(TlkIsPluginConnectString(built.data(), &clsid2, &part2) >= 0);
  TLK_FUZZ_CHECK(SameGuid(clsid, clsid2));
  TLK_FUZZ_CHECK(std::wstring(part2) == partText);

  // The part copied out into every small buffer: never more than the
  // buffer holds, always terminated.
  for (int room = 1; room <= 4 && room <= static_cast<int>(partText.size()) + 1; ++room) {
    std::vector<wchar_t> out(static_cast<size_t>(room) + 1, L'#');
    int outSize = room;
    const TlkResult copied = TlkIsPluginConnectString2(text.c_str(), &clsid2, out.data(), &outSize);
    TLK_FUZZ_CHECK(out[static_cast<size_t>(room)] == L'#');
    if (copied >= 0) TLK_FUZZ_CHECK(std::wcslen(out.data()) < static_cast<size_t>(room));
  }
  return 0;
}

#ifdef TLK_FUZZER
TLK_FUZZ_TARGET(FuzzPluginStrings)
#endif
