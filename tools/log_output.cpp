// Copying the communication log to stderr. Single-threaded.
#include "log_output.h"

#include <cstdio>
#include <string>

#include "errors.h"
#include "tlkcom.h"
#include "values.h"

namespace tlk {
namespace {

constexpr uint32_t kLogCapacity = 0x400000;  // the largest the library allows

}  // namespace

int parseLogLevel(std::string_view text) {
  static constexpr const char* kNames[] = {"off", "basic", "normal", "verbose", "detail", "dump"};
  // The index of a name is its level, so the order of kNames matters: "normal" gives 2, the same
  // as the text "2".
  for (int i = 0; i < 6; ++i)
    if (text == kNames[i]) return i;
  uint64_t n = 0;
  if (tryParseUnsigned(text, n) && n <= 5) return static_cast<int>(n);
  throw UsageError("bad log level '" + std::string(text) +
                   "': use 0 to 5 or basic, normal, verbose, detail, dump");
}

LogOutput::LogOutput(int level) {
  check(TlkEnableLogging(kLogCapacity), "enabling the communication log");
  TlkSetLogVerbosity(level);
}

void LogOutput::drain() {
  char line[1024];
  uint32_t count = 0;
  // Follows the last byte written, so a line break is added only after an unfinished line and not
  // when the log was empty.
  bool atLineStart = true;
  // The count test also keeps line[count - 1] below from indexing before the buffer.
  while (TlkReadLogLine(line, sizeof line, &count) == TLK_S_OK && count > 0) {
    std::fwrite(line, 1, count, stderr);
    atLineStart = line[count - 1] == '\n';
  }
  if (!atLineStart) std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace tlk
