// The tool's commands. Each runs against an open Connection, writes its
// result to stdout (text, or one JSON document with --json), and reports
// failures by throwing UsageError, ToolError or LibraryError. Used from the
// tool's one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connection.h"
#include "log_output.h"
#include "values.h"

namespace tlk {

struct CommandContext {
  Connection& connection;
  bool json = false;
  LogOutput* log = nullptr;  // set with --log; drained during long commands
};

// A variable or address as named on the command line.
struct VariableRef {
  std::string label;  // the name, or the address as written
  uint64_t address = 0;
  ValueSpec spec;
  bool named = false;
};

// Resolves `token` (a number, or a tlk-sim variable name with --sim). The
// type is `typeText` when given, else the variable's own type, else u32.
// Throws UsageError for an unknown name or a bad type.
VariableRef resolveVariable(SimVariables& vars, const std::string& token, const std::string& typeText);

void runInfo(CommandContext& ctx);
void runRead(CommandContext& ctx, const VariableRef& var);
void runWrite(CommandContext& ctx, const VariableRef& var, const std::string& value);

struct DumpArgs {
  uint64_t address = 0;
  uint64_t length = 0;
  std::string outFile;  // raw bytes instead of a hex dump
};
void runDump(CommandContext& ctx, const DumpArgs& args);

struct LoadArgs {
  uint64_t address = 0;
  std::string file;
};
void runLoad(CommandContext& ctx, const LoadArgs& args);

struct WatchArgs {
  std::vector<VariableRef> vars;
  uint64_t intervalMs = 500;
  uint64_t count = 0;  // 0: until interrupted
};
void runWatch(CommandContext& ctx, const WatchArgs& args);

// "250", "250ms", "0.5s", "2s" to milliseconds. Throws UsageError.
uint64_t parseInterval(const std::string& text);

// Largest transfer size of one library call: a whole number of address
// units of `busWidth` bytes that fits the 16-bit size.
uint16_t maxTransferSize(unsigned busWidth);

}  // namespace tlk
