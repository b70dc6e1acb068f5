// Identifiers and their braced text form.
#include "platform/guid.h"

#include <cstring>

namespace tlk::platform {
namespace {

// Byte positions of the 32 hex digits in the braced form.
constexpr int kLayout[] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

void ToBytes(const TlkGuid& g, uint8_t bytes[16]) {
  bytes[0] = static_cast<uint8_t>(g.Data1 >> 24);
  bytes[1] = static_cast<uint8_t>(g.Data1 >> 16);
  bytes[2] = static_cast<uint8_t>(g.Data1 >> 8);
  bytes[3] = static_cast<uint8_t>(g.Data1);
  bytes[4] = static_cast<uint8_t>(g.Data2 >> 8);
  bytes[5] = static_cast<uint8_t>(g.Data2);
  bytes[6] = static_cast<uint8_t>(g.Data3 >> 8);
  bytes[7] = static_cast<uint8_t>(g.Data3);
  std::memcpy(bytes + 8, g.Data4, 8);
}

}  // namespace

bool GuidEqual(const TlkGuid& a, const TlkGuid& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, 8) == 0;
}

std::wstring GuidToText(const TlkGuid& guid) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  uint8_t bytes[16];
  ToBytes(guid, bytes);
  std::wstring text = L"{00000000-0000-0000-0000-000000000000}";
  for (int i = 0; i < 16; ++i) {
    text[kLayout[i]] = kHex[bytes[i] >> 4];
    text[kLayout[i] + 1] = kHex[bytes[i] & 0xF];
  }
  return text;
}

std::string GuidToUtf8(const TlkGuid& guid) {
  const std::wstring wide = GuidToText(guid);
  return std::string(wide.begin(), wide.end());  // ASCII only
}

bool GuidFromText(const std::wstring& text, TlkGuid* guid) {
  if (text.size() != TLK_GUID_TEXT_LENGTH || text[0] != L'{' || text[37] != L'}' ||
      text[9] != L'-' || text[14] != L'-' || text[19] != L'-' || text[24] != L'-') {
    return false;
  }
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) {
    const int hi = HexValue(text[kLayout[i]]);
    const int lo = HexValue(text[kLayout[i] + 1]);
    if (hi < 0 || lo < 0) return false;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  TlkGuid g;
  g.Data1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
            static_cast<uint32_t>(b[2]) << 8 | b[3];
  g.Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  std::memcpy(g.Data4, b + 8, 8);
  if (guid != nullptr) *guid = g;
  return true;
}

bool GuidFromUtf8(const std::string& text, TlkGuid* guid) {
  return GuidFromText(std::wstring(text.begin(), text.end()), guid);
}

}  // namespace tlk::platform
