// Serial devices by their path through the real tlk: the line options and
// config keys as the tty sees them, the refusals, `ports map` and `unmap`
// round trips through the settings store, the busy hint with tlk-sim and a
// second tlk on one pty, and watch and scope carrying on when a by-id style
// link is re-pointed at a new pty after the first one went away.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/pty_pair.h"
#include "tools/tools_runner.h"

namespace tlktools {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// tlk in the background, its stdout and stderr in files.
class Background {
public:
  Background(const std::vector<std::string>& args, const std::string& out, const std::string& err,
             const std::vector<std::string>& env = {}) {
    std::vector<std::string> all{ToolExe()};
    all.insert(all.end(), args.begin(), args.end());
    m_pid = fork();
    if (m_pid == 0) {
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      freopen("/dev/null", "r", stdin);
      freopen(out.c_str(), "w", stdout);
      freopen(err.c_str(), "w", stderr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Background() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  pid_t pid() const { return m_pid; }
  // The exit status, or -1 when it did not end within `limit`.
  int wait(std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

private:
  pid_t m_pid = -1;
};

// Waits (generously) until `pred` holds.
template <typename P>
bool eventually(P pred, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class ToolLines : public ToolTest {};

// The options and the config file's keys reach the tty: read back from the
// pair's own slave descriptor while tlk waits for an answer that never comes.
TEST_F(ToolLines, LineSettingsReachTheDevice) {
  const std::string config = path("xdg/tlk/config");
  std::filesystem::create_directories(path("xdg/tlk"));
  std::ofstream(config) << "[lab]\nbaud = 19200\nparity = o\nstop-bits = 2\ndata-bits = 7\nflow = rtscts\n";
  // A pseudo-terminal keeps 8 data bits without parity whatever it is
  // told; the speed, stop bits and flow control it keeps.
  struct Case {
    const char* name;
    std::vector<std::string> options;  // the device is added
    speed_t speed;
    tcflag_t set, clear;  // c_cflag bits
    bool xon;
  };
  const Case cases[] = {
      {"options", {"--parity", "even", "--stop-bits", "2", "--data-bits", "7", "-b", "57600"}, B57600, CSTOPB,
       CRTSCTS, false},
      {"flow", {"--flow", "rtscts", "--dtr", "off"}, B115200, CRTSCTS, CSTOPB, false},
      {"xon", {"--flow", "xonxoff", "--stop-bits", "1"}, B115200, 0, CSTOPB | CRTSCTS, true},
      {"profile", {"--profile", "lab"}, B19200, CSTOPB | CRTSCTS, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tlk::test::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    std::vector<std::string> args{"info", "--reply-timeout", "3s"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    if (std::string(c.name) == "profile") {
      std::ofstream(config, std::ios::app) << "device = " << pty.SlavePath() << "\n";
    } else {
      args.insert(args.end(), {"-d", pty.SlavePath()});
    }
    Background tlk(args, path("out"), path("err"), {"XDG_CONFIG_HOME=" + path("xdg")});
    termios t{};
    const bool seen = eventually([&] {
      return tcgetattr(pty.SlaveFd(), &t) == 0 && cfgetospeed(&t) == c.speed;
    });
    EXPECT_TRUE(seen) << readFile(path("err"));
    EXPECT_EQ(t.c_cflag & (c.set | c.clear), c.set) << std::hex << t.c_cflag;
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.xon);
  }
}

TEST_F(ToolLines, BadLineSettingsAreRefusedBeforeAnyOpen) {
  const std::string config = path("xdg/tlk/config");
  std::filesystem::create_directories(path("xdg/tlk"));
  std::ofstream(config) << "device = /dev/null\nparity = maybe\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* message;
  };
  const Case cases[] = {
      {{"info", "-d", "/dev/null", "--parity", "maybe"}, {}, "bad --parity 'maybe': use none, odd, even, mark or space"},
      {{"info", "-d", "/dev/null", "--data-bits", "9"}, {}, "bad --data-bits '9': use 5, 6, 7 or 8"},
      {{"info", "-d", "/dev/null", "--stop-bits", "3"}, {}, "bad --stop-bits '3'"},
      {{"info", "-d", "/dev/null", "--dtr", "maybe"}, {}, "bad --dtr 'maybe': use on or off"},
      {{"info", "--sim", "--parity", "even"}, {}, "--parity requires -d DEVICE"},
      {{"info", "-c", "RS232;port=COM1", "--flow", "rtscts"}, {}, "--flow requires -d DEVICE"},
      {{"info", "-d", "/dev/a;b"}, {}, "has a ';'"},
      {{"info"}, {"XDG_CONFIG_HOME=" + path("xdg")}, ":2: bad parity 'maybe'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Streams s;
    s.env = c.env;
    const RunResult r = RunTool(c.args, s);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_HAS(r.err, c.message);
  }
}

// A device named by its path needs no TLK_COM<n>: the environment of the
// opening process stays as it was, and the failure names the path.
TEST_F(ToolLines, DevicePathsOpenWithoutAComMapping) {
  SimTarget sim("legacy32");
  std::filesystem::create_symlink(sim.device(), path("usb-board-if00"));
  RunResult r = RunTool({"read", "0x1014", "f32", "-d", path("usb-board-if00"), "--log", "3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.out, "f32 = 1");
  EXPECT_HAS(r.err, "device:" + path("usb-board-if00"));
  EXPECT_LACKS(r.err, "port:COM");
  r = RunTool({"read", "0x1014", "f32", "-c", "RS232;device=" + sim.device() + ";speed=115200;parity=none",
               "--reply-timeout", "500"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = RunTool({"info", "-d", path("gone")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "cannot open " + path("gone") + ": no such device");
  r = RunTool({"info", "-c", "RS232;device=" + path("gone")});
  EXPECT_HAS(r.err, "cannot open " + path("gone") + ": no such device");
}

// tlk-sim holds the far end of the pty and the slave; a first tlk holds the
// lock. The second tlk is told to end the first, never the simulator.
TEST_F(ToolLines, BusyHintNamesTheLockHolderNeverTheFarEnd) {
  SimTarget sim("legacy32");
  Background holder({"watch", "0x1000", "-d", sim.device(), "--interval", "100ms"}, path("out"), path("err"));
  ASSERT_TRUE(eventually([&] { return !readFile(path("out")).empty(); })) << readFile(path("err"));
  const RunResult r = RunTool({"info", "-d", sim.device()});
  EXPECT_EQ(r.exitCode, 1);
  const std::string pid = std::to_string(holder.pid());
  EXPECT_HAS(r.err, "in use by process " + pid + " (tlk), which holds its lock; also open in process ");
  EXPECT_HAS(r.err, "(tlk-sim)");
  EXPECT_HAS(r.err, "kill " + pid + ")");
  EXPECT_EQ(r.err.find("kill "), r.err.rfind("kill ")) << "one process to end: " << r.err;
  EXPECT_LACKS(r.err, "(tlk), process") << "the failing tlk is no holder";
}

TEST_F(ToolLines, PortsMapAndUnmapRoundTripThroughTheStore) {
  SimTarget sim("legacy32");
  Streams s;
  s.env = {"TLK_SETTINGS_DIR=" + path("settings"), "TLK_COM5"};
  RunResult r = RunTool({"ports", "map", "COM5", sim.device()}, s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "COM5 -> " + sim.device() + " (the user's store)\n");
  r = RunTool({"ports", "map", "COM6", "/dev/serial/by-id/usb-absent", "--machine"}, s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.err, "does not exist now");

  r = RunTool({"read", "0x1014", "f32", "-c", "RS232;port=COM5;speed=115200"}, s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = RunTool({"ports", "--json"}, s);
  EXPECT_HAS(r.out, "{\"name\":\"COM5\",\"path\":\"" + sim.device() +
                        "\",\"source\":\"settings\",\"present\":true,\"scope\":\"user\"}");
  EXPECT_HAS(r.out, "{\"name\":\"COM6\",\"path\":\"/dev/serial/by-id/usb-absent\",\"source\":\"settings\","
                    "\"present\":false,\"scope\":\"machine\"}");
  r = RunTool({"ports"}, s);
  EXPECT_HAS(r.out, "COM5 -> " + sim.device() + " (user's store)");
  EXPECT_HAS(r.out, "COM6 -> /dev/serial/by-id/usb-absent (machine's store)  absent now");

  r = RunTool({"ports", "unmap", "COM6"}, s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "COM6 is not mapped in the user's store");
  EXPECT_HAS(r.err, "add --machine");
  for (const auto& args : {std::vector<std::string>{"ports", "unmap", "COM6", "--machine"}, {"ports", "unmap", "com5"}}) {
    r = RunTool(args, s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  r = RunTool({"info", "-c", "RS232;port=COM5;speed=115200"}, s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "COM5 is not mapped to a device");
  EXPECT_HAS(r.err, "tlk ports map COM5 /dev/ttyUSB0");

  for (const auto& args : {std::vector<std::string>{"ports", "map", "COM0", "/dev/x"},
                           {"ports", "map", "COM3"},
                           {"ports", "unmap"},
                           {"ports", "remap", "COM3"},
                           {"ports", "--machine"}}) {
    r = RunTool(args, s);
    EXPECT_EQ(r.exitCode, 2) << args.back() << ": " << r.err;
  }
}

// A board whose adapter re-enumerates: the link is re-pointed at a new
// tlk-sim pty after the first has gone. watch and scope wait and carry on;
// with --no-reconnect they end with the line's error.
TEST_F(ToolLines, WatchAndScopeCarryOnWhenTheDeviceReturns) {
  const std::string link = path("usb-board-if00");
  struct Case {
    std::vector<std::string> args;
    size_t lines;  // on stdout, at the end
  };
  const Case cases[] = {
      {{"watch", "0x1000", "--interval", "100ms", "--count", "12", "-d", link}, 12},
      {{"scope", "0x1000:u32", "--interval", "100ms", "--count", "12", "-d", link}, 13},  // a CSV header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::string out = path(c.args[0] + ".out"), err = path(c.args[0] + ".err");
    std::filesystem::remove(link);
    auto first = std::make_unique<SimTarget>("legacy32");
    std::filesystem::create_symlink(first->device(), link);
    Background tlk(c.args, out, err);
    ASSERT_TRUE(eventually([&] { return readFile(out).size() > 20; })) << readFile(err);
    first.reset();  // the adapter goes away
    ASSERT_TRUE(eventually([&] { return readFile(err).find("device gone") != std::string::npos; }))
        << readFile(err);
    SimTarget second("legacy32");
    std::filesystem::remove(link);
    std::filesystem::create_symlink(second.device(), link);
    EXPECT_EQ(tlk.wait(), 0) << readFile(err);
    const std::string errText = readFile(err);
    EXPECT_HAS(errText, "tlk: " + link + ": device gone: waiting for it to return (Ctrl-C ends)\n");
    EXPECT_HAS(errText, "tlk: " + link + ": device back: carrying on\n");
    const std::string outText = readFile(out);
    EXPECT_EQ(static_cast<size_t>(std::count(outText.begin(), outText.end(), '\n')), c.lines) << outText;
  }

  // A pipe console: it keeps polling the pipe until the target has been
  // silent for --timeout, and carries on across the device's return.
  {
    const std::string out = path("pipe.out"), err = path("pipe.err");
    std::filesystem::remove(link);
    auto first = std::make_unique<SimTarget>("legacy32");
    std::filesystem::create_symlink(first->device(), link);
    Background tlk({"pipe", "1", "--timeout", "3s", "-d", link}, out, err);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    first.reset();  // the adapter goes away
    ASSERT_TRUE(eventually([&] { return readFile(err).find("device gone") != std::string::npos; }))
        << readFile(err);
    SimTarget second("legacy32");
    std::filesystem::remove(link);
    std::filesystem::create_symlink(second.device(), link);
    EXPECT_EQ(tlk.wait(), 0) << readFile(err);
    EXPECT_HAS(readFile(err), "tlk: " + link + ": device back: carrying on\n");
  }

  auto doomed = std::make_unique<SimTarget>("legacy32");
  std::filesystem::remove(link);
  std::filesystem::create_symlink(doomed->device(), link);
  Background ends({"watch", "0x1000", "--interval", "100ms", "-d", link, "--no-reconnect"}, path("end.out"),
                  path("end.err"));
  ASSERT_TRUE(eventually([&] { return !readFile(path("end.out")).empty(); })) << readFile(path("end.err"));
  doomed.reset();
  EXPECT_EQ(ends.wait(), 1);
  EXPECT_HAS(readFile(path("end.err")), "Serial port write error.");
  EXPECT_LACKS(readFile(path("end.err")), "device gone");
}

}  // namespace
}  // namespace tlktools
