// Serial connect strings, the serial defaults and the wide-string copy-out
// convention, through the exported functions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "session/copy_out.h"
#include "tlkcom.h"

namespace {

// The flag bits of a DCB cannot be addressed by name as one number, so the four bytes after the
// two 32-bit fields DCBlength and BaudRate are copied out, at offset 8. memcpy avoids an aliasing
// or alignment problem. On a little-endian host the bytes 01 10 00 00 give 0x1001.
uint32_t BitField(const DCB& dcb) {
  uint32_t bits = 0;
  std::memcpy(&bits, reinterpret_cast<const uint8_t*>(&dcb) + 8, sizeof bits);
  return bits;
}

TEST(RS232Defaults, RecordsHaveTheDocumentedBytes) {
  DCB dcb;
  // The 0xA5 fill makes any byte the call leaves unwritten show up in the comparisons below; a
  // zeroed record would hide a skipped field.
  std::memset(&dcb, 0xA5, sizeof dcb);
  COMMTIMEOUTS tmo;
  std::memset(&tmo, 0xA5, sizeof tmo);
  EXPECT_EQ(TLK_S_OK, TlkGetRS232Defaults(&dcb, &tmo));

  // Byte image: length, rate, bit field, reserved, limits, sizes, chars.
  const uint8_t expected[28] = {28, 0, 0, 0, 0x80, 0x25, 0, 0, 0x01, 0x10, 0, 0, 0, 0, 100, 0,
                                100, 0, 8, 0, 0, 0x11, 0x13, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(expected, &dcb, sizeof expected));
  EXPECT_EQ(0x1001u, BitField(dcb));
  const COMMTIMEOUTS defaults{40, 40, 50, 40, 50};
  EXPECT_EQ(0, std::memcmp(&defaults, &tmo, sizeof tmo));
  // Each output is optional, which later tests rely on when they ask for the DCB alone.
  EXPECT_EQ(TLK_S_OK, TlkGetRS232Defaults(nullptr, nullptr));
}

// One valid string with the values expected from it. The port number is signed because the parser
// accepts a minus sign after COM.
struct ParseCase {
  const wchar_t* text;
  int com;
  uint32_t baud;
  COMMTIMEOUTS tmo;
};

TEST(RS232ConnectString, ParsesValidStrings) {
  const COMMTIMEOUTS d{40, 40, 50, 40, 50};
  // Numbers follow the C prefixes: 0x4B00 is 19200, and 0113200 is octal for 38528. A value that
  // is not a number, is empty or does not fit 32 bits leaves that one default in place and does
  // not fail the string.
  const ParseCase cases[] = {
      {L"RS232;port=COM3;speed=115200", 3, 115200, d},
      {L"  rs232 ; COM12", 12, 9600, d},
      {L"RS232;COM1;SPEED=19200", 1, 9600, d},  // keys are case-sensitive
      {L"RS232;COM1;speed=0x4B00", 1, 19200, d},
      {L"RS232;COM1;speed=0113200", 1, 0113200, d},  // octal
      {L"Rs232 anything here;\t PORT \n= COM7 ;speed = 57600", 7, 57600, d},
      {L"RS232; port=COM2;tmoRI=100;tmoRTM=0;tmoRTC=7;tmoWTM=1;tmoWTC=0x10", 2, 9600, {100, 0, 7, 1, 16}},
      {L"RS232;COM4 tmoRI=-1speed=300", 4, 300, {0xFFFFFFFF, 40, 50, 40, 50}},  // no separators needed
      {L"RS232;COM5;speed=fast;tmoRI=;tmoRTC=99999999999", 5, 9600, d},       // bad values keep defaults
      {L"RS232;COM6;speed=1;speed=2", 6, 1, d},                                // first occurrence counts
      {L"RS232;COM-3", -3, 9600, d},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << std::wstring(c.text).size() << " chars: "
                                    << std::string(c.text, c.text + wcslen(c.text)));
    int com = 0;
    // Starting from zeroed records proves that the parser fills in the defaults itself: DCBlength
    // must be 28 even though no string mentions it.
    DCB dcb{};
    COMMTIMEOUTS tmo{};
    ASSERT_EQ(TLK_S_OK, TlkIsRS232ConnectString(c.text, &com, &dcb, &tmo));
    EXPECT_EQ(c.com, com);
    EXPECT_EQ(c.baud, dcb.BaudRate);
    EXPECT_EQ(28u, dcb.DCBlength);
    EXPECT_EQ(0, std::memcmp(&c.tmo, &tmo, sizeof tmo));
    // With no outputs the call serves as a plain test of whether the text is a serial connect
    // string.
    EXPECT_EQ(TLK_S_OK, TlkIsRS232ConnectString(c.text, nullptr, nullptr, nullptr));
  }
}

TEST(RS232ConnectString, RejectsOtherStringsWithoutWritingOutputs) {
  // The limit applies to a single field and is 255 characters: 5 + 251 = 256 is refused, while 5 +
  // 250 = 255 is accepted.
  const std::wstring longField = L"RS232" + std::wstring(251, L'x');  // 256 characters
  const std::wstring longestField = L"RS232" + std::wstring(250, L'x') + L";COM9";
  const std::wstring huge(100000, L'R');
  const struct {
    std::wstring text;
    TlkResult result;
  } cases[] = {
      {L"RS232;port COM3", TLK_E_FAIL},  // '=' missing after port
      {L"RS232;port=com3", TLK_E_FAIL},  // COM must be upper case
      {L"RS232", TLK_E_FAIL},
      {L"RS232;", TLK_E_FAIL},
      {L"RS232;COM", TLK_E_FAIL},
      {L"RS232;COMx", TLK_E_FAIL},
      {L"RS232;COM99999999999", TLK_E_FAIL},  // beyond an int
      {L"RS23;COM1", TLK_E_FAIL},
      {L"", TLK_E_FAIL},
      {L"   ", TLK_E_FAIL},
      {L"plugin:{0E3C4B61-0000-0000-0000-000000000000}", TLK_E_FAIL},
      {longField + L";COM1", TLK_E_INVALIDARG},
      {huge, TLK_E_INVALIDARG},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters go into the trace, so a failure does not print the string of
    // 100000.
    SCOPED_TRACE(std::string(c.text.begin(), c.text.begin() + std::min<size_t>(c.text.size(), 40)));
    // A recognisable port number and zeroed records show that a refused string leaves the caller's
    // variables as they were.
    int com = 12345;
    DCB dcb{};
    COMMTIMEOUTS tmo{};
    EXPECT_EQ(c.result, TlkIsRS232ConnectString(c.text.c_str(), &com, &dcb, &tmo));
    EXPECT_EQ(12345, com);
    EXPECT_EQ(0u, dcb.BaudRate);
    EXPECT_EQ(0u, tmo.ReadIntervalTimeout);
  }
  int com = 0;
  // The whole string has 260 characters here, so its total length is not what the limit measures.
  EXPECT_EQ(TLK_S_OK, TlkIsRS232ConnectString(longestField.c_str(), &com, nullptr, nullptr));
  EXPECT_EQ(9, com);
  EXPECT_EQ(TLK_E_POINTER, TlkIsRS232ConnectString(nullptr, &com, nullptr, nullptr));
}

// Runs the two-step protocol of the export: a call without a buffer reports the size including the
// terminator, then a call with exactly that size must succeed and leave the size unchanged. The
// string returned has no terminator, so it compares equal to a plain literal.
std::wstring Build(int com, const DCB* dcb, const COMMTIMEOUTS* tmo, int* required) {
  *required = -1;
  EXPECT_EQ(TLK_S_OK, TlkBuildRS232ConnectString(com, dcb, tmo, nullptr, required));
  std::wstring text(static_cast<size_t>(*required), L'#');
  int size = *required;
  EXPECT_EQ(TLK_S_OK, TlkBuildRS232ConnectString(com, dcb, tmo, &text[0], &size));
  EXPECT_EQ(*required, size);
  EXPECT_EQ(L'\0', text.back());
  // The terminator was written as an ordinary element of the string and would otherwise count in
  // its length.
  text.pop_back();
  return text;
}

TEST(RS232ConnectString, BuildsOnlyWhatDiffersAndParsesBack) {
  DCB dcb{};
  COMMTIMEOUTS tmo{};
  TlkGetRS232Defaults(&dcb, &tmo);
  int required = 0;
  // The speed is written whenever a DCB is given, even at the default 9600, while timeouts equal
  // to their defaults are left out. The text has 28 characters, so 29 are required.
  EXPECT_EQ(L"RS232; port=COM2;speed=9600;", Build(2, &dcb, &tmo, &required));
  EXPECT_EQ(29, required);
  EXPECT_EQ(L"RS232; port=COM2;", Build(2, nullptr, nullptr, &required));

  tmo.ReadIntervalTimeout = 100;
  EXPECT_EQ(L"RS232; port=COM2;tmoRI=100;", Build(2, nullptr, &tmo, &required));

  // All five timeouts differ from the defaults, so all are written. 0xFFFFFFFF is printed as -1,
  // and the parser turns that back into the same bits.
  const COMMTIMEOUTS odd{0xFFFFFFFF, 0, 1, 2, 3};
  dcb.BaudRate = 250000;
  // The lowest int is spelled as a subtraction because 2147483648 alone does not fit an int.
  const std::wstring text = Build(-2147483647 - 1, &dcb, &odd, &required);
  EXPECT_EQ(L"RS232; port=COM-2147483648;speed=250000;tmoRI=-1;tmoRTM=0;tmoRTC=1;tmoWTM=2;tmoWTC=3;", text);
  int com = 0;
  DCB parsed{};
  COMMTIMEOUTS parsedTmo{};
  ASSERT_EQ(TLK_S_OK, TlkIsRS232ConnectString(text.c_str(), &com, &parsed, &parsedTmo));
  EXPECT_EQ(-2147483647 - 1, com);
  EXPECT_EQ(250000u, parsed.BaudRate);
  EXPECT_EQ(0, std::memcmp(&odd, &parsedTmo, sizeof odd));
}

TEST(RS232ConnectString, BuildIntoSmallBufferCutsAndTerminates) {
  DCB dcb{};
  TlkGetRS232Defaults(&dcb, nullptr);
  // The full text needs 29 characters, so each size from 1 to 28 is too small. Size 10, for
  // example, keeps the nine characters "RS232; po" and a terminator.
  for (int size = 1; size < 29; ++size) {
    SCOPED_TRACE(size);
    std::wstring buffer(40, L'#');
    int n = size;
    EXPECT_EQ(TLK_S_FALSE, TlkBuildRS232ConnectString(2, &dcb, nullptr, &buffer[0], &n));
    // A cut result does not report the size that would have been needed; only a call without a
    // buffer does.
    EXPECT_EQ(size, n);
    EXPECT_EQ(std::wstring(L"RS232; port=COM2;speed=9600;").substr(0, static_cast<size_t>(size - 1)),
              std::wstring(buffer.c_str()));
    EXPECT_EQ(L'#', buffer[static_cast<size_t>(size)]);  // nothing past the buffer
  }
  // With size zero there is no room even for a terminator, so nothing may be written.
  int zero = 0;
  wchar_t untouched = L'#';
  EXPECT_EQ(TLK_S_FALSE, TlkBuildRS232ConnectString(2, &dcb, nullptr, &untouched, &zero));
  EXPECT_EQ(L'#', untouched);
  EXPECT_EQ(TLK_S_FALSE, TlkBuildRS232ConnectString(2, &dcb, nullptr, &untouched, nullptr));
}

TEST(CopyOut, CopyCutsAtTheBufferAndPadsWithNul) {
  const struct {
    int size;
    const wchar_t* stored;
    TlkResult result;
  } cases[] = {
      {5, L"ABCD", TLK_S_FALSE}, {7, L"ABCDEF", TLK_S_FALSE}, {8, L"ABCDEFG", TLK_S_OK}, {12, L"ABCDEFG", TLK_S_OK},
      {1, L"", TLK_S_FALSE},
  };
  // Seven characters need a size of 8. Size 5 keeps four of them, and size 12 stores all seven and
  // sets positions 7 to 11 to NUL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    wchar_t buffer[16];
    std::wmemset(buffer, L'#', 16);
    int size = c.size;
    EXPECT_EQ(c.result, CopyOutString(buffer, L"ABCDEFG", &size));
    EXPECT_EQ(c.size, size);
    EXPECT_STREQ(c.stored, buffer);
    for (int i = static_cast<int>(wcslen(c.stored)); i < c.size; ++i) EXPECT_EQ(L'\0', buffer[i]) << i;
    EXPECT_EQ(L'#', buffer[c.size]);
  }
  wchar_t buffer[4] = {L'#', L'#', L'#', L'#'};
  int size = 0;
  EXPECT_EQ(TLK_S_FALSE, CopyOutString(buffer, L"AB", &size));
  // A negative size counts as no room, like zero.
  size = -3;
  EXPECT_EQ(TLK_S_FALSE, CopyOutString(buffer, L"AB", &size));
  EXPECT_EQ(L'#', buffer[0]);
  EXPECT_EQ(TLK_S_FALSE, CopyOutString(buffer, L"AB", nullptr));
  // Without a destination the size is output only: the -3 left from above is replaced by 8, seven
  // characters and the terminator.
  EXPECT_EQ(TLK_S_OK, CopyOutString(nullptr, L"ABCDEFG", &size));
  EXPECT_EQ(8, size);
}

TEST(CopyOut, AppendAssemblesPiecesAndSizes) {
  int size = 0;
  EXPECT_EQ(TLK_S_OK, CopyOutString(nullptr, L"AB", &size));
  EXPECT_EQ(TLK_S_OK, AppendOutString(nullptr, L"CDE", &size));
  // The terminator is counted once: 2 + 1 for the first piece, then 3 more for the second.
  EXPECT_EQ(6, size);

  wchar_t buffer[8];
  std::wmemset(buffer, L'#', 8);
  size = 6;
  EXPECT_EQ(TLK_S_OK, CopyOutString(buffer, L"AB", &size));
  EXPECT_EQ(TLK_S_OK, AppendOutString(buffer, L"CDE", &size));
  EXPECT_STREQ(L"ABCDE", buffer);
  // The five characters and their terminator fill the size of 6, so the next piece is refused and
  // the stored text stays intact.
  EXPECT_EQ(TLK_S_FALSE, AppendOutString(buffer, L"F", &size));
  EXPECT_STREQ(L"ABCDE", buffer);
  EXPECT_EQ(L'#', buffer[6]);

  // A buffer without a terminator within its size is never read past.
  wchar_t full[3] = {L'x', L'y', L'z'};
  size = 3;
  EXPECT_EQ(TLK_S_FALSE, AppendOutString(full, L"A", &size));
  EXPECT_EQ(TLK_S_FALSE, AppendOutString(buffer, L"A", nullptr));
}

}  // namespace
