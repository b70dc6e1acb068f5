// The tool's commands. Each command is a Command object made from a row of
// the command table in main.cpp: define() adds its own arguments to its
// CLI11 subcommand, check() validates them before anything starts (throwing
// UsageError), run() talks to the target and writes the result to stdout
// (text, or one document per result with --json, built with json.h).
// Failures are thrown as UsageError, ToolError or LibraryError (errors.h).
// The connection options, --json and --log are common to every command and
// are not defined by the commands.
//
// Adding a command: write tools/cmd_NAME.cpp with a Command subclass and a
// make function declared below, then add one row to kCommands in main.cpp.
// Used from the tool's one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "json.h"
#include "log_output.h"
#include "values.h"

namespace CLI {
class App;
}
struct TlkSymbols;

namespace tlk {

class ElfNames;
struct ElfVariable;

// What a command's run() gets.
struct CommandContext {
  Connection* connection = nullptr;  // null for a command that needs no target
  bool json = false;
  LogOutput* log = nullptr;  // set with --log; drain it during long commands
  std::string command;       // the command's name, for its documents
  ElfNames* elf = nullptr;   // names from the firmware's ELF file (symbols.h)

  // The open session (only for commands that need a target).
  TlkHandle handle() const { return connection->handle(); }
  // Runs one library call with the retries of --retries; see Connection::call.
  template <typename F>
  TlkResult call(F&& f) const {
    return connection->call(std::forward<F>(f));
  }
  // {"schema":1,"command":NAME,"ok":true}: add the command's keys, then
  // printDocument().
  Json document() const { return beginDocument(command); }
};

// What a command's check() gets: the connection options as given and the
// tlk-sim variable names (with --sim).
struct CheckContext {
  const ConnectOptions& connection;
  SimVariables& names;
  ElfNames* elf = nullptr;  // names from the firmware's ELF file (symbols.h)
};

class Command {
public:
  virtual ~Command() = default;
  virtual void define(CLI::App& cmd) = 0;
  virtual void check(CheckContext& ctx) { (void)ctx; }
  virtual void run(CommandContext& ctx) = 0;
  // False for a command that talks to no target (it then takes no
  // connection option and gets no connection).
  virtual bool needsTarget() const { return true; }
  // True for a command that Ctrl-C ends normally (watch without --count);
  // any other command interrupted by Ctrl-C exits with status 130.
  virtual bool endsOnInterrupt() const { return false; }
  // More options for a tlk-sim that --sim starts for this command (such as
  // --flash-programmer).
  virtual std::vector<std::string> simOptions() const { return {}; }
};

// One row of the command table.
struct CommandEntry {
  const char* name;
  const char* summary;
  std::unique_ptr<Command> (*make)();
};

std::unique_ptr<Command> makeInfoCommand();
std::unique_ptr<Command> makeReadCommand();
std::unique_ptr<Command> makeWriteCommand();
std::unique_ptr<Command> makeDumpCommand();
std::unique_ptr<Command> makeLoadCommand();
std::unique_ptr<Command> makeWatchCommand();
std::unique_ptr<Command> makePortsCommand();
std::unique_ptr<Command> makePluginsCommand();
std::unique_ptr<Command> makeConnCommand();
std::unique_ptr<Command> makeSymbolsCommand();
std::unique_ptr<Command> makeScopeCommand();
std::unique_ptr<Command> makeRecordCommand();
std::unique_ptr<Command> makeFlashCommand();
// Pipes, application commands, symbol information.
std::unique_ptr<Command> makePipeCommand();
std::unique_ptr<Command> makeAppCmdCommand();
std::unique_ptr<Command> makeSymtabCommand();
std::unique_ptr<Command> makeStrlenCommand();
// Boards shared with many clients (tools/serve/).
std::unique_ptr<Command> makeServeCommand();

// A variable or address as named on the command line.
struct VariableRef {
  std::string label;  // the name, or the address as written
  uint64_t address = 0;
  ValueSpec spec;
  bool named = false;
  // A name from the ELF file (symbols.h): resolved again on the target.
  std::shared_ptr<ElfVariable> elf;
  TlkSymbols* symbols = nullptr;
};

// Resolves `token` (a number, or a tlk-sim variable name with --sim). The
// type is `typeText` when given, else the variable's own type, else u32.
// Throws UsageError for an unknown name or a bad type.
VariableRef resolveVariable(SimVariables& vars, const std::string& token, const std::string& typeText);
// As above, with names from the firmware's ELF file first when one is named
// (symbols.cpp).
VariableRef resolveVariable(CheckContext& ctx, const std::string& token, const std::string& typeText);

// The keys of a variable in a document: "name" (when named), "address",
// "type", "size".
void addVariableJson(Json& doc, const VariableRef& var);

// The keys of a value in a document: "value" and, for integers, "hex".
void addValueJson(Json& doc, const ValueSpec& spec, const uint8_t* bytes);

// "250", "250ms", "0.5s", "2s" to milliseconds. Throws UsageError.
uint64_t parseInterval(const std::string& text);

// Largest transfer size of one library call: a whole number of address
// units of `busWidth` bytes that fits the 16-bit size.
uint16_t maxTransferSize(unsigned busWidth);

}  // namespace tlk
