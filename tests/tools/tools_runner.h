// Runs the built tlk and tlk-sim executables for the tool's tests: a child
// process with captured stdout and stderr (stderr optionally a
// pseudo-terminal, to see what a user at a terminal sees), its exit status,
// and a virtual target kept running across several tlk invocations. Each
// object belongs to the test thread that made it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tlktools {

struct RunResult {
  int exitCode = -1;  // -1: killed or did not end in time
  int signal = 0;     // the signal that ended the child, 0 when it exited
  std::string out;
  std::string err;
};

inline const char* ToolExe() { return std::getenv("TLK_EXE"); }
inline const char* SimExe() { return std::getenv("TLK_SIM_EXE"); }

// Where the child's stdout and stderr go: pipes, or pseudo-terminals that
// make the child see a terminal.
struct Streams {
  bool stdoutIsTerminal = false;
  bool stderrIsTerminal = false;
  // Sends SIGINT (as Ctrl-C would) once this text has appeared on stdout or
  // stderr; empty: never.
  std::string interruptOn;
  // Sends SIGINT this long after the start; 0: never.
  int interruptAfterMs = 0;
  // Standard input from this file (default /dev/null); standard output into
  // this file instead of the pipe (e.g. /dev/full).
  std::string stdinFile;
  std::string stdoutFile;
  // Standard output is a pipe whose reader has gone.
  bool stdoutClosed = false;
  // Environment changes: "NAME=VALUE" sets, "NAME" unsets.
  std::vector<std::string> env;
  // The child's working folder; empty: ours.
  std::string cwd;
  // Runs the child as this user and group (when started as root); -1: as we are.
  int uid = -1;
};

// Opens [0] our side, [1] the child's side.
inline bool OpenStream(int fds[2], bool terminal) {
  if (terminal) return openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) == 0;
  return pipe(fds) == 0;
}

// Runs `exe args...` with stdin closed and waits at most `timeout`.
inline RunResult RunProcess(const std::string& exe, const std::vector<std::string>& args, Streams streams = {},
                            std::chrono::seconds timeout = std::chrono::seconds(30)) {
  RunResult r;
  int outPipe[2];
  int errFds[2];
  if (!OpenStream(outPipe, streams.stdoutIsTerminal) || !OpenStream(errFds, streams.stderrIsTerminal)) return r;
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(streams.stdinFile.empty() ? "/dev/null" : streams.stdinFile.c_str(), O_RDONLY);
    dup2(in, 0);
    if (!streams.stdoutFile.empty()) {
      const int out = open(streams.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
    } else {
      dup2(outPipe[1], 1);
    }
    dup2(errFds[1], 2);
    close(outPipe[0]);
    close(errFds[0]);
    for (const auto& e : streams.env) {
      const size_t eq = e.find('=');
      if (eq == std::string::npos)
        unsetenv(e.c_str());
      else
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    if (!streams.cwd.empty() && chdir(streams.cwd.c_str()) != 0) _exit(126);
    if (streams.uid >= 0 && getuid() == 0 && (setgid(streams.uid) != 0 || setuid(streams.uid) != 0)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errFds[1]);
  if (streams.stdoutClosed) {
    close(outPipe[0]);
    outPipe[0] = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int openCount = outPipe[0] >= 0 ? 2 : 1;
  bool interrupted = false;
  const auto started = std::chrono::steady_clock::now();
  while (openCount > 0) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    int wait = static_cast<int>(left.count());
    if (streams.interruptAfterMs > 0 && !interrupted) {
      const auto due = started + std::chrono::milliseconds(streams.interruptAfterMs);
      if (now >= due) {
        kill(pid, SIGINT);
        interrupted = true;
      } else {
        wait = std::min<int>(wait, static_cast<int>(
                                       std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1));
      }
    }
    if (poll(fds, 2, wait) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        if (!interrupted && !streams.interruptOn.empty() &&
            (r.out.find(streams.interruptOn) != std::string::npos ||
             r.err.find(streams.interruptOn) != std::string::npos)) {
          kill(pid, SIGINT);
          interrupted = true;
        }
      } else {  // end of file (a pty reports EIO once the child is gone)
        close(fds[i].fd);
        fds[i].fd = -1;
        --openCount;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return r;
}

inline RunResult RunTool(const std::vector<std::string>& args, Streams streams = {}) {
  return RunProcess(ToolExe(), args, streams);
}

// A tlk-sim serving one board on a pty until the object is destroyed;
// `options` go to tlk-sim after the board (e.g. --pace 115200).
class SimTarget {
public:
  explicit SimTarget(const std::string& board, const std::vector<std::string>& options = {}) {
    std::vector<std::string> all{SimExe(), "--board", board};
    all.insert(all.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    m_out = out[0];
    char c;
    while (read(m_out, &c, 1) == 1 && c != '\n') m_device += c;
  }
  ~SimTarget() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
  }
  SimTarget(const SimTarget&) = delete;
  SimTarget& operator=(const SimTarget&) = delete;

  const std::string& device() const { return m_device; }

private:
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_device;
};

// Expects `part` in `text`, or not, and shows the text when it fails.
#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << (text)

// The fixture of the tests that run the real binaries: skipped when they are
// not built, with a temporary folder of its own, removed afterwards.
class ToolTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!ToolExe() || !SimExe()) GTEST_SKIP() << "TLK_EXE or TLK_SIM_EXE is not set";
    char dir[] = "/tmp/tlk-tools-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
  }
  std::string path(const std::string& name) const { return m_dir + "/" + name; }

  std::string m_dir;
};

}  // namespace tlktools
