// The built-in remote-serial plug-in through the public C API: against
// tlk-sim's own TCP listener (raw and RFC 2217) and against a real ser2net
// in front of tlk-sim's pseudo-terminal, started on loopback with a
// generated configuration and stopped afterwards. Faults: a refused
// connection, the server killed mid-session, a slow network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/settings_dir.h"
#include "tlkcom.h"

namespace {


// A child process with its standard output (and error) on pipes; killed
// with SIGTERM, then SIGKILL, when the object goes.
class Child {
 public:
  // If either pipe cannot be made, the constructor returns with m_pid at -1, so Running() is false
  // and Stop() does nothing. O_CLOEXEC keeps the pipe ends out of programs started later; the
  // copies dup2 makes at 1 and 2 do not inherit the flag, so the new program keeps its output.
  explicit Child(std::vector<std::string> argv) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      // execvp wants a null-terminated array of writable pointers. They point into the strings of
      // argv, which must stay unchanged until the call.
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only if execvp failed. _exit leaves without running the exit handlers or flushing
      // the buffers copied from the test process; 127 is the shell's code for a command not found.
      _exit(127);
    }
    // The parent gives up its write ends; while it held them, a read would not see the end of the
    // stream after the child has gone.
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
  }
  ~Child() { Stop(); }
  // One line of standard output (without the newline), "" after `ms`.
  std::string Line(int ms = 20000) { return ReadLine(m_out, &m_outBuffer, ms); }
  // Standard error read so far (waits up to `ms` for more).
  std::string Errors(int ms) {
    // Polls in slices of 50 ms and uses the whole of `ms` unless the stream ends. The text is
    // never cleared, so each call returns everything since the start, and Errors(0) returns it
    // without reading more.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char chunk[512];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{m_err, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(m_err, chunk, sizeof chunk);
      // At the end of the stream poll reports the descriptor at once each time, so without this
      // break the loop would spin until the deadline.
      if (n <= 0) break;
      m_errText.append(chunk, static_cast<size_t>(n));
    }
    return m_errText;
  }
  // Only sends the signal. The process stays unreaped and m_pid stays set until Stop() runs.
  void Kill(int signal = SIGKILL) {
    if (m_pid > 0) kill(m_pid, signal);
  }
  // May be called again, as the destructor does after an explicit Stop(): the first call leaves
  // m_pid at -1. SIGTERM gets about 100 x 20 ms = 2 s to work before SIGKILL and a blocking wait.
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      // With WNOHANG waitpid returns 0 while the child still runs and its pid once it is reaped.
      // Clearing m_pid then keeps the SIGKILL below from going to a number the system may have
      // given to another process.
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
    if (m_out >= 0) close(m_out);
    if (m_err >= 0) close(m_err);
    m_out = m_err = -1;
  }
  bool Running() const { return m_pid > 0; }

 private:
  // Reads whatever is there and hands out one line, keeping the rest for the next call: "a\nb"
  // returns "a" and leaves "b". A partial line also stays buffered at the deadline. An empty line
  // and a timeout both give "".
  static std::string ReadLine(int fd, std::string* buffer, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (buffer->find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer->append(chunk, static_cast<size_t>(n));
    }
    const size_t nl = buffer->find('\n');
    if (nl == std::string::npos) return "";
    std::string line = buffer->substr(0, nl);
    buffer->erase(0, nl + 1);
    return line;
  }

  pid_t m_pid = -1;
  int m_out = -1;
  int m_err = -1;
  std::string m_outBuffer;
  std::string m_errText;
};

// Empty when the variable is not set; the fixture's SetUp turns that into a failure.
std::string SimExe() {
  const char* v = std::getenv("TLK_SIM_EXE");
  return v != nullptr ? v : "";
}

// A loopback port nobody listens on (bound, then released).
uint16_t FreePort() {
  // The port in `a` is 0, so bind lets the system choose a free one and getsockname reads the
  // choice back.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Makes a complete connection and drops it at once, so the server sees a short-lived client for
// every successful probe.
bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool WaitAccepting(uint16_t port) {
  // 400 tries 25 ms apart, about 10 s, for a server that is still starting.
  for (int i = 0; i < 400; ++i) {
    if (Accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Takes the digits after the last colon: "host:4567" gives 4567. A line without a colon, such as
// the "" of a timeout, gives 0, which the callers reject.
uint16_t PortOf(const std::string& line) {
  const size_t colon = line.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
}

// Memory with every byte value, 0xFF and the frame start byte included.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> p(n);
  // Every third byte is 0xFF, which telnet, and so RFC 2217, must escape in the data. The others
  // step by 37: index 1 gives 37 + 43 = 80, index 2 gives 117. 0x2B itself first comes at index
  // 256, so only in longer blocks.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i % 3 == 0 ? 0xFF : i * 37 + 0x2B);
  return p;
}

// The size is cast to 16 bits, so n must not exceed 65535. A failed ASSERT leaves only this
// helper; the calling test goes on. Results are compared with >= 0 because success codes can be
// positive.
void ExpectMemoryRoundTrip(TlkHandle h, uint64_t address, size_t n) {
  const std::vector<uint8_t> pattern = Pattern(n);
  ASSERT_GE(TlkWriteDataMem(h, pattern.data(), address, static_cast<uint16_t>(n)), 0);
  std::vector<uint8_t> back(n);
  ASSERT_GE(TlkReadDataMem(h, back.data(), address, static_cast<uint16_t>(n)), 0);
  EXPECT_EQ(pattern, back);
}

class RemoteSerialTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no Child is started with an
  // empty program name.
  void SetUp() override { ASSERT_FALSE(SimExe().empty()) << "run through ctest"; }
  tlk::test::TempSettingsDir m_dir;
};

TEST_F(RemoteSerialTest, RawAndRfc2217AgainstTheSimulatorsListener) {
  // Free memory of each board, away from its live variables.
  const std::pair<const char*, uint64_t> boards[] = {{"legacy32", 0x8000}, {"v4", 0x20008000}};
  for (const auto& [board, base] : boards) {
    // With port 0 the simulator picks the port itself and names it in its first line of output.
    // One process serves the raw and the RFC 2217 session one after the other.
    Child sim({SimExe(), "--board", board, "--tcp", "0"});
    const uint16_t port = PortOf(sim.Line());
    ASSERT_NE(0, port) << board;
    for (int rfc : {0, 1}) {
      SCOPED_TRACE(std::string(board) + (rfc ? " rfc2217" : " raw"));
      const std::wstring connect = L"TCP;host=127.0.0.1;port=" + std::to_wstring(port) +
                                   L";rfc2217=" + std::to_wstring(rfc) + L";speed=57600";
      TlkHandle h = nullptr;
      ASSERT_EQ(TLK_S_OK, TlkOpenComEx(&h, connect.c_str()));
      TlkBoardInfo info{};
      ASSERT_GE(TlkLinSyncAndDetect(h, &info), 0);  // the line synchronisation first
      ExpectMemoryRoundTrip(h, base, 200);
      ExpectMemoryRoundTrip(h, base + 0x1000, 4000);  // cut into frames of at most 255 bytes
      TlkCloseCom(h);
    }
    // The speed was set remotely over RFC 2217.
    EXPECT_NE(std::string::npos, sim.Errors(500).find("line speed set to 57600 bit/s"))
        << sim.Errors(0);
  }
}

// Late answers over TCP: the simulator answers two memory reads in a row
// 1 s late, more than four budgets (timeout=100: 3 x 40 + 100 ms for the
// first bytes).
// Every read returns its own bytes or a code, raw and with RFC 2217.
TEST_F(RemoteSerialTest, LateAnswersAreNeverTakenForAnotherReadsAnswer) {
  const uint64_t base = 0x20008000;
  const std::vector<uint8_t> pattern = Pattern(512);
  for (int rfc : {0, 1}) {
    SCOPED_TRACE(rfc ? "rfc2217" : "raw");
    Child sim({SimExe(), "--board", "v4", "--tcp", "0", "--delay", "1000", "--fault-count", "2",
               "--fault-commands", "0x21,0x22"});
    const uint16_t port = PortOf(sim.Line());
    ASSERT_NE(0, port);
    const std::wstring connect = L"TCP;host=127.0.0.1;port=" + std::to_wstring(port) +
                                 L";rfc2217=" + std::to_wstring(rfc) + L";timeout=100";
    TlkHandle h = nullptr;
    ASSERT_EQ(TLK_S_OK, TlkOpenComEx(&h, connect.c_str()));
    ASSERT_GE(TlkWriteDataMem(h, pattern.data(), base, static_cast<uint16_t>(pattern.size())), 0);
    int good = 0;
    for (uint32_t call = 0; call < 16; ++call) {
      const uint32_t offset = (call * 28) % 500;
      uint8_t data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
      if (TlkReadDataMem(h, data, base + offset, 4) < 0) continue;
      ++good;
      EXPECT_EQ(std::vector<uint8_t>(data, data + 4),
                std::vector<uint8_t>(pattern.begin() + offset, pattern.begin() + offset + 4))
          << "read " << call << " returned another read's bytes";
    }
    EXPECT_GE(good, 8) << "the reads after the late answers work";
    TlkCloseCom(h);
  }
}

TEST_F(RemoteSerialTest, OpenComWithAServerReachesComNAtPort2000PlusN) {
  Child sim({SimExe(), "--tcp", "0"});
  const uint16_t port = PortOf(sim.Line());
  ASSERT_NE(0, port);
  TlkHandle h = nullptr;
  // With the port given explicitly; COM3 would otherwise be port 2002.
  const std::wstring server = L"127.0.0.1:" + std::to_wstring(port);
  ASSERT_EQ(TLK_S_OK, TlkOpenCom(&h, 2, 115200, server.c_str()));
  TlkBoardInfo info{};
  EXPECT_GE(TlkGetInfo(h, &info), 0);
  EXPECT_EQ(TLK_S_OK, TlkAttachThread(h));
  TlkCloseCom(h);
  // Shows that the speed argument of TlkOpenCom reaches the server as a remote speed setting, as
  // speed= does in a connect string.
  EXPECT_NE(std::string::npos, sim.Errors(500).find("line speed set to 115200 bit/s"));
}

TEST_F(RemoteSerialTest, ConnectStringsOfThePlugin) {
  const uint16_t closed = FreePort();
  struct Case {
    std::wstring part;
    TlkResult expected;
  };
  // The first seven strings must fail while being parsed: 70000, for one, does not fit a 16-bit
  // port. The last two are well formed and get as far as the refused connection.
  const Case cases[] = {
      {L"TCP;", TLK_E_CONNECT_STRING},
      {L"TCP;host=127.0.0.1", TLK_E_CONNECT_STRING},            // no port, no COM
      {L"TCP;host=127.0.0.1;port=0", TLK_E_CONNECT_STRING},
      {L"TCP;host=127.0.0.1;port=70000", TLK_E_CONNECT_STRING},
      {L"TCP;host=127.0.0.1;port=2000;speed=0", TLK_E_CONNECT_STRING},
      {L"TCP;host=127.0.0.1;port=2000;rfc2217=2", TLK_E_CONNECT_STRING},
      {L"TCP;host=127.0.0.1;port=2000;colour=red", TLK_E_CONNECT_STRING},
      {L"TCP;127.0.0.1:" + std::to_wstring(closed) + L";COM1", TLK_E_SERVER_CONNECT},
      {L"TCP;host=127.0.0.1;port=" + std::to_wstring(closed), TLK_E_SERVER_CONNECT},
  };
  for (const Case& c : cases) {
    // Starts as a non-null value, so the check for nullptr proves that a failed open clears the
    // handle.
    TlkHandle h = reinterpret_cast<TlkHandle>(0x1);
    EXPECT_EQ(c.expected, TlkOpenComEx(&h, c.part.c_str())) << std::string(c.part.begin(), c.part.end());
    EXPECT_EQ(nullptr, h);
  }
  // Describes the latest failed open, so the last entry of `cases` has to stay one with a refused
  // connection.
  TlkOpenFailure failure{};
  ASSERT_EQ(TLK_S_OK, TlkGetLastOpenFailure(&failure));
  EXPECT_EQ(TLK_E_SERVER_CONNECT, failure.result);
  EXPECT_NE(nullptr, std::strstr(failure.text, "Connection refused")) << failure.text;
  // A refused server with TlkOpenCom: the same code.
  TlkHandle h = nullptr;
  EXPECT_EQ(TLK_E_SERVER_CONNECT,
            TlkOpenCom(&h, 0, 9600, (L"127.0.0.1:" + std::to_wstring(closed)).c_str()));
}

TEST_F(RemoteSerialTest, AServerThatDoesNotConfirmTheSpeedFailsTheNegotiation) {
  // A listener that takes the connection and says nothing.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  // accept is never called: the system completes the connection from the listen queue, so the
  // client connects and then waits for an answer that does not come.
  ASSERT_EQ(0, listen(fd, 1));
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  TlkHandle h = nullptr;
  // There is no rfc2217= here, so the expected error also shows that the negotiation is the
  // default.
  const std::wstring connect = L"TCP;host=127.0.0.1;port=" + std::to_wstring(ntohs(a.sin_port));
  EXPECT_EQ(TLK_E_SERVER_RESPONSE, TlkOpenComEx(&h, connect.c_str()));
  EXPECT_EQ(nullptr, h);
  char text[256];
  TlkGetErrorMessage(static_cast<uint32_t>(TLK_E_SERVER_RESPONSE), text, sizeof text);
  EXPECT_STREQ("Response from the server was bad.\r\n", text);
  TlkOpenFailure failure{};
  ASSERT_EQ(TLK_S_OK, TlkGetLastOpenFailure(&failure));
  EXPECT_NE(nullptr, std::strstr(failure.text, "did not confirm the line speed")) << failure.text;
  close(fd);
}

TEST_F(RemoteSerialTest, ServerKilledMidSessionEndsTheCallAndTheNextOpenWorks) {
  Child sim({SimExe(), "--tcp", "0"});
  const uint16_t port = PortOf(sim.Line());
  ASSERT_NE(0, port);
  const std::wstring connect = L"TCP;host=127.0.0.1;port=" + std::to_wstring(port) + L";rfc2217=0";
  TlkHandle h = nullptr;
  ASSERT_EQ(TLK_S_OK, TlkOpenComEx(&h, connect.c_str()));
  TlkBoardInfo info{};
  ASSERT_GE(TlkGetInfo(h, &info), 0);
  // SIGKILL first, so the simulator cannot close the session in an orderly way; Stop() then reaps
  // it, which ensures that it is gone before the read.
  sim.Kill();
  sim.Stop();
  uint8_t b[16];
  const auto start = std::chrono::steady_clock::now();
  const TlkResult hr = TlkReadDataMem(h, b, 0x100, sizeof b);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The first call may notice the closed connection or run into its timeout, so both codes pass.
  // The second call must report the loss.
  EXPECT_TRUE(hr == TLK_E_REMOTE_LOST || hr == TLK_E_RESPONSE_TIMEOUT) << std::hex << hr;
  EXPECT_EQ(TLK_E_REMOTE_LOST, TlkReadDataMem(h, b, 0x100, sizeof b));
  char text[256] = {};
  EXPECT_GT(TlkGetErrorMessage2(h, static_cast<uint32_t>(TLK_E_REMOTE_LOST), text, sizeof text), 0u);
  TlkCloseCom(h);

  // The same port again, so that the unchanged connect string reaches the new process.
  Child again({SimExe(), "--tcp", std::to_string(port)});
  ASSERT_EQ(port, PortOf(again.Line()));
  ASSERT_EQ(TLK_S_OK, TlkOpenComEx(&h, connect.c_str()));
  EXPECT_GE(TlkGetInfo(h, &info), 0);
  TlkCloseCom(h);
}

TEST_F(RemoteSerialTest, SlowNetworkWithinTheTimeout) {
  // The delay lies between what the default wait allows and the 3000 given with timeout=, so the
  // same target first fails and then answers.
  Child sim({SimExe(), "--tcp", "0", "--delay", "600"});
  const uint16_t port = PortOf(sim.Line());
  ASSERT_NE(0, port);
  TlkHandle h = nullptr;
  // Without more time an answer 150 ms late is missed ...
  ASSERT_EQ(TLK_S_OK, TlkOpenComEx(&h, (L"TCP;host=127.0.0.1;port=" + std::to_wstring(port)).c_str()));
  TlkBoardInfo info{};
  EXPECT_LT(TlkGetInfo(h, &info), 0);
  TlkCloseCom(h);
  // ... and with timeout= it is taken.
  ASSERT_EQ(TLK_S_OK, TlkOpenComEx(&h, (L"TCP;host=127.0.0.1;port=" + std::to_wstring(port) +
                                         L";timeout=3000").c_str()));
  EXPECT_GE(TlkGetInfo(h, &info), 0);
  ExpectMemoryRoundTrip(h, 0x8000, 64);
  TlkCloseCom(h);
}

// ---- Against a real ser2net -----------------------------------------------

std::string Ser2net() {
  for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

TEST_F(RemoteSerialTest, ThroughSer2netRawAndRfc2217) {
  if (Ser2net().empty()) GTEST_SKIP() << "ser2net is not installed (scripts/deps installs it)";
  // One board behind each accepter: a device serves one connection.
  Child sim({SimExe(), "--board", "v4"});
  const std::string pty = sim.Line();
  ASSERT_FALSE(pty.empty());
  Child simRaw({SimExe(), "--board", "v4"});
  const std::string ptyRaw = simRaw.Line();
  ASSERT_FALSE(ptyRaw.empty());
  const uint16_t telnetPort = FreePort();
  const uint16_t rawPort = FreePort();
  const std::string config = m_dir.path() + "/ser2net.yaml";
  {
    // The inner block closes the stream, and so flushes the file, before ser2net is started and
    // reads it.
    std::ofstream out(config);
    out << "%YAML 1.1\n---\n"
        << "connection: &telnet\n"
        << "  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1," << telnetPort << "\n"
        << "  connector: serialdev," << pty << ",115200n81,local\n"
        << "  options:\n    kickolduser: true\n    chardelay: false\n    dev-to-net-bufsize: 4096\n"
        << "connection: &raw\n"
        << "  accepter: tcp(nodelay),127.0.0.1," << rawPort << "\n"
        << "  connector: serialdev," << ptyRaw << ",115200n81,local\n"
        << "  options:\n    kickolduser: true\n    chardelay: false\n";
  }
  // -n keeps ser2net in the foreground; if it detached, the pid held by Child would not be the
  // server's and Kill() would miss it. Declared after the simulators, it is also destroyed before
  // them, while their terminals still exist.
  Child server({Ser2net(), "-n", "-c", config, "-P", m_dir.path() + "/ser2net.pid"});
  ASSERT_TRUE(WaitAccepting(telnetPort)) << server.Errors(500);
  ASSERT_TRUE(WaitAccepting(rawPort)) << server.Errors(500);
  for (const std::wstring& connect :
       {L"TCP;host=127.0.0.1;port=" + std::to_wstring(telnetPort) + L";rfc2217=1;speed=115200",
        L"TCP;host=127.0.0.1;port=" + std::to_wstring(rawPort) + L";rfc2217=0"}) {
    SCOPED_TRACE(std::string(connect.begin(), connect.end()));
    TlkHandle h = nullptr;
    // ser2net may still be closing the previous connection's device.
    TlkResult hr = TLK_E_FAIL;
    // Up to 40 tries 100 ms apart, about 4 s. The probes of WaitAccepting count as previous
    // connections too.
    for (int i = 0; i < 40 && hr != TLK_S_OK; ++i) {
      hr = TlkOpenComEx(&h, connect.c_str());
      if (hr != TLK_S_OK) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(TLK_S_OK, hr);
    TlkBoardInfo info{};
    ASSERT_GE(TlkLinSyncAndDetect(h, &info), 0);
    ExpectMemoryRoundTrip(h, 0x20008000, 240);
    ExpectMemoryRoundTrip(h, 0x20009000, 3000);
    TlkCloseCom(h);
  }
  // ser2net killed mid-session: the call ends with a code.
  TlkHandle h = nullptr;
  ASSERT_EQ(TLK_S_OK, TlkOpenComEx(&h, (L"TCP;host=127.0.0.1;port=" + std::to_wstring(rawPort) +
                                         L";rfc2217=0").c_str()));
  TlkBoardInfo info{};
  ASSERT_GE(TlkGetInfo(h, &info), 0);
  // Only ser2net is killed. The board behind it still runs, so the failure below comes from the
  // lost connection and not from a silent target.
  server.Kill();
  server.Stop();
  uint8_t b[8];
  EXPECT_LT(TlkReadDataMem(h, b, 0x100, sizeof b), 0);
  TlkCloseCom(h);
}

}  // namespace
