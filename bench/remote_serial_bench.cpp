// Benchmarks of the remote-serial plug-in: one exchange (a 4-byte variable
// read) through a tuned ser2net (tcp(nodelay), chardelay off, 4 KiB device
// buffer) in front of a virtual board's pseudo-terminal, beside the bare
// write/poll/read round trip of the same request bytes through the same
// ser2net in the same run (counter "ratio" = exchange / bare; goal at most
// 1.15); the same over tlk-sim's own TCP listener; and the goodput of 32 KiB
// memory reads through ser2net. ser2net is started on loopback with a
// generated configuration and stopped at the end; without it those
// benchmarks are skipped.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tlkcom.h"
#include "tlksim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kAddress = 0x8000;  // free memory of the legacy32 board

uint16_t FreePort() {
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

int Dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The legacy 32-bit variable read of 4 bytes at kAddress, as on the wire.
std::vector<uint8_t> ReadVarFrame() {
  std::vector<uint8_t> f = {0x2B, 0xE2, static_cast<uint8_t>(kAddress), static_cast<uint8_t>(kAddress >> 8),
                            static_cast<uint8_t>(kAddress >> 16), static_cast<uint8_t>(kAddress >> 24)};
  uint8_t sum = 0;
  for (size_t i = 1; i < f.size(); ++i) sum = static_cast<uint8_t>(sum + f[i]);
  f.push_back(static_cast<uint8_t>(-sum));
  return f;
}

// Reads until `want` bytes came (want 0: until 200 ms of quiet); the count.
size_t ReadAnswer(int fd, size_t want) {
  uint8_t buffer[512];
  size_t got = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, want == 0 ? 200 : 2000) <= 0) return got;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return got;
    got += static_cast<size_t>(n);
    if (want != 0 && got >= want) return got;
  }
}

// A TCP listener of the simulator, served by a thread of its own.
class TcpBoard {
 public:
  TcpBoard() : m_target(tlksim::BoardPreset("legacy32"), {}), m_tcp(0) {
    m_thread = std::thread([this] { tlksim::Serve(m_target, m_tcp, m_stop); });
  }
  ~TcpBoard() {
    m_stop = true;
    m_thread.join();
  }
  uint16_t Port() const { return m_tcp.Port(); }

 private:
  tlksim::Target m_target;
  tlksim::TcpTransport m_tcp;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// ser2net in front of two virtual boards: one for the bare round trips, one
// for the library (raw and RFC 2217 accepters).
class Ser2net {
 public:
  Ser2net()
      : m_bareBoard(tlksim::BoardPreset("legacy32")),
        m_rawBoard(tlksim::BoardPreset("legacy32")),
        m_telnetBoard(tlksim::BoardPreset("legacy32")) {
    const char* exe = access("/usr/sbin/ser2net", X_OK) == 0 ? "/usr/sbin/ser2net" : nullptr;
    if (exe == nullptr) return;
    char dir[] = "/tmp/tlk-ser2net-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    m_dir = dir;
    bare = FreePort();
    raw = FreePort();
    telnet = FreePort();
    std::ofstream out(m_dir + "/ser2net.yaml");
    out << "%YAML 1.1\n---\n";
    auto connection = [&](const char* name, const std::string& accepter, uint16_t port, const std::string& device) {
      out << "connection: &" << name << "\n  accepter: " << accepter << ",127.0.0.1," << port
          << "\n  connector: serialdev," << device << ",115200n81,local\n"
          << "  options:\n    kickolduser: true\n    chardelay: false\n    dev-to-net-bufsize: 4096\n";
    };
    connection("bare", "tcp(nodelay)", bare, m_bareBoard.DevicePath());
    connection("raw", "tcp(nodelay)", raw, m_rawBoard.DevicePath());
    connection("telnet", "telnet(rfc2217),tcp(nodelay)", telnet, m_telnetBoard.DevicePath());
    out.close();
    m_pid = fork();
    if (m_pid == 0) {
      const std::string config = m_dir + "/ser2net.yaml";
      const std::string pid = m_dir + "/ser2net.pid";
      execl(exe, exe, "-n", "-c", config.c_str(), "-P", pid.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 400; ++i) {
      const int fd = Dial(telnet);
      if (fd >= 0) {
        close(fd);
        ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Ser2net() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
  }
  bool ready = false;
  uint16_t bare = 0, raw = 0, telnet = 0;

 private:
  tlksim::PtyTarget m_bareBoard;
  tlksim::PtyTarget m_rawBoard;
  tlksim::PtyTarget m_telnetBoard;
  std::string m_dir;
  pid_t m_pid = -1;
};

Ser2net* g_server = nullptr;  // started on first use, stopped at the end of main

Ser2net& TheSer2net() {
  if (g_server == nullptr) g_server = new Ser2net();
  return *g_server;
}

TlkHandle OpenRemote(uint16_t port, bool rfc2217) {
  const std::wstring connect =
      L"TCP;host=127.0.0.1;port=" + std::to_wstring(port) + L";rfc2217=" + (rfc2217 ? L"1" : L"0");
  TlkHandle h = nullptr;
  for (int i = 0; i < 20 && h == nullptr; ++i) {
    if (TlkOpenComEx(&h, connect.c_str()) != TLK_S_OK) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  TlkBoardInfo info{};
  if (h != nullptr && TlkGetInfo(h, &info) < 0) {
    TlkCloseCom(h);
    h = nullptr;
  }
  return h;
}

// Alternates the bare round trip on `bareFd` and the library's exchange on
// `h`, timing each; reports both and their ratio.
void ExchangeBesideBare(benchmark::State& state, TlkHandle h, int bareFd) {
  if (h == nullptr || bareFd < 0) {
    state.SkipWithError("no connection");
    return;
  }
  const std::vector<uint8_t> frame = ReadVarFrame();
  if (write(bareFd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
    state.SkipWithError("bare write failed");
    return;
  }
  const size_t answer = ReadAnswer(bareFd, 0);
  if (answer < 7) {
    state.SkipWithError("no bare answer");
    return;
  }
  double bareNs = 0, exchangeNs = 0;
  uint8_t value[4];
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (write(bareFd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()) ||
        ReadAnswer(bareFd, answer) != answer) {
      state.SkipWithError("bare round trip failed");
      return;
    }
    auto t1 = Clock::now();
    if (TlkReadVar(h, value, kAddress, 4) < 0) {
      state.SkipWithError("exchange failed");
      return;
    }
    auto t2 = Clock::now();
    bareNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    exchangeNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = bareNs / n / 1000.0;
  state.counters["exchange_us"] = exchangeNs / n / 1000.0;
  state.counters["ratio"] = exchangeNs / bareNs;
}

void BM_RemoteExchangeThroughSer2net(benchmark::State& state) {
  Ser2net& server = TheSer2net();
  if (!server.ready) {
    state.SkipWithError("ser2net is not installed");
    return;
  }
  const bool rfc2217 = state.range(0) != 0;
  TlkHandle h = OpenRemote(rfc2217 ? server.telnet : server.raw, rfc2217);
  const int fd = Dial(server.bare);
  ExchangeBesideBare(state, h, fd);
  if (fd >= 0) close(fd);
  if (h != nullptr) TlkCloseCom(h);
  state.SetLabel(rfc2217 ? "ser2net telnet(rfc2217)" : "ser2net raw tcp");
}
BENCHMARK(BM_RemoteExchangeThroughSer2net)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

void BM_RemoteExchangeThroughSimTcp(benchmark::State& state) {
  TcpBoard bareBoard;
  TcpBoard board;
  TlkHandle h = OpenRemote(board.Port(), false);
  const int fd = Dial(bareBoard.Port());
  ExchangeBesideBare(state, h, fd);
  if (fd >= 0) close(fd);
  if (h != nullptr) TlkCloseCom(h);
  state.SetLabel("tlk-sim --tcp, raw");
}
BENCHMARK(BM_RemoteExchangeThroughSimTcp)->UseRealTime()->MinTime(1.0);

void BM_RemoteMemoryGoodputThroughSer2net(benchmark::State& state) {
  Ser2net& server = TheSer2net();
  if (!server.ready) {
    state.SkipWithError("ser2net is not installed");
    return;
  }
  const bool rfc2217 = state.range(0) != 0;
  TlkHandle h = OpenRemote(rfc2217 ? server.telnet : server.raw, rfc2217);
  if (h == nullptr) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<uint8_t> block(32768);
  for (auto _ : state) {
    if (TlkReadDataMem(h, block.data(), kAddress, static_cast<uint16_t>(block.size())) < 0) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
  TlkCloseCom(h);
  state.SetLabel(rfc2217 ? "32 KiB, ser2net telnet(rfc2217)" : "32 KiB, ser2net raw tcp");
}
BENCHMARK(BM_RemoteMemoryGoodputThroughSer2net)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_server;  // stops ser2net
  return 0;
}
