// tlk: the command-line tool of the tlkcom library. Parses the command line,
// opens the connection the options name, runs one command and maps its
// outcome to the exit status: 0 success, 1 failure (the library's message
// text and code on stderr), 2 bad arguments, 130 interrupted. The tool runs
// on one thread.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli.h"
#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "json.h"
#include "log_output.h"
#include "password.h"
#include "report.h"
#include "symbols.h"

namespace {

using namespace tlk;

// The commands, in the order of the help. A new command is one row here and
// one tools/cmd_NAME.cpp (see commands.h).
const CommandEntry kCommands[] = {
    {"info", "Detect the target and show its board information", makeInfoCommand},
    {"read", "Read one variable", makeReadCommand},
    {"write", "Write one variable", makeWriteCommand},
    {"dump", "Read a memory block: hex dump, or raw bytes with --out", makeDumpCommand},
    {"load", "Write a file (or - for stdin) into target memory", makeLoadCommand},
    {"watch", "Poll variables and print their values", makeWatchCommand},
    {"scope", "Sample variables with one exchange per sample (table or CSV)", makeScopeCommand},
    {"record", "Record variables on the target around a trigger; CSV and plot", makeRecordCommand},
    {"ports", "List the serial devices, their COM mappings and which are busy; map and unmap COM numbers", makePortsCommand},
    {"plugins", "List, register or unregister communication plug-ins", makePluginsCommand},
    {"conn", "Save, list, show or remove named connections (opened with -c NAME)", makeConnCommand},
    {"symbols", "List the variables of a firmware ELF file with address, size and type", makeSymbolsCommand},
    {"flash", "Erase, program, verify or read the target's flash through its flash programmer", makeFlashCommand},
    {"pipe", "A console over a target pipe (Ctrl-] quits)", makePipeCommand},
    {"appcmd", "Send an application command, wait for its status, show its data", makeAppCmdCommand},
    {"symtab", "Where the target keeps its symbol table N", makeSymtabCommand},
    {"strlen", "The length of a string in target memory", makeStrlenCommand},
    {"serve", "Share boards with many clients at once, packet by packet, with feature locks", makeServeCommand},
};

}  // namespace

int main(int argc, char** argv) {
  StopSignals stop(true);  // Ctrl-C from the start on ends any command at its next step
  std::setlocale(LC_ALL, "");
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error: the command ends quietly (report.h)

  // Out of the argument list and the environment before anything can show
  // them (password.h).
  PasswordSources passwords = takePasswordSources(argc, argv);
  Cli cli(kCommands, sizeof kCommands / sizeof kCommands[0]);
  Report report(cli.wantsJson(argc, argv));
  const int parsed = cli.parse(argc, argv, report);
  if (parsed >= 0) return parsed;  // --help, --version, help, or a usage error

  std::unique_ptr<LogOutput> log;
  report.setCommand(cli.commandName());
  try {
    Command& command = cli.command();
    ConnectOptions conn = cli.connectOptions();
    if (command.needsTarget()) {
      cli.checkConnection(conn);
      PasswordOptions passwordOptions = cli.passwordOptions();
      // The config's password file, unless one is named otherwise: a
      // profile's before TLK_PASSWORD, the file-wide one after it.
      if (!passwordOptions.textGiven && passwordOptions.file.empty() && !conn.config.passwordFile.empty() &&
          (!conn.profile.empty() || !passwords.environment))
        passwordOptions.file = conn.config.passwordFile;
      conn.password = resolvePassword(passwordOptions, std::move(passwords));
      conn.simOptions = command.simOptions();
    } else {
      passwords = {};  // nothing here needs one
    }
    SimVariables names(conn);
    ElfNames elf(conn);
    CheckContext check{conn, names, &elf};
    command.check(check);
    if (const int level = cli.logLevel(); level >= 0) log = std::make_unique<LogOutput>(level);

    CommandContext ctx;
    ctx.json = cli.json();
    ctx.log = log.get();
    ctx.command = cli.commandName();
    ctx.elf = &elf;
    std::unique_ptr<Connection> connection;
    if (stopRequested()) throw Interrupted("interrupted");
    if (command.needsTarget()) {
      connection = Connection::open(conn, report.interruptDocument("interrupted while detecting the target"));
      ctx.connection = connection.get();
    }
    try {
      command.run(ctx);
    } catch (const LibraryError& e) {
      // Explained while the connection still knows its target.
      if (!e.hint().empty() || !connection) throw;
      throw LibraryError(e.code(), e.what(), connection->explain(e.code()), e.explained());
    }
    connection.reset();
    if (stopRequested() && !command.endsOnInterrupt()) throw Interrupted("interrupted");
    if (std::fflush(stdout) != 0) throw OutputError("standard output", errno);
    if (log) log->drain();
    return 0;
  } catch (...) {
    std::fflush(stdout);
    if (log) log->drain();
    return report.failure(std::current_exception(), cli);
  }
}
