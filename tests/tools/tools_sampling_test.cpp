// tlk scope and tlk record against the virtual target through the real
// binaries: CSV and JSON of the scope, a recorder capture whose trigger sits
// at t = 0 in the CSV, the plot files, and the refusals of bad arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tools/tools_runner.h"

namespace tlktools {
namespace {

// Runs `scope` and `record` on simulated boards and checks their output as a table: a run's CSV,
// from standard output or from a file in the test's own folder, is split by `csv` into rows of
// text cells. Row 0 is the header, so sample n sits in row n and a run of N samples gives N + 1
// rows. The tests rest their row counts and trigger positions on this.
class ToolSampling : public ToolTest {
protected:
  // A file that can't be opened reads as an empty string, which `csv` turns into zero rows, so the
  // size checks catch it.
  static std::string readFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Splits at every comma, with no handling of quotes. A final newline adds no row, but an empty
  // line inside the text gives a row without cells.
  static std::vector<std::vector<std::string>> csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> cells;
      std::istringstream l(line);
      std::string cell;
      while (std::getline(l, cell, ',')) cells.push_back(cell);
      rows.push_back(cells);
    }
    return rows;
  }
};


TEST_F(ToolSampling, ScopeWritesCsvWhenPiped) {
  for (const char* board : {"legacy16", "legacy32", "v4-be"}) {
    SCOPED_TRACE(board);
    const RunResult r = RunTool({"scope", "counter", "sine", "--sim", "--board", board, "--count", "4", "--interval", "20ms"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto rows = csv(r.out);
    ASSERT_EQ(rows.size(), 5u) << r.out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"t", "counter", "sine"}));
    for (size_t i = 1; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].size(), 3u);
      // Row 1 has only the header before it, and `std::stod` would throw on the text "counter".
      if (i > 1) {
        EXPECT_GT(std::stod(rows[i][1]), std::stod(rows[i - 1][1]));  // the counter moves
      }
    }
  }
  // A count of 2 that yields a sample numbered 2 shows that numbering starts at 1.
  const RunResult j = RunTool({"scope", "counter", "--sim", "--count", "2", "--json", "--interval", "0"});
  ASSERT_EQ(j.exitCode, 0) << j.err;
  EXPECT_HAS(j.out, "\"command\":\"scope\"");
  EXPECT_HAS(j.out, "\"sample\":2");
  // A typed address stands in for a variable name; three samples and the header make four rows.
  const RunResult toFile = RunTool({"scope", "0x1000:u32", "--sim", "--count", "3", "--csv", path("s.csv")});
  ASSERT_EQ(toFile.exitCode, 0) << toFile.err;
  EXPECT_EQ(csv(readFile(path("s.csv"))).size(), 4u);
}

TEST_F(ToolSampling, RecordPutsTheTriggerAtTimeZero) {
  struct Case {
    const char* board;
    std::vector<std::string> trigger;
    bool rising;
  };
  // The trigger expression must come last in each list, because the threshold is parsed from
  // `trigger.back()`.
  const Case cases[] = {
      {"legacy32", {"--trigger", "sine>0.5"}, true},
      {"v4", {"--trigger-on", "falling", "sine=0.25"}, false},
      {"legacy16", {"--trigger", "sine<-300"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    // `sine` comes first so that its values land in column 1, which the threshold checks read.
    // `--json` takes standard output, so the CSV goes to a file.
    std::vector<std::string> args = {"record", "sine", "square", "--sim", "--board", c.board, "--samples", "200",
                                     "--pretrigger", "50", "--divisor", c.board[0] == 'v' ? "5000" : "100",
                                     "--csv", path("r.csv"), "--plot", path("r.png"), "--json"};
    args.insert(args.end(), c.trigger.begin(), c.trigger.end());
    const RunResult r = RunTool(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_HAS(r.out, "\"command\":\"record\"");
    EXPECT_HAS(r.out, "\"samples\":200");
    const auto rows = csv(readFile(path("r.csv")));
    ASSERT_EQ(rows.size(), 201u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"t", "sine", "square"}));
    // Row 51 is the trigger sample (t = 0), the one before it is not past
    // the threshold.
    EXPECT_EQ(std::stod(rows[51][0]), 0.0);
    // The 50 pretrigger samples fill rows 1 to 50, so row 50 is the last one before the trigger.
    EXPECT_LT(std::stod(rows[50][0]), 0.0);
    // Takes what follows the comparison sign: in "sine<-300" the sign is at index 4, so the text
    // from index 5 gives -300.
    const double threshold = std::stod(c.trigger.back().substr(c.trigger.back().find_first_of("<>=") + 1));
    const double before = std::stod(rows[50][1]), at = std::stod(rows[51][1]);
    // The crossing lies between the two rows: strictly short of the threshold before, at or past
    // it on the trigger sample.
    if (c.rising) {
      EXPECT_LT(before, threshold);
      EXPECT_GE(at, threshold);
    } else {
      EXPECT_GT(before, threshold);
      EXPECT_LE(at, threshold);
    }
    // A PNG file starts with the byte 0x89, so the letters begin at index 1.
    EXPECT_EQ(readFile(path("r.png")).substr(1, 3), "PNG");
  }
}

TEST_F(ToolSampling, RecordPlotsSvgAndRefusesBadArguments) {
  const RunResult svg = RunTool({"record", "counter", "--sim", "--board", "v4", "--samples", "100", "--divisor", "1000",
                                 "--plot", path("c.svg")});
  ASSERT_EQ(svg.exitCode, 0) << svg.err;
  EXPECT_HAS(readFile(path("c.svg")), "<svg");
  EXPECT_EQ(csv(svg.out).size(), 101u);  // piped: the CSV on standard output

  struct Bad {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  const Bad bad[] = {
      {{"--samples", "10", "--pretrigger", "10"}, 2, "--pretrigger must be below --samples"},
      {{"--samples", "10", "--plot", "x.jpg"}, 2, ".png or .svg"},
      {{"--samples", "10", "--trigger", "sine=1"}, 2, "VAR>VALUE"},
      {{"--samples", "10", "--trigger-on", "up", "sine=1"}, 2, "rising or falling"},
      {{"--samples", "5000"}, 1, "the recorder holds"},
      {{"--samples", "10", "--trigger", "counter<0", "--timeout", "300ms"}, 1, "trigger not reached within 300ms"},
  };
  for (const Bad& b : bad) {
    std::vector<std::string> args = {"record", "counter", "--sim"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, b.exitCode) << b.message << ": " << r.err;
    EXPECT_HAS(r.err, b.message);
  }
}

}  // namespace
}  // namespace tlktools
