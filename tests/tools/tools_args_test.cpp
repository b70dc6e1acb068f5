// The tlk tool's command line: bad arguments end with a usage message and
// exit status 2 before anything is started; failures of the library end with
// its message text, the code and exit status 1. Runs the built tlk binary.
#include <gtest/gtest.h>

#include <algorithm>

#include "tools/tools_runner.h"

namespace tlktools {
namespace {

// Starts the tlk program with chosen arguments and checks its exit status, stdout and stderr. Each
// test passes an argument list to RunTool and inspects the RunResult it returns, so the tests
// share no state beyond the check in SetUp that there is a program to run. Together they keep
// three outcomes apart: status 2 with a usage line for a wrong command line, status 1 without one
// when a device cannot be used, and status 0 for help. Scripts can rely on these numbers, so
// changing one means changing the tests.
class ToolArgs : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a build without the tool reports
    // skips and not failures.
    if (!ToolExe()) GTEST_SKIP() << "TLK_EXE is not set";
  }
};

struct BadArgs {
  std::vector<std::string> args;
  const char* hint;  // expected somewhere in stderr
};

TEST_F(ToolArgs, BadArgumentsGiveUsageAndStatus2) {
  const BadArgs cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "frobnicate"},
      {{"read", "--sim"}, "ADDR"},
      {{"info"}, "no connection given"},
      {{"watch", "sine", "-d", "/dev/null"}, "names come from the firmware's ELF file: --elf FILE or TLK_ELF=FILE"},
      {{"info", "-c", "RS232;COM1", "--sim"}, "excludes"},
      {{"info", "-d", "/dev/null", "--sim"}, "excludes"},
      {{"info", "-c", "RS232;COM1", "-b", "9600"}, "requires"},
      {{"info", "-c", "RS232;COM1", "--board", "v4"}, "requires"},
      {{"info", "-c", "RS232;COM1", "--log", "loud"}, "bad log level"},
      {{"read", "-c", "RS232;COM1", "0x1000", "u12"}, "unknown type"},
      {{"read", "-c", "RS232;COM1", "0x1000", "9"}, "out of range"},
      {{"read", "-c", "RS232;COM1", "0x10zz"}, "bad address"},
      {{"read", "-c", "RS232;COM1", "0x1_0000_0000_0000_0000"}, "bad address"},
      {{"read", "-c", "RS232;COM1", "99999999999999999999"}, "bad address"},
      {{"read", "-c", "RS232;COM1", "counter"}, "--sim"},
      {{"write", "-c", "RS232;COM1", "0x1000", "256", "u8"}, "out of range"},
      {{"write", "-c", "RS232;COM1", "0x1000", "-1", "u16"}, "out of range"},
      {{"write", "-c", "RS232;COM1", "0x1000", "--", "-129", "i8"}, "out of range"},
      {{"write", "-c", "RS232;COM1", "0x1000", "1.5", "i32"}, "bad value"},
      {{"write", "-c", "RS232;COM1", "0x1000", "1e39", "f32"}, "out of range"},
      {{"write", "-c", "RS232;COM1", "0x1000", "abc", "f64"}, "bad value"},
      {{"dump", "-c", "RS232;COM1", "0x1000", "0"}, "at least 1"},
      {{"dump", "-c", "RS232;COM1", "0x1000", "-4"}, ""},
      {{"watch", "-c", "RS232;COM1", "0x1000:"}, "missing type"},
      {{"watch", "-c", "RS232;COM1", "0x1000", "0x1000"}, "twice"},
      {{"watch", "-c", "RS232;COM1", "0x1000", "--interval", "soon"}, "bad interval"},
      {{"watch", "-c", "RS232;COM1", "0x1000", "--interval", "-5ms"}, ""},
      {{"watch", "-c", "RS232;COM1", "0x1000", "--count", "0"}, "at least 1"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE("tlk " + shown);
    const RunResult r = RunTool(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(c.hint), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: tlk"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help)"), std::string::npos) << "points at the help" << r.err;
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << "the error and one line, not the whole help";
    EXPECT_EQ(r.out, "");

    // With --json (given before the command here) the same error as a
    // document on stdout.
    std::vector<std::string> withJson = c.args;
    withJson.insert(withJson.begin(), "--json");
    const RunResult j = RunTool(withJson);
    EXPECT_EQ(j.exitCode, 2);
    EXPECT_NE(j.out.find("\"ok\":false,\"error\":{\"kind\":\"usage\",\"code\":-2147024809,\"hex\":\"0x80070057\""),
              std::string::npos)
        << j.out;
  }
}

// What an unquoted "--trigger sine>0" looks like to tlk: the shell cut the
// value at '>' and opened a file named by the rest as standard output.
TEST_F(ToolArgs, ValuesCutByTheShellGetAHintToQuote) {
  char dir[] = "/tmp/tlk-cut-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  Streams cut;
  cut.cwd = dir;
  cut.stdoutFile = std::string(dir) + "/0";
  RunResult r = RunTool({"record", "sine", "--sim", "--samples", "50", "--trigger", "sine"}, cut);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_HAS(r.err, "bad --trigger 'sine': use VAR>VALUE or VAR<VALUE, quoted ('sine>0')");
  EXPECT_HAS(r.err, "the shell took '>0' as a redirection");
  // The same mistake in another option, and no such hint for an output
  // the user meant.
  r = RunTool({"watch", "sine", "--sim", "--interval"}, cut);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_HAS(r.err, "the shell took '>0' as a redirection");
  cut.stdoutFile = std::string(dir) + "/out.txt";
  r = RunTool({"record", "sine", "--sim", "--samples", "50", "--trigger", "sine"}, cut);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_LACKS(r.err, "redirection (");
  std::filesystem::remove_all(dir);
}

TEST_F(ToolArgs, HelpGoesToStdoutWithStatus0) {
  const RunResult top = RunTool({"--help"});
  EXPECT_EQ(top.exitCode, 0);
  for (const char* cmd : {"info", "read", "write", "dump", "load", "watch"})
    EXPECT_NE(top.out.find(cmd), std::string::npos) << cmd;
  const RunResult read = RunTool({"read", "--help"});
  EXPECT_EQ(read.exitCode, 0);
  for (const char* opt : {"--connect", "--device", "--baud", "--sim", "--board", "--json", "--log"})
    EXPECT_NE(read.out.find(opt), std::string::npos) << opt;
}

TEST_F(ToolArgs, LibraryFailuresGiveMessageCodeAndStatus1) {
  // Not a connect string of any kind: the library's own code, and what it
  // means here.
  RunResult r = RunTool({"info", "-c", "no such connection"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("neither a saved connection nor a connect string"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0x848A0001"), std::string::npos) << r.err;

  r = RunTool({"info", "-c", "no such connection", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("{\"schema\":1,\"command\":\"info\",\"ok\":false,\"error\":{\"kind\":\"library\",\"code\":-2071330815,"
                       "\"hex\":\"0x848A0001\",\"message\":\"Connect string invalid.\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"message\":\"Connect string invalid.\""), std::string::npos) << r.out;
}

TEST_F(ToolArgs, DeviceThatIsNoTargetIsAFailureNotAUsageError) {
  // A pseudo-terminal that nobody serves: detection times out, with a hint.
  int master = -1, slave = -1;
  // Both ends stay open until the loop is done, so the slave's path remains a real terminal that
  // opens but never answers.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  char name[64];
  ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
  struct Case {
    std::string device;
    std::string message;
  };
  // The first three devices fail when opened, each with its own reason. The last one opens and
  // fails only at detection; its message names 115200 although no speed was given, so that is the
  // default.
  const Case cases[] = {
      {"/dev/tlk-no-such-device", "cannot open /dev/tlk-no-such-device: no such device (code 0x80004005)"},
      {"/tmp", "cannot open /tmp: a directory, not a serial port"},
      {"/dev/null", "cannot open /dev/null: not a serial port (code 0x80004005)"},
      {name, "no answer from a target on " + std::string(name) + " at 115200 bit/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    const RunResult r = RunTool({"info", "-d", c.device});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The command line itself was fine, so the usage text must not appear and hide the real
    // reason.
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
  }
  close(slave);
  close(master);
}

}  // namespace
}  // namespace tlktools
