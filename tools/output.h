// Terminal-facing output of the tool: terminal detection, the hex dump with
// its ASCII column, and the progress bar of long transfers. Used from the
// tool's one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tlk {

bool isTerminal(FILE* stream);

// Writes `data` as lines of 16 bytes: the target address of the line's first
// byte (start + offset / busWidth), the bytes in hex, then the printable
// characters (others as '.').
void printHexDump(FILE* out, uint64_t start, unsigned busWidth, const std::vector<uint8_t>& data);

// A one-line bar on stderr, redrawn in place; draws nothing unless enabled
// (the caller decides: a terminal and a long transfer). The line is cleared
// when the bar is destroyed, so that later output starts on a clean line.
class ProgressBar final {
public:
  ProgressBar(const char* label, uint64_t total, bool enabled);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(uint64_t done);

private:
  std::string m_label;
  uint64_t m_total;
  bool m_enabled;
  int m_lastPermille = -1;
};

}  // namespace tlk
