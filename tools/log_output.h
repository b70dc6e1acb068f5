// The --log option: switches the library's communication log on at a
// verbosity and copies its finished lines to stderr. The log is process-wide,
// so one LogOutput at a time; used from the tool's one thread.
#pragma once

#include <string_view>

namespace tlk {

// "0".."5" or basic, normal, verbose, detail, dump (1..5). Throws UsageError.
int parseLogLevel(std::string_view text);

class LogOutput final {
public:
  // Enables the log with a buffer large enough for any one command. Throws
  // LibraryError when the log cannot be switched on.
  explicit LogOutput(int level);
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  // Copies every finished line to stderr.
  void drain();
};

}  // namespace tlk
