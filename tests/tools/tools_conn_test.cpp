// tlk conn and the ways to reach a remote serial port: save, list, show and
// remove named connections in a temporary settings store; open one with
// -c NAME and a remote port with --remote HOST:PORT --port COMn, both
// against tlk-sim's TCP listener; bad arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/settings_dir.h"
#include "tools/tools_runner.h"

namespace {

using tlktools::RunProcess;
using tlktools::ToolExe;

// tlk-sim --tcp 0 in the background; its port from the first line.
class TcpSim {
 public:
  // On any failure m_address stays empty, so a test has to assert on address() before it uses it.
  // The wait is up to 20 s for one byte, not for the whole line.
  TcpSim() {
    const char* exe = std::getenv("TLK_SIM_EXE");
    int out[2];
    if (exe == nullptr || pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(exe, exe, "--tcp", "0", static_cast<char*>(nullptr));
      // Reached when execl fails. _exit skips the exit handlers and buffered output the child
      // inherited from the test process.
      _exit(127);
    }
    // With the parent's write end closed, a simulator that dies early gives end of file here at
    // once instead of a 20 s wait.
    close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    const size_t colon = line.rfind(':');
    if (colon != std::string::npos) m_address = line.substr(0, line.find('\n'));
  }
  ~TcpSim() {
    // After an early return or a failed fork m_pid is -1, and kill(-1) would signal every process
    // this user may signal. waitpid then reaps the child.
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  const std::string& address() const { return m_address; }

 private:
  pid_t m_pid = -1;
  std::string m_address;
};

class ToolsConnTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running with a null program path.
  void SetUp() override { ASSERT_NE(nullptr, ToolExe()); }
  tlktools::RunResult Tlk(const std::vector<std::string>& args) { return RunProcess(ToolExe(), args); }
  tlk::test::TempSettingsDir m_dir;
};

TEST_F(ToolsConnTest, SaveListShowRemoveAndOpenByName) {
  TcpSim sim;
  ASSERT_FALSE(sim.address().empty());
  auto r = Tlk({"conn", "list"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("no named connections"));

  const std::string connect = "TCP;" + sim.address() + ";COM1;speed=115200";
  r = Tlk({"conn", "save", "board", connect});
  ASSERT_EQ(0, r.exitCode) << r.err;
  r = Tlk({"conn", "save", "shared", "RS232;port=COM9", "--machine"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  r = Tlk({"conn", "list", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  // The whole document is compared, so field order, the order of the two entries and the final
  // newline are fixed too.
  EXPECT_EQ("{\"schema\":1,\"command\":\"conn\",\"ok\":true,\"connections\":[{\"name\":\"board\",\"machine\":false,"
            "\"connect\":\"" + connect + "\"},{\"name\":\"shared\",\"machine\":true,\"connect\":\"RS232;port=COM9\"}]}\n",
            r.out);
  r = Tlk({"conn", "show", "shared"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("shared (machine): RS232;port=COM9\n", r.out);

  // The tool gets the name alone, so it has to find the saved string in the store and reach the
  // simulator through it.
  r = Tlk({"info", "-c", "board", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\"ok\":true")) << r.out;

  r = Tlk({"conn", "rm", "board"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  // Removing a name twice is a failure (1), not a usage error (2).
  r = Tlk({"conn", "rm", "board"});
  EXPECT_EQ(1, r.exitCode);
  r = Tlk({"conn", "show", "board"});
  EXPECT_EQ(1, r.exitCode);
  // 256 characters is one more than the longest name allowed.
  r = Tlk({"conn", "save", std::string(256, 'n'), "x"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("1 to 255 characters")) << r.err;
  r = Tlk({"conn", "save", "only-a-name"});
  EXPECT_EQ(2, r.exitCode);
  r = Tlk({"conn", "frobnicate"});
  EXPECT_EQ(2, r.exitCode);
}

TEST_F(ToolsConnTest, FailuresOfNamedConnectionsSayWhatWentWrong) {
  // An open by name is explained as the stored string would be.
  ASSERT_EQ(0, Tlk({"conn", "save", "lab", "RS232;port=COM3"}).exitCode);
  ASSERT_EQ(0, Tlk({"conn", "save", "alias", "lab"}).exitCode);
  tlktools::Streams unmapped;
  unmapped.env = {"TLK_COM3=/dev/tlk-no-such-device"};
  for (const char* name : {"lab", "alias"}) {
    const auto r = RunProcess(ToolExe(), {"info", "-c", name}, unmapped);
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("(RS232;port=COM3): cannot open /dev/tlk-no-such-device: no such device"))
        << r.err;
  }
  auto r = Tlk({"info", "-c", "alias", "--reply-timeout", "200"});  // the stored string takes it
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(std::string::npos, r.err.find("--reply-timeout needs")) << r.err;

  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case missing[] = {
      {{"info", "-c", "nosuchname"}, "'nosuchname' is neither a saved connection nor a connect string"},
      {{"conn", "show", "nosuchname"}, "no connection named nosuchname"},
      {{"conn", "rm", "nosuchname"}, "no connection named nosuchname for the user"},
      {{"conn", "save", "a;b", "x"}, "without ';'"},
      {{"conn", "save", " lab", "x"}, "blanks at either end"},
  };
  for (const Case& c : missing) {
    r = Tlk(c.args);
    EXPECT_EQ(1, r.exitCode) << c.args[1];
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Unspecified error")) << r.err;
  }

  // A damaged or foreign settings file is named by every command that
  // touches it, and left alone.
  const std::string file = m_dir.path() + "/user.db";
  std::ofstream(file) << "not a database\n";
  const std::vector<std::string> touching[] = {
      {"conn", "list"}, {"conn", "save", "q", "x"}, {"conn", "show", "lab"}, {"conn", "rm", "lab"},
      {"info", "-c", "lab"}};
  for (const auto& args : touching) {
    r = Tlk(args);
    EXPECT_EQ(1, r.exitCode) << args[1];
    EXPECT_NE(std::string::npos, r.err.find(file + " is damaged or not a settings database")) << r.err;
  }
  std::ifstream in(file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ("not a database", kept);
}

TEST_F(ToolsConnTest, RemoteHostAndPort) {
  TcpSim sim;
  ASSERT_FALSE(sim.address().empty());
  auto r = Tlk({"info", "--remote", sim.address(), "--port", "COM2", "-b", "57600"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  r = Tlk({"read", "0x8000", "u32", "--remote", sim.address(), "--port", "COM1", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\"ok\":true")) << r.out;

  // A server that refuses: the reason in the plug-in's words.
  r = Tlk({"info", "--remote", "127.0.0.1:1", "--port", "COM1"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("Can not connect to the server 127.0.0.1:1")) << r.err;

  // A remote server may offer several ports, so --remote without --port is refused as a usage
  // error.
  r = Tlk({"info", "--remote", sim.address()});
  EXPECT_EQ(2, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("--port COMn")) << r.err;
  r = Tlk({"info", "--port", "COM1", "--sim"});
  EXPECT_EQ(2, r.exitCode);
  r = Tlk({"info", "--remote", sim.address(), "--port", "COM1", "--sim"});
  EXPECT_EQ(2, r.exitCode);
}

}  // namespace
