// The pipe command: a console over a target pipe. On a terminal, stdin goes
// raw and every key goes to the target as typed, Ctrl-] quits; bytes from
// the target go to stdout as they arrive. With stdin from a pipe or a file,
// its bytes are sent and the command ends after stdin's end once the target
// stayed silent for --timeout. --send TEXT sends TEXT and a carriage return
// (Enter) instead and ends the same way. Ctrl-C ends the command normally.
// A serial device that goes away is waited for and the pipe opened again
// when it returns, unless --no-reconnect.
// Single-threaded.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "json.h"
#include "output.h"

namespace tlk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRingSize = 8192;
// The key that ends an interactive console (Ctrl-]).
constexpr unsigned char kEscapeKey = 0x1D;
// How long one read waits for the target when nothing is to be sent.
constexpr int32_t kReadSliceMs = 20;

// Puts the terminal on stdin into raw mode for its lifetime.
class RawTerminal final {
public:
  RawTerminal() {
    if (tcgetattr(STDIN_FILENO, &m_saved) != 0) return;
    termios raw = m_saved;
    cfmakeraw(&raw);
    raw.c_oflag |= OPOST;  // keep the output's line ends as they are printed
    m_active = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (m_active) tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

private:
  termios m_saved{};
  bool m_active = false;
};

void writeOut(const char* data, size_t n) {
  if (n == 0) return;
  if (std::fwrite(data, 1, n, stdout) != n || std::fflush(stdout) != 0) throw OutputError("standard output", errno);
}

std::string hexBytes(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class PipeCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("PORT", m_portText, "Pipe port on the target (0-127)")->required();
    cmd.add_option("--send", m_send, "Send TEXT and Enter (a carriage return), print the answer, end")
        ->type_name("TEXT");
    cmd.add_option("--timeout", m_timeoutText,
                   "End after the input once the target was silent this long: 250, 250ms or 0.5s (default 1s)")
        ->type_name("TIME");
    cmd.add_flag("--no-reconnect", m_noReconnect, "End when the device goes away, instead of waiting for it to return");
  }
  void check(CheckContext&) override {
    const uint64_t port = parseUnsigned(m_portText, "port");
    if (port > 127) throw UsageError("the port must be 0 to 127");
    m_port = static_cast<uint16_t>(port);
    m_timeoutMs = parseInterval(m_timeoutText);
  }
  void run(CommandContext& ctx) override;
  bool endsOnInterrupt() const override { return true; }

private:
  // Moves what waits in `out` into the pipe and what came from the target to
  // stdout (or `collected`); returns the number of bytes received.
  size_t exchange(CommandContext& ctx, std::string& out, int32_t waitMs, std::string* collected);

  std::string m_portText, m_send, m_timeoutText = "1s";
  uint16_t m_port = 0;
  uint64_t m_timeoutMs = 1000;
  bool m_noReconnect = false;
};

size_t PipeCommand::exchange(CommandContext& ctx, std::string& out, int32_t waitMs, std::string* collected) {
  if (!out.empty()) {
    uint32_t taken = 0;
    tlk::check(TlkPipeWrite(ctx.handle(), m_port, out.data(), static_cast<uint32_t>(out.size()), 1, &taken),
          "writing to pipe " + std::to_string(m_port));
    out.erase(0, taken);
    waitMs = 0;  // bytes to send: one exchange, then back for more
  }
  char buffer[4096];
  uint32_t got = 0;
  tlk::check(ctx.call([&] { return TlkPipeRead(ctx.handle(), m_port, buffer, sizeof buffer, 1, waitMs, &got); }),
        "reading pipe " + std::to_string(m_port));
  if (collected)
    collected->append(buffer, got);
  else
    writeOut(buffer, got);
  if (ctx.log) ctx.log->drain();
  return got;
}

void PipeCommand::run(CommandContext& ctx) {
  tlk::check(TlkPipeOpen(ctx.handle(), m_port, kRingSize, kRingSize), "opening pipe " + std::to_string(m_port));
  const bool interactive = m_send.empty() && isTerminal(stdin) && !ctx.json;
  std::string collected;
  std::string* sink = ctx.json ? &collected : nullptr;
  std::string out = m_send.empty() ? "" : m_send + "\r";
  bool inputOpen = m_send.empty();
  std::unique_ptr<RawTerminal> raw;
  if (interactive) {
    raw = std::make_unique<RawTerminal>();
    std::fprintf(stderr, "pipe %u: Ctrl-] quits\r\n", m_port);
  }
  Clock::time_point lastByte = Clock::now();
  while (!stopRequested()) {
    if (inputOpen && out.size() < kRingSize) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        char keys[1024];
        const ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
        if (n <= 0) {
          inputOpen = false;  // end of input: drain the answers, then end
          lastByte = Clock::now();
        } else {
          std::string typed(keys, static_cast<size_t>(n));
          const size_t quit = interactive ? typed.find(static_cast<char>(kEscapeKey)) : std::string::npos;
          if (quit != std::string::npos) {
            out += typed.substr(0, quit);
            exchange(ctx, out, 0, sink);
            break;
          }
          out += typed;
        }
      }
    }
    const int32_t wait = out.empty() ? kReadSliceMs : 0;
    try {
      if (exchange(ctx, out, wait, sink) > 0) lastByte = Clock::now();
    } catch (const LibraryError& e) {
      if (m_noReconnect || !ctx.connection->reconnect(e.code())) throw;
      // A target that restarted has no pipe open: open it again.
      tlk::check(TlkPipeOpen(ctx.handle(), m_port, kRingSize, kRingSize), "opening pipe " + std::to_string(m_port));
      lastByte = Clock::now();
      continue;
    }
    // Without input to wait for, the command ends once everything is sent
    // and the target has been silent for the timeout.
    if (!inputOpen && !interactive && out.empty() &&
        Clock::now() - lastByte >= std::chrono::milliseconds(m_timeoutMs))
      break;
  }
  raw.reset();
  if (interactive) std::fprintf(stderr, "\n");
  uint32_t pending = 0;
  TlkPipeFlush(ctx.handle(), m_port, 0, &pending);  // acknowledges what came last
  TlkPipeClose(ctx.handle(), m_port);
  if (ctx.json) {
    Json j = ctx.document();
    j["port"] = m_port;
    j["sent"] = m_send;
    j["text"] = collected;
    j["data"] = hexBytes(collected);
    printDocument(j);
  }
}

}  // namespace

std::unique_ptr<Command> makePipeCommand() { return std::make_unique<PipeCommand>(); }

}  // namespace tlk
