// Fuzz harness: serial connect strings. The input becomes a wide string in
// a heap buffer of exactly its length plus the terminator (bytes below 0x80
// stand for themselves, higher bytes for characters far outside ASCII,
// negative ones included). A string that parses is built back, into an
// exact buffer and into one cut short, and must parse to the same values.
//
// Threads: one input at a time.
#include <cstring>
#include <memory>

#include "fuzz/fuzz_harnesses.h"
#include "tlkcom.h"

namespace {

wchar_t WideOf(uint8_t byte) {
  if (byte < 0x80) return static_cast<wchar_t>(byte);
  static const wchar_t kFar[] = {static_cast<wchar_t>(0x263A), static_cast<wchar_t>(0xFF10),
                                 static_cast<wchar_t>(0x10FFFF), static_cast<wchar_t>(-1),
                                 static_cast<wchar_t>(0x80000000u), static_cast<wchar_t>(0x100 + '0'),
                                 static_cast<wchar_t>(0xA0), static_cast<wchar_t>(0x3000)};
  return kFar[byte % (sizeof kFar / sizeof kFar[0])];
}

}  // namespace

int FuzzConnectString(const uint8_t* data, size_t size) {
  std::unique_ptr<wchar_t[]> text(new wchar_t[size + 1]);
  for (size_t i = 0; i < size; ++i) text[i] = WideOf(data[i]);
  text[size] = L'\0';

  int com = 0;
  DCB dcb{};
  COMMTIMEOUTS tmo{};
  const TlkResult hr = TlkIsRS232ConnectString(text.get(), &com, &dcb, &tmo);
  TLK_FUZZ_CHECK(hr == TLK_S_OK || hr == TLK_E_FAIL || hr == TLK_E_INVALIDARG);
  // Without out-parameters the verdict is the same.
  TLK_FUZZ_CHECK(TlkIsRS232ConnectString(text.get(), nullptr, nullptr, nullptr) == hr);
  if (hr != TLK_S_OK) return 0;

  int needed = 0;
  TLK_FUZZ_CHECK(TlkBuildRS232ConnectString(com, &dcb, &tmo, nullptr, &needed) == TLK_S_OK);
  TLK_FUZZ_CHECK(needed > 0);
  std::unique_ptr<wchar_t[]> built(new wchar_t[static_cast<size_t>(needed)]);
  int capacity = needed;
  TLK_FUZZ_CHECK(TlkBuildRS232ConnectString(com, &dcb, &tmo, built.get(), &capacity) == TLK_S_OK);
  TLK_FUZZ_CHECK(capacity == needed && wcslen(built.get()) + 1 == static_cast<size_t>(needed));

  int com2 = 0;
  DCB dcb2{};
  COMMTIMEOUTS tmo2{};
  TLK_FUZZ_CHECK(TlkIsRS232ConnectString(built.get(), &com2, &dcb2, &tmo2) == TLK_S_OK);
  TLK_FUZZ_CHECK(com2 == com);
  TLK_FUZZ_CHECK(std::memcmp(&dcb2, &dcb, sizeof dcb) == 0);
  TLK_FUZZ_CHECK(std::memcmp(&tmo2, &tmo, sizeof tmo) == 0);

  // One character short: cut, terminated, and nothing written past the end.
  const int shortSize = needed - 1;
  if (shortSize > 0) {
    std::unique_ptr<wchar_t[]> cut(new wchar_t[static_cast<size_t>(shortSize)]);
    int cutSize = shortSize;
    TLK_FUZZ_CHECK(TlkBuildRS232ConnectString(com, &dcb, &tmo, cut.get(), &cutSize) == TLK_S_FALSE);
    TLK_FUZZ_CHECK(cut[static_cast<size_t>(shortSize) - 1] == L'\0');
    TLK_FUZZ_CHECK(std::wmemcmp(cut.get(), built.get(), static_cast<size_t>(shortSize) - 1) == 0);
  }
  return 0;
}

#ifdef TLK_FUZZER
TLK_FUZZ_TARGET(FuzzConnectString)
#endif
