// tlk: the command-line tool of the tlkcom library. Parses the command line,
// opens the connection the options name, runs one command and maps its
// outcome to the exit status: 0 success, 1 failure (the library's message
// text and code on stderr), 2 bad arguments (with a usage message). The tool
// runs on one thread.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "connection.h"
#include "errors.h"
#include "json.h"
#include "log_output.h"
#include "values.h"

namespace {

using namespace tlk;

struct Options {
  ConnectOptions conn;
  bool json = false;
  std::string logLevel;
  // Positional arguments of the commands, checked after parsing.
  std::string address;
  std::string second;  // TYPE|SIZE for read, VALUE for write, LEN for dump, FILE for load
  std::string type;
  std::string outFile;
  std::vector<std::string> watchVars;
  std::string interval = "500ms";
  std::string count;
};

// The options every command takes.
void addCommonOptions(CLI::App* cmd, Options& o) {
  auto* connect = cmd->add_option("-c,--connect", o.conn.connect, "Connect string, e.g. \"RS232;port=COM1;speed=115200\"")
                      ->type_name("STRING");
  auto* device = cmd->add_option("-d,--device", o.conn.device, "Serial device, e.g. /dev/ttyUSB0")->type_name("PATH");
  auto* baud = cmd->add_option("-b,--baud", o.conn.baud, "Speed of --device in bit/s (default 115200)")
                   ->type_name("N")
                   ->check(CLI::Range(1u, 100000000u));
  auto* sim = cmd->add_flag("--sim", o.conn.sim, "Start the virtual target tlk-sim and connect to it");
  auto* board = cmd->add_option("--board", o.conn.board, "Board preset of --sim: legacy16, legacy32 (default), v4 or v4-be")
                    ->type_name("NAME");
  cmd->add_flag("--json", o.json, "Print machine-readable JSON");
  cmd->add_option("--log", o.logLevel, "Print the communication log at LEVEL (1-5 or basic..dump) to stderr")
      ->type_name("LEVEL");
  connect->excludes(device)->excludes(sim);
  device->excludes(sim);
  baud->needs(device);
  board->needs(sim);
}

// Prints a usage error and the usage of `cmd`; returns the exit status 2.
int usageFailure(const std::string& message, const CLI::App& cmd) {
  std::fprintf(stderr, "tlk: %s\n\n%s", message.c_str(), cmd.help().c_str());
  return 2;
}

int libraryFailure(const LibraryError& e, const Options& o) {
  const bool json = o.json;
  const std::string text = messageText(e.code());
  const auto code = static_cast<uint32_t>(e.code());
  std::fprintf(stderr, "tlk: %s: %s (code 0x%08X)\n", e.what(), text.empty() ? "unknown error" : text.c_str(), code);
  if (!o.conn.device.empty() && (e.code() == TLK_E_RESPONSE_TIMEOUT || e.code() == TLK_E_CANT_DETECT))
    std::fprintf(stderr, "tlk: no answer from a target on %s at %u bit/s: check the device, the speed and the cable\n",
                 o.conn.device.c_str(), static_cast<unsigned>(o.conn.baud));
  if (json) {
    JsonWriter j;
    j.beginObject().key("error").beginObject();
    j.member("code", static_cast<uint64_t>(code)).member("message", text).member("context", e.what());
    j.endObject().endObject();
    std::printf("%s\n", j.str().c_str());
  }
  return 1;
}

int toolFailure(const std::string& message, bool json, int status = 1) {
  std::fprintf(stderr, "tlk: %s\n", message.c_str());
  if (json) {
    JsonWriter j;
    j.beginObject().key("error").beginObject().member("message", message).endObject().endObject();
    std::printf("%s\n", j.str().c_str());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::signal(SIGPIPE, SIG_IGN);

  Options o;
  CLI::App app{"Talks to the monitoring driver in an embedded target over a serial line.", "tlk"};
  app.require_subcommand(1);
  app.footer(
      "Connect with -c STRING, -d DEVICE [-b BAUD] or --sim [--board NAME] after the command.\n"
      "Run 'tlk COMMAND --help' for the options of a command.");

  auto* info = app.add_subcommand("info", "Detect the target and show its board information");
  auto* read = app.add_subcommand("read", "Read one variable");
  read->add_option("ADDR", o.address, "Address in target units, or a tlk-sim variable name")->required();
  read->add_option("TYPE", o.second, "u8 i8 u16 i16 u32 i32 u64 i64 f32 f64, or a size of 1-8 bytes");
  auto* write = app.add_subcommand("write", "Write one variable");
  write->add_option("ADDR", o.address, "Address in target units, or a tlk-sim variable name")->required();
  write->add_option("VALUE", o.second, "The value (0x for hex)")->required();
  write->add_option("TYPE", o.type, "u8 i8 u16 i16 u32 i32 u64 i64 f32 f64");
  auto* dump = app.add_subcommand("dump", "Read a memory block: hex dump, or raw bytes with --out");
  dump->add_option("ADDR", o.address, "Start address in target units")->required();
  dump->add_option("LEN", o.second, "Length in bytes")->required();
  dump->add_option("--out", o.outFile, "Write the raw bytes to FILE")->type_name("FILE");
  auto* load = app.add_subcommand("load", "Write a file into target memory");
  load->add_option("ADDR", o.address, "Start address in target units")->required();
  load->add_option("FILE", o.second, "File to write")->required();
  auto* watch = app.add_subcommand("watch", "Poll variables and print their values");
  watch->add_option("VAR", o.watchVars, "ADDR[:TYPE] or a tlk-sim variable name")->required()->expected(1, -1);
  watch->add_option("--interval", o.interval, "Time between samples: 250, 250ms or 0.5s (default 500ms)")
      ->type_name("TIME");
  watch->add_option("--count", o.count, "Stop after N samples (default: until Ctrl-C)")->type_name("N");
  for (auto* cmd : {info, read, write, dump, load, watch}) addCommonOptions(cmd, o);

  const CLI::App* active = &app;
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const auto* cmd : app.get_subcommands({})) known = known || cmd->get_name() == argv[1];
    if (!known) return usageFailure(std::string("unknown command '") + argv[1] + "'", app);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    for (const auto* cmd : app.get_subcommands()) active = cmd;
    std::string message = e.what();
    if (argc > 1 && argv[1][0] == '-') message += " (options go after the command: tlk COMMAND [OPTIONS])";
    return usageFailure(message, *active);
  }
  active = app.get_subcommands().front();

  std::unique_ptr<LogOutput> log;
  try {
    // Everything the command line says is checked before anything starts.
    SimVariables names(o.conn);
    VariableRef var;
    DumpArgs dumpArgs;
    LoadArgs loadArgs;
    WatchArgs watchArgs;
    const int logLevel = o.logLevel.empty() ? -1 : parseLogLevel(o.logLevel);
    if (!o.conn.sim && o.conn.device.empty() && o.conn.connect.empty())
      throw UsageError("no connection given: use -c STRING, -d DEVICE or --sim");
    if (read->parsed()) var = resolveVariable(names, o.address, o.second);
    if (write->parsed()) {
      var = resolveVariable(names, o.address, o.type);
      encodeValue(var.spec, o.second);  // only checks it here
    }
    if (dump->parsed()) {
      dumpArgs.address = parseUnsigned(o.address, "address");
      dumpArgs.length = parseUnsigned(o.second, "length");
      if (dumpArgs.length == 0) throw UsageError("the length must be at least 1");
      dumpArgs.outFile = o.outFile;
    }
    if (load->parsed()) {
      loadArgs.address = parseUnsigned(o.address, "address");
      loadArgs.file = o.second;
    }
    if (watch->parsed()) {
      std::set<std::string> seen;
      for (const auto& item : o.watchVars) {
        const size_t colon = item.rfind(':');
        const std::string token = colon == std::string::npos ? item : item.substr(0, colon);
        const std::string typeText = colon == std::string::npos ? "" : item.substr(colon + 1);
        if (colon != std::string::npos && typeText.empty()) throw UsageError("missing type after ':' in '" + item + "'");
        VariableRef ref = resolveVariable(names, token, typeText);
        ref.label = item;  // shown as written, type and all
        if (!seen.insert(ref.label).second) throw UsageError("'" + ref.label + "' is listed twice");
        watchArgs.vars.push_back(ref);
      }
      watchArgs.intervalMs = parseInterval(o.interval);
      if (!o.count.empty()) {
        watchArgs.count = parseUnsigned(o.count, "count");
        if (watchArgs.count == 0) throw UsageError("--count must be at least 1");
      }
    }

    if (logLevel >= 0) log = std::make_unique<LogOutput>(logLevel);
    {
      auto connection = Connection::open(o.conn);
      CommandContext ctx{*connection, o.json, log.get()};
      if (info->parsed()) runInfo(ctx);
      if (read->parsed()) runRead(ctx, var);
      if (write->parsed()) runWrite(ctx, var, o.second);
      if (dump->parsed()) runDump(ctx, dumpArgs);
      if (load->parsed()) runLoad(ctx, loadArgs);
      if (watch->parsed()) runWatch(ctx, watchArgs);
    }
    std::fflush(stdout);
    if (log) log->drain();
    return 0;
  } catch (const UsageError& e) {
    std::fflush(stdout);
    if (log) log->drain();
    return usageFailure(e.what(), *active);
  } catch (const LibraryError& e) {
    std::fflush(stdout);
    if (log) log->drain();
    return libraryFailure(e, o);
  } catch (const Interrupted& e) {
    std::fflush(stdout);
    if (log) log->drain();
    return toolFailure(e.what(), o.json, 128 + SIGINT);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    if (log) log->drain();
    return toolFailure(e.what(), o.json);
  }
}
