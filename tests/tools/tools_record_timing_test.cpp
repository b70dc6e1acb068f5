// tlk record's timing in time and its trigger timeout, through the real
// binaries against tlk-sim: --period picks the divisor from each board's
// base time (25 us on legacy32, 50 us on legacy16, 1 us on v4), a period no
// divisor gives is refused with the nearest ones, and a trigger that never
// fires is its own failure, not a silent line's.
#include <gtest/gtest.h>

#include "tools/tools_runner.h"

namespace tlktools {
namespace {

class ToolRecordTiming : public ToolTest {};

TEST_F(ToolRecordTiming, PeriodPicksTheDivisorOfEachBoardsBaseTime) {
  struct Case {
    const char* board;
    const char* period;
    const char* divisor;
  };
  const Case cases[] = {
      {"legacy32", "4ms", "\"divisor\":160,\"baseTimeNs\":25000,\"periodNs\":4000000"},
      {"legacy16", "4ms", "\"divisor\":80,\"baseTimeNs\":50000,\"periodNs\":4000000"},
      {"v4", "250us", "\"divisor\":250,\"baseTimeNs\":1000,\"periodNs\":250000"},
      {"v4", "0.5ms", "\"divisor\":500,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.board) + " " + c.period);
    const RunResult r = RunTool({"record", "sine", "--sim", "--board", c.board, "--samples", "20", "--period", c.period,
                                 "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_HAS(r.out, c.divisor);
  }

  // No divisor fits: refused with the periods on either side, before the
  // recorder is set up.
  RunResult r = RunTool({"record", "sine", "--sim", "--board", "legacy16", "--samples", "20", "--period", "4.01ms"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "no divisor gives a period of 4.01ms: the recorder samples every 50 us x the divisor");
  EXPECT_HAS(r.err, "the nearest periods are 4 ms (--divisor 80) and 4.05 ms (--divisor 81)");
  r = RunTool({"record", "sine", "--sim", "--board", "legacy32", "--samples", "20", "--period", "10us"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "the nearest periods are 25 us (--divisor 1)");

  const std::pair<std::vector<std::string>, const char*> bad[] = {
      {{"--period", "4"}, "bad --period '4'"},
      {{"--period", "-1ms"}, "bad --period '-1ms'"},
      {{"--period", "0s"}, "bad --period '0s'"},
      {{"--period", "4ms", "--divisor", "2"}, "use --period or --divisor, not both"},
  };
  for (const auto& [extra, message] : bad) {
    SCOPED_TRACE(message);
    std::vector<std::string> args{"record", "sine", "--sim", "--samples", "20"};
    args.insert(args.end(), extra.begin(), extra.end());
    r = RunTool(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_HAS(r.err, message);
  }
}

TEST_F(ToolRecordTiming, ATriggerThatNeverFiresIsItsOwnFailure) {
  // The sine stays within +-1: neither trigger fires. On a V4 board and a
  // legacy one (which does not report the triggered state).
  const std::pair<const char*, const char*> cases[] = {
      {"v4", "sine>5"}, {"legacy32", "sine<-5"}};
  for (const auto& [board, trigger] : cases) {
    SCOPED_TRACE(board);
    // A slow divisor: a board that samples every base time keeps a
    // sanitized simulator too busy to answer within the budgets.
    const RunResult r = RunTool({"record", "sine", "--sim", "--board", board, "--samples", "50", "--divisor", "100",
                                 "--trigger", trigger, "--timeout", "1s", "--json"});
    EXPECT_EQ(r.exitCode, 1);
    const std::string edge = trigger[4] == '>' ? "rise above 5" : "fall below -5";
    EXPECT_HAS(r.out, "\"message\":\"trigger not reached within 1s: sine did not " + edge + "\"");
    EXPECT_HAS(r.out, "recorder 0 is stopped");
  }
  // Without a trigger a capture that does not end in time says so, not
  // that a trigger was missed.
  const RunResult r = RunTool({"record", "sine", "--sim", "--samples", "50", "--period", "1s", "--timeout", "1s"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "the capture did not end within 1s");
  EXPECT_LACKS(r.err, "trigger");
}

}  // namespace
}  // namespace tlktools
