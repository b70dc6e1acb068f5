// The appcmd command: sends an application command with its argument
// bytes, polls its status until it no longer reports "running" (--busy, 1 by
// default) or --wait passes, then reads --size bytes of its result data and
// prints status and data (hex, or one JSON document). Single-threaded.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "json.h"

namespace tlk {
namespace {

using Clock = std::chrono::steady_clock;

// Pause between two status polls. It must stay below 1000, because the loop turns it into the
// nanosecond field of a timespec, which has to be less than one second.
constexpr int kPollMs = 10;

// The range is checked on the 64-bit value before the narrowing cast, so 256 is refused instead of
// turning into 0. `what` names the argument in the error text.
uint8_t parseByte(const std::string& text, const char* what) {
  const uint64_t v = parseUnsigned(text, what);
  if (v > 0xFF) throw UsageError(std::string(what) + " '" + text + "' is not a byte (0-255)");
  return static_cast<uint8_t>(v);
}

// The separator goes before each byte but the first: {0x0a, 0xff} with " " gives "0a ff", with ""
// it gives "0aff". No bytes give an empty string.
std::string hexBytes(const std::vector<uint8_t>& bytes, const char* separator) {
  std::string out;
  // Two hex digits and the terminator that snprintf writes.
  char two[3];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    if (i > 0) out += separator;
    out += two;
  }
  return out;
}

class AppCmdCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("CODE", m_codeText, "Command code (0-255)")->required();
    cmd.add_option("BYTE", m_argTexts, "Argument bytes (0-255 each)");
    cmd.add_option("--wait", m_waitText, "Poll the status this long at most: 250, 250ms or 2s (default 5s)")
        ->type_name("TIME");
    cmd.add_option("--size", m_sizeText, "Result data bytes to read (default 16; 0: none)")->type_name("N");
    cmd.add_option("--busy", m_busyText, "The status that means still running (default 1)")->type_name("BYTE");
  }
  void check(CheckContext&) override {
    m_code = parseByte(m_codeText, "code");
    // Arguments are appended and m_args is not cleared first, so this counts on one call per
    // object.
    for (const auto& t : m_argTexts) m_args.push_back(parseByte(t, "argument"));
    m_waitMs = parseInterval(m_waitText);
    const uint64_t size = parseUnsigned(m_sizeText, "size");
    // The limit is that of the 16-bit m_size, so the cast below loses nothing.
    if (size > 0xFFFF) throw UsageError("--size is limited to 65535 bytes");
    m_size = static_cast<uint16_t>(size);
    m_busy = parseByte(m_busyText, "--busy");
  }
  void run(CommandContext& ctx) override;

private:
  // The defaults are texts so that they pass through the same parsing as user input. check()
  // overwrites the numbers below from them, so a default has to be changed here to take effect.
  std::string m_codeText, m_waitText = "5s", m_sizeText = "16", m_busyText = "1";
  std::vector<std::string> m_argTexts;
  uint8_t m_code = 0, m_busy = 1;
  std::vector<uint8_t> m_args;
  uint64_t m_waitMs = 5000;
  uint16_t m_size = 16;
};

void AppCmdCommand::run(CommandContext& ctx) {
  const std::string what = "application command " + std::to_string(m_code);
  // The tlk:: prefix is needed: inside the class, the member check(CheckContext&) hides the free
  // function that throws on a failed result.
  tlk::check(TlkSendAppCmd(ctx.handle(), m_code, static_cast<uint32_t>(m_args.size()), m_args.data()), "sending " + what);
  // The wait starts once the send call has returned, so sending does not use up any of it.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_waitMs);
  uint8_t status = 0;
  for (;;) {
    const TlkResult hr = ctx.call([&] { return TlkGetAppCmdStatus(ctx.handle(), &status); });
    // A busy service answers again later, like a running command.
    const bool running = hr == TLK_E_SERVICE_BUSY || (TLK_SUCCEEDED(hr) && status == m_busy);
    // A busy service counts as running and must not reach this check, which would throw. Any other
    // failure ends the command here.
    if (!running) tlk::check(hr, "polling the status of " + what);
    if (!running) break;
    // The time is tested after a poll, so even --wait 0 asks for the status once, and a command
    // found finished is reported although the deadline has passed.
    if (Clock::now() >= deadline)
      throw ToolError(what + " still running after " + std::to_string(m_waitMs) + " ms", 0,
                      "wait longer with --wait");
    if (stopRequested()) throw Interrupted("interrupted");
    timespec ts{0, kPollMs * 1000000L};
    // A signal can end the sleep early. The result is not needed, since the loop just polls again
    // sooner.
    nanosleep(&ts, nullptr);
  }
  if (ctx.log) ctx.log->drain();
  // With --size 0 the vector stays empty, no data is requested, and the JSON document carries
  // "data" as an empty string.
  std::vector<uint8_t> data(m_size);
  if (m_size > 0) {
    tlk::check(ctx.call([&] { return TlkGetAppCmdData(ctx.handle(), data.data(), m_size, 0); }),
          "reading the data of " + what);
  }
  if (ctx.json) {
    Json j = ctx.document();
    j["code"] = m_code;
    j["status"] = status;
    j["size"] = m_size;
    j["data"] = hexBytes(data, "");
    printDocument(j);
  } else {
    std::printf("status 0x%02x\n", status);
    if (m_size > 0) std::printf("data %s\n", hexBytes(data, " ").c_str());
  }
}

}  // namespace

std::unique_ptr<Command> makeAppCmdCommand() { return std::make_unique<AppCmdCommand>(); }

}  // namespace tlk
