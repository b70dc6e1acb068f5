// The stream commands of tlk against tlk-sim: a console exchange over pipe 1
// (from --send and from piped stdin), the echo pipe as JSON, application
// commands with their status and data, the symbol table information and a
// string length, and their usage errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tools/tools_runner.h"

using namespace tlktools;

namespace {


class ToolStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ToolExe() || !SimExe()) GTEST_SKIP() << "TLK_EXE or TLK_SIM_EXE is not set";
  }
};

TEST_F(ToolStreams, ConsoleOverPipeOne) {
  for (const char* board : {"legacy16", "v4-be"}) {
    SCOPED_TRACE(board);
    const RunResult r = RunTool({"pipe", "1", "--send", "get amplitude", "--timeout", "300ms", "--sim", "--board", board});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_HAS(r.out, "tlk-sim console, type help\r\n> get amplitude\r\namplitude = ");
  }
  // Commands from piped standard input, one per line.
  char path[] = "/tmp/tlk-pipe-input-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "set offset 2\nget offset\n";
  Streams s;
  s.stdinFile = path;
  const RunResult r = RunTool({"pipe", "1", "--timeout", "300ms", "--sim"}, s);
  std::remove(path);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.out, "> set offset 2\r\noffset = 2\r\n> get offset\r\noffset = 2\r\n> ");
}

TEST_F(ToolStreams, EchoPipeAsJson) {
  const RunResult r = RunTool({"pipe", "0", "--send", "ping", "--timeout", "200ms", "--json", "--sim", "--board", "v4"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.out, "\"command\":\"pipe\",\"ok\":true,\"port\":0,\"sent\":\"ping\",\"text\":\"ping\\r\",\"data\":\"70696e670d\"");
}

TEST_F(ToolStreams, ApplicationCommands) {
  RunResult r = RunTool({"appcmd", "2", "1", "2", "0x10", "--size", "4", "--sim", "--board", "legacy16"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "status 0x00\ndata 00 00 00 13\n");  // a big-endian sum
  r = RunTool({"appcmd", "3", "2", "--size", "4", "--json", "--sim", "--board", "v4"});  // runs 20 ms
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.out, "\"code\":3,\"status\":0,\"size\":4,\"data\":\"646f6e65\"");
  r = RunTool({"appcmd", "4", "--size", "0", "--sim"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "status 0x02\n");
  // A command that outlasts the wait: status 1 all along.
  r = RunTool({"appcmd", "3", "255", "--wait", "50ms", "--sim"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "still running after 50 ms");
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"appcmd", "256", "--sim"}, {"appcmd", "1", "300", "--sim"},
        {"appcmd", "1", "--wait", "soon", "--sim"}, {"appcmd", "1", "--size", "70000", "--sim"}}) {
    EXPECT_EQ(RunTool(bad).exitCode, 2) << bad[1] << " " << bad[2];
  }
}

TEST_F(ToolStreams, SymbolTableAndStringLength) {
  RunResult r = RunTool({"symtab", "--sim", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.out, "\"index\":0,\"flags\":273,\"size\":90,\"address\":130048");
  r = RunTool({"symtab", "0", "--sim", "--board", "v4"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "symbol table 0: flags 0x0011, size 90, address 0x2000fc00\n");
  r = RunTool({"symtab", "3", "--sim"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "No resource instance at given index.");
  // The first name behind the table's 9 entries of 10 bytes: "counter".
  r = RunTool({"strlen", "0x1fc5a", "--sim"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "0x0001fc5a: 7\n");
  EXPECT_EQ(RunTool({"symtab", "65536", "--sim"}).exitCode, 2);
  EXPECT_EQ(RunTool({"pipe", "128", "--sim"}).exitCode, 2);
}

}  // namespace
