// The command line of the tool: the command table turned into CLI11
// subcommands, the options common to every command (accepted before or
// after the command name), `tlk help [COMMAND]` and `tlk --version`. Used
// from the tool's one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "connection.h"
#include "password.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace tlk {

class Report;

class Cli final {
public:
  Cli(const CommandEntry* commands, size_t count);
  ~Cli();
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;

  // True when --json appears among the arguments (known before parsing, so
  // that a usage error can be reported as JSON too).
  static bool wantsJson(int argc, char** argv);

  // Parses the command line. Returns -1 when a command is to run, else the
  // exit status (0 after --help, --version or help; 2 after a usage error,
  // which `report` has printed).
  int parse(int argc, char** argv, Report& report);

  Command& command() const { return *m_active->command; }
  const std::string& commandName() const { return m_active->name; }
  bool json() const { return m_json; }
  // -1 without --log. Throws UsageError.
  int logLevel() const;
  // The connection options as given, or the default device when none is.
  ConnectOptions connectOptions() const;
  // --password-file and --level as given, and whether --password was (its
  // text comes from takePasswordSources()).
  PasswordOptions passwordOptions() const;
  // Throws UsageError when the connection options contradict each other or
  // none is given.
  void checkConnection(ConnectOptions& options) const;

  // The help of `command` (empty: of the tool), as --help prints it.
  std::string help(const std::string& command) const;
  // The first line of the help of `command`, for a usage error.
  std::string usageLine(const std::string& command) const;
  // The names of the commands.
  std::vector<std::string> commandNames() const;

private:
  struct Entry {
    std::string name;
    std::unique_ptr<Command> command;
    CLI::App* app = nullptr;
  };
  // The options that every command takes; defined on the tool and on each
  // command, bound to the same variables.
  struct Common {
    std::vector<CLI::Option*> connect, device, baud, line, sim, board, replyTimeout, retries, password;
    std::vector<CLI::Option*> remote, remotePort;
  };
  void addCommonOptions(CLI::App& app, bool connection);
  // The command named among the arguments, for a usage error; empty when
  // none is.
  std::string commandInArgs(int argc, char** argv) const;

  std::unique_ptr<CLI::App> m_app;
  std::vector<Entry> m_entries;
  Entry* m_active = nullptr;
  CLI::App* m_help = nullptr;
  std::string m_helpTopic;
  bool m_version = false;
  Common m_common;
  ConnectOptions m_conn;
  LineSettings m_lineText;  // the line options as typed, checked in connectOptions()
  std::string m_replyTimeout;
  std::string m_retries;
  bool m_json = false;
  std::string m_logLevel;
  PasswordOptions m_password;
  std::string m_passwordPlaceholder;  // the 'x's left in place of --password's text
  std::string m_remote;      // --remote HOST[:PORT]
  std::string m_remotePort;  // --port COMn, with --remote
};

// "tlk 1.0.0 (libtlkcom 1.0.0) ..." with the protocols it speaks.
std::string versionText();

}  // namespace tlk
