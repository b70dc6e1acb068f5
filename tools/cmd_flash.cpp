// tlk flash erase|program|verify|read: the target's flash through its flash
// programmer (TlkFlashProgSetup / TlkFlashProgOperation). Ctrl-C stops an
// operation between chunks through the progress function. program and
// verify take ELF, Intel HEX and S-record images (their segments at their
// own byte addresses, the gaps left alone) and raw binaries placed with
// --address; every segment is checked against the flash region before
// anything is erased, and only the pages the segments touch are erased.
// Single-threaded.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "errors.h"
#include "flash_config.h"
#include "images/flash_plan.h"
#include "images/image_file.h"
#include "interrupt.h"
#include "json.h"
#include "output.h"

namespace tlk {
namespace {

// A file is held in memory and one operation's length is a 32-bit count.
constexpr uint64_t kMaxImage = 256u * 1024 * 1024;

// Takes the singular for exactly 1: "0 bytes", "1 byte", "2 bytes".
std::string byteCount(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// What the progress function sees of the operation that runs.
struct Progress {
  // The bar and the log belong to others; null means there is none to update.
  ProgressBar* bar = nullptr;
  LogOutput* log = nullptr;
  // Must equal the length of the operation that runs, because done is computed by subtracting from
  // it.
  uint64_t total = 0;
  uint64_t done = 0;  // bytes of the chunks finished
  // Set when the stop came from here, so that operate() can tell a user's Ctrl-C from an abort
  // with another cause.
  bool stopped = false;
};

// Called by the library during an operation; `user` is the Progress that operate() registered.
// Returning 0 asks for a stop, 1 lets the operation go on.
int onProgress(const TlkFlashProgOp*, uint32_t, uint32_t bytesLeft, void* user) {
  auto* p = static_cast<Progress*>(user);
  // The library reports what is left, not what is finished: with a total of 1000 and 600 left,
  // done becomes 400.
  p->done = p->total - bytesLeft;
  if (p->bar) p->bar->update(p->done);
  if (p->log) p->log->drain();
  if (stopRequested()) {
    p->stopped = true;
    return 0;
  }
  return 1;
}

class FlashCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("ACTION", m_action, "erase [ADDR LEN], program FILE, verify FILE, or read ADDR LEN")
        ->required()
        ->check(CLI::IsMember({"erase", "program", "verify", "read"}));
    cmd.add_option("ARGS", m_args, "The action's file, or its flash address (target units) and length (bytes)");
    cmd.add_option("--address,--at", m_atText,
                   "program, verify: the flash address (target units) of a raw binary FILE; ELF, Intel HEX "
                   "and S-record images place their own segments")
        ->type_name("ADDR");
    cmd.add_option("--format", m_formatText, "program, verify: the FILE's form, checked against its content")
        ->check(CLI::IsMember({"elf", "ihex", "srec", "raw"}))
        ->type_name("elf|ihex|srec|raw");
    cmd.add_option("--out", m_outFile, "read: write the bytes to FILE (- for standard output) instead of a hex dump")
        ->type_name("FILE");
    cmd.add_flag("--force", m_force, "read: write --out - to standard output even when it is a terminal");
    cmd.add_flag("--no-erase", m_noErase, "program: do not erase the range first");
    cmd.add_flag("--no-verify", m_noVerify, "program: do not verify the range afterwards");
    cmd.add_option("--flash-config", m_configFile,
                   "The flash programmer's layout: JSON or KEY = VALUE lines (see the README)")
        ->type_name("FILE");
    cmd.add_option("--cmd-status", m_cmdStatus, "Address of the command/status variable (target units)")
        ->type_name("ADDR");
    cmd.add_option("--cmd-status-size", m_cmdStatusSize, "Its size: 1, 2 or 4 bytes")->type_name("N");
    cmd.add_option("--io-buffer", m_ioBuffer, "Address of the I/O buffer (target units)")->type_name("ADDR");
    cmd.add_option("--io-buffer-size", m_ioBufferSize, "Its size in bytes")->type_name("N");
    cmd.add_flag("--addr32", m_addr32, "32-bit flash addresses in the I/O buffer");
    cmd.add_flag("--addr16", m_addr16, "16-bit flash addresses in the I/O buffer (the default)");
    cmd.add_option("--flash-timeout", m_timeout, "Time for one command: 5000, 5000ms or 5s (default 5 s)")
        ->type_name("MS");
    cmd.add_option("--cmd-erase", m_cmdErase, "Command value of erase")->type_name("N");
    cmd.add_option("--cmd-program", m_cmdProgram, "Command value of program")->type_name("N");
    cmd.add_option("--cmd-read", m_cmdRead, "Command value of read")->type_name("N");
    cmd.add_option("--cmd-verify", m_cmdVerify, "Command value of verify")->type_name("N");
    cmd.add_option("--flash-start", m_flashStart, "First address of the flash (target units)")->type_name("ADDR");
    cmd.add_option("--flash-size", m_flashSize, "Size of the flash in bytes")->type_name("N");
    cmd.add_option("--page-size", m_pageSize, "Bytes of the flash's erase unit (page or sector)")->type_name("N");
    m_cmd = &cmd;
  }
  void check(CheckContext& ctx) override;
  void run(CommandContext& ctx) override;
  std::vector<std::string> simOptions() const override { return {"--flash-programmer"}; }

private:
  FlashSettings optionSettings() const;
  void settle(const CommandContext& ctx);
  uint64_t command(const std::optional<uint64_t>& value, const char* name) const;
  // Runs one operation with a progress bar labelled `label`; returns the
  // bytes done (all of them on success). Throws.
  void operate(CommandContext& ctx, const char* label, const char* verb, uint64_t commandValue, uint64_t address,
               uint64_t length, const void* writeData, void* readData);
  std::string where(uint64_t address) const { return "flash " + formatAddress(address); }
  void programOrVerify(CommandContext& ctx);

  CLI::App* m_cmd = nullptr;
  std::string m_action, m_atText, m_outFile, m_configFile;
  std::vector<std::string> m_args;
  bool m_noErase = false, m_noVerify = false, m_force = false;
  bool m_addr32 = false, m_addr16 = false;
  std::string m_cmdStatus, m_cmdStatusSize, m_ioBuffer, m_ioBufferSize, m_timeout;
  std::string m_cmdErase, m_cmdProgram, m_cmdRead, m_cmdVerify, m_flashStart, m_flashSize, m_pageSize;
  std::string m_formatText;

  FlashSettings m_settings;
  std::string m_file;
  images::FlashImage m_image;   // program, verify: read in check(), before any traffic
  std::string m_verifyPlace;    // where a failed verify was, for its hint
  std::optional<uint64_t> m_address;
  uint64_t m_length = 0;
  bool m_lengthGiven = false;
  unsigned m_busWidth = 1;
};

FlashSettings FlashCommand::optionSettings() const {
  FlashSettings s;
  auto number = [](const std::string& text, const char* what) -> std::optional<uint64_t> {
    if (text.empty()) return std::nullopt;
    return parseUnsigned(text, what);
  };
  s.cmdStatusAddress = number(m_cmdStatus, "--cmd-status");
  s.cmdStatusSize = number(m_cmdStatusSize, "--cmd-status-size");
  s.ioBufferAddress = number(m_ioBuffer, "--io-buffer");
  s.ioBufferSize = number(m_ioBufferSize, "--io-buffer-size");
  if (m_addr32 && m_addr16) throw UsageError("--addr32 and --addr16 exclude each other");
  if (m_addr32 || m_addr16) s.addr32 = m_addr32;
  if (!m_timeout.empty()) s.timeoutMs = parseInterval(m_timeout);
  s.erase = number(m_cmdErase, "--cmd-erase");
  s.program = number(m_cmdProgram, "--cmd-program");
  s.read = number(m_cmdRead, "--cmd-read");
  s.verify = number(m_cmdVerify, "--cmd-verify");
  s.flashAddress = number(m_flashStart, "--flash-start");
  s.flashSize = number(m_flashSize, "--flash-size");
  s.pageSize = number(m_pageSize, "--page-size");
  return s;
}

void FlashCommand::check(CheckContext& ctx) {
  (void)ctx;
  m_settings = optionSettings();
  if (!m_configFile.empty()) m_settings.fillFrom(readFlashConfig(m_configFile));
  const bool fileAction = m_action == "program" || m_action == "verify";
  if (fileAction) {
    if (m_args.size() != 1) throw UsageError(m_action + " takes one FILE");
    m_file = m_args[0];
    if (!m_atText.empty()) m_address = parseUnsigned(m_atText, "--address");
    images::ImageRequest request;
    request.shown = m_file == "-" ? "standard input" : m_file;
    request.fileName = m_file == "-" ? "" : m_file;
    request.rawAddressGiven = m_address.has_value();
    if (!m_formatText.empty()) {
      images::ImageForm form = images::ImageForm::Raw;
      images::parseFormName(m_formatText, form);
      request.format = form;
    }
    // The whole file is read and checked before the target is reached.
    const std::vector<uint8_t> file = readInputFile(m_file, kMaxImage);
    try {
      m_image = images::loadImage(file, request, kMaxImage);
    } catch (const images::ImageError& e) {
      throw ToolError(e.what(), 0, "nothing was sent to the target");
    }
  } else {
    if (!m_atText.empty())
      throw UsageError("--address goes with program and verify; " + m_action + " takes ADDR LEN");
    if (!m_formatText.empty()) throw UsageError("--format goes with program and verify");
    if (m_action == "read" && m_args.size() != 2) throw UsageError("read takes ADDR LEN");
    if (m_action == "erase" && m_args.size() != 0 && m_args.size() != 2)
      throw UsageError("erase takes ADDR LEN, or nothing for the whole flash");
    if (m_args.size() == 2) {
      m_address = parseUnsigned(m_args[0], "address");
      m_length = parseUnsigned(m_args[1], "length");
      m_lengthGiven = true;
      if (m_length == 0) throw UsageError("the length must be at least 1");
      if (m_length > kMaxImage) throw UsageError("the length is limited to " + std::to_string(kMaxImage) + " bytes");
    }
  }
  if (!m_outFile.empty() && m_action != "read") throw UsageError("--out goes with read");
  refuseBinaryToTerminal(m_outFile, m_force);
  if ((m_noErase || m_noVerify) && m_action != "program") throw UsageError("--no-erase and --no-verify go with program");
}

// Called only for the commands an action really uses, so a layout without, say, an erase value
// still serves for reading. The name appears in the message both as option suffix and as
// configuration key: "erase" gives --cmd-erase and 'erase = N'.
uint64_t FlashCommand::command(const std::optional<uint64_t>& value, const char* name) const {
  if (!value)
    throw UsageError(std::string("the command value of ") + name + " is not known: give --cmd-" + name +
                     " N or '" + name + " = N' in the --flash-config file");
  // Checked here so that the cast to 32 bits in operate() keeps the value.
  if (*value > 0xFFFFFFFFu) throw UsageError(std::string("the command value of ") + name + " is above 32 bits");
  return *value;
}

// The layout from tlk-sim under --sim, then the checks that need all of it;
// the programmer is set up on the session.
void FlashCommand::settle(const CommandContext& ctx) {
  const ConnectOptions& conn = ctx.connection->options();
  if (conn.sim) {
    const SimBoard board = describeSimBoard(findSimExecutable(), conn.board, conn.simOptions);
    m_settings.fillFrom(flashSettingsOfSim(board.description));
  }
  const FlashSettings& s = m_settings;
  if (!s.cmdStatusAddress || !s.ioBufferAddress || !s.ioBufferSize || !s.cmdStatusSize)
    throw UsageError(
        "the flash programmer's layout is not known: give --flash-config FILE, or --cmd-status ADDR, "
        "--cmd-status-size N, --io-buffer ADDR and --io-buffer-size N (with --sim tlk-sim says where)");
  if (*s.cmdStatusAddress > 0xFFFFFFFFu || *s.ioBufferAddress > 0xFFFFFFFFu)
    throw UsageError("the flash programmer's variable and buffer must lie below 2^32");
  if (*s.cmdStatusSize != 1 && *s.cmdStatusSize != 2 && *s.cmdStatusSize != 4)
    throw UsageError("the command/status variable is 1, 2 or 4 bytes, not " + std::to_string(*s.cmdStatusSize));
  if (*s.ioBufferSize > 0xFFFF) throw UsageError("the I/O buffer size is at most 65535 bytes");
  if (s.timeoutMs && (*s.timeoutMs == 0 || *s.timeoutMs > 3600000))
    throw UsageError("the flash timeout must be 1 ms to 1 hour");
  m_busWidth = ctx.connection->boardInfo().busWidth == 0 ? 1 : ctx.connection->boardInfo().busWidth;
  if (s.pageSize && (*s.pageSize == 0 || *s.pageSize > 0x10000000 || *s.pageSize % m_busWidth != 0))
    throw UsageError("the page size must be a whole number of the target's " + std::to_string(m_busWidth) +
                     "-byte units, from 1 to 256 MiB");

  TlkFlashProgConfig config{};
  config.validMask = TLK_FPCFG_CMDSTATUS | TLK_FPCFG_IOBUFFER | TLK_FPCFG_TIMEOUT;
  config.cmdStatusAddress = static_cast<uint32_t>(*s.cmdStatusAddress);
  config.cmdStatusSize = static_cast<uint16_t>(*s.cmdStatusSize);
  config.ioBufferAddress = static_cast<uint32_t>(*s.ioBufferAddress);
  config.ioBufferSize = static_cast<uint16_t>(*s.ioBufferSize);
  config.addr32 = s.addr32.value_or(false) ? 1 : 0;
  config.timeoutMs = static_cast<uint32_t>(s.timeoutMs.value_or(0));
  const TlkResult r = ctx.call([&] { return TlkFlashProgSetup(ctx.handle(), &config); });
  if (TLK_FAILED(r))
    throw LibraryError(r, "setting up the flash programmer",
                       r == TLK_E_FLASH_IOBUF_SIZE ? "the I/O buffer must hold the address, the count and data (at "
                                                     "least 5 bytes, 7 with --addr32)"
                                                   : "");
}

// Turns a result into advice for the user; results without specific advice give an empty string.
// TLK_E_FLASH_FAILED is not handled here, because its meaning depends on the operation and
// operate() knows which one ran.
std::string flashHint(TlkResult r, const FlashSettings& s) {
  switch (r) {
    case TLK_E_FLASH_ACCESS_DENIED:
      return "the target's flash is locked against this operation";
    case TLK_E_FLASH_INVALID_PARAMS:
      // The range of the flash is quoted only if both its start and its size are known. They are
      // optional settings, so the plain text below is needed as well.
      if (s.flashAddress && s.flashSize)
        return "the range or command is not one the programmer takes (its flash is " + std::to_string(*s.flashSize) +
               " bytes from " + formatAddress(*s.flashAddress) + ")";
      return "the range or command is not one the programmer takes";
    case TLK_E_FLASH_MISALIGNED:
      return "address and length must be whole units of the flash";
    case TLK_E_FLASH_NEEDS_ADDR32:
      return "the range reaches above 0xFFFF: the programmer must take 32-bit addresses (--addr32)";
    case TLK_E_FLASH_BUSY:
      return "the programmer is still busy with an earlier command: wait, then try again";
    case TLK_E_FLASH_TIMEOUT:
      return "the programmer did not finish one command in time: a slow flash needs a longer --flash-timeout";
    case TLK_E_INVALIDARG:
      return "the range runs past the end of the 32-bit address space";
    default:
      return "";
  }
}

void FlashCommand::operate(CommandContext& ctx, const char* label, const char* verb, uint64_t commandValue,
                           uint64_t address, uint64_t length, const void* writeData, void* readData) {
  StopSignals signals(true);
  const bool showBar = ctx.log == nullptr && supportsEscapes(stderr);
  ProgressBar bar(label, length, showBar, true);
  Progress progress;
  progress.bar = &bar;
  progress.log = ctx.log;
  progress.total = length;
  TlkFlashProgConfig config{};
  config.validMask = TLK_FPCFG_PROGRESS;
  config.progressFn = onProgress;
  config.progressUserData = &progress;
  tlk::check(TlkFlashProgSetup(ctx.handle(), &config), "setting up the flash programmer");

  TlkFlashProgOp op{};
  op.command = static_cast<uint32_t>(commandValue);
  op.address = static_cast<uint32_t>(address);
  op.length = static_cast<uint32_t>(length);
  op.writeData = writeData;
  op.readData = readData;
  if (stopRequested()) throw Interrupted(std::string("interrupted before ") + label);
  const TlkResult r = TlkFlashProgOperation(ctx.handle(), &op);
  if (ctx.log) ctx.log->drain();
  if (r == TLK_E_FLASH_ABORTED && progress.stopped)
    throw Interrupted(std::string("interrupted after ") + label + " " + std::to_string(progress.done) + " of " +
                      byteCount(length) + " at " + where(address));
  if (TLK_FAILED(r)) {
    std::string context = std::string(label) + " " + byteCount(length) + " at " + where(address);
    if (progress.done > 0) context += " (after " + byteCount(progress.done) + ")";
    std::string hint = flashHint(r, m_settings);
    if (r == TLK_E_FLASH_FAILED && std::string(verb) == "verify")
      hint = "the flash differs from " + (m_file == "-" ? std::string("standard input") : m_file) +
             m_verifyPlace + " in the chunk that starts " + std::to_string(progress.done) + " bytes into it";
    else if (r == TLK_E_FLASH_FAILED && std::string(verb) == "program")
      hint = "programming needs erased flash: leave out --no-erase, or erase the range first";
    throw LibraryError(r, context, hint);
  }
  bar.update(length);
}

void FlashCommand::run(CommandContext& ctx) {
  settle(ctx);
  if (m_action == "program" || m_action == "verify") {
    programOrVerify(ctx);
    return;
  }
  if (!m_address) {
    if (!m_settings.flashAddress)
      throw UsageError("the flash's start address is not known: give " +
                       std::string("ADDR LEN") +
                       " (or --flash-start ADDR, 'address' in the --flash-config file)");
    m_address = *m_settings.flashAddress;
  }
  const uint64_t address = *m_address;
  if (address > 0xFFFFFFFFu) throw UsageError("flash addresses are 32-bit: " + formatAddress(address) + " lies above");
  Json j = ctx.document();
  j["action"] = m_action;
  j["address"] = address;

  if (m_action == "erase") {
    if (!m_lengthGiven) {
      if (!m_settings.flashSize)
        throw UsageError("the flash's size is not known: give ADDR LEN (or --flash-size N, 'size' in the config file)");
      m_length = *m_settings.flashSize;
    }
    operate(ctx, "erasing", "erase", command(m_settings.erase, "erase"), address, m_length, nullptr, nullptr);
    j["size"] = m_length;
    if (ctx.json) printDocument(j);
    else std::fprintf(stderr, "erased %s at %s\n", byteCount(m_length).c_str(), where(address).c_str());
    return;
  }

  if (m_action == "read") {
    std::vector<uint8_t> data(static_cast<size_t>(m_length));
    std::unique_ptr<OutputFile> out;
    if (!m_outFile.empty()) out = std::make_unique<OutputFile>(m_outFile);
    operate(ctx, "reading", "read", command(m_settings.read, "read"), address, m_length, nullptr, data.data());
    j["size"] = m_length;
    j["busWidth"] = m_busWidth;
    if (out) {
      out->write(data.data(), data.size());
      out->close();
      j["file"] = m_outFile;
      if (ctx.json && out->isStdout()) std::fprintf(stderr, "%s\n", jsonText(j).c_str());
      else if (ctx.json) printDocument(j);
      else
        std::fprintf(stderr, "read %s at %s to %s\n", byteCount(m_length).c_str(), where(address).c_str(),
                     out->displayName().c_str());
    } else if (ctx.json) {
      static const char* kHex = "0123456789abcdef";
      std::string hex;
      for (uint8_t b : data) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
      }
      j["data"] = hex;
      printDocument(j);
    } else {
      printHexDump(stdout, address, m_busWidth, data, false);
    }
    return;
  }
}

void FlashCommand::programOrVerify(CommandContext& ctx) {
  const std::string shown = m_file == "-" ? "standard input" : m_file;
  const bool raw = m_image.form == images::ImageForm::Raw;
  if (raw) {
    if (m_image.bytes() % m_busWidth != 0)
      throw ToolError(shown + " holds " + byteCount(m_image.bytes()) + ", not a whole number of the target's " +
                      std::to_string(m_busWidth) + "-byte units: pad it");
    if (*m_address > 0xFFFFFFFFu)
      throw UsageError("flash addresses are 32-bit: " + formatAddress(*m_address) + " lies above");
    m_image.segments.front().address = *m_address * m_busWidth;
  } else if (!m_settings.flashAddress || !m_settings.flashSize) {
    throw UsageError("the flash region is not known, and every segment of " + shown +
                     " is checked against it: give --flash-start ADDR and --flash-size N ('address' and 'size' in "
                     "the --flash-config file)");
  }
  images::FlashPlan plan;
  try {
    images::FlashRegion region;
    region.start = m_settings.flashAddress;
    region.size = m_settings.flashSize;
    region.pageSize = m_settings.pageSize;
    plan = images::planFlash(m_image, m_busWidth, region, shown);
  } catch (const images::ImageError& e) {
    throw ToolError(e.what(), 0, "nothing was erased or written");
  }

  const bool program = m_action == "program";
  const bool erase = program && !m_noErase;
  const bool verify = !program || !m_noVerify;
  // The command values are checked before the flash is touched.
  const uint64_t eraseCmd = erase ? command(m_settings.erase, "erase") : 0;
  const uint64_t programCmd = program ? command(m_settings.program, "program") : 0;
  const uint64_t verifyCmd = verify ? command(m_settings.verify, "verify") : 0;
  const auto started = std::chrono::steady_clock::now();
  if (erase)
    for (const images::Range& r : plan.erase) operate(ctx, "erasing", "erase", eraseCmd, r.address, r.bytes, nullptr, nullptr);
  if (program)
    for (const images::Placed& p : plan.segments)
      operate(ctx, "programming", "program", programCmd, p.address, p.data.size(), p.data.data(), nullptr);
  if (verify) {
    for (const images::Placed& p : plan.segments) {
      if (plan.segments.size() > 1) m_verifyPlace = " (its segment at " + where(p.address) + ")";
      operate(ctx, "verifying", "verify", verifyCmd, p.address, p.data.size(), p.data.data(), nullptr);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  uint64_t bytes = 0, erased = 0;
  for (const images::Placed& p : plan.segments) bytes += p.data.size();
  for (const images::Range& r : plan.erase) erased += r.bytes;
  const uint64_t first = plan.segments.front().address;
  Json j = ctx.document();
  j["action"] = m_action;
  j["address"] = first;
  j["size"] = bytes;
  j["file"] = m_file;
  j["form"] = images::formName(m_image.form);
  Json segments = Json::array();
  for (const images::Placed& p : plan.segments) segments.push_back(Json{{"address", p.address}, {"size", p.data.size()}});
  j["segments"] = std::move(segments);
  if (program) {
    j["erased"] = erase;
    if (erase) {
      Json ranges = Json::array();
      for (const images::Range& r : plan.erase) ranges.push_back(Json{{"address", r.address}, {"size", r.bytes}});
      j["erasedRanges"] = std::move(ranges);
    }
  }
  j["verified"] = verify;
  j["seconds"] = seconds;
  if (ctx.json) {
    printDocument(j);
    return;
  }
  const std::string what = plan.segments.size() == 1
                               ? byteCount(bytes)
                               : byteCount(bytes) + " in " + std::to_string(plan.segments.size()) + " segments";
  const std::string from = shown + (raw ? "" : std::string(" (") + images::formName(m_image.form) + ")");
  if (program) {
    std::string steps;
    if (erase) steps = plan.segments.size() == 1 && !raw ? "erased " + byteCount(erased) + " first" : "erased first";
    if (erase && plan.erase.size() > 1) steps = "erased " + std::to_string(plan.erase.size()) + " ranges of " +
                                                byteCount(erased) + " first";
    if (verify) steps += steps.empty() ? "verified" : ", verified";
    std::fprintf(stderr, "programmed %s from %s at %s%s in %.1f s, %s\n", what.c_str(), from.c_str(),
                 where(first).c_str(), steps.empty() ? "" : (" (" + steps + ")").c_str(), seconds,
                 rateText(seconds > 0 ? static_cast<double>(bytes) / seconds : 0).c_str());
  } else {
    std::fprintf(stderr, "verified %s at %s against %s\n", what.c_str(), where(first).c_str(), from.c_str());
  }
}

}  // namespace

std::unique_ptr<Command> makeFlashCommand() { return std::make_unique<FlashCommand>(); }

}  // namespace tlk
