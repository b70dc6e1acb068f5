// Tests of the result messages through TlkGetErrorMessage and
// TlkGetErrorMessage2, the code-to-name lookup, the last plug-in open error
// and the module handle stored at load.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "api/messages.h"
#include "resources/message_table.h"
#include "tlkcom.h"

namespace {

// Asks the message functions for texts and compares text, length and name with fixed values,
// partly against the table itself. Most tests go through one helper that fills its buffer with
// '#', so a text stored without its terminator would run on and disagree with the returned count.
// Tables are consulted first; the stored plug-in error or a session's message function comes in
// only for codes they do not know. Both of these are set without a handle and outlast a test, so
// the fixture clears them after each one.
std::string Message(uint32_t code, uint32_t size = 256, uint32_t* count = nullptr) {
  std::string buffer(size, '#');
  uint32_t n = TlkGetErrorMessage(code, buffer.data(), size);
  if (count != nullptr) *count = n;
  EXPECT_EQ(n, std::strlen(buffer.c_str())) << std::hex << code;
  return buffer.c_str();
}

class MessagesTest : public ::testing::Test {
 protected:
  // Runs after a failed test too, so a stored text or function cannot answer for an unknown code
  // in the next test.
  void TearDown() override {
    SetLastPluginOpenError(0, "");
    SetSessionMessageFunction(nullptr);
  }
};

TEST_F(MessagesTest, LibraryAndSystemCodesHaveTheirTexts) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0x00000000, "No error.\r\n"},
      {0x00000002, "Recorder data prepared.\r\n"},
      {0x80000101, "Response timeout.\r\n"},
      {0x8000008B, "Mismatch in SFIO request/response frame sequence. \r\n"},
      {0x80000112,
       "Unknown authentication algorighm required (are you using the latest tool version?).\r\n"},
      {0x8000FFFB, "Communication port is not opened.\r\n"},
      {0x848A1008, "Bad parameters passed to HTTP server.\r\n"},
      {0x80070057, "The parameter is incorrect.\r\n"},
      {0x80004005, "Unspecified error\r\n"},
      {0x8007000E, "Not enough memory resources are available to complete this operation.\r\n"},
  };
  for (const Case& c : cases) {
    uint32_t count = 0;
    EXPECT_EQ(Message(c.code, 256, &count), c.text) << std::hex << c.code;
    EXPECT_EQ(count, std::strlen(c.text));
  }
  uint32_t count = 0;
  Message(0x80000101, 256, &count);
  EXPECT_EQ(count, 19u);
}

TEST_F(MessagesTest, EveryTableRowHasTextNameAndHeaderValue) {
  // The nine blocks of consecutive codes, and nothing else, have texts.
  const uint32_t blocks[][2] = {
      {0x00000000, 0x00000002}, {0x80000081, 0x80000095}, {0x800000FF, 0x80000117},
      {0x80000200, 0x8000020F}, {0x80000280, 0x80000287}, {0x8000FFFB, 0x8000FFFF},
      {0x848A0001, 0x848A0008}, {0x848A1001, 0x848A1005}, {0x848A1007, 0x848A1008}};
  // The blocks hold 3+21+25+16+8+5+8+5+2 = 93 codes. With each of them found and exactly 93 rows
  // in the table, no row can lie outside the blocks and no code can appear twice.
  size_t expectedRows = 0;
  for (const auto& block : blocks) {
    for (uint32_t code = block[0]; code <= block[1]; ++code, ++expectedRows) {
      EXPECT_NE(tlk::FindMessage(code), nullptr) << std::hex << code;
    }
  }
  size_t rows = 0;
  const tlk::MessageEntry* table = tlk::MessageTable(&rows);
  EXPECT_EQ(rows, expectedRows);
  for (size_t i = 0; i < rows; ++i) {
    SCOPED_TRACE(table[i].name);
    std::string text = Message(table[i].code);
    // Stops here for a shorter text, because size() - 2 would wrap around for one of 0 or 1
    // characters and substr would throw. Three also asks for at least one character before CR LF.
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_STREQ(TlkResultName(static_cast<TlkResult>(table[i].code)), table[i].name);
  }
}

TEST_F(MessagesTest, UnknownCodesGiveNoText) {
  // 0x848A1006 is the gap between two blocks, 0x80000118 and 0x00000003 lie one past the end of a
  // block, and 0x80070002 shares its upper half with system codes that do have texts.
  const uint32_t codes[] = {0x848A1006, 0x80000118, 0x00000003, 0x80070002, 0xFFFFFFFF};
  for (uint32_t code : codes) {
    uint32_t count = 99;
    EXPECT_EQ(Message(code, 256, &count), "") << std::hex << code;
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(TlkResultName(static_cast<TlkResult>(code)), nullptr);
  }
}

TEST_F(MessagesTest, TextIsCutToTheBuffer) {
  struct Case {
    uint32_t size;
    const char* text;
  };
  // The size includes the terminator: 20 holds all 19 characters, 19 loses the line feed, 5 keeps
  // four characters and 1 keeps only the terminator.
  const Case cases[] = {{20, "Response timeout.\r\n"}, {19, "Response timeout.\r"},
                        {5, "Resp"},                   {1, ""}};
  for (const Case& c : cases) {
    uint32_t count = 99;
    EXPECT_EQ(Message(0x80000101, c.size, &count), c.text) << c.size;
    EXPECT_EQ(count, std::strlen(c.text));
  }
  // With size 0 there is no room even for a terminator, so the first byte must stay 'x'.
  char untouched[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(TlkGetErrorMessage(0x80000101, nullptr, 256), 0u);
  EXPECT_EQ(TlkGetErrorMessage(0x80000101, untouched, 0), 0u);
  EXPECT_EQ(TlkGetErrorMessage2(nullptr, 0x80000101, untouched, 0), 0u);
  EXPECT_EQ(untouched[0], 'x');
}

TEST_F(MessagesTest, LastPluginOpenErrorFillsInForUnknownCodes) {
  SetLastPluginOpenError(TLK_RESULT(0x80041001), "Probe not connected.\r\n");
  EXPECT_EQ(Message(0x80041001), "Probe not connected.\r\n");
  // Six bytes hold five characters and the terminator; the stored text is cut like a table text.
  EXPECT_EQ(Message(0x80041001, 6), "Probe");
  EXPECT_EQ(Message(0x80041002), "");  // only for its own code

  // A code a table knows keeps the table's text.
  SetLastPluginOpenError(TLK_E_RESPONSE_TIMEOUT, "plug-in text");
  EXPECT_EQ(Message(0x80000101), "Response timeout.\r\n");

  // The record holds at most 255 characters.
  SetLastPluginOpenError(TLK_RESULT(0x80041003), std::string(400, 'p').c_str());
  // The buffer of 1024 is larger than the 400 characters passed in, so the cut to 255 comes from
  // the record and not from the caller's size.
  EXPECT_EQ(Message(0x80041003, 1024), std::string(255, 'p'));
  char text[8];
  // The code is returned in full although the text is cut to seven characters.
  EXPECT_EQ(GetLastPluginOpenError(text, sizeof text), TLK_RESULT(0x80041003));
  EXPECT_STREQ(text, "ppppppp");

  // A null text is accepted and reads back as an empty one.
  SetLastPluginOpenError(TLK_RESULT(0x80041004), nullptr);
  EXPECT_EQ(Message(0x80041004), "");
}

TEST_F(MessagesTest, LastPluginOpenErrorIsNeverTorn) {
  // The two texts differ in letter and in length, so a mixture of two writes, or one text with the
  // other's end, matches neither.
  const std::string first(200, 'a');
  const std::string second(100, 'b');
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      SetLastPluginOpenError(TLK_RESULT(0x80041005), (i % 2 ? first : second).c_str());
    }
  });
  for (int i = 0; i < 20000; ++i) {
    std::string text = Message(0x80041005, 512);
    // The reader may get here before the writer has stored anything, and then there is no text
    // yet.
    if (!text.empty()) {
      ASSERT_TRUE(text == first || text == second) << text;
    }
  }
  // Must come before join: the writer loops until it sees the flag.
  stop = true;
  writer.join();
}

TEST_F(MessagesTest, SecondFormWithoutHandleIsTheFirstForm) {
  SetLastPluginOpenError(TLK_RESULT(0x80041006), "from the plug-in\r\n");
  // One library code, one system code, the stored plug-in code and one unknown code, each with
  // room for the whole text and with a size that forces a cut.
  const uint32_t codes[] = {0x80000101, 0x80070057, 0x80041006, 0x848A1006};
  const uint32_t sizes[] = {256, 7};
  for (uint32_t code : codes) {
    for (uint32_t size : sizes) {
      std::string a(size, '#'), b(size, '#');
      uint32_t na = TlkGetErrorMessage(code, a.data(), size);
      uint32_t nb = TlkGetErrorMessage2(nullptr, code, b.data(), size);
      EXPECT_EQ(na, nb) << std::hex << code;
      EXPECT_STREQ(a.c_str(), b.c_str());
    }
  }
}

// Returns what snprintf returns, the length of the whole text even when less was stored: 21 for an
// eight-digit code, also with a buffer of 8 that takes only seven characters.
uint32_t FakePluginText(TlkHandle, uint32_t code, char* buffer, uint32_t size) {
  return static_cast<uint32_t>(std::snprintf(buffer, size, "plug-in says %x", code));
}

// Fills the whole buffer without a terminator and claims far more.
uint32_t OverlongPluginText(TlkHandle, uint32_t, char* buffer, uint32_t size) {
  std::memset(buffer, 'x', size);
  return 100000;
}

TEST_F(MessagesTest, SecondFormWithSessionUsesTablesThenTheSessionOnly) {
  int dummy = 0;
  TlkHandle session = reinterpret_cast<TlkHandle>(&dummy);  // never dereferenced here
  SetLastPluginOpenError(TLK_RESULT(0x80041007), "open error text");
  char buffer[64];
  // A serial session: tables only, 0 for anything else (the open error too).
  EXPECT_EQ(TlkGetErrorMessage2(session, 0x80000101, buffer, sizeof buffer), 19u);
  EXPECT_STREQ(buffer, "Response timeout.\r\n");
  EXPECT_EQ(TlkGetErrorMessage2(session, 0x80041007, buffer, sizeof buffer), 0u);
  EXPECT_EQ(TlkGetErrorMessage2(session, 0x848A1006, buffer, sizeof buffer), 0u);

  // A session with a message function answers what the tables do not know.
  SetSessionMessageFunction(&FakePluginText);
  EXPECT_EQ(TlkGetErrorMessage2(session, 0x80041007, buffer, sizeof buffer), 21u);
  EXPECT_STREQ(buffer, "plug-in says 80041007");
  // The function would answer this code too; getting the table's text shows that the tables are
  // asked first.
  EXPECT_EQ(TlkGetErrorMessage2(session, 0x80000101, buffer, sizeof buffer), 19u);
  EXPECT_STREQ(buffer, "Response timeout.\r\n");
  // Without a handle the session function is not asked, and the stored open error belongs to
  // another code, 0x80041007, so nothing is left to answer.
  EXPECT_EQ(TlkGetErrorMessage2(nullptr, 0x80041008, buffer, sizeof buffer), 0u);

  // A session function that reports the length it wanted, not what it stored,
  // is held to the buffer, here and in a failing log record's end line.
  char small[8];
  EXPECT_EQ(TlkGetErrorMessage2(session, 0x80041007, small, sizeof small), 7u);
  EXPECT_STREQ(small, "plug-in");
  SetSessionMessageFunction(&OverlongPluginText);
  EXPECT_EQ(TlkGetErrorMessage2(session, 0x80041007, small, sizeof small), 7u);
  EXPECT_EQ(std::string(small, 7), "xxxxxxx");
  TlkEnableLogging(4096);
  TlkSetLogVerbosity(3);
  TlkLogBeginRecord(TLK_LOGSVC_READ, 1, "ReadVar");
  TlkLogEndRecordResult(session, TLK_RESULT(0x80041007));
  // Larger than the whole line, so any cut seen below was made when the record was ended.
  char line[512];
  uint32_t count = 0;
  ASSERT_EQ(TlkReadLogLine(line, sizeof line, &count), TLK_S_OK);
  // The end text, "]" included, is 254 characters long.
  const std::string end = "done [ERROR code=0x80041007; ";
  // The fixed start of the end text has 29 characters, so 253 - 29 = 224 'x' follow, and "]"
  // brings it to 254.
  EXPECT_EQ(std::string(line),
            "@s00000002$ReadVar " + end + std::string(253 - end.size(), 'x') + "]\n");
  // The fixture does not reset the log, so it is switched off here for the tests that follow.
  TlkEnableLogging(0);
  TlkSetLogVerbosity(0);
}

TEST_F(MessagesTest, NamesCoverLibraryAndSystemCodes) {
  struct Case {
    TlkResult code;
    const char* name;
  };
  const Case cases[] = {
      {TLK_S_OK, "TLK_S_OK"},
      {TLK_E_RESPONSE_TIMEOUT, "TLK_E_RESPONSE_TIMEOUT"},
      {TLK_E_CONNECT_STRING, "TLK_E_CONNECT_STRING"},
      {TLK_E_FAIL, "TLK_E_FAIL"},
      {TLK_E_INVALIDARG, "TLK_E_INVALIDARG"},
      {TLK_E_UNEXPECTED, "TLK_E_UNEXPECTED"},  // the library's text wins over the system's
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(TlkResultName(c.code), c.name);
  }
}

TEST(ModuleTest, EntryPointStoredTheModuleHandle) { EXPECT_NE(TlkModuleHandle(), nullptr); }

}  // namespace
