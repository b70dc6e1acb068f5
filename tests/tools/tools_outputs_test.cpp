// What tlk writes into files, through the real binaries: a recorder capture
// holds exactly the points the target reported, and an output file (dump
// --out, flash read --out, record --csv and --plot) replaces the old file
// only once it is complete: a target that stops answering, a full disk or a
// second Ctrl-C leaves the old bytes and no temporary file behind. A scope's
// CSV keeps the rows sampled before its target failed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tools/tools_runner.h"

namespace tlktools {
namespace {

constexpr const char* kOld = "the old bytes\n";

class ToolOutputs : public ToolTest {
protected:
  static std::string readFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void writeFile(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  static size_t lineCount(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
  }
  static mode_t modeOf(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  // The names in the test's folder, sorted: a temporary left behind shows.
  std::string listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(m_dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& n : names) text += n + " ";
    return text;
  }
  // Runs a shell line (to limit the file size, or to send two signals).
  static RunResult shell(const std::string& line, Streams s = {}) { return RunProcess("/bin/bash", {"-c", line}, s); }
};

TEST_F(ToolOutputs, RecordWritesThePointsTheTargetReported) {
  // tlk-sim's V4 recorder says it holds `points` of the 40 points set up; a
  // legacy target's information has no count, so the fault cannot shorten it.
  struct Case {
    const char* board;
    const char* counter;
    const char* fault;
    int exitCode;
    size_t points;  // rows of the capture; 0: nothing written
  };
  const Case cases[] = {
      {"v4", "0x20000100:u32", "points=1", 0, 1},
      {"legacy32", "0x1000:u32", "points=1", 0, 40},
      {"v4", "0x20000100:u32", "points=100", 1, 0},  // more than set up: not read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.board) + " " + c.fault);
    SimTarget sim(c.board, {"--recorder-fault", c.fault});
    const std::string csv = path("r.csv"), svg = path("r.svg");
    writeFile(csv, kOld);
    writeFile(svg, kOld);
    const RunResult r = RunTool({"record", c.counter, "--samples", "40", "--divisor", "10", "--csv", csv, "--plot",
                                 svg, "--json", "-d", sim.device()});
    ASSERT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.points == 0) {
      EXPECT_HAS(r.err, "the target reports more points than the 40 set up; nothing was written");
      EXPECT_EQ(readFile(csv), kOld);
      EXPECT_EQ(readFile(svg), kOld);
      EXPECT_EQ(listing(), "r.csv r.svg ");
      continue;
    }
    const std::string text = readFile(csv);
    ASSERT_EQ(lineCount(text), c.points + 1) << text;
    // Every row is the board's running counter as read back, none a zero
    // the target never sent.
    std::istringstream rows(text);
    std::string row;
    std::getline(rows, row);
    while (std::getline(rows, row)) EXPECT_NE(std::stoul(row.substr(row.find(',') + 1)), 0u) << row;
    EXPECT_HAS(readFile(svg), "<svg");
    EXPECT_HAS(r.out, "\"samples\":" + std::to_string(c.points) + ",\"samplesRequested\":40");
    const std::string note = "the target recorded 1 of the 40 samples asked for; only those are written";
    if (c.points < 40) {
      EXPECT_HAS(r.err, "tlk: " + note);
      EXPECT_HAS(r.out, "\"warning\":\"" + note + "\"");
    } else {
      EXPECT_LACKS(r.err, "the target recorded");
      EXPECT_LACKS(r.out, "\"warning\"");
    }
    EXPECT_EQ(listing(), "r.csv r.svg ");
  }
}

TEST_F(ToolOutputs, FailedOutputsLeaveTheOldFileAndNoTemporary) {
  const std::string exe = ToolExe();
  const std::string sim = SimExe();
  const RunResult described = RunProcess(sim, {"--board", "v4", "--flash-programmer", "--describe"});
  ASSERT_EQ(described.exitCode, 0);
  const std::string config = path("flash.json");
  writeFile(config, described.out);
  const std::vector<std::string> quick{"--reply-timeout", "100", "--retries", "0"};

  struct Case {
    const char* what;
    std::vector<std::string> simOptions;  // empty: the command runs on its own (--sim or a shell line)
    std::vector<std::string> args;        // FILE, PLOT and DEV are replaced
    std::string shellLine;                // instead of args: the tool under a file size limit
    bool terminal;                        // stderr a terminal: dumps go in 4096-byte steps
    const char* message;
    size_t partial;  // bytes kept in FILE.partial
  };
  const Case cases[] = {
      // Detection takes a few replies, a 4096-byte step about twenty.
      {"dump, the target stops answering in the first step",
       {"--fault-skip", "10", "--lose-reply"},
       {"dump", "0x20000000", "12000", "--out", "FILE", "-d", "DEV"}, "", true, "Response timeout", 0},
      {"dump, the target stops answering in the second step",
       {"--fault-skip", "36", "--lose-reply"},
       {"dump", "0x20000000", "12000", "--out", "FILE", "-d", "DEV"}, "", true,
       "the first 4096 bytes are in FILE.partial, FILE is unchanged", 4096},
      {"flash read, the target stops answering",
       {"--flash-programmer", "--fault-skip", "10", "--lose-reply"},
       {"flash", "read", "0x20010000", "2000", "--out", "FILE", "--flash-config", config, "-d", "DEV"}, "", false,
       "Response timeout", 0},
      {"dump, the file may not grow", {}, {}, "ulimit -f 4; exec " + exe + " dump 0 20000 --sim --out FILE", false,
       "cannot write FILE: File too large", 0},
      {"record, the plot may not grow",
       {},
       {},
       "ulimit -f 8; exec " + exe + " record sine square --sim --samples 200 --divisor 100 --csv FILE --plot PLOT",
       false,
       "cannot write PLOT: the drawing is incomplete",
       0},
  };
  auto fill = [&](std::string text, const std::string& dev) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"FILE", path("out.csv")},
                                   {"PLOT", path("plot.png")},
                                   {"DEV", dev}}) {
      for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path("out.csv"), kOld);
    writeFile(path("plot.png"), kOld);
    std::unique_ptr<SimTarget> target;
    if (!c.simOptions.empty()) target = std::make_unique<SimTarget>("v4", c.simOptions);
    const std::string dev = target ? target->device() : "";
    Streams streams;
    streams.stderrIsTerminal = c.terminal;
    RunResult r;
    if (c.shellLine.empty()) {
      std::vector<std::string> args;
      for (const auto& a : c.args) args.push_back(fill(a, dev));
      args.insert(args.end(), quick.begin(), quick.end());
      r = RunTool(args, streams);
    } else {
      // SIGXFSZ ignored: a write past the limit fails with EFBIG, as a
      // write to a full disk fails with ENOSPC.
      r = shell("trap '' XFSZ; " + fill(c.shellLine, dev), streams);
    }
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_HAS(r.err, fill(c.message, dev));
    EXPECT_EQ(readFile(path("out.csv")), kOld);
    EXPECT_EQ(readFile(path("plot.png")), kOld);
    if (c.partial > 0) {
      EXPECT_EQ(readFile(path("out.csv.partial")).size(), c.partial);
      EXPECT_EQ(listing(), "flash.json out.csv out.csv.partial plot.png ");
      std::filesystem::remove(path("out.csv.partial"));
    } else {
      EXPECT_EQ(listing(), "flash.json out.csv plot.png ");
    }
  }
}

TEST_F(ToolOutputs, ScopeKeepsTheRowsSampledBeforeTheTargetFailed) {
  // Past the detection and the oscilloscope's setup, a few samples come.
  SimTarget sim("v4", {"--fault-skip", "20", "--lose-reply"});
  const std::string csv = path("s.csv");
  writeFile(csv, kOld);
  const RunResult r = RunTool({"scope", "0x20000100:u32", "--count", "100", "--interval", "0", "--csv", csv, "-d",
                               sim.device(), "--reply-timeout", "100", "--retries", "0"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "Response timeout");
  const std::string text = readFile(csv);
  EXPECT_EQ(text.rfind("t,0x20000100:u32\n", 0), 0u) << text;
  EXPECT_GT(lineCount(text), 1u) << text;
  EXPECT_LT(lineCount(text), 101u) << text;
  EXPECT_EQ(listing(), "s.csv ");
}

TEST_F(ToolOutputs, SecondSignalDuringADumpRemovesItsTemporary) {
  // The first SIGTERM asks the dump to stop after its one long step; the
  // second ends the process at once, which removes the temporary first.
  SimTarget sim("v4", {"--pace", "19200"});
  const std::string out = path("out.bin");
  writeFile(out, kOld);
  const std::string line = std::string(ToolExe()) + " dump 0x20000000 8000 --out " + out + " -d " + sim.device() +
                           " & pid=$!\n"
                           "for i in $(seq 200); do ls -A " + m_dir + " | grep -q tlk- && break; sleep 0.05; done\n"
                           "kill -TERM $pid; sleep 0.3; kill -TERM $pid; wait $pid; echo status=$?";
  const RunResult r = shell(line);
  EXPECT_HAS(r.out, "status=143");  // ended by SIGTERM
  EXPECT_EQ(readFile(out), kOld);
  EXPECT_EQ(listing(), "out.bin ");
}

TEST_F(ToolOutputs, ReplacedFilesKeepTheirModeAndLinks) {
  const std::string fresh = path("new.bin"), priv = path("private.bin"), real = path("real.bin"),
                    link = path("link.bin");
  writeFile(priv, kOld);
  ::chmod(priv.c_str(), 0600);
  writeFile(real, kOld);
  std::filesystem::create_symlink(real, link);
  for (const std::string& file : {fresh, priv, link}) {
    SCOPED_TRACE(file);
    const RunResult r = RunTool({"dump", "0", "16", "--sim", "--out", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(file).size(), 16u);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(modeOf(fresh), 0666 & ~mask);  // as any new file
  EXPECT_EQ(modeOf(priv), 0600u);          // a private file stays private
  EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link was replaced";
  EXPECT_EQ(readFile(real).size(), 16u);
  EXPECT_EQ(listing(), "link.bin new.bin private.bin real.bin ");

  // A file that may not be written is not replaced either (root may write
  // anything: the tool runs as nobody then, in a folder anyone may write).
  const std::string ro = path("read-only.bin");
  writeFile(ro, kOld);
  ::chmod(ro.c_str(), 0444);
  Streams as;
  if (getuid() == 0) {
    as.uid = 65534;
    ::chmod(m_dir.c_str(), 0777);
  }
  const RunResult r = RunTool({"dump", "0", "16", "--sim", "--out", ro}, as);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "cannot write " + ro + ": Permission denied");
  EXPECT_EQ(readFile(ro), kOld);
}

}  // namespace
}  // namespace tlktools
