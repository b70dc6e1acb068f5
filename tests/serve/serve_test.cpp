// tlk serve through the real path: the tool as a child process in front of
// tlk-sim boards, clients through the public C API and the built-in
// board-server plug-in, and raw TCP where a test needs bytes the plug-in
// would never send. Covers sharing one board between clients, the feature
// lock table across two clients, the open refusals, the token, the request
// limits and the faults (a client killed, a line lost, the server killed).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "serve/serve_process.h"
#include "tlkcom.h"
#include "tools/tools_runner.h"

namespace {

using tlkserve::ServeProcess;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kScratch = 0x20004000;  // free memory of the v4 board
constexpr uint64_t kCounter = 0x20000100;  // milliseconds since start

class Session {
public:
  explicit Session(const std::wstring& connect) { m_result = TlkOpenComEx(&m_h, connect.c_str()); }
  ~Session() { TlkCloseCom(m_h); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  TlkHandle get() const { return m_h; }
  TlkResult result() const { return m_result; }

private:
  TlkHandle m_h = nullptr;
  TlkResult m_result = TLK_E_FAIL;
};

std::string Message(TlkResult code) {
  char text[256] = {};
  TlkGetErrorMessage(static_cast<uint32_t>(code), text, sizeof text);
  return text;
}

// A V4 exchange of `command` with no payload, for the lock table: the
// server decides before the line whether the command may go.
TlkResult Packet(TlkHandle h, uint8_t command) {
  uint8_t response[64];
  uint16_t received = 0;
  return TlkSendRecvPacketV4(h, command, nullptr, 0, response, sizeof response, &received, 0);
}

// A raw client connection to the server, speaking the wire format itself.
class RawClient {
public:
  explicit RawClient(int port, bool preamble = true) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    timeval tv{10, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (preamble) Send({'T', 'L', 'K', 1});
  }
  ~RawClient() { close(m_fd); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(const std::vector<uint8_t>& bytes) {
    (void)!write(m_fd, bytes.data(), bytes.size());
  }
  static std::vector<uint8_t> Frame(uint8_t kind, const std::vector<uint8_t>& body, uint32_t sequence = 7,
                                    uint8_t reserved = 0, int length = -1) {
    const uint32_t n = length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(body.size());
    std::vector<uint8_t> out{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), kind, reserved,
                             static_cast<uint8_t>(sequence), static_cast<uint8_t>(sequence >> 8),
                             static_cast<uint8_t>(sequence >> 16), static_cast<uint8_t>(sequence >> 24)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  void Hello(const std::string& token) { Send(Frame(0x01, std::vector<uint8_t>(token.begin(), token.end()))); }

  // The next reply: its kind, result, the rest of its body and its
  // sequence number; false when the connection ended instead.
  bool Reply(uint8_t* kind, TlkResult* result, std::string* rest = nullptr, uint32_t* sequence = nullptr) {
    uint8_t header[8];
    if (!ReadAll(header, 8)) return false;
    const size_t n = header[0] | header[1] << 8;
    std::vector<uint8_t> body(n);
    if (n < 4 || !ReadAll(body.data(), n)) return false;
    *kind = header[2];
    if (sequence != nullptr)
      *sequence = header[4] | header[5] << 8 | header[6] << 16 | static_cast<uint32_t>(header[7]) << 24;
    *result = static_cast<TlkResult>(body[0] | body[1] << 8 | body[2] << 16 | static_cast<uint32_t>(body[3]) << 24);
    if (rest != nullptr) rest->assign(body.begin() + 4, body.end());
    return true;
  }
  // True when the server closed the connection.
  bool Closed() {
    uint8_t b;
    return recv(m_fd, &b, 1, 0) == 0;
  }

private:
  bool ReadAll(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t got = recv(m_fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int m_fd = -1;
};

std::string TokenOf(int port) {
  std::ifstream in(std::string(std::getenv("TLK_SETTINGS_DIR")) + "/serve-" + std::to_string(port) + ".token");
  std::string token;
  std::getline(in, token);
  return token;
}

// Waits (up to 20 s) until board COM `com` has `clients` clients attached,
// as the server's status says; false when it never has.
bool WaitForClients(int port, int com, size_t clients) {
  RawClient raw(port);
  raw.Hello(TokenOf(port));
  uint8_t kind = 0;
  TlkResult result = -1;
  if (!raw.Reply(&kind, &result) || result != TLK_S_OK) return false;
  for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
    std::string status;
    raw.Send(RawClient::Frame(0x05, {}));
    if (!raw.Reply(&kind, &result, &status)) return false;
    const nlohmann::json doc = nlohmann::json::parse(status);
    for (const auto& b : doc["boards"])
      if (b["com"] == com && b["clients"] == clients) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class ServeTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* tool = std::getenv("TLK_EXE");
    const char* sim = std::getenv("TLK_SIM_EXE");
    if (tool == nullptr || sim == nullptr || access(tool, X_OK) != 0 || access(sim, X_OK) != 0)
      GTEST_SKIP() << "tlk and tlk-sim are not built";
  }
};

TEST_F(ServeTest, ClientsOnOneBoardGetTheirOwnWholeExchanges) {
  ServeProcess server({"--sim", "v4"});
  ASSERT_GT(server.port(), 0) << server.listening();
  // Four clients, each writing its own pattern and reading it back while
  // the others do the same: an exchange cut into by another client's, or
  // an answer handed to the wrong client, shows as a wrong block.
  constexpr int kClients = 4;
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      Session s(server.connect(1));
      if (s.result() < 0) {
        ++failed;
        return;
      }
      const uint64_t address = kScratch + 0x100 * static_cast<uint64_t>(c);
      uint32_t lastCounter = 0;
      for (int i = 0; i < 40; ++i) {
        uint8_t out[96], in[96] = {};
        for (size_t k = 0; k < sizeof out; ++k) out[k] = static_cast<uint8_t>(c * 61 + i * 7 + k);
        if (TlkWriteDataMem(s.get(), out, address, sizeof out) < 0 ||
            TlkReadDataMem(s.get(), in, address, sizeof in) < 0) {
          ++failed;
          return;
        }
        if (std::memcmp(out, in, sizeof out) != 0) ++wrong;
        uint32_t counter = 0;
        if (TlkReadVar32(s.get(), &counter, kCounter) < 0) ++failed;
        if (counter < lastCounter) ++wrong;  // the board's clock never runs back
        lastCounter = counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(0, server.stop(SIGTERM)) << "a clean stop (and, under the sanitizers, no leak)";
}

TEST_F(ServeTest, OneSessionFromTwoThreadsKeepsItsRequestsApart) {
  // Feature locks come without the session lock, beside another thread's
  // exchanges on the same session: each request must get its own reply.
  ServeProcess server({"--sim", "v4"});
  ASSERT_GT(server.port(), 0) << server.listening();
  Session s(server.connect(1));
  ASSERT_GE(s.result(), 0);
  std::atomic<int> wrong{0};
  std::thread locker([&] {
    if (TlkAttachThread(s.get()) != TLK_S_OK) ++wrong;
    for (int i = 0; i < 100; ++i) {
      if (TlkLockFeature(s.get(), TLK_FEATURE_SCOPE) != TLK_S_OK) ++wrong;
      if (TlkUnlockFeature(s.get(), TLK_FEATURE_SCOPE) != TLK_S_OK) ++wrong;
    }
    TlkDetachThread(s.get());
  });
  for (int i = 0; i < 100; ++i) {
    uint8_t out[32], in[32] = {};
    for (size_t k = 0; k < sizeof out; ++k) out[k] = static_cast<uint8_t>(i + k);
    if (TlkWriteDataMem(s.get(), out, kScratch, sizeof out) < 0 || TlkReadDataMem(s.get(), in, kScratch, sizeof in) < 0 ||
        std::memcmp(out, in, sizeof out) != 0)
      ++wrong;
  }
  locker.join();
  EXPECT_EQ(0, wrong.load());
}

TEST_F(ServeTest, ABoardBehindASerialToNetworkServerIsServedToo) {
  // tlk-sim's TCP listener stands in for ser2net; the server opens the line
  // with the remote-serial plug-in and gives it the first free number.
  tlktools::SimTarget remote("v4", {"--tcp", "0"});
  ASSERT_FALSE(remote.device().empty());
  ServeProcess server({"-c", "TCP;" + remote.device() + ";rfc2217=0;speed=115200"});
  ASSERT_GT(server.port(), 0) << server.listening();
  Session a(server.connect(1)), b(server.connect(1, L"speed=115200"));
  ASSERT_GE(a.result(), 0);
  ASSERT_GE(b.result(), 0);
  const uint8_t out[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  uint8_t in[8] = {};
  EXPECT_GE(TlkWriteDataMem(a.get(), out, kScratch, sizeof out), 0);
  EXPECT_GE(TlkReadDataMem(b.get(), in, kScratch, sizeof in), 0);
  EXPECT_EQ(0, std::memcmp(out, in, sizeof out));
  // Its speed is the connect string's: another one is refused even alone.
  Session other(L"SERVER;127.0.0.1:" + std::to_wstring(server.port()) + L";COM1;speed=9600");
  EXPECT_EQ(TLK_E_SERVER_PORT_SPEED, other.result());
}

TEST_F(ServeTest, FeatureLocksAcrossTwoClients) {
  ServeProcess server({"--sim", "v4"});
  ASSERT_GT(server.port(), 0) << server.listening();
  Session a(server.connect(1));
  Session b(server.connect(1));
  ASSERT_GE(a.result(), 0);
  ASSERT_GE(b.result(), 0);

  struct Row {
    int feature;
    uint8_t command;  // a command of that feature
    uint8_t other;    // a command of another feature
  };
  const Row rows[] = {
      {TLK_FEATURE_MEMORY, 0x21, 0x27}, {TLK_FEATURE_SCOPE, 0x27, 0x21}, {TLK_FEATURE_RECORDER, 0x24, 0x21},
      {TLK_FEATURE_APPCMD, 0xC6, 0x21}, {TLK_FEATURE_SFIO, 0xCA, 0x21},  {TLK_FEATURE_PIPE, 0x28, 0x21},
      {TLK_FEATURE_SCOPE, 0xC5, 0x21},  // the legacy scope read
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("feature " + std::to_string(r.feature) + ", command " + std::to_string(r.command));
    ASSERT_EQ(TLK_S_OK, TlkLockFeature(a.get(), r.feature));
    EXPECT_EQ(TLK_E_FEATURE_NOT_LOCKED, Packet(b.get(), r.command));
    EXPECT_EQ(TLK_S_OK, TlkLockFeature(a.get(), r.feature));  // again: still its own
    EXPECT_EQ(TLK_E_FEATURE_LOCKED, TlkLockFeature(b.get(), r.feature));
    EXPECT_EQ(TLK_E_FEATURE_LOCKED, TlkUnlockFeature(b.get(), r.feature));
    EXPECT_NE(TLK_E_FEATURE_NOT_LOCKED, Packet(a.get(), r.command));
    EXPECT_NE(TLK_E_FEATURE_NOT_LOCKED, Packet(b.get(), r.other));
    EXPECT_EQ(TLK_S_OK, TlkUnlockFeature(a.get(), r.feature));
    EXPECT_NE(TLK_E_FEATURE_NOT_LOCKED, Packet(b.get(), r.command));
    EXPECT_EQ(TLK_S_OK, TlkLockFeature(b.get(), r.feature));
    EXPECT_EQ(TLK_S_OK, TlkUnlockFeature(b.get(), r.feature));
  }
  // The services themselves: a recorder start of a client that does not
  // hold the locked recorder is refused with the server's text.
  ASSERT_EQ(TLK_S_OK, TlkLockFeature(a.get(), TLK_FEATURE_RECORDER));
  const TlkResult refused = TlkControlRecorder(b.get(), 0, TLK_RECCTL_START);
  EXPECT_EQ(TLK_E_FEATURE_NOT_LOCKED, refused);
  EXPECT_EQ("The feature must be locked before using it.\r\n", Message(refused));
  uint32_t counter = 0;
  EXPECT_GE(TlkReadVar32(b.get(), &counter, kCounter), 0);  // memory stays free

  // tlk ports on a client lists the board with its clients and the lock.
  const tlktools::RunResult ports =
      tlktools::RunTool({"ports", "--server", "127.0.0.1:" + std::to_string(server.port()), "--json"});
  ASSERT_EQ(0, ports.exitCode) << ports.err;
  const nlohmann::json listed = nlohmann::json::parse(ports.out);
  ASSERT_EQ(1u, listed["boards"].size());
  const nlohmann::json& board = listed["boards"][0];
  EXPECT_EQ(1, board["com"]);
  EXPECT_EQ(2, board["clients"]);
  ASSERT_EQ(1u, board["locks"].size());
  EXPECT_EQ(TLK_FEATURE_RECORDER, board["locks"][0]["feature"]);
  EXPECT_GT(board["exchanges"].get<int>(), 0);
  const tlktools::RunResult text = tlktools::RunTool({"ports", "--server", "127.0.0.1:" + std::to_string(server.port())});
  EXPECT_NE(std::string::npos, text.out.find("recorder locked by client")) << text.out;

  // Numbers that are no feature.
  for (int bad : {4, 7, -1, 1000}) EXPECT_EQ(TLK_E_SERVER_BAD_PARAMETERS, TlkLockFeature(a.get(), bad)) << bad;
}

TEST_F(ServeTest, AClosedSessionReleasesItsLocks) {
  ServeProcess server({"--sim", "v4"});
  ASSERT_GT(server.port(), 0) << server.listening();
  Session b(server.connect(1));
  {
    Session a(server.connect(1));
    ASSERT_EQ(TLK_S_OK, TlkLockFeature(a.get(), TLK_FEATURE_RECORDER));
    EXPECT_EQ(TLK_E_FEATURE_LOCKED, TlkLockFeature(b.get(), TLK_FEATURE_RECORDER));
  }
  // The server learns of the close when the connection ends: soon, not at once.
  TlkResult hr = TLK_E_FAIL;
  for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end && hr != TLK_S_OK;) {
    hr = TlkLockFeature(b.get(), TLK_FEATURE_RECORDER);
    if (hr != TLK_S_OK) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(TLK_S_OK, hr);
}

TEST_F(ServeTest, OpenRefusals) {
  ServeProcess server({"-d", "/nonexistent/ttyTLK", "--sim", "v4"});
  ASSERT_GT(server.port(), 0) << server.listening();
  const nlohmann::json doc = nlohmann::json::parse(server.listening());
  int live = 0, disabled = 0;
  for (const auto& b : doc["boards"]) (b["enabled"].get<bool>() ? live : disabled) = b["com"].get<int>();
  ASSERT_GT(live, 0);
  ASSERT_GT(disabled, 0);

  struct Row {
    const char* name;
    std::wstring holder;  // the first client's fields ("" for none)
    std::wstring second;  // the second client's
    TlkResult expected;
  };
  const Row rows[] = {
      {"no such port", L"", L"COM9", TLK_E_SERVER_PORT_NOT_FOUND},
      {"disabled port", L"", L"COM" + std::to_wstring(disabled), TLK_E_SERVER_PORT_DISABLED},
      {"held alone, shared asked", L"exclusive=1", L"", TLK_E_SERVER_PORT_EXCLUSIVE},
      {"held alone, alone asked", L"exclusive=1", L"exclusive=1", TLK_E_SERVER_PORT_EXCLUSIVE},
      {"shared, alone asked", L"speed=115200", L"exclusive=1", TLK_E_SERVER_PORT_OPEN},
      {"shared, other speed", L"speed=115200", L"speed=9600", TLK_E_SERVER_PORT_SPEED},
      {"shared, same speed", L"speed=115200", L"speed=115200", TLK_S_OK},
      {"shared, any speed", L"speed=115200", L"speed=0", TLK_S_OK},
      {"alone at another speed, then the old one", L"speed=57600", L"speed=115200", TLK_E_SERVER_PORT_SPEED},
  };
  const std::wstring board = L"COM" + std::to_wstring(live);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<Session> holder;
    if (!r.holder.empty()) {
      holder = std::make_unique<Session>(server.connect(live, r.holder));
      ASSERT_GE(holder->result(), 0);
      uint32_t counter = 0;
      EXPECT_GE(TlkReadVar32(holder->get(), &counter, kCounter), 0);  // at its speed too
    }
    const bool named = r.second.rfind(L"COM", 0) == 0;
    const std::wstring connect = L"SERVER;127.0.0.1:" + std::to_wstring(server.port()) + L";" +
                                 (named ? r.second : board + (r.second.empty() ? L"" : L";" + r.second));
    TlkHandle h = reinterpret_cast<TlkHandle>(1);
    const TlkResult hr = TlkOpenComEx(&h, connect.c_str());
    EXPECT_EQ(r.expected, hr) << std::hex << hr;
    if (hr < 0) {
      EXPECT_EQ(nullptr, h);
    }
    TlkCloseCom(hr >= 0 ? h : nullptr);
    holder.reset();
    ASSERT_TRUE(WaitForClients(server.port(), live, 0)) << "the server sees the clients go";
  }

  // TlkOpenCom with a server text "tlk://HOST:PORT" reaches the board
  // server, holding the board alone (as every TlkOpenCom to a server does).
  TlkHandle h = nullptr;
  const std::wstring text = L"tlk://127.0.0.1:" + std::to_wstring(server.port());
  ASSERT_EQ(TLK_S_OK, TlkOpenCom(&h, live - 1, 115200, text.c_str()));
  uint32_t counter = 0;
  EXPECT_GE(TlkReadVar32(h, &counter, kCounter), 0);
  Session other(server.connect(live));
  EXPECT_EQ(TLK_E_SERVER_PORT_EXCLUSIVE, other.result());
  TlkCloseCom(h);
}

TEST_F(ServeTest, TokenIsCheckedAndNeverShown) {
  ServeProcess server({"--sim", "v4", "--max-clients", "2"});
  ASSERT_GT(server.port(), 0) << server.listening();
  const std::string token = TokenOf(server.port());
  ASSERT_EQ(32u, token.size());

  // A wrong token, from a file or the environment: nothing is served.
  const std::string wrongFile = std::string(std::getenv("TLK_SETTINGS_DIR")) + "/wrong.token";
  std::ofstream(wrongFile) << "0123456789abcdef0123456789abcdef\n";
  {
    Session s(server.connect(1, L"tokenfile=" + std::wstring(wrongFile.begin(), wrongFile.end())));
    EXPECT_EQ(TLK_E_SERVER_CONNECT, s.result());
    EXPECT_EQ("Can not connect to the server.\r\n", Message(s.result()));
  }
  setenv("TLK_SERVE_TOKEN", "not-the-token-of-this-server", 1);
  {
    Session s(server.connect(1));
    EXPECT_EQ(TLK_E_SERVER_CONNECT, s.result());
  }
  unsetenv("TLK_SERVE_TOKEN");
  {
    RawClient raw(server.port());
    raw.Hello("0123456789abcdef0123456789abcdef");
    raw.Send(RawClient::Frame(0x05, {}));  // a status request behind it is never answered
    uint8_t kind = 0;
    TlkResult result = 0;
    ASSERT_TRUE(raw.Reply(&kind, &result));
    EXPECT_EQ(0x81, kind);
    EXPECT_EQ(TLK_E_SERVER_CONNECT, result);
    EXPECT_TRUE(raw.Closed());
  }

  // A named connection reaches the board like its connect string; what it
  // stores holds no token.
  const std::wstring name = L"serve-test-lab-" + std::to_wstring(server.port());
  ASSERT_EQ(TLK_S_OK, TlkSaveNamedConnection(name.c_str(), 0, server.connect(1).c_str()));
  {
    Session named(name);
    EXPECT_GE(named.result(), 0);
    wchar_t stored[512] = {};
    int size = 512;
    EXPECT_GE(TlkLoadNamedConnection(name.c_str(), 0, stored, &size), 0);
    const std::wstring text(stored);
    EXPECT_EQ(std::wstring::npos, text.find(std::wstring(token.begin(), token.end())));
  }
  TlkDeleteNamedConnection(name.c_str(), 0);

  // The right token, with the communication log at its most verbose: the
  // token is in no log line, in no status document, not on the server's
  // command line.
  TlkEnableLogging(1 << 20);
  TlkSetLogVerbosity(5);
  std::string log;
  {
    Session s(server.connect(1));
    ASSERT_GE(s.result(), 0);
    uint32_t counter = 0;
    EXPECT_GE(TlkReadVar32(s.get(), &counter, kCounter), 0);
    char line[4096];
    uint32_t count = 0;
    while (TlkReadLogLine(line, sizeof line, &count) == TLK_S_OK) log += line;
  }
  EXPECT_NE(std::string::npos, log.find("SERVER;127.0.0.1")) << "the log shows the connect string";
  EXPECT_EQ(std::string::npos, log.find(token));
  RawClient raw(server.port());
  raw.Hello(token);
  raw.Send(RawClient::Frame(0x05, {}));
  uint8_t kind = 0;
  TlkResult result = -1;
  std::string status;
  ASSERT_TRUE(raw.Reply(&kind, &result));
  EXPECT_EQ(TLK_S_OK, result);
  ASSERT_TRUE(raw.Reply(&kind, &result, &status));
  EXPECT_EQ(0x85, kind);
  EXPECT_NE(std::string::npos, status.find("\"boards\""));
  EXPECT_EQ(std::string::npos, status.find(token));
  std::ifstream cmdline("/proc/" + std::to_string(server.pid()) + "/cmdline");
  const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string::npos, args.find(token));

  // The client limit (2: the raw client and one more), once the server has
  // seen the sessions above go.
  for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
    raw.Send(RawClient::Frame(0x05, {}));
    ASSERT_TRUE(raw.Reply(&kind, &result, &status));
    if (nlohmann::json::parse(status)["clients"].size() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Session second(server.connect(1));
  EXPECT_GE(second.result(), 0);
  Session third(server.connect(1));
  EXPECT_EQ(TLK_E_SERVER_CONNECT, third.result());
}

TEST_F(ServeTest, MalformedRequestsAreRefusedWithACode) {
  ServeProcess server({"--sim", "v4"});
  ASSERT_GT(server.port(), 0) << server.listening();
  const std::string token = TokenOf(server.port());
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    TlkResult expected;
    bool closes;
  };
  const Row rows[] = {
      {"unknown kind", RawClient::Frame(0x42, {1, 2, 3}), TLK_E_SERVER_BAD_OPERATION, false},
      {"open of the wrong size", RawClient::Frame(0x02, {1, 0, 0}), TLK_E_SERVER_BAD_PARAMETERS, false},
      {"open of COM0", RawClient::Frame(0x02, {0, 0, 0, 0, 0, 0, 0}), TLK_E_SERVER_BAD_PARAMETERS, false},
      {"exchange before open", RawClient::Frame(0x03, {3, 0xC0, 1, 0, 0, 0, 0, 0, 35, 0}), TLK_E_PORT_NOT_OPENED,
       false},
      {"exchange of an unknown framing", RawClient::Frame(0x03, {9, 0xC0, 1, 0, 0, 0, 0, 0, 35, 0}),
       TLK_E_SERVER_BAD_PARAMETERS, false},
      {"lock before open", RawClient::Frame(0x04, {1, 0, 0, 0, 1}), TLK_E_PORT_NOT_OPENED, false},
      {"request over the size limit", RawClient::Frame(0x03, {}, 7, 0, 5000), TLK_E_SERVER_BAD_PARAMETERS, true},
      {"reserved byte set", RawClient::Frame(0x05, {}, 7, 1), TLK_E_SERVER_BAD_PARAMETERS, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RawClient raw(server.port());
    raw.Hello(token);
    uint8_t kind = 0;
    TlkResult result = -1;
    ASSERT_TRUE(raw.Reply(&kind, &result));
    ASSERT_EQ(TLK_S_OK, result);
    raw.Send(r.bytes);
    std::string why;
    ASSERT_TRUE(raw.Reply(&kind, &result, &why));
    EXPECT_EQ(r.expected, result) << std::hex << result;
    if (r.closes) {
      EXPECT_TRUE(raw.Closed());
    } else {
      raw.Send(RawClient::Frame(0x05, {}));  // the connection goes on
      ASSERT_TRUE(raw.Reply(&kind, &result));
      EXPECT_EQ(0x85, kind);
      EXPECT_EQ(TLK_S_OK, result);
    }
  }
  // Bytes that are no board-server connection at all.
  RawClient http(server.port(), false);
  const std::string get = "GET / HTTP/1.1\r\n\r\n";
  http.Send(std::vector<uint8_t>(get.begin(), get.end()));
  uint8_t kind = 0;
  TlkResult result = 0;
  if (http.Reply(&kind, &result)) {
    EXPECT_LT(result, 0);
  }
  EXPECT_TRUE(http.Closed());
}

TEST_F(ServeTest, PipelinedRequestsAreAnsweredInOrderAloneAndBesideAnotherClient) {
  // A client may send its requests without waiting for the replies, its
  // HELLO, OPEN and exchanges in one go: they are read before and after its
  // connection moves to the board's worker, and answered in order whether
  // the worker sends the replies itself (the client alone on the board) or
  // hands them to the network threads (another client there); a refusal
  // that ends the connection comes after them.
  ServeProcess server({"--sim", "v4"});
  ASSERT_GT(server.port(), 0) << server.listening();
  const std::string token = TokenOf(server.port());
  constexpr uint32_t kExchanges = 20;
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "beside another client" : "alone");
    std::unique_ptr<Session> other;
    if (shared) {
      other = std::make_unique<Session>(server.connect(1));
      ASSERT_GE(other->result(), 0);
    }
    RawClient raw(server.port());
    std::vector<uint8_t> bytes = RawClient::Frame(0x01, std::vector<uint8_t>(token.begin(), token.end()), 1);
    const auto add = [&bytes](const std::vector<uint8_t>& frame) { bytes.insert(bytes.end(), frame.begin(), frame.end()); };
    add(RawClient::Frame(0x02, {1, 0, 0, 0, 0, 0, 0}, 2));
    // V4 reads of the board's counter (command 0x21: its address and 4, as
    // unsigned LEB128; 4 bytes answered).
    for (uint32_t s = 3; s < 3 + kExchanges; ++s)
      add(RawClient::Frame(0x03, {4, 0x21, 1, 0, 0, 0, 0, 0, 4, 0, 0x80, 0x82, 0x80, 0x80, 0x02, 4}, s));
    add(RawClient::Frame(0x05, {}, 99, 1));  // a reserved byte set: refused, and the connection ends
    raw.Send(bytes);
    uint8_t kind = 0;
    TlkResult result = -1;
    uint32_t sequence = 0;
    for (uint32_t s = 1; s < 3 + kExchanges; ++s) {
      ASSERT_TRUE(raw.Reply(&kind, &result, nullptr, &sequence)) << s;
      EXPECT_EQ(s, sequence);
      EXPECT_GE(result, 0) << std::hex << result;
    }
    ASSERT_TRUE(raw.Reply(&kind, &result));
    EXPECT_EQ(TLK_E_SERVER_BAD_PARAMETERS, result);
    EXPECT_TRUE(raw.Closed());
    if (other) {
      uint32_t counter = 0;
      EXPECT_GE(TlkReadVar32(other->get(), &counter, kCounter), 0);
    }
  }
}

TEST_F(ServeTest, AClientGoesOnWhileOthersComeAndGo) {
  // A client alone on a board is served on the board's worker, clients that
  // share it on the network threads: each other client that comes or goes
  // moves the first one's connection between them, between two of its
  // requests. Its exchanges go on whole and in order throughout.
  ServeProcess server({"--sim", "v4"});
  ASSERT_GT(server.port(), 0) << server.listening();
  Session first(server.connect(1));
  ASSERT_GE(first.result(), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> done{0};
  std::thread worker([&] {
    for (int i = 0; !stop; ++i) {
      uint8_t out[48], in[48] = {};
      for (size_t k = 0; k < sizeof out; ++k) out[k] = static_cast<uint8_t>(i * 13 + k);
      if (TlkWriteDataMem(first.get(), out, kScratch, sizeof out) < 0 ||
          TlkReadDataMem(first.get(), in, kScratch, sizeof in) < 0 || std::memcmp(out, in, sizeof out) != 0)
        ++wrong;
      ++done;
    }
  });
  for (int round = 0; round < 10; ++round) {
    Session other(server.connect(1));
    EXPECT_GE(other.result(), 0);
    uint32_t counter = 0;
    EXPECT_GE(TlkReadVar32(other.get(), &counter, kCounter), 0);
  }
  const int before = done.load();
  for (auto end = Clock::now() + std::chrono::seconds(20); done.load() < before + 5 && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  worker.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_GE(done.load(), before + 5) << "the first client goes on once alone again";
}

TEST_F(ServeTest, AClientKilledMidExchangeLeavesTheOthersWorkingAndItsLocksReleased) {
  ServeProcess server({"--sim", "v4"});
  ASSERT_GT(server.port(), 0) << server.listening();
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const std::wstring connect = server.connect(1);
  const pid_t child = fork();
  if (child == 0) {
    TlkHandle h = nullptr;
    if (TlkOpenComEx(&h, connect.c_str()) < 0 || TlkLockFeature(h, TLK_FEATURE_PIPE) != TLK_S_OK) _exit(1);
    (void)!write(ready[1], "x", 1);
    uint8_t block[200];
    for (;;) TlkReadDataMem(h, block, kScratch, sizeof block);  // exchanges until killed
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  close(ready[0]);
  Session b(connect);
  ASSERT_GE(b.result(), 0);
  EXPECT_EQ(TLK_E_FEATURE_LOCKED, TlkLockFeature(b.get(), TLK_FEATURE_PIPE));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  TlkResult hr = TLK_E_FAIL;
  for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end && hr != TLK_S_OK;) {
    hr = TlkLockFeature(b.get(), TLK_FEATURE_PIPE);
    if (hr != TLK_S_OK) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(TLK_S_OK, hr);
  const uint8_t out[4] = {1, 2, 3, 4};
  uint8_t in[4] = {};
  EXPECT_GE(TlkWriteDataMem(b.get(), out, kScratch + 0x800, 4), 0);
  EXPECT_GE(TlkReadDataMem(b.get(), in, kScratch + 0x800, 4), 0);
  EXPECT_EQ(0, std::memcmp(out, in, 4));
}

TEST_F(ServeTest, ALostLineFailsItsClientsAndTheOtherBoardsGoOn) {
  auto lost = std::make_unique<tlktools::SimTarget>("v4");
  tlktools::SimTarget kept("v4");
  ASSERT_FALSE(lost->device().empty());
  ServeProcess server({"-d", lost->device(), "-d", kept.device()});
  ASSERT_GT(server.port(), 0) << server.listening();
  const nlohmann::json doc = nlohmann::json::parse(server.listening());
  int lostCom = 0, keptCom = 0;
  for (const auto& b : doc["boards"])
    (b["line"].get<std::string>() == lost->device() ? lostCom : keptCom) = b["com"].get<int>();
  Session a1(server.connect(lostCom)), a2(server.connect(lostCom)), k(server.connect(keptCom));
  uint32_t counter = 0;
  ASSERT_GE(TlkReadVar32(a1.get(), &counter, kCounter), 0);
  ASSERT_GE(TlkReadVar32(k.get(), &counter, kCounter), 0);

  lost.reset();  // the board is gone
  for (TlkHandle h : {a1.get(), a2.get()}) {
    const auto start = Clock::now();
    const TlkResult hr = TlkReadVar32(h, &counter, kCounter);
    EXPECT_LT(hr, 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "within the client's timeouts";
  }
  for (int i = 0; i < 20; ++i) EXPECT_GE(TlkReadVar32(k.get(), &counter, kCounter), 0);
}

// A board whose device goes away and comes back at the same path (a by-id
// link re-made after an adapter re-enumerated): its clients get codes
// meanwhile, and the server opens the line anew once the device is back.
TEST_F(ServeTest, ALineWhoseDeviceReturnsIsServedAgain) {
  char dir[] = "/tmp/tlk-serve-link-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/usb-Board-if00";
  auto first = std::make_unique<tlktools::SimTarget>("v4");
  ASSERT_EQ(symlink(first->device().c_str(), link.c_str()), 0);
  ServeProcess server({"-d", link});
  ASSERT_GT(server.port(), 0) << server.listening();
  Session client(server.connect(1));
  uint32_t counter = 0;
  ASSERT_GE(TlkReadVar32(client.get(), &counter, kCounter), 0);

  first.reset();  // the board is gone
  EXPECT_LT(TlkReadVar32(client.get(), &counter, kCounter), 0);
  tlktools::SimTarget second("v4");
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(second.device().c_str(), link.c_str()), 0);
  TlkResult hr = TLK_E_FAIL;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (hr < 0 && Clock::now() < deadline) {
    hr = TlkReadVar32(client.get(), &counter, kCounter);
    if (hr < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(hr, 0) << "the line was not opened anew: " << Message(hr);
  unlink(link.c_str());
  rmdir(dir);
}

TEST_F(ServeTest, AKilledServerIsReportedAndANewOneIsReachedByAFreshOpen) {
  auto server = std::make_unique<ServeProcess>(std::vector<std::string>{"--sim", "v4"});
  const int port = server->port();
  ASSERT_GT(port, 0) << server->listening();
  Session s(server->connect(1));
  uint32_t counter = 0;
  ASSERT_GE(TlkReadVar32(s.get(), &counter, kCounter), 0);

  server->stop(SIGKILL);
  const auto start = Clock::now();
  const TlkResult hr = TlkReadVar32(s.get(), &counter, kCounter);
  EXPECT_EQ(TLK_E_REMOTE_LOST, hr) << std::hex << hr;
  EXPECT_EQ("The connection to the server was lost.\r\n", Message(hr));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "within the client's timeout";
  EXPECT_EQ(TLK_E_REMOTE_LOST, TlkReadVar32(s.get(), &counter, kCounter)) << "no silent reconnection";

  server = std::make_unique<ServeProcess>(std::vector<std::string>{"--sim", "v4"}, port);
  ASSERT_EQ(port, server->port()) << server->listening();
  Session fresh(server->connect(1));
  ASSERT_GE(fresh.result(), 0);
  EXPECT_GE(TlkReadVar32(fresh.get(), &counter, kCounter), 0);
}

}  // namespace
