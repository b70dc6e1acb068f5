// Terminal-facing output of the tool and its files: terminal detection (and
// whether escape codes may be used), the hex dump with its ASCII column, the
// progress bar of long transfers, and files named on the command line where
// "-" is standard input or output. Every write is checked: a failed write
// (a full disk, a closed pipe) throws OutputError with the cause. Used from
// the tool's one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "replacing_file.h"

namespace tlk {

bool isTerminal(FILE* stream);

// Throws UsageError when raw bytes would go to standard output ("-") and
// that is a terminal, unless `force`.
void refuseBinaryToTerminal(const std::string& name, bool force);

// True when `stream` is a terminal that understands cursor movement and
// line clearing (TERM is set and not "dumb").
bool supportsEscapes(FILE* stream);

// True when colour may be used on `stream`: a capable terminal and NO_COLOR
// unset or empty.
bool colourAllowed(FILE* stream);

// Writes `data` as lines of 16 bytes: the target address of the line's first
// byte (start + offset / busWidth), the bytes in hex, then the printable
// characters (others as '.'). Unless `all`, a run of lines equal to the one
// before is shown as one line "*", and the address after the last byte ends
// a dump that ends in such a run (as hexdump does).
void printHexDump(FILE* out, uint64_t start, unsigned busWidth, const std::vector<uint8_t>& data, bool all = true);

// A file to write, or standard output for "-". A named file is written
// beside and renamed into place by close() (see ReplacingFile): until then,
// and for good when close() is never reached, the file keeps its old bytes.
// Throws OutputError on every failed write and on close.
class OutputFile final {
public:
  // Creates the temporary of a named file. Throws ToolError when it cannot
  // be written.
  explicit OutputFile(const std::string& name);
  ~OutputFile();  // unless closed: the named file stays as it was
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool isStdout() const { return m_stdout; }
  // The name for messages: the path, or "standard output".
  const std::string& displayName() const { return m_display; }
  void write(const void* data, size_t size);
  // Completes the file: the named file now holds what was written.
  void close();
  // Ends an output that stopped part way: what was written so far goes to
  // `name`, the named file stays as it was. Returns where the bytes are:
  // `name`, the named file itself when it is written in place (a device),
  // or "" when they could not be kept (and for standard output).
  std::string keepPartial(const std::string& name);

private:
  FILE* m_file = nullptr;
  bool m_stdout = false;
  std::string m_display;
  std::unique_ptr<ReplacingFile> m_replacing;
};

// Reads a whole file, or standard input for "-", of at most `limit` bytes.
// Throws ToolError (unreadable, or larger than the limit).
std::vector<uint8_t> readInputFile(const std::string& name, size_t limit);

// "812 B/s", "11.2 KiB/s", "1.5 MiB/s".
std::string rateText(double bytesPerSecond);

// A one-line bar on stderr, redrawn in place; draws nothing unless enabled
// (the caller decides: a capable terminal and a long transfer). The line is
// cleared when the bar is destroyed, so that later output starts on a clean
// line.
class ProgressBar final {
public:
  // `rate`: the bytes per second so far follow the count.
  ProgressBar(const char* label, uint64_t total, bool enabled, bool rate = false);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(uint64_t done);

private:
  std::string m_label;
  uint64_t m_total;
  bool m_enabled;
  bool m_rate;
  int m_lastPermille = -1;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

}  // namespace tlk
