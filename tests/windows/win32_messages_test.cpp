// Message texts on Windows: tlkcom.dll's message-table resource (nine
// blocks, language 1033, UTF-16) holds every text of the library's table,
// TlkGetErrorMessage reads it and the system's table through FormatMessage,
// and the log turns wide text into the system code page. The system's own
// texts differ between Windows and Wine: they are compared with what the
// system's formatter gives, not with fixed words.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tlkcom.h"

namespace {

struct Row {
  uint32_t code;
  const char* text;
};

const Row kRows[] = {
#define TLK_MESSAGE(name, value, text) {value, text},
#include "resources/messages.def"
#undef TLK_MESSAGE
};

HMODULE Library() { return GetModuleHandleW(L"tlkcom.dll"); }

std::string Narrow(const std::wstring& wide) {
  const int bytes = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                        nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), &out[0], bytes, nullptr, nullptr);
  return out;
}

std::string SystemText(uint32_t code) {
  wchar_t text[1024];
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                 text, 1024, nullptr);
  return Narrow(std::wstring(text, n));
}

std::string Message(uint32_t code, uint32_t size = 512) {
  std::vector<char> buffer(size, 'x');
  const uint32_t n = TlkGetErrorMessage(code, buffer.data(), size);
  EXPECT_EQ(n, std::strlen(buffer.data())) << std::hex << code;
  return std::string(buffer.data());
}

TEST(Win32Messages, TheResourceHoldsEveryTextOfTheTable) {
  ASSERT_NE(Library(), nullptr);
  for (const Row& row : kRows) {
    wchar_t text[1024];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, Library(),
                                   row.code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, 1024, nullptr);
    ASSERT_GT(n, 0u) << std::hex << row.code << ": not in the resource";
    EXPECT_EQ(Narrow(std::wstring(text, n)), row.text) << std::hex << row.code;
    EXPECT_EQ(Message(row.code), row.text) << std::hex << row.code;
  }
  EXPECT_EQ(Message(0x80000101), "Response timeout.\r\n");
}

TEST(Win32Messages, TheResourceHasNineBlocksAndNoTextFor848A1006) {
  HRSRC found = FindResourceExW(Library(), reinterpret_cast<LPCWSTR>(RT_MESSAGETABLE), MAKEINTRESOURCEW(1),
                                MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  ASSERT_NE(found, nullptr);
  const auto* data = static_cast<const MESSAGE_RESOURCE_DATA*>(LockResource(LoadResource(Library(), found)));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->NumberOfBlocks, 9u);
  wchar_t text[64];
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, Library(), 0x848A1006,
                           0, text, 64, nullptr),
            0u);
}

TEST(Win32Messages, SystemCodesGetTheSystemsText) {
  for (uint32_t code : {0x80070057u, 0x80004005u, 0x8007000Eu, 0x80070005u, 0x848A1006u, 3u}) {
    const std::string expected = SystemText(code);
    EXPECT_EQ(Message(code), expected) << std::hex << code;
    if (!expected.empty()) {
      EXPECT_EQ(expected.substr(expected.size() - 2), "\r\n") << std::hex << code;
    }
  }
  EXPECT_FALSE(SystemText(0x80070057u).empty());  // E_INVALIDARG has a text everywhere
}

TEST(Win32Messages, TextsAreCutToTheBuffer) {
  EXPECT_EQ(Message(0x80000101, 5), "Resp");
  EXPECT_EQ(Message(0x80070057, 4), SystemText(0x80070057).substr(0, 3));
  char untouched = 'x';
  EXPECT_EQ(TlkGetErrorMessage(0x80000101, &untouched, 0), 0u);
  EXPECT_EQ(untouched, 'x');
}

TEST(Win32Messages, TheLogConvertsWideTextInTheSystemCodePage) {
  const std::wstring wide = L"caf\u00e9 \u20ac \u4e2d";
  ASSERT_EQ(TlkEnableLogging(4096), S_OK);
  TlkSetLogVerbosity(1);
  TlkLogBeginRecord(TLK_LOGSVC_READ, 1, "W");
  TlkLogTextW(1, L"\n%ls\n", wide.c_str());
  TlkLogEndRecordText("", TLK_LOGSTAT_OK);
  std::string all;
  char line[512];
  uint32_t count = 0;
  while (TlkReadLogLine(line, sizeof line, &count) == TLK_S_OK) all += line;
  TlkEnableLogging(0);
  // What the system's own conversion makes of it, '?' for what the code
  // page lacks.
  const int bytes = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, "?", nullptr);
  std::string expected(static_cast<size_t>(bytes - 1), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, &expected[0], bytes, "?", nullptr);
  EXPECT_NE(all.find("  " + expected + "\n"), std::string::npos) << all;
}

}  // namespace
