// The tool's command line on CLI11. Single-threaded.
#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <CLI/CLI.hpp>

#include "errors.h"
#include "log_output.h"
#include "report.h"
#include "values.h"

#ifndef TLK_VERSION_STRING
// Used when the build does not define the version; the first line then begins with "tlk 0".
#define TLK_VERSION_STRING "0"
#endif

namespace tlk {
namespace {

// Options of the common set that take a value (to find the command name
// among the arguments before parsing).
bool takesValue(const std::string& arg) {
  static const char* const kValued[] = {"-c", "--connect", "-d", "--device", "-b", "--baud", "--board",
                                        "--log", "--reply-timeout", "--retries", "--elf", "--address-unit",
                                        "--password", "--password-file", "--level",
                                        "--data-bits", "--parity", "--stop-bits", "--flow", "--dtr", "--rts",
                                        "--remote", "--port", "--profile"};
  for (const char* v : kValued)
    if (arg == v) return true;
  return false;
}

// Each common option exists once on the tool and once on each command that takes it, as separate
// CLI11 objects. The sum tells whether the user gave it in either place, which the shared variable
// alone cannot show when it holds a default.
size_t given(const std::vector<CLI::Option*>& options) {
  size_t n = 0;
  for (const auto* o : options) n += o->count();
  return n;
}

}  // namespace

std::string versionText() {
  const uint32_t v = TlkGetVersion();
  char lib[32];
  std::snprintf(lib, sizeof lib, "%u.%u.%u", v >> 16, (v >> 8) & 0xFF, v & 0xFF);
  return std::string("tlk ") + TLK_VERSION_STRING + " (libtlkcom " + lib +
         ")\nprotocols: legacy (versions 1 to 3, 16- and 32-bit addresses) and V4\n"
         "transports: serial line (-d, -c RS232;...), remote serial ports over TCP (--remote, -c TCP;...), "
         "communication plug-ins (-c SHORTID;...)\n";
}

Cli::Cli(const CommandEntry* commands, size_t count)
    : m_app(std::make_unique<CLI::App>("Talks to the monitoring driver in an embedded target over a serial line, TCP or a plug-in.",
                                       "tlk")) {
  m_app->footer(
      "Connect with -c STRING, -d DEVICE [-b BAUD] or --sim [--board NAME], before or after the command;\n"
      "without one, TLK_DEVICE or the config file names the device.\n"
      "Run 'tlk help COMMAND' or 'tlk COMMAND --help' for the options of a command.");
  m_app->add_flag("-V,--version", m_version,
                  "Show the version of tlk and the library, the protocols and the transports");
  addCommonOptions(*m_app, true);
  for (size_t i = 0; i < count; ++i) {
    Entry e;
    e.name = commands[i].name;
    e.command = commands[i].make();
    e.app = m_app->add_subcommand(e.name, commands[i].summary);
    e.app->fallthrough();
    e.command->define(*e.app);
    addCommonOptions(*e.app, e.command->needsTarget());
    m_entries.push_back(std::move(e));
  }
  m_help = m_app->add_subcommand("help", "Show the help of tlk or of one command");
  m_help->add_option("COMMAND", m_helpTopic, "The command");
}

// Defined here because the header only declares CLI::App, and unique_ptr needs the complete type
// to delete it.
Cli::~Cli() = default;

void Cli::addCommonOptions(CLI::App& app, bool connection) {
  if (connection) {
    m_common.connect.push_back(
        app.add_option("-c,--connect", m_conn.connect, "Connect string, e.g. \"RS232;port=COM1;speed=115200\"")
            ->type_name("STRING"));
    m_common.device.push_back(
        app.add_option("-d,--device", m_conn.device, "Serial device, e.g. /dev/ttyUSB0")->type_name("PATH"));
    m_common.baud.push_back(app.add_option("-b,--baud", m_conn.baud, "Speed of --device in bit/s (default 115200)")
                                ->type_name("N")
                                ->check(CLI::Range(1u, 100000000u)));
    m_common.line.push_back(
        app.add_option("--data-bits", m_lineText.dataBits, "Data bits of --device: 5, 6, 7 or 8 (default 8)")
            ->type_name("N"));
    m_common.line.push_back(
        app.add_option("--parity", m_lineText.parity, "Parity of --device: none (default), odd, even, mark or space")
            ->type_name("PARITY"));
    m_common.line.push_back(
        app.add_option("--stop-bits", m_lineText.stopBits, "Stop bits of --device: 1 (default), 1.5 or 2")
            ->type_name("N"));
    m_common.line.push_back(
        app.add_option("--flow", m_lineText.flow, "Flow control of --device: none (default), rtscts or xonxoff")
            ->type_name("FLOW"));
    m_common.line.push_back(
        app.add_option("--dtr", m_lineText.dtr, "The DTR line of --device: on (default) or off")->type_name("STATE"));
    m_common.line.push_back(
        app.add_option("--rts", m_lineText.rts, "The RTS line of --device: on (default) or off")->type_name("STATE"));
    m_common.sim.push_back(app.add_flag("--sim", m_conn.sim, "Start the virtual target tlk-sim and connect to it"));
    m_common.remote.push_back(
        app.add_option("--remote", m_remote,
                       "A serial port of another machine through ser2net: HOST or HOST:PORT (with --port COMn; "
                       "without PORT, COMn is TCP port 2000+n-1)")
            ->type_name("HOST[:PORT]"));
    m_common.remotePort.push_back(
        app.add_option("--port", m_remotePort, "The COM port of --remote, e.g. COM1")->type_name("COMn"));
    m_common.board.push_back(
        app.add_option("--board", m_conn.board,
                       "Board preset of --sim: legacy16, legacy32 (default), v4, v4-be or v4-protected (with a password)")
            ->type_name("NAME"));
    m_common.replyTimeout.push_back(
        app.add_option("--reply-timeout", m_replyTimeout,
                       "How long to wait for each answer of the target: 300, 300ms or 0.3s (default 50ms plus 40ms a byte)")
            ->type_name("MS"));
    m_common.retries.push_back(
        app.add_option("--retries", m_retries, "Repeat an exchange up to N times when the line garbles or drops it")
            ->type_name("N"));
    // The password itself is taken out of the arguments before parsing
    // (password.h): the option only has to be accepted here.
    m_common.password.push_back(
        app.add_option("--password", m_passwordPlaceholder,
                       "Authenticate with this password after connecting (visible to 'ps' until tlk starts: "
                       "prefer --password-file or TLK_PASSWORD)")
            ->type_name("TEXT"));
    app.add_option("--password-file", m_password.file, "Authenticate with the password in FILE's first line")
        ->type_name("FILE");
    app.add_option("--level", m_password.level, "Access level asked for with the password (default 1)")
        ->type_name("N")
        ->check(CLI::Range(0, 255));
  }
  app.add_option("--profile", m_conn.profile,
                 "Take device, baud, the line settings, elf and password-file from the [NAME] section of the config file")
      ->type_name("NAME");
  app.add_option("--elf", m_conn.elf, "Names from this firmware ELF file (default $TLK_ELF, else the config file's elf; with --sim the board's)")
      ->type_name("FILE");
  app.add_option("--address-unit", m_conn.addressUnit,
                 "Bytes per target address unit for ELF names (default: the board's; 1 on V4)")
      ->type_name("N")
      ->check(CLI::Range(1u, 8u));
  app.add_flag("--json", m_json, "Print machine-readable JSON (one document per result)");
  app.add_option("--log", m_logLevel, "Print the communication log at LEVEL (1-5 or basic..dump) to stderr")
      ->type_name("LEVEL");
}

// Looks for the exact word and stops at "--", behind which arguments are plain values and no
// longer options.
bool Cli::wantsJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

// Finds the first argument that is neither an option nor the value of one: for "tlk -d
// /dev/ttyUSB0 read x" it skips two and returns "read". A "--" before a command name gives an
// empty result.
std::string Cli::commandInArgs(int argc, char** argv) const {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return "";
    if (!arg.empty() && arg[0] == '-') {
      if (takesValue(arg)) ++i;
      continue;
    }
    return arg;
  }
  return "";
}

std::vector<std::string> Cli::commandNames() const {
  std::vector<std::string> names;
  for (const auto& e : m_entries) names.push_back(e.name);
  return names;
}

std::string Cli::help(const std::string& command) const {
  if (command.empty()) return m_app->help();
  for (const auto& e : m_entries) {
    if (e.name != command) continue;
    // CLI11 names the command alone: "Usage: dump [OPTIONS]".
    std::string text = e.app->help();
    const std::string bare = "Usage: " + e.name + " ";
    if (const size_t at = text.find(bare); at != std::string::npos) text.replace(at, bare.size(), "Usage: tlk " + e.name + " ");
    return text;
  }
  return "";
}

// A name that is not in the table, or an empty one, gives the usage of the tool itself.
std::string Cli::usageLine(const std::string& command) const {
  const CLI::App* app = m_app.get();
  std::string name = "tlk";
  for (const auto& e : m_entries) {
    if (e.name == command) {
      app = e.app;
      name = "tlk " + e.name;
    }
  }
  // The formatter surrounds its text with line breaks and blanks; they are trimmed so that the
  // hint can follow on the same line.
  CLI::Formatter formatter;
  std::string usage = formatter.make_usage(app, name);
  while (!usage.empty() && (usage.front() == '\n' || usage.front() == ' ')) usage.erase(0, 1);
  while (!usage.empty() && (usage.back() == '\n' || usage.back() == ' ')) usage.pop_back();
  if (usage.empty()) usage = "Usage: " + name;
  return usage + (app == m_app.get() ? "  (more: tlk --help)" : "  (more: " + name + " --help)");
}

// The steps depend on their order: the command name is checked first, so that a misspelt one gets
// its own message and not a parser error; then help is answered by hand, and only then does CLI11
// parse the arguments.
int Cli::parse(int argc, char** argv, Report& report) {
  const std::string named = commandInArgs(argc, argv);
  bool known = named.empty() || named == "help";
  for (const auto& e : m_entries) known = known || e.name == named;
  if (!known) return report.usage("unknown command '" + named + "'", usageLine(""));
  // Set before the checks that follow, so that the report already knows the command when one of
  // them fails.
  report.setCommand(named == "help" ? "" : named);
  if (named == "help") {
    // tlk help [COMMAND]: the help of the tool or of one command.
    std::string topic;
    // Of the words that are not options, the first is "help" itself, the second the topic, and a
    // third is an error: "tlk help read dump" is refused.
    bool seenHelp = false;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (!arg.empty() && arg[0] == '-') {
        if (takesValue(arg)) ++i;
        continue;
      }
      if (!seenHelp) {
        seenHelp = true;
      } else if (topic.empty()) {
        topic = arg;
      } else {
        return report.usage("help takes one command name", usageLine(""));
      }
    }
    if (!topic.empty() && help(topic).empty())
      return report.usage("no command called '" + topic + "'", usageLine(""));
    std::fputs(help(topic).c_str(), stdout);
    return 0;
  }
  try {
    // CLI11 reports the outcome by exceptions. CallForHelp derives from ParseError, so its handler
    // has to come first, or --help would end in the general one.
    m_app->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::string topic = named == "help" ? "" : named;
    std::fputs(help(topic).c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    // Exceptions with exit code 0 are not errors; CLI11 prints what belongs to them.
    if (e.get_exit_code() == 0) return m_app->exit(e);
    return report.usage(e.what(), usageLine(named));
  }
  for (auto& e : m_entries)
    if (e.app->parsed()) m_active = &e;
  // --version counts only without a command; together with one, the command runs.
  if (m_version && m_active == nullptr) {
    std::fputs(versionText().c_str(), stdout);
    return 0;
  }
  if (m_active == nullptr) return report.usage("no command given", usageLine(""));
  // Cannot be confused with an exit status. Only after this result is m_active set, which
  // command() and commandName() dereference without a check.
  return -1;
}

PasswordOptions Cli::passwordOptions() const {
  PasswordOptions o = m_password;
  o.textGiven = given(m_common.password) > 0;
  return o;
}

int Cli::logLevel() const { return m_logLevel.empty() ? -1 : parseLogLevel(m_logLevel); }

ConnectOptions Cli::connectOptions() const {
  ConnectOptions o = m_conn;
  o.baudGiven = given(m_common.baud) > 0;
  static const std::pair<const char*, std::string LineSettings::*> kLineOptions[] = {
      {"data-bits", &LineSettings::dataBits}, {"parity", &LineSettings::parity}, {"stop-bits", &LineSettings::stopBits},
      {"flow", &LineSettings::flow},          {"dtr", &LineSettings::dtr},       {"rts", &LineSettings::rts}};
  for (const auto& [key, member] : kLineOptions)
    if (!(m_lineText.*member).empty()) setLineSetting(o.line, key, m_lineText.*member, "");
  o.config = loadConfig(o.profile);
  // The config's ELF file, unless named otherwise: a profile's before
  // TLK_ELF, the file-wide one after it; --sim has its board's.
  const char* envElf = std::getenv("TLK_ELF");
  if (o.elf.empty() && !o.sim && !o.config.elf.empty() && (!o.profile.empty() || !envElf || !*envElf))
    o.elf = o.config.elf;
  if (!m_replyTimeout.empty()) {
    uint64_t ms = 0;
    try {
      ms = parseInterval(m_replyTimeout);
    } catch (const UsageError&) {
      throw UsageError("bad --reply-timeout '" + m_replyTimeout + "': use milliseconds (300, 300ms) or seconds (0.3s)");
    }
    if (ms == 0 || ms > 600000) throw UsageError("--reply-timeout must be 1 ms to 600 s");
    o.replyTimeoutMs = static_cast<int64_t>(ms);
  }
  if (!m_retries.empty()) {
    uint64_t n = 0;
    if (!tryParseUnsigned(m_retries, n) || n > 100)
      throw UsageError("bad --retries '" + m_retries + "': use 0 to 100");
    o.retries = static_cast<unsigned>(n);
  }
  return o;
}

void Cli::checkConnection(ConnectOptions& o) const {
  const bool remote = given(m_common.remote) > 0;
  const size_t kinds = (given(m_common.connect) > 0) + (given(m_common.device) > 0) + (given(m_common.sim) > 0) +
                       (remote ? 1 : 0);
  if (kinds > 1) throw UsageError("-c, -d, --remote and --sim are four ways to connect: each excludes the others");
  if (given(m_common.remotePort) > 0 && !remote) throw UsageError("--port requires --remote");
  if (remote) {
    const std::string& port = m_remotePort;
    bool comOk = port.size() > 3 && (port.compare(0, 3, "COM") == 0 || port.compare(0, 3, "com") == 0);
    for (size_t i = 3; comOk && i < port.size(); ++i) comOk = port[i] >= '0' && port[i] <= '9';
    if (!comOk) throw UsageError("--remote needs --port COMn, e.g. --port COM1");
    if (m_remote.empty() || m_remote.find(';') != std::string::npos)
      throw UsageError("bad --remote '" + m_remote + "': use HOST or HOST:PORT");
    if (given(m_common.board) > 0) throw UsageError("--board requires --sim");
    if (given(m_common.line) > 0) throw UsageError(o.line.firstGivenOption() + " requires -d DEVICE");
    o.connect = "TCP;" + m_remote + ";" + port + ";speed=" + std::to_string(o.baud);
    return;
  }
  if (given(m_common.board) > 0 && !o.sim) throw UsageError("--board requires --sim");
  if (kinds == 0 && !applyDefaultDevice(o))
    throw UsageError("no connection given: use -c STRING, -d DEVICE or --sim (or set TLK_DEVICE)");
  if (o.baudGiven && o.device.empty()) throw UsageError("-b/--baud requires -d DEVICE");
  if (given(m_common.line) > 0 && o.device.empty())
    throw UsageError(o.line.firstGivenOption() + " requires -d DEVICE (a connect string takes the line settings as "
                     "keys: \"RS232;device=/dev/ttyUSB0;parity=even\")");
}

}  // namespace tlk
