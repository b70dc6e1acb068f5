// tlk serve: shares the boards of this machine with many clients at once
// (server.h). Opens each line once, prints where it listens and where the
// token is, and serves until Ctrl-C or SIGTERM; SIGUSR1 prints the status
// (clients, locks, exchanges per second per board). The network runs on
// threads of its own (--threads), this thread waits for the stop; each
// board's line has a worker of its own.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/post.hpp>

#include "../commands.h"
#include "../errors.h"
#include "../interrupt.h"
#include "../line_settings.h"
#include "../sim_process.h"
#include "../values.h"
#include "server.h"
#include "web/page_context.h"
#include "token.h"

namespace tlk {
namespace {

namespace asio = boost::asio;
using serve::LineSpec;

uint32_t speedInConnectString(const std::string& text) {
  // "speed=N" of a plug-in connect string (the remote-serial form), in any case.
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const size_t at = lower.find("speed=");
  if (at == std::string::npos) return 0;
  uint64_t v = 0;
  for (size_t i = at + 6; i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])) && v < 0x7FFFFFFF; ++i)
    v = v * 10 + static_cast<uint64_t>(lower[i] - '0');
  return static_cast<uint32_t>(v);
}

// A line named by its device path, served as COM `com`.
LineSpec deviceLine(int com, const std::string& path, uint32_t baud, const std::string& label) {
  LineSpec spec;
  spec.com = com;
  spec.label = label;
  spec.speed = baud;
  spec.connect = deviceConnectString(path, baud, LineSettings{});
  spec.atSpeed = [path](uint32_t speed) { return deviceConnectString(path, speed, LineSettings{}); };
  return spec;
}

bool isLoopback(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address.rfind("127.", 0) == 0 || address == "localhost";
}

class ServeCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("--port", m_port, "TCP port to listen on (default 7410; 0: any free port, printed)")
        ->type_name("N")
        ->check(CLI::Range(0, 65535));
    cmd.add_option("--bind", m_bind, "Address to listen on (default 127.0.0.1; others are warned about)")
        ->type_name("ADDR");
    cmd.add_option("-d,--device", m_devices, "Serve this serial device (repeatable)")->type_name("PATH");
    cmd.add_option("-b,--baud", m_baud, "Speed of --device and --sim lines in bit/s (default 115200)")
        ->type_name("N")
        ->check(CLI::Range(1u, 100000000u));
    cmd.add_option("-c,--connect", m_connects,
                   "Serve the line of this connect string, e.g. an RS232 string or a ser2net port "
                   "\"TCP;host;COM1\" (repeatable)")
        ->type_name("STRING");
    cmd.add_option("--sim", m_sims, "Start tlk-sim with this board preset and serve it (repeatable): legacy16, "
                                    "legacy32, v4, v4-be")
        ->type_name("BOARD");
    cmd.add_option("--token-file", m_tokenFile,
                   "Take the clients' token from FILE's first line (default: a new one, written to the "
                   "token file of the port)")
        ->type_name("FILE");
    cmd.add_option("--max-clients", m_maxClients, "Clients served at once (default 64)")
        ->type_name("N")
        ->check(CLI::Range(1, 4096));
    cmd.add_option("--board-elf", m_boardElves,
                   "The firmware ELF file of one board for the page's names: COM=FILE, e.g. 2=motor.elf "
                   "(repeatable; --elf FILE names it for every board, a --sim board has tlk-sim's own)")
        ->type_name("COM=FILE");
    cmd.add_option("--layout", m_layout,
                   "The page's layout file: read at start (a missing file is no layout yet) and written when "
                   "the page saves its layout")
        ->type_name("FILE");
    cmd.add_option("--csv-dir", m_csvDir, "Folder of the CSV files the page streams samples to (default: the "
                                          "working folder)")
        ->type_name("DIR");
    cmd.add_option("--threads", m_threads,
                   "Network threads (default one per two boards, one to four; each line has its own besides)")
        ->type_name("N")
        ->check(CLI::Range(1, 16));
  }

  bool needsTarget() const override { return false; }
  bool endsOnInterrupt() const override { return true; }

  void check(CheckContext& ctx) override {
    if (m_devices.empty() && m_connects.empty() && m_sims.empty())
      throw UsageError("nothing to serve: give -d PATH, -c STRING or --sim BOARD (each repeatable)");
    m_elf = ctx.connection.elf;
    for (const std::string& item : m_boardElves) {
      const size_t eq = item.find('=');
      uint64_t com = 0;
      if (eq == std::string::npos || eq + 1 == item.size() || !tryParseUnsigned(item.substr(0, eq), com) || com == 0 ||
          com > 255)
        throw UsageError("bad --board-elf '" + item + "': use COM=FILE, e.g. 2=motor.elf");
      if (!m_elfOf.emplace(static_cast<int>(com), item.substr(eq + 1)).second)
        throw UsageError("--board-elf names COM" + std::to_string(com) + " twice");
    }
    if (!m_csvDir.empty() && !std::filesystem::is_directory(m_csvDir))
      throw UsageError("--csv-dir " + m_csvDir + " is no folder");
  }

  void run(CommandContext& ctx) override {
    // Lines first: a COM number named by a connect string is kept, the
    // others take theirs from the device mapping, ser2net lines the first
    // free numbers.
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<LineSpec> lines;
    std::vector<std::string> others;
    for (const std::string& c : m_connects) {
      const std::wstring wide = widen(c);
      int com = 0;
      DCB dcb{};
      COMMTIMEOUTS timeouts{};
      if (TlkIsRS232ConnectString(wide.c_str(), &com, &dcb, &timeouts) >= 0) {
        LineSpec spec;
        spec.com = com;
        spec.label = c;
        spec.speed = dcb.BaudRate;
        spec.connect = wide;
        spec.atSpeed = [com, dcb, timeouts](uint32_t speed) {
          DCB at = dcb;
          at.BaudRate = speed;
          wchar_t buffer[512];
          int size = 512;
          TlkBuildRS232ConnectString(com, &at, &timeouts, buffer, &size);
          return std::wstring(buffer);
        };
        lines.push_back(spec);
      } else {
        others.push_back(c);
      }
    }
    // Devices named by their paths (and tlk-sim's) are opened by those
    // paths and served under the first COM numbers no connect string took.
    std::vector<std::pair<std::string, std::string>> paths;  // path, label
    std::vector<std::string> simFirmware;  // of each tlk-sim board, in the order of `paths` after the devices
    for (const std::string& d : m_devices)
      paths.emplace_back(std::filesystem::absolute(d).lexically_normal().string(), d);
    if (!m_sims.empty()) {
      const std::string exe = findSimExecutable();
      for (const std::string& board : m_sims) {
        sims.push_back(SimProcess::start(exe, board));
        simFirmware.push_back(simFirmwarePath(exe, board));
        const std::string& path = sims.back()->devicePath();
        paths.emplace_back(path, path + " (tlk-sim " + board + ")");
      }
    }
    std::set<int> taken;
    for (const LineSpec& l : lines)
      if (!taken.insert(l.com).second) throw UsageError("two lines are COM" + std::to_string(l.com));
    int next = 1;
    std::map<int, std::string> firmware;  // the ELF file of each board that has one
    for (size_t i = 0; i < paths.size(); ++i) {
      while (taken.count(next) != 0) ++next;
      lines.push_back(deviceLine(next, paths[i].first, m_baud, paths[i].second));
      const size_t sim = i - m_devices.size();
      if (i >= m_devices.size() && !simFirmware[sim].empty()) firmware[next] = simFirmware[sim];
      taken.insert(next);
    }
    for (const std::string& c : others) {
      while (taken.count(next) != 0) ++next;
      LineSpec spec;
      spec.com = next;
      spec.label = c;
      spec.connect = widen(c);
      spec.speed = speedInConnectString(c);
      taken.insert(next);
      lines.push_back(spec);
    }

    asio::io_context io;
    std::vector<std::unique_ptr<serve::Board>> boards;
    Json boardsJson = Json::array();
    for (LineSpec& spec : lines) {
      auto board = std::make_unique<serve::Board>(spec);
      std::string why;
      if (!board->open(&why))
        std::fprintf(stderr, "tlk serve: COM%d (%s) is disabled: %s\n", spec.com, spec.label.c_str(), why.c_str());
      boardsJson.push_back(board->status());
      boards.push_back(std::move(board));
    }

    if (!isLoopback(m_bind))
      std::fprintf(stderr,
                   "tlk serve: warning: listening on %s, not only on this machine: anyone who reaches it and "
                   "has the token can use the boards\n",
                   m_bind.c_str());
    serve::ServerOptions options;
    options.bind = m_bind;
    options.port = static_cast<uint16_t>(m_port);
    options.maxClients = static_cast<size_t>(m_maxClients);
    std::string token = m_tokenFile.empty() ? serve::makeToken() : serve::readTokenFile(m_tokenFile);
    // The page's names: --board-elf for its board, else --elf for every
    // board, else tlk-sim's firmware of a --sim board.
    for (const LineSpec& l : lines)
      if (!m_elf.empty()) firmware[l.com] = m_elf;
    for (const auto& [com, path] : m_elfOf) {
      if (taken.count(com) == 0) throw UsageError("--board-elf names COM" + std::to_string(com) + ", which is not served");
      firmware[com] = path;
    }
    auto page = std::make_shared<serve::web::PageContext>(
        m_csvDir, m_layout.empty() ? nullptr : std::make_unique<serve::web::LayoutStore>(m_layout));
    for (const auto& board : boards) {
      if (firmware.count(board->com()) != 0) page->addSymbols(*board, firmware[board->com()]);
      page->learnBoard(*board);
    }
    serve::Server server(io, options, std::move(boards), token);
    server.setPage(page);
    server.start();
    // The token file of the port, for the clients of this user; a token
    // taken from a file stays in that file.
    std::unique_ptr<serve::TokenFile> tokenFile;
    std::string tokenWhere = m_tokenFile;
    if (m_tokenFile.empty()) {
      const std::string path = serve::tokenFilePath(server.port());
      if (path.empty()) throw ToolError("no folder for the token file: set HOME or TLK_SETTINGS_DIR");
      tokenFile = std::make_unique<serve::TokenFile>(path, token);
      tokenWhere = path;
      if (isatty(STDERR_FILENO) == 1) std::fprintf(stderr, "tlk serve: token %s\n", token.c_str());
    }
    std::fill(token.begin(), token.end(), '\0');

    if (ctx.json) {
      Json doc = ctx.document();
      doc["event"] = "listening";
      doc["bind"] = m_bind;
      doc["port"] = server.port();
      doc["tokenFile"] = tokenWhere;
      doc["boards"] = boardsJson;
      printDocument(doc);
    } else {
      std::printf("tlk serve: listening on %s port %u\n", m_bind.c_str(), static_cast<unsigned>(server.port()));
      for (const Json& b : boardsJson)
        std::printf("  COM%d  %s%s\n", b["com"].get<int>(), b["line"].get<std::string>().c_str(),
                    b["enabled"].get<bool>() ? "" : "  (disabled)");
      std::printf("tlk serve: clients present the token in %s\n", tokenWhere.c_str());
      std::fflush(stdout);
    }

    // SIGUSR1: the status, as one document.
    asio::signal_set usr1(io, SIGUSR1);
    std::function<void()> waitUsr1 = [&] {
      usr1.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        printDocument(server.status());
        waitUsr1();
      });
    };
    waitUsr1();

    // The network on --threads threads (each connection on its strand).
    // They block Ctrl-C and SIGTERM: those reach this thread, which sets and
    // reads the tool's stop flag ten times a second.
    // By default one thread for every two boards, one to four: they accept,
    // take the token and OPEN, serve the page, and read and answer the
    // clients of boards that several clients share (a client alone on its
    // board is served on the board's worker).
    const unsigned threads =
        m_threads > 0 ? static_cast<unsigned>(m_threads)
                      : static_cast<unsigned>(std::clamp<size_t>((lines.size() + 1) / 2, 1, 4));
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    std::vector<std::thread> network;
    for (unsigned i = 0; i < threads; ++i) network.emplace_back([&io] { io.run(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    while (!stopRequested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (ctx.log != nullptr) ctx.log->drain();  // --log: the lines' exchanges as they happen
    }
    server.stop();
    asio::post(io, [&] { usr1.cancel(); });
    // The network ends by itself once every connection has closed on its
    // strand; one that does not within two seconds is cut off.
    for (int i = 0; i < 200 && !io.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io.stop();
    for (auto& t : network) t.join();
  }

private:
  int m_port = serve::kDefaultPort;
  std::string m_bind = "127.0.0.1";
  std::vector<std::string> m_devices;
  std::vector<std::string> m_connects;
  std::vector<std::string> m_sims;
  uint32_t m_baud = 115200;
  std::string m_tokenFile;
  int m_maxClients = 64;
  int m_threads = 0;  // 0: from the number of boards
  std::vector<std::string> m_boardElves;  // --board-elf COM=FILE
  std::map<int, std::string> m_elfOf;     // from m_boardElves
  std::string m_elf;                      // --elf, for every board
  std::string m_layout;
  std::string m_csvDir;
};

}  // namespace

std::unique_ptr<Command> makeServeCommand() { return std::make_unique<ServeCommand>(); }

}  // namespace tlk
