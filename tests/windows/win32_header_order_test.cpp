// The public header in a Windows program written in C++, included before
// <windows.h> (which it brings itself), and the log's scope object through
// the DLL's exports of CTlkLogger: the record it opens and ends in the log.
#include "tlkcom.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Win32Header, SystemRecordsAndCodesAreTheHeadersOwn) {
  static_assert(sizeof(DCB) == 28, "the system's DCB");
  static_assert(sizeof(COMMTIMEOUTS) == 20, "the system's COMMTIMEOUTS");
  static_assert(sizeof(TlkBoardInfo) == 35, "packed board information");
  DCB dcb{};
  COMMTIMEOUTS timeouts{};
  ASSERT_EQ(TlkGetRS232Defaults(&dcb, &timeouts), S_OK);
  // A connect string round trip through the system's records.
  dcb.BaudRate = CBR_115200;
  timeouts.ReadIntervalTimeout = 7;
  wchar_t text[256];
  int size = 256;
  ASSERT_EQ(TlkBuildRS232ConnectString(12, &dcb, &timeouts, text, &size), S_OK);
  int com = 0;
  DCB parsed{};
  COMMTIMEOUTS parsedTimeouts{};
  ASSERT_EQ(TlkIsRS232ConnectString(text, &com, &parsed, &parsedTimeouts), S_OK);
  EXPECT_EQ(com, 12);
  EXPECT_EQ(parsed.BaudRate, static_cast<DWORD>(CBR_115200));
  EXPECT_EQ(parsedTimeouts.ReadIntervalTimeout, 7u);
}

std::string ReadLog() {
  std::string all;
  char line[512];
  uint32_t count = 0;
  while (TlkReadLogLine(line, sizeof line, &count) == TLK_S_OK) all += line;
  return all;
}

TEST(Win32Header, LoggerMembersAreCalledAcrossTheDll) {
  ASSERT_EQ(TlkEnableLogging(4096), S_OK);
  TlkSetLogVerbosity(TLK_LOGLVL_DETAIL);
  {
    long result = TLK_E_RESPONSE_TIMEOUT;
    CTlkLogger record(nullptr, TLK_LOGSVC_READ, TLK_LOGLVL_BASIC, &result, "Probe(%d)", 42);
    EXPECT_NE(record.IsLogging(), 0);
  }
  const std::string log = ReadLog();
  EXPECT_NE(log.find("Probe(42)"), std::string::npos) << log;
  EXPECT_NE(log.find("code=0x80000101"), std::string::npos) << log;
  TlkEnableLogging(0);
}

}  // namespace
