// The virtual target on its transports: a pseudo-terminal served by
// PtyTarget across host sessions, the in-process channel with pacing, delay
// and idle gap, and the tlk-sim executable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include "sim_wire.h"
#include "tlksim.h"

using namespace simtest;
using Clock = std::chrono::steady_clock;

namespace {

int OpenRaw(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
  }
  return fd;
}

// Reads until `n` bytes arrived or two seconds passed.
Bytes ReadFd(int fd, size_t n) {
  Bytes out;
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (out.size() < n && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    uint8_t buf[256];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

Bytes Exchange(int fd, const Bytes& request, size_t replySize) {
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
  return ReadFd(fd, replySize);
}

Bytes ReadChannel(tlksim::Transport& t, size_t n) {
  Bytes out;
  auto deadline = Clock::now() + std::chrono::seconds(2);
  uint8_t buf[256];
  while (out.size() < n && Clock::now() < deadline) {
    long r = t.Read(buf, sizeof buf, 20);
    if (r < 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

const Bytes kBrief32 = Reply(false, 0, {3, 0x00, 1, 0, 0, 255});

TEST(SimPty, ServesHostSessionsOneAfterAnother) {
  tlksim::PtyTarget sim(tlksim::BoardPreset("legacy32"));
  ASSERT_EQ(sim.DevicePath().rfind("/dev/pts/", 0), 0u) << sim.DevicePath();
  for (int session = 0; session < 3; ++session) {
    SCOPED_TRACE(session);
    int fd = OpenRaw(sim.DevicePath());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Hex(Exchange(fd, Legacy(0xC8), kBrief32.size())), Hex(kBrief32));
    close(fd);
  }
  EXPECT_EQ(sim.target().RequestCount(), 3u);
  sim.target().WriteMemory(0x2000, {0xAB});
  int fd = OpenRaw(sim.DevicePath());
  EXPECT_EQ(Hex(Exchange(fd, Legacy(0xD0, {0x00, 0x20}), 4)), Hex(Reply(false, 0, {0xAB})));
  close(fd);
}

// A host that opens the port exclusively and closes it must not lock out the
// next host. Only meaningful for an unprivileged host, so the test runs one
// in a child process when it can.
TEST(SimPty, ExclusiveOpenDoesNotOutliveTheHost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start an unprivileged host";
  tlksim::PtyTarget sim(tlksim::BoardPreset("legacy32"));
  ASSERT_EQ(chmod(sim.DevicePath().c_str(), 0666), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = OpenRaw(sim.DevicePath());
    if (fd < 0 || ioctl(fd, TIOCEXCL) != 0) _exit(4);
    close(fd);
    // The board clears the flag when it sees the close; allow it a moment.
    for (int attempt = 0; attempt < 400; ++attempt) {
      fd = OpenRaw(sim.DevicePath());
      if (fd >= 0) _exit(Exchange(fd, Legacy(0xC8), kBrief32.size()) == kBrief32 ? 0 : 5);
      usleep(5000);
    }
    _exit(6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SimChannel, PacingDelayAndIdleGap) {
  tlksim::ServeOptions paced;
  paced.paceBaud = 9600;
  {
    tlksim::ChannelTarget sim(tlksim::BoardPreset("legacy32"), {}, paced);
    Bytes request = Legacy(0xC0);
    auto start = Clock::now();
    ASSERT_TRUE(sim.host().Write(request.data(), request.size()));
    Bytes reply = ReadChannel(sim.host(), 38);
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(reply.size(), 38u);
    // 41 bytes of ten bit times each at 9600 bit/s cannot take less.
    EXPECT_GE(elapsed, std::chrono::microseconds(41 * 10 * 1'000'000 / 9600));
  }
  {
    tlksim::Faults late;
    late.replyDelay = std::chrono::milliseconds(30);
    tlksim::ChannelTarget sim(tlksim::BoardPreset("legacy32"), late);
    Bytes request = Legacy(0xC8);
    auto start = Clock::now();
    sim.host().Write(request.data(), request.size());
    EXPECT_EQ(Hex(ReadChannel(sim.host(), kBrief32.size())), Hex(kBrief32));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  }
  {
    tlksim::ServeOptions shortGap;
    shortGap.idleGap = std::chrono::milliseconds(5);
    tlksim::ChannelTarget sim(tlksim::BoardPreset("legacy32"), {}, shortGap);
    const Bytes read = Legacy(0x01, {4, 0x00, 0x20});
    const Bytes head(read.begin(), read.begin() + 3), tail(read.begin() + 3, read.end());
    sim.host().Write(head.data(), head.size());
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!sim.target().InFrame() && Clock::now() < deadline) std::this_thread::yield();
    while (sim.target().InFrame() && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(sim.target().InFrame());
    // After the gap the rest of the cut read is noise: the first reply is
    // the one to the next request.
    const Bytes stream = Cat(tail, Legacy(0xC8));
    sim.host().Write(stream.data(), stream.size());
    EXPECT_EQ(Hex(ReadChannel(sim.host(), kBrief32.size())), Hex(kBrief32));
  }
}

// Runs tlk-sim with `args`; returns its pid and a pipe from its stdout
// (and one from its stderr when `err` is given).
pid_t Spawn(const std::vector<std::string>& args, int* out, int* err = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  int errFds[2] = {-1, -1};
  if (err && pipe2(errFds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    if (err) dup2(errFds[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  *out = fds[0];
  if (err) {
    close(errFds[1]);
    *err = errFds[0];
  }
  return pid;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class SimExe : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("TLK_SIM_EXE");
    if (!exe) GTEST_SKIP() << "TLK_SIM_EXE not set";
    m_exe = exe;
  }
  std::string m_exe;
};

TEST_F(SimExe, PrintsThePathServesAndStopsOnSignal) {
  char dir[] = "/tmp/tlksim-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string link = std::string(dir) + "/port";
  int out = -1;
  pid_t pid = Spawn({m_exe, "--board", "legacy16", "--com", "7", "--link", link}, &out);
  ASSERT_GT(pid, 0);
  std::string path = ReadLine(out);
  EXPECT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
  EXPECT_EQ(ReadLine(out), "TLK_COM7=" + path);
  int fd = OpenRaw(link);
  ASSERT_GE(fd, 0);
  Bytes brief16 = Reply(false, 0, {2, 0x01, 2, 0, 0, 64});
  EXPECT_EQ(Hex(Exchange(fd, Legacy(0xC8), brief16.size())), Hex(brief16));
  close(fd);
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_NE(access(link.c_str(), F_OK), 0) << "link left behind";
  close(out);
  rmdir(dir);
}

TEST_F(SimExe, ListsVariablesAndRejectsBadOptions) {
  int out = -1;
  pid_t pid = Spawn({m_exe, "--board", "v4", "--list", "--json"}, &out);
  std::string json = ReadAll(out);
  close(out);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(json.front(), '[');
  for (const char* name : {"counter", "ramp", "sine", "cosine", "square", "amplitude", "frequency", "offset"})
    EXPECT_NE(json.find(std::string("{\"name\": \"") + name + "\", \"address\": "), std::string::npos) << name;
  EXPECT_NE(json.find("\"address\": 536871168, \"type\": \"u32\", \"writable\": false"), std::string::npos) << json;
  EXPECT_NE(json.find("\"type\": \"f32\", \"writable\": true"), std::string::npos);

  pid = Spawn({m_exe, "--board", "legacy16", "--list"}, &out);
  std::string table = ReadAll(out);
  close(out);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_NE(table.find("sine       0x802"), std::string::npos) << table;

  for (std::vector<std::string> bad : {std::vector<std::string>{"--board", "nope"}, {"--pace", "fast"}, {"--frobnicate"},
                                        {"--refuse", "0x100"}, {"--com"}}) {
    bad.insert(bad.begin(), m_exe);
    pid = Spawn(bad, &out);
    std::string text = ReadAll(out);
    close(out);
    EXPECT_EQ(Wait(pid), 2) << bad[1];
    EXPECT_TRUE(text.empty()) << bad[1];
  }
}

// A number above an option's limit is refused with a message naming the
// limit, never cut down to it; the largest noise burst (1 MiB) is sent whole.
TEST_F(SimExe, RefusesValuesAboveTheirLimitsByName) {
  const struct {
    std::vector<std::string> args;
    const char* limit;
  } kCases[] = {
      {{"--garbage", "1048577"}, "1048576"},          {{"--delay", "3600001"}, "3600000"},
      {{"--idle-gap", "99999999999"}, "3600000"},     {{"--pace", "100000001"}, "100000000"},
      {{"--drop-byte", "2147483648"}, "2147483647"}, {{"--com", "2147483648"}, "2147483647"},
      {{"--fault-count", "9223372036854775808"}, "9223372036854775807"},
      {{"--busy-polls", "1001"}, "1000"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args{m_exe};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int out = -1, err = -1;
    pid_t pid = Spawn(args, &out, &err);
    ASSERT_GT(pid, 0);
    const std::string text = ReadAll(out);
    const std::string message = ReadAll(err);
    close(out);
    close(err);
    EXPECT_EQ(Wait(pid), 2) << c.args[0];
    EXPECT_TRUE(text.empty()) << c.args[0];
    EXPECT_NE(message.find(c.args[0] + ": " + c.args[1] + " is above the limit of " + c.limit), std::string::npos)
        << message;
  }

  int out = -1;
  pid_t pid = Spawn({m_exe, "--garbage", "1048576"}, &out);
  ASSERT_GT(pid, 0);
  const int fd = OpenRaw(ReadLine(out));
  ASSERT_GE(fd, 0);
  const Bytes request = Legacy(0xC8);
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const size_t want = (1u << 20) + kBrief32.size();
  Bytes got;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::vector<uint8_t> buf(1 << 16);
  while (got.size() < want && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t r = read(fd, buf.data(), buf.size());
    if (r <= 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + r);
  }
  ASSERT_EQ(got.size(), want);
  EXPECT_EQ(std::count(got.begin(), got.begin() + (1 << 20), 0x2B), 0);
  EXPECT_EQ(Hex(Bytes(got.end() - kBrief32.size(), got.end())), Hex(kBrief32));
  close(fd);
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  close(out);
}

// Writes all of `bytes`, reading (and dropping) replies whenever the line is
// full, as a host that never looks at the answers would.
void Flood(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, std::min<size_t>(4096, bytes.size() - done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    pollfd p{fd, POLLIN | POLLOUT, 0};
    poll(&p, 1, 50);
    uint8_t sink[4096];
    if (p.revents & POLLIN) (void)!read(fd, sink, sizeof sink);
  }
}

// Sends `probe` until `answer` comes back: a partial frame the junk left
// behind is dropped after the (short) idle gap, then the probe is served.
// `fd` is non-blocking.
bool Serves(int fd, const Bytes& probe, const Bytes& answer) {
  const std::string want = Hex(answer);
  for (int attempt = 0; attempt < 20; ++attempt) {
    Flood(fd, probe);  // the board may still be busy with the junk
    Bytes got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(100);
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      uint8_t buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
      if (Hex(got).find(want) != std::string::npos) return true;
    }
  }
  return false;
}

// Random and adversarial byte streams from a host over the pty: the
// executable never crashes or hangs, serves the next good request and the
// next host, and still stops cleanly.
TEST_F(SimExe, SurvivesAHostileHostOnThePty) {
  struct Board {
    const char* preset;
    bool v4;
    Bytes probe, answer;
  };
  const Board boards[] = {
      {"legacy16", false, Legacy(0xC8), Reply(false, 0, {2, 0x01, 2, 0, 0, 64})},
      {"v4", true, V4(0x25, {0, 0x82}), VarReply(true, {0x80, 0x20, 0xE8, 0x07, 16, 2})},
  };
  std::mt19937 rng(2024);
  auto random = [&](size_t n) {
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  for (const Board& board : boards) {
    SCOPED_TRACE(board.preset);
    int out = -1;
    pid_t pid = Spawn({m_exe, "--board", board.preset, "--idle-gap", "5"}, &out);
    ASSERT_GT(pid, 0);
    const std::string path = ReadLine(out);
    auto openHost = [&] {
      const int fd = OpenRaw(path);
      if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      return fd;
    };
    int fd = openHost();
    ASSERT_GE(fd, 0);

    // Well-framed requests with any command and payload, in both framings.
    Bytes framed;
    for (int i = 0; i < 400; ++i) {
      const uint8_t command = static_cast<uint8_t>(rng());
      framed = Cat(framed, Request(rng() % 2, command, command < 0xC0 ? random(rng() % 256) : Bytes{}));
    }
    Bytes stuffed;
    for (int i = 0; i < 20; ++i) stuffed = Cat(stuffed, Request(board.v4, 0x02, Bytes(255, 0x2B)));
    const std::pair<const char*, Bytes> bursts[] = {
        {"random bytes", random(64 * 1024)},
        {"start bytes only", Bytes(16 * 1024, 0x2B)},
        {"line synchronisation only", Bytes(16 * 1024, 0x55)},
        {"framed requests", framed},
        {"longest stuffed requests", stuffed},
        {"a cut frame", {0x2B, 0x02, 0xFF, 0x2B}},
    };
    for (const auto& [what, bytes] : bursts) {
      SCOPED_TRACE(what);
      Flood(fd, bytes);
      EXPECT_TRUE(Serves(fd, board.probe, board.answer));
    }
    // A host that leaves mid-frame with replies unread; the next one is served.
    Bytes unread;
    for (int i = 0; i < 200; ++i) unread = Cat(unread, board.probe);
    Flood(fd, Cat(unread, {0x2B, 0x01, 0x10}));
    close(fd);
    fd = openHost();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Serves(fd, board.probe, board.answer)) << "next host";
    close(fd);
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0);
    close(out);
  }
}

}  // namespace
