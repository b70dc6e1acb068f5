// Tests of the communication log through its exported functions and
// CTlkLogger. The log is process-wide: every test starts from a fresh buffer
// and restores the defaults (verbosity 0, masks all ones, no text filter, the
// platform clock) when it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/messages.h"
#include "log/tlk_log.h"
#include "platform/clock.h"
#include "tlkcom.h"

namespace {

// A clock whose counter returns the scripted values in turn (the last one
// repeats) and whose local time is fixed.
class FakeClock final : public tlk::platform::Clock {
 public:
  // Must hold at least one value, since HighResCounter falls back on the last one. With the
  // default single value all differences are 0.
  std::vector<uint64_t> counters{1};
  size_t next = 0;
  tlk::platform::LocalTime now{12, 34, 56, 789};

  uint32_t TickCountMs() override { return 0; }
  // The index keeps counting past the end, where the last value is returned for each further call.
  uint64_t HighResCounter() override {
    uint64_t value = counters[next < counters.size() ? next : counters.size() - 1];
    ++next;
    return value;
  }
  // One count is one nanosecond, so differences between scripted counters can be read directly as
  // nanoseconds.
  uint64_t HighResFrequency() override { return 1000000000ull; }
  tlk::platform::LocalTime Now() override { return now; }
  void SleepMs(uint32_t) override {}
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TlkEnableLogging(4096), TLK_S_OK); }

  void TearDown() override {
    // Comes first: the log may still point to a clock that lived in the test body and is gone by
    // now, so no other log call may run before this.
    CTlkLog::Instance().SetClock(nullptr);
    TlkEnableLogging(0);
    TlkSetLogVerbosity(0);
    // The first argument names bits to clear, the second bits to set; here all 16 low bits are
    // switched on again.
    TlkSetLogServices(0, 0xFFFF);
    TlkSetLogStatFilter(0, 0xFFFF);
    TlkSetLogTextFilter("");
  }

  // Every readable line, in order.
  static std::vector<std::string> ReadAll() {
    std::vector<std::string> lines;
    char buffer[1024];
    uint32_t count = 0;
    // Reading consumes the lines, so a second call returns only what was written since. The count
    // leaves out the terminator, and any result other than TLK_S_OK ends the loop.
    while (TlkReadLogLine(buffer, sizeof buffer, &count) == TLK_S_OK) {
      EXPECT_EQ(count, std::strlen(buffer));
      lines.emplace_back(buffer);
    }
    return lines;
  }

  // One outermost record with the given name that ends with `result`.
  static void Record(const char* name, TlkResult result, uint32_t service = TLK_LOGSVC_READ,
                     int level = TLK_LOGLVL_NORMAL) {
    // Gives an outermost record only when no other record is open; otherwise it nests. The name is
    // taken as it stands, without formatting.
    TlkLogBeginRecord(service, level, name);
    TlkLogEndRecordResult(nullptr, result);
  }
};

using Lines = std::vector<std::string>;

// Verbosity is 0 here, so a plain "level <= verbosity" test would let levels 0 and -1 through; the
// test shows that they are dropped as well.
TEST_F(LogTest, DefaultVerbosityKeepsNothing) {
  // Not even records, text or dumps of a level of 0 or below.
  for (int level : {TLK_LOGLVL_BASIC, 0, -1}) {
    Record("ReadVar", 0, TLK_LOGSVC_READ, level);
    TlkLogText(level, "free text\n");
    CTlkLog::Instance().LogDump(level, "Tx:", "\x2B", 1);
  }
  EXPECT_EQ(CTlkLog::Instance().Depth(), 0u);
  char buffer[64];
  // Preset to a value that the call has to overwrite with 0 even though there is no line.
  uint32_t count = 99;
  EXPECT_EQ(TlkReadLogLine(buffer, sizeof buffer, &count), TLK_E_LOG_EMPTY);
  EXPECT_EQ(count, 0u);
  EXPECT_STREQ(buffer, "");
}

// The stamp at the start of the line depends on the outcome that is known only at its end: 1 for a
// result of 0 or above, 2 for a failure. Verbosity 3 adds the error text to the code and 5 adds
// the time, hence the scripted clock.
TEST_F(LogTest, OutermostRecordEndsWithStatusStampAndEndText) {
  struct Case {
    int verbosity;
    TlkResult result;
    const char* expected;
  };
  const Case cases[] = {
      {2, 0, "@s00000001$ReadVar(addr:0x1000) done [OK code=0]\n"},
      {2, 2, "@s00000001$ReadVar(addr:0x1000) done [OK code=2]\n"},
      {2, TLK_E_RESPONSE_TIMEOUT, "@s00000002$ReadVar(addr:0x1000) done [ERROR code=0x80000101]\n"},
      {1, TLK_E_RESPONSE_TIMEOUT, "@s00000002$ReadVar(addr:0x1000) done [ERROR code=0x80000101]\n"},
      {3, TLK_E_RESPONSE_TIMEOUT,
       "@s00000002$ReadVar(addr:0x1000) done [ERROR code=0x80000101; Response timeout.]\n"},
      // A text with a blank before its CR LF: every trailing blank goes.
      {4, TLK_E_SFIO_SEQUENCE,
       "@s00000002$ReadVar(addr:0x1000) done [ERROR code=0x8000008b; Mismatch in SFIO "
       "request/response frame sequence.]\n"},
      // No text anywhere: the semicolon meets the bracket.
      {3, TLK_RESULT(0x848A1006), "@s00000002$ReadVar(addr:0x1000) done [ERROR code=0x848a1006;]\n"},
      // The plug-in's own text, inner line break turned into blanks.
      {5, TLK_RESULT(0x80041234),
       "@s00000002$[12:34:56.789] ReadVar(addr:0x1000) done [ERROR code=0x80041234; Probe  "
       "lost]\n"},
  };
  FakeClock clock;
  CTlkLog::Instance().SetClock(&clock);
  // The text is stored together with its code, so only the case with 0x80041234 can find it. Its
  // inner CR LF comes out as two blanks and the trailing one is dropped.
  SetLastPluginOpenError(TLK_RESULT(0x80041234), "Probe\r\nlost\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    TlkEnableLogging(4096);
    TlkSetLogVerbosity(c.verbosity);
    // The record has the basic level so that the cases with verbosity 1 keep it too.
    Record("ReadVar(addr:0x1000)", c.result, TLK_LOGSVC_READ, TLK_LOGLVL_BASIC);
    EXPECT_EQ(ReadAll(), Lines{c.expected});
  }
  // This text is kept outside the log and TearDown does not reset it, so it is cleared here for
  // the tests that follow.
  SetLastPluginOpenError(0, "");
}

TEST_F(LogTest, EveryLoggerConstructorEndsWithItsResult) {
  TlkSetLogVerbosity(2);
  // A failure stored sign-extended and zero-extended in a long reads the same.
  long signExtended = static_cast<long>(TLK_E_RESPONSE_TIMEOUT);
  // Where long has 64 bits this is the positive number 2147483905, so the sign of the long alone
  // would call it a success.
  long zeroExtended = static_cast<long>(0x80000101u);
  long ok = 0;
  // The int and short forms are truth values and not result codes: 0 ends as the failure
  // 0x80004005, and any other value as code=0, so the 7 never shows.
  int intFalse = 0, intTrue = 7;
  short shortFalse = 0, shortTrue = 1;
  void* session = nullptr;
  { CTlkLogger log(session, TLK_LOGSVC_READ, 2, &signExtended, "L1(%d)", 1); }
  { CTlkLogger log(session, TLK_LOGSVC_READ, 2, &zeroExtended, "L2(%s)", "x"); }
  { CTlkLogger log(session, TLK_LOGSVC_READ, 2, &ok, "L3"); }
  { CTlkLogger log(session, TLK_LOGSVC_READ, 2, &intFalse, "I1"); }
  { CTlkLogger log(session, TLK_LOGSVC_READ, 2, &intTrue, "I2"); }
  { CTlkLogger log(session, TLK_LOGSVC_READ, 2, &shortFalse, "S1"); }
  { CTlkLogger log(session, TLK_LOGSVC_READ, 2, &shortTrue, "S2"); }
  { CTlkLogger log(session, TLK_LOGSVC_READ, 2, static_cast<long*>(nullptr), "N"); }
  // Each logger sits in a block of its own, so its destructor closes the record before the next
  // one opens and none of them nest. A null result pointer ends with a bare "done" and the stamp
  // of a success.
  EXPECT_EQ(ReadAll(), (Lines{
                           "@s00000002$L1(1) done [ERROR code=0x80000101]\n",
                           "@s00000002$L2(x) done [ERROR code=0x80000101]\n",
                           "@s00000001$L3 done [OK code=0]\n",
                           "@s00000002$I1 done [ERROR code=0x80004005]\n",
                           "@s00000001$I2 done [OK code=0]\n",
                           "@s00000002$S1 done [ERROR code=0x80004005]\n",
                           "@s00000001$S2 done [OK code=0]\n",
                           "@s00000001$N done\n",
                       }));
}

TEST_F(LogTest, LoggerReadsResultWhenRecordEndsAndCopiesFields) {
  TlkSetLogVerbosity(2);
  {
    // Declared before the logger and so destroyed after it; the logger keeps the address and reads
    // the value in its destructor.
    long hr = TLK_E_FAIL;
    CTlkLogger log(nullptr, TLK_LOGSVC_WRITE, 1, &hr, "WriteVar(addr:0x%08llx, size:0x%x)",
                   0x2000ull, 4u);
    EXPECT_NE(log.IsLogging(), 0);
    hr = TLK_S_OK;  // the value at the end counts, not the preset
  }
  {
    long failing = TLK_E_RESPONSE_TIMEOUT;
    long fine = 0;
    CTlkLogger log(nullptr, TLK_LOGSVC_WRITE, 1, &failing, "A");
    CTlkLogger other(nullptr, TLK_LOGSVC_WRITE, 1, &fine, "B");
    // The assignment copies the result pointer but opens and closes no record. The loggers are
    // destroyed in reverse order, so B's record ends first, nested in A's, and A's then ends with
    // the success of `fine` instead of its own timeout.
    log = other;  // both now end with `fine`
  }
  EXPECT_EQ(ReadAll(), (Lines{
                           "@s00000001$WriteVar(addr:0x00002000, size:0x4) done [OK code=0]\n",
                           "@s00000001$A \n",
                           "  B done [OK code=0]\n",
                           "  done [OK code=0]\n",
                       }));
}

// A record that had nothing written inside it ends on its own first line; one that did ends on a
// new line, indented by two blanks per level. The dump has level 5 and is dropped at verbosity 4,
// so it does not break the packet's line.
TEST_F(LogTest, NestedRecordsIndentAndEndOnTheirOwnLines) {
  TlkSetLogVerbosity(4);
  {
    long hr = TLK_E_FAIL;
    CTlkLogger log(nullptr, TLK_LOGSVC_READ, TLK_LOGLVL_NORMAL, &hr,
                   "ReadVar(addr:0x%08llx, size:0x%x)", 0x1000ull, 2u);
    {
      long inner = TLK_E_FAIL;
      CTlkLogger packet(nullptr, TLK_LOGSVC_PACKET, TLK_LOGLVL_DETAIL, &inner,
                        "SendRecvPacket(cmd:0x%02x)", 0xD1);
      CTlkLog::Instance().LogDump(TLK_LOGLVL_DUMP, "Tx:", "\x2B", 1);  // above verbosity 4
      inner = 0;
    }
    hr = 0;
  }
  EXPECT_EQ(ReadAll(), (Lines{
                           "@s00000001$ReadVar(addr:0x00001000, size:0x2) \n",
                           "  SendRecvPacket(cmd:0xd1) done [OK code=0]\n",
                           "  done [OK code=0]\n",
                       }));
}

TEST_F(LogTest, DumpLevelAddsTimeStampsAndPacketDumps) {
  FakeClock clock;
  // Absolute stamp, then one relative stamp per further line.
  clock.counters = {1000000, 2500000, 2502000, 2502250, 752502250, 752502750};
  CTlkLog::Instance().SetClock(&clock);
  TlkSetLogVerbosity(5);
  const unsigned char tx[] = {0x2B, 0xD1, 0x00, 0x10, 0x1F};
  const unsigned char rx[] = {0x2B, 0x00, 0x34, 0x12, 0xBA};
  TlkLogBeginRecord(TLK_LOGSVC_READ, 2, "ReadVar(addr:0x00001000, size:0x2)");
  TlkLogBeginRecord(TLK_LOGSVC_PACKET, 4, "SendRecvPacket");
  CTlkLog::Instance().LogDump(5, "Tx:", tx, sizeof tx);
  CTlkLog::Instance().LogDump(5, "Rx:", rx, sizeof rx);
  TlkLogEndRecordResult(nullptr, 0);
  TlkLogEndRecordResult(nullptr, 0);
  // Each line reads the counter once and shows the distance to the line before: 2500000 - 1000000
  // is 1.5 million ns or 1.500 ms, then 2000 ns, 250 ns, 750 million ns and 500 ns. An extra
  // counter read anywhere would shift all later stamps.
  EXPECT_EQ(ReadAll(), (Lines{
                           "@s00000001$[12:34:56.789] ReadVar(addr:0x00001000, size:0x2) \n",
                           "  [+1.500 ms] SendRecvPacket \n",
                           "    [+2.000 us] Tx:2B D1 00 10 1F \n",
                           "    [+250.000 ns] Rx:2B 00 34 12 BA \n",
                           "    [+0.750 sec] done [OK code=0]\n",
                           "  [+0.500 us] done [OK code=0]\n",
                       }));
}

TEST_F(LogTest, SecretBytesOfADumpAreWrittenAsXxWithinTheDump) {
  struct Case {
    DumpSecret secret;
    const char* line;
  };
  const Case cases[] = {
      {{}, "Tx:2B D1 00 10 1F \n"},
      {{1, 3}, "Tx:2B xx xx xx 1F \n"},
      {{1, DumpSecret::kToEnd}, "Tx:2B xx xx xx xx \n"},
      {{3, 9}, "Tx:2B D1 00 xx xx \n"},                     // cut at the end of the dump
      {{5, 2}, "Tx:2B D1 00 10 1F \n"},                     // starts past the end
      {{DumpSecret::kToEnd, 4}, "Tx:2B D1 00 10 1F \n"},  // no wrap around
  };
  TlkSetLogVerbosity(4);
  const unsigned char tx[] = {0x2B, 0xD1, 0x00, 0x10, 0x1F};
  for (const Case& c : cases) {
    TlkLogBeginRecord(TLK_LOGSVC_PACKET, 4, "SendRecvPacket");
    CTlkLog::Instance().LogDump(4, "Tx:", tx, sizeof tx, c.secret);
    TlkLogEndRecordResult(nullptr, 0);
    const Lines lines = ReadAll();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], std::string("  ") + c.line) << c.secret.offset << "+" << c.secret.length;
  }
}

// A unit is used from half of it upwards: 500,000,000 ns are 0.500 sec, while one nanosecond less
// stays in milliseconds and is rounded to 500.000 ms. The same holds at 500,000 ns and at 500 ns.
TEST_F(LogTest, RelativeStampChoosesItsUnit) {
  struct Case {
    uint64_t delta;
    const char* stamp;
  };
  const Case cases[] = {
      {500000000, "[+0.500 sec] "}, {499999999, "[+500.000 ms] "}, {500000, "[+0.500 ms] "},
      {499999, "[+499.999 us] "},   {500, "[+0.500 us] "},         {499, "[+499.000 ns] "},
      {0, "[+0.000 ns] "},
  };
  TlkSetLogVerbosity(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    FakeClock clock;
    // The first value goes to the absolute stamp of the record, the second to the line with the x.
    // The end line then reads the second value again.
    clock.counters = {1000, 1000 + c.delta};
    clock.now = {1, 2, 3, 4};
    // Set before the log is used in this round, because the clock of the round before no longer
    // exists.
    CTlkLog::Instance().SetClock(&clock);
    TlkEnableLogging(4096);
    TlkLogBeginRecord(TLK_LOGSVC_READ, 1, "R");
    // The leading LF closes the record's first line, so the x gets a line and a stamp of its own.
    TlkLogText(1, "\nx\n");
    TlkLogEndRecordText("end", TLK_LOGSTAT_OK);
    Lines lines = ReadAll();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "@s00000001$[01:02:03.004] R \n");
    EXPECT_EQ(lines[1], std::string("  ") + c.stamp + "x\n");
  }
}

TEST_F(LogTest, NoRelativeStampWithoutCounter) {
  FakeClock clock;
  clock.counters = {0};  // no counter value: no relative stamp
  CTlkLog::Instance().SetClock(&clock);
  TlkSetLogVerbosity(5);
  TlkLogBeginRecord(TLK_LOGSVC_READ, 1, "R");
  TlkLogText(1, "\nx\n");
  TlkLogEndRecordText("end", TLK_LOGSTAT_OK);
  // The absolute stamp survives because it comes from the local time and not from the counter.
  EXPECT_EQ(ReadAll(), (Lines{"@s00000001$[12:34:56.789] R \n", "  x\n", "  end\n"}));
}

TEST_F(LogTest, ServiceMaskSuppressesRecordWithEverythingNested) {
  TlkSetLogVerbosity(5);
  // Clears the read bit and leaves the other services on, so what is dropped below goes only
  // because it lies inside the read record.
  TlkSetLogServices(TLK_LOGSVC_READ, 0);
  TlkLogBeginRecord(TLK_LOGSVC_READ, 2, "ReadVar");
  // The temporary opens and closes its record within this one statement, so the depth is unchanged
  // afterwards.
  EXPECT_EQ(CTlkLogger(nullptr, TLK_LOGSVC_WRITE, 1, static_cast<long*>(nullptr), "x").IsLogging(),
            0);
  // Packet records pass the service mask by themselves, but not inside a suppressed record.
  TlkLogBeginRecord(TLK_LOGSVC_PACKET, 4, "SendRecvPacket");
  CTlkLog::Instance().LogDump(5, "Tx:", "\x01\x02", 2);
  TlkLogText(1, "inside\n");
  TlkLogEndRecordResult(nullptr, 0);
  TlkLogEndRecordResult(nullptr, 0);
  // Suppression ends with the record that started it.
  TlkSetLogVerbosity(4);
  // At verbosity 4 lines carry no time, so the expected text does not depend on the platform
  // clock.
  Record("WriteVar", 0, TLK_LOGSVC_WRITE);
  EXPECT_EQ(ReadAll(), Lines{"@s00000001$WriteVar done [OK code=0]\n"});
}

// A suppressed record belongs to the thread that began it: ended on another
// thread, it ends that thread's record, and its own thread stays
// suppressed until it ends one more.
TEST_F(LogTest, SuppressedRecordEndedOnAnotherThreadEndsThatThreadsRecord) {
  TlkSetLogVerbosity(2);
  TlkLogBeginRecord(TLK_LOGSVC_READ, 4, "Hidden");  // above the verbosity
  std::thread other([] {
    TlkLogBeginRecord(TLK_LOGSVC_WRITE, 1, "Other");
    TlkLogEndRecordResult(nullptr, 0);  // ends "Other"
    TlkLogEndRecordResult(nullptr, 0);  // meant for "Hidden": a stray end line here
  });
  other.join();
  Record("Dropped", 0);  // still inside "Hidden" on this thread
  TlkLogEndRecordResult(nullptr, 0);  // ends "Hidden"
  Record("Kept", 0);
  EXPECT_EQ(ReadAll(), (Lines{"@s00000001$Other done [OK code=0]\n", "done [OK code=0]\n",
                              "@s00000001$Kept done [OK code=0]\n"}));
}

TEST_F(LogTest, PacketRecordsIgnoreServiceMaskButNotLevel) {
  TlkSetLogVerbosity(4);
  // Asks for all 32 bits to be cleared, yet only the low 16 give way.
  TlkSetLogServices(0xFFFFFFFF, 0);
  EXPECT_EQ(CTlkLog::Instance().ServiceMask(), 0xFFFF0000u);  // high bits stay set
  Record("SendRecvPacket", 0, TLK_LOGSVC_PACKET, TLK_LOGLVL_DETAIL);
  Record("ReadVar", 0, TLK_LOGSVC_READ, TLK_LOGLVL_BASIC);
  // One below the detail level, so the same kind of packet record that was kept above is now
  // dropped.
  TlkSetLogVerbosity(3);
  Record("Late", 0, TLK_LOGSVC_PACKET, TLK_LOGLVL_DETAIL);
  EXPECT_EQ(ReadAll(), Lines{"@s00000001$SendRecvPacket done [OK code=0]\n"});

  // Setting adds to the mask: the read bit is new, while the bit from the upper half was on
  // already.
  TlkSetLogServices(0, TLK_LOGSVC_READ | 0x00010000u);
  EXPECT_EQ(CTlkLog::Instance().ServiceMask(), 0xFFFF0000u | TLK_LOGSVC_READ);
}

TEST_F(LogTest, VerbosityIsClamped) {
  // Pairs of the level asked for and the level kept: values below 0 become 0 and values above 5
  // become 5.
  const int cases[][2] = {{-3, 0}, {0, 0}, {3, 3}, {5, 5}, {9, 5}};
  for (const auto& c : cases) {
    TlkSetLogVerbosity(c[0]);
    EXPECT_EQ(CTlkLog::Instance().Verbosity(), c[1]) << "level " << c[0];
  }
}

TEST_F(LogTest, TextFilterKeepsOnlyMatchingOutermostRecords) {
  TlkSetLogVerbosity(2);
  // Comma, blank and semicolon all separate, which gives the words ReadVar, Write and Pipe. A
  // record stays if any of them occurs anywhere in its text, as Write does in WriteVarBits.
  TlkSetLogTextFilter("ReadVar, Write;Pipe");
  Record("ReadVar(addr:0x1000)", 0);
  Record("GetInfo", 0);
  Record("WriteVarBits", TLK_E_FAIL);
  TlkLogBeginRecord(TLK_LOGSVC_SESSION, 1, "Detect");  // matched by nested text
  TlkLogText(1, "\nPipeOpen skipped\n");
  // Nothing matched when this record began, so the choice to keep or drop it can fall only here,
  // at its end, and then covers its first line as well.
  TlkLogEndRecordResult(nullptr, 0);
  Record("Readvar", 0);  // the search is case-sensitive
  EXPECT_EQ(ReadAll(), (Lines{
                           "@s00000001$ReadVar(addr:0x1000) done [OK code=0]\n",
                           "@s00000002$WriteVarBits done [ERROR code=0x80004005]\n",
                           "@s00000001$Detect \n",
                           "  PipeOpen skipped\n",
                           "  done [OK code=0]\n",
                       }));

  TlkSetLogTextFilter(" ,; \t");  // separators only: filtering off
  // Had the former words still been in force this record would be dropped, so a new filter
  // replaces the old one and does not add to it.
  Record("GetInfo", 0);
  EXPECT_EQ(ReadAll(), Lines{"@s00000001$GetInfo done [OK code=0]\n"});
}

TEST_F(LogTest, TextFilterReadsAtMost2047Characters) {
  TlkSetLogVerbosity(2);
  // The 2,047th character is the "p": the filter word is "Alp".
  std::string words(2044, ',');
  // 2,044 commas and three letters make 2,047 characters. "Alpha" contains "Alp" and stays, "Al"
  // does not, and "Bravo" is lost from the filter altogether.
  words += "Alpha,Bravo";
  TlkSetLogTextFilter(words.c_str());
  Record("Alpha", 0);
  Record("Al", 0);
  Record("Bravo", 0);
  EXPECT_EQ(ReadAll(), Lines{"@s00000001$Alpha done [OK code=0]\n"});

  // Cut to a single word of 2,047 letters, which the one-letter record cannot contain; the cut
  // must not turn filtering off.
  TlkSetLogTextFilter(std::string(5000, 'w').c_str());
  Record("w", 0);
  EXPECT_EQ(ReadAll(), Lines{});
}

TEST_F(LogTest, StatFilterKeepsOnlyFailedRecordsWithoutGaps) {
  TlkSetLogVerbosity(2);
  // Bits are cleared before others are set, so the low half holds just the error bit afterwards.
  TlkSetLogStatFilter(0xFFFFFFFF, TLK_LOGSTAT_ERROR);
  EXPECT_EQ(CTlkLog::Instance().StatFilter(), 0xFFFF0000u | TLK_LOGSTAT_ERROR);
  Record("Good", 0);
  Record("Bad", TLK_E_RESPONSE_TIMEOUT);
  // A result of 1 is not negative and counts as a success, so this record is dropped like the one
  // with 0.
  Record("Fine", 1);
  TlkLogBeginRecord(TLK_LOGSVC_READ, 2, "Marked");
  // With an end text the caller states the status itself; the filter goes by that value and not by
  // the wording.
  TlkLogEndRecordText("failed by text", TLK_LOGSTAT_ERROR);
  // A discarded record leaves no empty line behind.
  EXPECT_EQ(ReadAll(), (Lines{
                           "@s00000002$Bad done [ERROR code=0x80000101]\n",
                           "@s00000002$Marked failed by text\n",
                       }));
}

// A buffer of 10 takes 9 characters and the terminator, so the line of 49 characters arrives as
// five pieces of 9 and a last one of 4. Each piece is reported as a success, and only the LF shows
// where the line ends.
TEST_F(LogTest, LongLineIsReadInPieces) {
  TlkSetLogVerbosity(1);
  Record("0123456789abcdefghij", 0, TLK_LOGSVC_READ, 1);
  const std::string line = "@s00000001$0123456789abcdefghij done [OK code=0]\n";
  std::string joined;
  char buffer[10];
  uint32_t count = 0;
  while (TlkReadLogLine(buffer, sizeof buffer, &count) == TLK_S_OK) {
    // Holds for all pieces but the last, which may be shorter.
    if (joined.size() + count < line.size()) {
      EXPECT_EQ(count, 9u);
    }
    joined.append(buffer, count);
  }
  EXPECT_EQ(joined, line);
}

TEST_F(LogTest, BlankAfterRecordNameOnlyWhenFormatDoesNotEndInWhiteSpace) {
  TlkSetLogVerbosity(2);
  long hr = 0;
  { CTlkLogger log(nullptr, TLK_LOGSVC_READ, 2, &hr, "Paren(%d)", 5); }
  { CTlkLogger log(nullptr, TLK_LOGSVC_READ, 2, &hr, "Blank "); }
  // The format decides, not the formatted text.
  { CTlkLogger log(nullptr, TLK_LOGSVC_READ, 2, &hr, "Arg%s", " "); }
  // The exported call takes the name literally, so the percent signs reach the log and no
  // arguments are looked for.
  TlkLogBeginRecord(TLK_LOGSVC_READ, 2, "Raw %d%s");  // exported form: not formatted
  TlkLogEndRecordResult(nullptr, 0);
  // "Arg%s" ends in a letter, so a blank is added after the one that came from the argument, which
  // makes two. "Blank " ends in white space and gets no second one.
  EXPECT_EQ(ReadAll(), (Lines{
                           "@s00000001$Paren(5) done [OK code=0]\n",
                           "@s00000001$Blank done [OK code=0]\n",
                           "@s00000001$Arg  done [OK code=0]\n",
                           "@s00000001$Raw %d%s done [OK code=0]\n",
                       }));
}

TEST_F(LogTest, ConsecutiveLineFeedsMakeOneLineBreak) {
  TlkSetLogVerbosity(1);
  TlkLogBeginRecord(TLK_LOGSVC_READ, 1, "R");
  // The first LF closes the record's line; the three in the middle leave no empty lines between a
  // and b.
  TlkLogText(1, "\na\n\n\nb\n");
  TlkLogEndRecordResult(nullptr, 0);
  EXPECT_EQ(ReadAll(), (Lines{"@s00000001$R \n", "  a\n", "  b\n", "  done [OK code=0]\n"}));
}

TEST_F(LogTest, FreeTextOutsideRecordsIsReadableOnItsOwnLineOnceARecordBegins) {
  TlkSetLogVerbosity(1);
  // Without an LF the text is not yet a finished line, so the reader gets nothing until the next
  // record begins and closes it.
  TlkLogText(1, "opening %s", "COM3");
  EXPECT_EQ(ReadAll(), Lines{});
  TlkLogBeginRecord(TLK_LOGSVC_SESSION, 1, "OpenPort");
  // Only the free text can be read at this point; the record's own line waits for its end, when
  // its stamp is known.
  EXPECT_EQ(ReadAll(), Lines{"opening COM3\n"});
  TlkLogEndRecordResult(nullptr, 0);
  EXPECT_EQ(ReadAll(), Lines{"@s00000001$OpenPort done [OK code=0]\n"});
}

// A formatted text keeps at most 255 bytes. The leading LF takes one of them, which leaves 254
// letters, and the closing LF falls to the cut, so each text relies on the LF at the start of the
// next one to end its line.
TEST_F(LogTest, TextLongerThanTheBuffersIsCut) {
  TlkSetLogVerbosity(1);
  std::string name(400, 'n');
  TlkLogBeginRecord(TLK_LOGSVC_READ, 1, "R");
  TlkLogText(1, "\n%s\n", name.c_str());
  TlkLogTextW(1, L"\n%ls\n", std::wstring(400, L'w').c_str());
  TlkLogTextW(1, L"\n%ls\n", std::wstring(200, L'\u00e9').c_str());
  // Supplies the LF that the cut took from the text before.
  TlkLogText(1, "\n");
  TlkLogEndRecordResult(nullptr, 0);
  {
    long hr = 0;
    // The record name is cut at 255 as well, but the end text is added separately and so appears
    // in full.
    CTlkLogger log(nullptr, TLK_LOGSVC_READ, 1, &hr, "%s", name.c_str());
  }
  std::string twoByte;
  for (int i = 0; i < 127; ++i) twoByte += "\xC3\xA9";  // 254 bytes: a 128th would not fit
  EXPECT_EQ(ReadAll(), (Lines{
                           "@s00000001$R \n",
                           "  " + std::string(254, 'n') + "\n",  // 255 with the leading LF
                           "  " + std::string(254, 'w') + "\n",
                           "  " + twoByte + "\n",
                           "  done [OK code=0]\n",
                           "@s00000001$" + std::string(255, 'n') + " done [OK code=0]\n",
                       }));
}

TEST_F(LogTest, WideTextIsConvertedInTheCurrentLocale) {
  struct Case {
    const char* locale;
    const wchar_t* text;
    const char* expected;
  };
  const Case cases[] = {
      {"C", L"caf\u00e9 \u20ac", "caf\xC3\xA9 \xE2\x82\xAC"},  // plain C locale: UTF-8
      {"C.UTF-8", L"caf\u00e9", "caf\xC3\xA9"},
      {"C", L"a\xD800z", "a?z"},  // not a character: replaced
      {"C.UTF-8", L"a\xD800z", "a?z"},
  };
  // Kept as a copy because a later setlocale call may overwrite the string that this one returns.
  std::string saved = std::setlocale(LC_CTYPE, nullptr);
  TlkSetLogVerbosity(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    // Stops the test if the system lacks the locale, since the comparison would mean nothing then.
    ASSERT_NE(std::setlocale(LC_CTYPE, c.locale), nullptr);
    TlkEnableLogging(4096);
    TlkLogBeginRecord(TLK_LOGSVC_READ, 1, "W");
    TlkLogTextW(1, L"\n%ls\n", c.text);
    TlkLogEndRecordText("", TLK_LOGSTAT_OK);
    EXPECT_EQ(ReadAll(), (Lines{"@s00000001$W \n", std::string("  ") + c.expected + "\n"}));
  }
  // The locale belongs to the whole process, so it must be put back for the tests that follow.
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST_F(LogTest, OverflowIsReportedOnceAndRestartsTheLog) {
  // One record takes 49 bytes and fits, a second would need 98 and does not.
  TlkEnableLogging(64);
  TlkSetLogVerbosity(1);
  for (int i = 0; i < 5; ++i) {
    Record("ReadVar(addr:0x1000)", 0, TLK_LOGSVC_READ, 1);
  }
  // The five records leave just the report: the ones before the overflow are dropped, and so are
  // those written before the report has been read.
  EXPECT_EQ(ReadAll(), Lines{"[LOG BUFFER OVERFLOW]\n"});
  char buffer[64];
  EXPECT_EQ(TlkReadLogLine(buffer, sizeof buffer, nullptr), TLK_E_LOG_EMPTY);
  // Once the report has been read the log takes records again as if it were new.
  Record("Next", 0, TLK_LOGSVC_READ, 1);
  EXPECT_EQ(ReadAll(), Lines{"@s00000001$Next done [OK code=0]\n"});
}

TEST_F(LogTest, OverflowInsideAnOpenRecordResetsTheDepth) {
  TlkEnableLogging(100);
  TlkSetLogVerbosity(1);
  TlkLogBeginRecord(TLK_LOGSVC_READ, 1, "Outer");
  TlkLogBeginRecord(TLK_LOGSVC_READ, 1, "Inner");
  // 150 letters are below the limit for one formatted text but above the capacity of 100, so the
  // buffer overflows while two records are open.
  TlkLogText(1, "%s", std::string(150, 'x').c_str());
  TlkLogEndRecordResult(nullptr, 0);
  TlkLogEndRecordResult(nullptr, 0);
  char small[8];
  uint32_t count = 0;
  ASSERT_EQ(TlkReadLogLine(small, sizeof small, &count), TLK_S_OK);
  EXPECT_STREQ(small, "[LOG BU");  // the overflow line is cut to fit, too
  EXPECT_EQ(count, 7u);
  // The two ends above met a depth that the overflow had already reset, and must not have taken it
  // below 0.
  EXPECT_EQ(CTlkLog::Instance().Depth(), 0u);
  TlkLogEndRecordResult(nullptr, 0);  // one more end at depth 0 stays at 0
  EXPECT_EQ(CTlkLog::Instance().Depth(), 0u);
  Record("After", 0, TLK_LOGSVC_READ, 1);
  Lines lines = ReadAll();
  ASSERT_FALSE(lines.empty());
  // Only the last line is compared; what may come before it after the cut report is left open.
  EXPECT_EQ(lines.back(), "@s00000001$After done [OK code=0]\n");
}

TEST_F(LogTest, CallerBytesNeverLookLikeTheOverflowMark) {
  TlkSetLogVerbosity(1);
  TlkLogBeginRecord(TLK_LOGSVC_READ, 1, "R");
  // The control byte 0x01 comes out as a question mark. The escape ends before the "t", which is
  // not a hex digit.
  TlkLogText(1, "\n\x01tail\n");
  TlkLogEndRecordResult(nullptr, 0);
  EXPECT_EQ(ReadAll(), (Lines{"@s00000001$R \n", "  ?tail\n", "  done [OK code=0]\n"}));
}

TEST_F(LogTest, ReadLineRejectsUnusableBuffersWithoutConsuming) {
  TlkSetLogVerbosity(1);
  Record("R", 0, TLK_LOGSVC_READ, 1);
  char buffer[4] = {'x', 'x', 'x', 'x'};
  uint32_t count = 99;
  // The count is set to 0 even when the buffer is refused.
  EXPECT_EQ(TlkReadLogLine(nullptr, 10, &count), TLK_E_INVALIDARG);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(TlkReadLogLine(buffer, 0, &count), TLK_E_INVALIDARG);
  EXPECT_EQ(buffer[0], 'x');
  // A size of 1 has room for the terminator alone: it is written, but the line stays in the log.
  EXPECT_EQ(TlkReadLogLine(buffer, 1, nullptr), TLK_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(ReadAll(), Lines{"@s00000001$R done [OK code=0]\n"});
  // The same buffer now gives a different answer, so an empty log is reported ahead of a buffer
  // that is too small.
  EXPECT_EQ(TlkReadLogLine(buffer, 1, nullptr), TLK_E_LOG_EMPTY);
}

// Capacities from 1 up to 0x400000 are accepted. Zero and anything larger return an error and
// leave logging off, which is how TearDown switches it off with a 0.
TEST_F(LogTest, EnablingSetsCapacityOrSwitchesOff) {
  struct Case {
    uint32_t capacity;
    TlkResult result;
  };
  const Case cases[] = {
      {0, TLK_E_OUTOFMEMORY}, {1, TLK_S_OK}, {0x400000, TLK_S_OK}, {0x400001, TLK_E_OUTOFMEMORY}};
  TlkSetLogVerbosity(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    // Written into the buffer of the round before, so that there is something to drop. In the
    // round after capacity 1 the text cannot have fitted, and that state must be cleared too.
    Record("Old", 0, TLK_LOGSVC_READ, 1);
    EXPECT_EQ(TlkEnableLogging(c.capacity), c.result);
    EXPECT_EQ(CTlkLog::Instance().IsLogging(), c.result == TLK_S_OK);
    EXPECT_EQ(ReadAll(), Lines{});  // enabling drops what was there
  }
  // The last case left logging off, so it is enabled again before the final record.
  TlkEnableLogging(4096);
  Record("Fresh", 0, TLK_LOGSVC_READ, 1);
  EXPECT_EQ(ReadAll(), Lines{"@s00000001$Fresh done [OK code=0]\n"});
}

TEST_F(LogTest, DumpWithoutBytesSaysNoData) {
  TlkSetLogVerbosity(4);
  TlkLogBeginRecord(TLK_LOGSVC_PACKET, 4, "SendRecvPacket");
  CTlkLog::Instance().LogDump(4, "Rx:", nullptr, 0);
  std::vector<unsigned char> many(100, 0xA5);
  // Comes to 300 characters in the log, so a dump is not held to the 255 that cut a formatted
  // text.
  CTlkLog::Instance().LogDump(4, "Tx:", many.data(), many.size());
  TlkLogEndRecordResult(nullptr, 0);
  std::string hex;
  for (int i = 0; i < 100; ++i) hex += "A5 ";
  EXPECT_EQ(ReadAll(), (Lines{"@s00000001$SendRecvPacket \n", "  Rx:[no-data]\n",
                              "  Tx:" + hex + "\n", "  done [OK code=0]\n"}));
}

// Several threads open and end nested records while another reads: nothing
// crashes and the reader only ever sees committed text, that is whole lines
// whose record stamp has been written.
TEST_F(LogTest, ConcurrentWritersAndReaderSeeOnlyCommittedLines) {
  // Small for 1,600 records, so the writers may outrun the reader. An overflow report ends in an
  // LF and starts with a bracket, and so passes the reader's checks.
  TlkEnableLogging(8192);
  TlkSetLogVerbosity(5);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> lines{0};
  std::thread reader([&] {
    char buffer[2048];
    uint32_t count = 0;
    for (;;) {
      // Read before the lines are drained: if it is true here, all writers have ended and the loop
      // below gets everything that is left. Read afterwards, it could miss lines written in
      // between.
      bool finished = done.load();
      while (TlkReadLogLine(buffer, sizeof buffer, &count) == TLK_S_OK) {
        ++lines;
        std::string line(buffer, count);
        // A fault is a piece without its LF, a line that begins in the middle of a stamp, or a
        // stamp whose leading digits are not the expected zeros.
        if (line.back() != '\n' || line.find("$$") != std::string::npos ||
            (line[0] == '$') || (line[0] == '@' && line.compare(0, 9, "@s0000000") != 0)) {
          // Counted here and checked after the join, so the reader keeps draining when it meets a
          // bad line.
          ++bad;
        }
      }
      if (finished) break;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes it while the thread runs.
    writers.emplace_back([t] {
      for (int i = 0; i < 400; ++i) {
        // Every third record fails, so stamps of both kinds are written while the reader is at
        // work.
        long hr = (i % 3 == 0) ? TLK_E_RESPONSE_TIMEOUT : 0;
        CTlkLogger log(nullptr, TLK_LOGSVC_READ, 2, &hr, "ReadVar(thread:%d, i:%d)", t, i);
        {
          long inner = 0;
          CTlkLogger packet(nullptr, TLK_LOGSVC_PACKET, 4, &inner, "SendRecvPacket");
          CTlkLog::Instance().LogDump(5, "Tx:", &i, sizeof i);
        }
        // The packet record has ended with its block, so this text belongs to the outer record.
        TlkLogText(3, "\nfree text %d\n", i);
      }
    });
  }
  // All writers have to be joined before the flag is set, or the reader could stop while lines are
  // still being written.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(lines.load(), 0);
  // Each thread closed what it opened, so the depth must be back at 0 whether or not the buffer
  // overflowed.
  EXPECT_EQ(CTlkLog::Instance().Depth(), 0u);
}

}  // namespace
