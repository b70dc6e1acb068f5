// Where tlk keeps the password, seen from outside the running binary: while
// it holds one the process is not dumpable and the password is only in
// memory that a core leaves out (mappings marked "dd" in smaps); once it
// has authenticated the password is nowhere in its memory and the process
// is dumpable again. For each of the three ways to hand it over. tlk runs
// as nobody, so that its /proc entries belong to root exactly while it is
// not dumpable; its memory is read as root through /proc/PID/mem.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/tools_runner.h"

namespace tlktools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "Zq7-unique-pass-4491";
constexpr uid_t kNobody = 65534;

// Whether this build (and so tlk) runs under a sanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// tlk running in the background as nobody, its stdout in a pipe.
class BackgroundTool {
public:
  BackgroundTool(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> all{ToolExe()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    // Closed by the exec: until then the child is a copy of this process,
    // whose memory holds the password in the clear.
    int execed[2];
    if (pipe2(execed, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 2);
      close(out[0]);
      close(execed[0]);
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(execed[1]);
    m_out = out[0];
    // Looked at only once it is tlk: the pipe ends when the exec closed it.
    char none;
    while (m_pid > 0 && read(execed[0], &none, 1) < 0 && errno == EINTR) {
    }
    close(execed[0]);
  }
  ~BackgroundTool() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
  }
  BackgroundTool(const BackgroundTool&) = delete;
  BackgroundTool& operator=(const BackgroundTool&) = delete;

  pid_t pid() const { return m_pid; }

  // Blocks until a whole line arrives on stdout; false at its end.
  bool waitForLine() {
    char c;
    while (read(m_out, &c, 1) == 1)
      if (c == '\n') return true;
    return false;
  }

  // The owner of /proc/PID/status: root while the process is not dumpable,
  // else the process's own user. -1 once the process is gone.
  long procOwner() const {
    struct stat st {};
    const std::string path = "/proc/" + std::to_string(m_pid) + "/status";
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
  }

  // True once tlk itself runs (not the child before exec) with /proc
  // entries of `owner`.
  bool waitForOwner(uid_t owner, std::chrono::seconds limit) const {
    const auto deadline = Clock::now() + limit;
    std::error_code ignored;
    const auto exe = std::filesystem::canonical(ToolExe(), ignored);
    while (Clock::now() < deadline) {
      const long o = procOwner();
      if (o < 0) return false;
      if (o == static_cast<long>(owner) &&
          std::filesystem::read_symlink("/proc/" + std::to_string(m_pid) + "/exe", ignored) == exe)
        return true;
      usleep(2000);
    }
    return false;
  }

private:
  pid_t m_pid = -1;
  int m_out = -1;
};

// Where the password turns up in a process's memory, read with the process
// stopped: in mappings a core dump keeps, and in those it leaves out.
struct Sightings {
  int dumped = 0;
  int excluded = 0;
  bool readable = false;  // any mapping could be read at all
};

Sightings findInMemory(pid_t pid, const std::string& needle) {
  Sightings s;
  const std::string proc = "/proc/" + std::to_string(pid);
  kill(pid, SIGSTOP);
  std::ifstream smaps(proc + "/smaps");
  const int mem = open((proc + "/mem").c_str(), O_RDONLY);
  struct Region {
    unsigned long begin = 0, end = 0;
    bool readable = false, excluded = false;
    unsigned long kept = 0;  // kB resident or swapped: none, never written
  };
  std::vector<Region> regions;
  std::string line;
  while (std::getline(smaps, line)) {
    unsigned long begin = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &begin, &end, perms) == 3 && line.find(':') > line.find(' ')) {
      regions.push_back({begin, end, perms[0] == 'r', false});
    } else if (unsigned long kb = 0; !regions.empty() && (std::sscanf(line.c_str(), "Rss: %lu kB", &kb) == 1 ||
                                                            std::sscanf(line.c_str(), "Swap: %lu kB", &kb) == 1)) {
      regions.back().kept += kb;
    } else if (line.rfind("VmFlags:", 0) == 0 && !regions.empty()) {
      regions.back().excluded = (" " + line + " ").find(" dd ") != std::string::npos;
    }
  }
  // Read in pieces that overlap by the needle's length less one, so that
  // no sighting falls between two of them. Mappings of a gigabyte and more
  // are a sanitizer's shadow, not memory the program puts data in.
  constexpr size_t kPiece = 1 << 20;
  constexpr unsigned long kShadow = 1ul << 30;
  std::vector<char> piece(kPiece + needle.size());
  for (const Region& r : regions) {
    if (!r.readable || r.kept == 0 || mem < 0 || r.end - r.begin >= kShadow) continue;
    for (unsigned long at = r.begin; at < r.end; at += kPiece) {
      const size_t want = static_cast<size_t>(std::min<unsigned long>(r.end - at, kPiece + needle.size() - 1));
      const ssize_t n = pread(mem, piece.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;  // [vvar] and the like
      s.readable = true;
      const auto end = piece.begin() + n;
      for (auto hit = piece.begin(); (hit = std::search(hit, end, needle.begin(), needle.end())) != end; ++hit)
        if (hit - piece.begin() < static_cast<long>(kPiece)) ++(r.excluded ? s.excluded : s.dumped);
    }
  }
  if (mem >= 0) close(mem);
  kill(pid, SIGCONT);
  return s;
}

class ToolPasswordMemory : public ToolTest {
protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped()) return;
    if (geteuid() != 0) GTEST_SKIP() << "needs root: tlk runs as nobody and its memory is read through /proc";
    // nobody reads the password file and the board's pty.
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
    std::ofstream(path("password")) << kPassword << "\n";
    ASSERT_EQ(chmod(path("password").c_str(), 0644), 0);
  }
};

TEST_F(ToolPasswordMemory, PasswordStaysOutOfDumpsWhileHeldAndIsGoneOnceUsed) {
  struct Case {
    const char* source;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  // The environment's case last: skipped under a sanitizer.
  const Case cases[] = {
      {"--password-file", {"--password-file", path("password")}, {}},
      {"--password", {"--password", kPassword}, {}},
      {"TLK_PASSWORD", {}, {std::string("TLK_PASSWORD=") + kPassword}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    if (kSanitized && !c.env.empty())
      GTEST_SKIP() << "a sanitizer runtime keeps its own copy of the environment it started with";
    // The challenge comes a second late: long enough to look at tlk while
    // it holds the password.
    SimTarget sim("v4-protected",
                  {"--password-file", path("password"), "--delay", "1000", "--fault-commands", "0x2C"});
    ASSERT_EQ(chmod(sim.device().c_str(), 0666), 0);
    std::vector<std::string> args{"watch", "0x20000100:u32", "-d", sim.device(), "--reply-timeout", "20s",
                                  "--interval", "200ms", "--count", "200"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BackgroundTool tlk(args, c.env);
    ASSERT_GT(tlk.pid(), 0);

    ASSERT_TRUE(tlk.waitForOwner(0, std::chrono::seconds(20))) << "never undumpable while starting";
    // tlk copies --password TEXT into protected memory, then overwrites the
    // argument: between the two (microseconds at its start, as before it ran
    // at all) the argument still holds the text.
    const std::string cmdline = "/proc/" + std::to_string(tlk.pid()) + "/cmdline";
    const auto wiped = Clock::now() + std::chrono::seconds(20);
    auto argumentHolds = [&] {
      std::ifstream in(cmdline, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find(kPassword) != std::string::npos;
    };
    while (argumentHolds() && Clock::now() < wiped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(argumentHolds()) << "the argument still holds the password";
    // Looked at until the password has been read (a file is read once the
    // process is undumpable already), each time only where dumps do not go.
    Sightings held;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    do {
      held = findInMemory(tlk.pid(), kPassword);
      if (!held.readable) GTEST_SKIP() << "this machine does not let root read another process's memory";
      ASSERT_EQ(held.dumped, 0) << "the password is in memory a core dump keeps";
    } while (held.excluded == 0 && tlk.procOwner() == 0 && Clock::now() < deadline);
    EXPECT_GE(held.excluded, 1) << "the password was never seen held in memory left out of dumps";

    ASSERT_TRUE(tlk.waitForLine()) << "tlk ended before its first sample";
    EXPECT_TRUE(tlk.waitForOwner(kNobody, std::chrono::seconds(20))) << "still undumpable after authenticating";
    const Sightings used = findInMemory(tlk.pid(), kPassword);
    ASSERT_TRUE(used.readable);
    EXPECT_EQ(used.dumped + used.excluded, 0) << "the password outlived its use";
  }
}

}  // namespace
}  // namespace tlktools
