// How a failure ends the tool: the message (and a hint) on stderr, with
// --json an error document on stdout too, and the exit status of its kind.
// The layout of the error document is that of json.h. Used from the tool's
// one thread.
#pragma once

#include <exception>
#include <string>

namespace tlk {

class Cli;

class Report final {
public:
  explicit Report(bool json) : m_json(json) {}

  void setCommand(const std::string& command) { m_command = command; }

  // A bad argument: the message and one line pointing at the command's
  // help. Returns 2.
  int usage(const std::string& message, const std::string& usageLine);

  // The --json document of an interrupt with `message`, with its line break;
  // empty without --json. For a handler that can only write prepared text.
  std::string interruptDocument(const std::string& message) const;

  // Reports the exception (UsageError, LibraryError, ToolError, Interrupted
  // or anything else) and returns the exit status. A write that found its
  // reader gone (EPIPE) says nothing and ends the process by SIGPIPE
  // (status 141 to the shell).
  int failure(std::exception_ptr error, const Cli& cli);

private:
  void printError(const std::string& kind, int32_t code, const std::string& message, const std::string& context,
                  const std::string& hint, int osError, int status);
  std::string errorText(const std::string& kind, int32_t code, const std::string& message,
                        const std::string& context, const std::string& hint, int osError, int status) const;

  bool m_json;
  std::string m_command;
};

}  // namespace tlk
