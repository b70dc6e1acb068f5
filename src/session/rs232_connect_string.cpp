// Parsing and building of serial connect strings, and the export of the
// serial defaults.
// The parser reads at most the characters up to the string's terminator and
// never copies into a fixed buffer without bounds. Stateless; thread-safe.

#include "session/rs232_connect_string.h"

#include <cstdint>
#include <cwchar>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/settings_store.h"
#include "serial/comm_defaults.h"
#include "session/copy_out.h"

namespace tlk {

namespace {

constexpr size_t kMaxFirstField = 255;

bool IsSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

const wchar_t* SkipSpace(const wchar_t* p) {
  while (IsSpace(*p)) ++p;
  return p;
}

wchar_t Lower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// True when `p` begins with the ASCII word `word`, ignoring case.
bool StartsWithNoCase(const wchar_t* p, const wchar_t* word) {
  for (; *word != L'\0'; ++p, ++word) {
    if (*p == L'\0' || Lower(*p) != Lower(*word)) return false;
  }
  return true;
}

int DigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return 99;
}

// Scans an integer after optional whitespace and sign, in the given base, or
// with base 0 decides like "%i" (0x hexadecimal, leading 0 octal, else
// decimal). Stores the signed value (saturated far outside 64 bits; callers
// check the range) and returns the character after it, or NULL when no digit
// was found.
const wchar_t* ScanInteger(const wchar_t* p, int base, int64_t* value) {
  p = SkipSpace(p);
  bool negative = false;
  if (*p == L'+' || *p == L'-') {
    negative = *p == L'-';
    ++p;
  }
  if (base == 0) {
    if (p[0] == L'0' && (p[1] == L'x' || p[1] == L'X') && DigitValue(p[2]) < 16) {
      base = 16;
      p += 2;
    } else if (p[0] == L'0') {
      base = 8;
    } else {
      base = 10;
    }
  }
  const int64_t limit = INT64_C(1) << 40;  // far beyond any 32-bit value
  int64_t magnitude = 0;
  const wchar_t* start = p;
  for (; DigitValue(*p) < base; ++p) {
    if (magnitude < limit) magnitude = magnitude * base + DigitValue(*p);
  }
  if (p == start) return nullptr;
  *value = negative ? -magnitude : magnitude;
  return p;
}

// Looks up `key` in `text` (first occurrence, case-sensitive) and reads
// " = %i" behind it. A value in [-2^31, 2^32) is stored as its low 32 bits;
// anything else leaves `*field` as it is.
// `Field` is the record's 32-bit unsigned type (DWORD where the system
// declares the records).
template <typename Field>
void ScanKey(const wchar_t* text, const wchar_t* key, Field* field) {
  static_assert(sizeof(Field) == 4, "the comm records hold 32-bit fields");
  const wchar_t* found = wcsstr(text, key);
  if (found == nullptr) return;
  const wchar_t* p = SkipSpace(found + wcslen(key));
  if (*p != L'=') return;
  int64_t value = 0;
  if (ScanInteger(p + 1, 0, &value) == nullptr) return;
  if (value < INT64_C(-2147483648) || value > INT64_C(0xFFFFFFFF)) return;
  *field = static_cast<Field>(static_cast<uint32_t>(value));
}

// The fields behind the first one, as (name, value) pairs with blanks
// trimmed and names in lower case; a field without '=' has an empty value.
std::vector<std::pair<std::wstring, std::wstring>> Fields(const wchar_t* text) {
  std::vector<std::pair<std::wstring, std::wstring>> fields;
  const wchar_t* p = text;
  while (*p != L'\0' && *p != L';') ++p;  // the first field
  while (*p == L';') {
    ++p;
    const wchar_t* end = p;
    while (*end != L'\0' && *end != L';') ++end;
    std::wstring field(p, end);
    p = end;
    const size_t eq = field.find(L'=');
    std::wstring name = field.substr(0, eq);
    std::wstring value = eq == std::wstring::npos ? std::wstring() : field.substr(eq + 1);
    for (std::wstring* t : {&name, &value}) {
      size_t a = 0;
      while (a < t->size() && IsSpace((*t)[a])) ++a;
      size_t b = t->size();
      while (b > a && IsSpace((*t)[b - 1])) --b;
      *t = t->substr(a, b - a);
    }
    for (wchar_t& c : name) c = Lower(c);
    fields.emplace_back(std::move(name), std::move(value));
  }
  return fields;
}

bool Lowered(const std::wstring& value, const wchar_t* word) {
  if (value.size() != std::wcslen(word)) return false;
  for (size_t i = 0; i < value.size(); ++i)
    if (Lower(value[i]) != word[i]) return false;
  return true;
}

// A whole decimal number in [0, 2^32).
bool Number(const std::wstring& value, uint32_t* out) {
  if (value.empty() || value.size() > 10) return false;
  uint64_t n = 0;
  for (wchar_t c : value) {
    if (c < L'0' || c > L'9') return false;
    n = n * 10 + static_cast<uint64_t>(c - L'0');
  }
  if (n > 0xFFFFFFFFu) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

bool OnOff(const std::wstring& value, int* out) {
  if (Lowered(value, L"on") || value == L"1") *out = 1;
  else if (Lowered(value, L"off") || value == L"0") *out = 0;
  else return false;
  return true;
}

// Applies one line key; false for a bad value. Keys it does not know are
// left to the COM-number parser or ignored, as that parser does.
bool ApplyLineKey(const std::wstring& name, const std::wstring& value, SerialConnectRequest* r) {
  DCB& d = r->commState;
  if (name == L"databits") {
    uint32_t n = 0;
    if (!Number(value, &n) || n < 5 || n > 8) return false;
    d.ByteSize = static_cast<uint8_t>(n);
  } else if (name == L"parity") {
    static const wchar_t* const kNames[] = {L"none", L"odd", L"even", L"mark", L"space"};
    int found = -1;
    for (int i = 0; i < 5; ++i)
      if (Lowered(value, kNames[i]) || (value.size() == 1 && Lower(value[0]) == kNames[i][0])) found = i;
    if (found < 0) return false;
    d.Parity = static_cast<uint8_t>(found);
    d.fParity = found != 0 ? 1 : 0;
  } else if (name == L"stopbits") {
    if (value == L"1") d.StopBits = 0;
    else if (value == L"1.5") d.StopBits = 1;
    else if (value == L"2") d.StopBits = 2;
    else return false;
  } else if (name == L"flow") {
    d.fOutxCtsFlow = 0;
    d.fOutX = 0;
    d.fInX = 0;
    if (Lowered(value, L"none")) {
      if (d.fRtsControl == 2) d.fRtsControl = 1;
    } else if (Lowered(value, L"rtscts")) {
      d.fOutxCtsFlow = 1;
      d.fRtsControl = 2;  // handshake
    } else if (Lowered(value, L"xonxoff")) {
      d.fOutX = 1;
      d.fInX = 1;
    } else {
      return false;
    }
  } else if (name == L"dtr") {
    if (!OnOff(value, &r->dtr)) return false;
    d.fDtrControl = static_cast<uint32_t>(r->dtr);
  } else if (name == L"rts") {
    if (!OnOff(value, &r->rts)) return false;
    if (d.fRtsControl != 2) d.fRtsControl = static_cast<uint32_t>(r->rts);
  } else {
    return true;
  }
  r->lineKeys = true;
  return true;
}

}  // namespace

TlkResult ParseSerialConnectString(const wchar_t* connectString, SerialConnectRequest* request) {
  if (connectString == nullptr || request == nullptr) return TLK_E_POINTER;
  SerialConnectRequest r;
  TlkGetRS232Defaults(&r.commState, &r.timeouts);
  const bool comForm = TlkIsRS232ConnectString(connectString, &r.comNumber, &r.commState, &r.timeouts) >= 0;
  if (!comForm) {
    const wchar_t* first = SkipSpace(connectString);
    if (!StartsWithNoCase(first, L"RS232")) return TLK_E_FAIL;
    const wchar_t* after = SkipSpace(first + 5);
    if (*after != L';' && *after != L'\0') return TLK_E_FAIL;
  }
  const auto fields = Fields(connectString);
  for (const auto& [name, value] : fields) {
    // port=/dev/... names a device as device= does.
    const bool pathKey = name == L"device" || (name == L"port" && !value.empty() && value[0] == L'/');
    if (pathKey) {
      if (comForm || !r.devicePath.empty() || value.empty() || value[0] != L'/') return TLK_E_CONNECT_STRING;
      r.devicePath = platform::Utf8FromWide(value);
    }
  }
  if (!comForm && r.devicePath.empty()) return TLK_E_FAIL;
  if (!comForm) {
    // The device form reads the speed and the timeouts by the same names.
    // (The records' fields are 32-bit, of the platform's own type.)
    using Field = std::remove_reference_t<decltype(r.commState.BaudRate)>;
    static_assert(sizeof(Field) == 4, "the comm records hold 32-bit fields");
    const struct {
      const wchar_t* name;
      Field* field;
    } numbers[] = {
        {L"speed", &r.commState.BaudRate},
        {L"tmori", &r.timeouts.ReadIntervalTimeout},
        {L"tmortm", &r.timeouts.ReadTotalTimeoutMultiplier},
        {L"tmortc", &r.timeouts.ReadTotalTimeoutConstant},
        {L"tmowtm", &r.timeouts.WriteTotalTimeoutMultiplier},
        {L"tmowtc", &r.timeouts.WriteTotalTimeoutConstant},
    };
    for (const auto& [name, value] : fields) {
      for (const auto& n : numbers) {
        if (name != n.name) continue;
        uint32_t number = 0;
        if (!Number(value, &number)) return TLK_E_CONNECT_STRING;
        *n.field = number;
      }
    }
  }
  for (const auto& [name, value] : fields)
    if (!ApplyLineKey(name, value, &r)) return TLK_E_CONNECT_STRING;
  *request = std::move(r);
  return TLK_S_OK;
}

}  // namespace tlk

TLK_API TlkResult TlkGetRS232Defaults(DCB* dcb, COMMTIMEOUTS* timeouts) {
  if (dcb != nullptr) *dcb = tlk::DefaultCommState();
  if (timeouts != nullptr) *timeouts = tlk::DefaultCommTimeouts();
  return TLK_S_OK;
}

TLK_API TlkResult TlkIsRS232ConnectString(const wchar_t* connectString, int* comPort, DCB* dcb,
                                          COMMTIMEOUTS* timeouts) {
  using namespace tlk;
  if (connectString == nullptr) return TLK_E_POINTER;

  // First field: up to ';' or the end, at most 255 characters.
  const wchar_t* field = SkipSpace(connectString);
  size_t fieldLength = 0;
  while (field[fieldLength] != L'\0' && field[fieldLength] != L';') {
    if (++fieldLength > kMaxFirstField) return TLK_E_INVALIDARG;
  }
  if (fieldLength < 5 || !StartsWithNoCase(field, L"RS232")) return TLK_E_FAIL;

  const wchar_t* rest = field + fieldLength;
  if (*rest == L';') ++rest;
  rest = SkipSpace(rest);

  if (StartsWithNoCase(rest, L"port")) {
    rest = SkipSpace(rest + 4);
    if (*rest != L'=') return TLK_E_FAIL;
    rest = SkipSpace(rest + 1);
  }

  // " COM%ld": the letters are upper case; the number may be signed.
  const wchar_t* com = SkipSpace(rest);
  if (wcsncmp(com, L"COM", 3) != 0) return TLK_E_FAIL;
  int64_t number = 0;
  if (ScanInteger(com + 3, 10, &number) == nullptr) return TLK_E_FAIL;
  if (number < INT32_MIN || number > INT32_MAX) return TLK_E_FAIL;

  DCB settings{};
  COMMTIMEOUTS tmo{};
  TlkGetRS232Defaults(&settings, &tmo);
  if (dcb != nullptr) {
    ScanKey(com, L"speed", &settings.BaudRate);
    *dcb = settings;
  }
  if (timeouts != nullptr) {
    ScanKey(com, L"tmoRI", &tmo.ReadIntervalTimeout);
    ScanKey(com, L"tmoRTM", &tmo.ReadTotalTimeoutMultiplier);
    ScanKey(com, L"tmoRTC", &tmo.ReadTotalTimeoutConstant);
    ScanKey(com, L"tmoWTM", &tmo.WriteTotalTimeoutMultiplier);
    ScanKey(com, L"tmoWTC", &tmo.WriteTotalTimeoutConstant);
    *timeouts = tmo;
  }
  if (comPort != nullptr) *comPort = static_cast<int>(number);
  return TLK_S_OK;
}

TLK_API TlkResult TlkBuildRS232ConnectString(int comPort, const DCB* dcb, const COMMTIMEOUTS* timeouts,
                                             wchar_t* buffer, int* size) {
  // Each piece is formatted on its own, then appended by the copy-out rules.
  wchar_t piece[32];
  TlkResult hr = CopyOutString(buffer, L"RS232; ", size);
  if (hr != TLK_S_OK) return hr;
  swprintf(piece, 32, L"port=COM%d;", comPort);
  hr = AppendOutString(buffer, piece, size);
  if (hr != TLK_S_OK) return hr;
  if (dcb != nullptr) {
    swprintf(piece, 32, L"speed=%d;", static_cast<int>(dcb->BaudRate));
    hr = AppendOutString(buffer, piece, size);
    if (hr != TLK_S_OK) return hr;
  }
  if (timeouts != nullptr) {
    const COMMTIMEOUTS defaults = tlk::DefaultCommTimeouts();
    const struct {
      const wchar_t* format;
      uint32_t value;
      uint32_t defaultValue;
    } keys[] = {
        {L"tmoRI=%d;", timeouts->ReadIntervalTimeout, defaults.ReadIntervalTimeout},
        {L"tmoRTM=%d;", timeouts->ReadTotalTimeoutMultiplier, defaults.ReadTotalTimeoutMultiplier},
        {L"tmoRTC=%d;", timeouts->ReadTotalTimeoutConstant, defaults.ReadTotalTimeoutConstant},
        {L"tmoWTM=%d;", timeouts->WriteTotalTimeoutMultiplier, defaults.WriteTotalTimeoutMultiplier},
        {L"tmoWTC=%d;", timeouts->WriteTotalTimeoutConstant, defaults.WriteTotalTimeoutConstant},
    };
    for (const auto& key : keys) {
      if (key.value == key.defaultValue) continue;
      swprintf(piece, 32, key.format, static_cast<int>(key.value));
      hr = AppendOutString(buffer, piece, size);
      if (hr != TLK_S_OK) return hr;
    }
  }
  return TLK_S_OK;
}
