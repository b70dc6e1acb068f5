// Hex dump and progress bar. Single-threaded.
#include "output.h"

#include <unistd.h>

#include <cinttypes>

namespace tlk {

bool isTerminal(FILE* stream) { return isatty(fileno(stream)) == 1; }

void printHexDump(FILE* out, uint64_t start, unsigned busWidth, const std::vector<uint8_t>& data) {
  if (busWidth == 0) busWidth = 1;
  for (size_t line = 0; line < data.size(); line += 16) {
    std::fprintf(out, "%08" PRIx64 " ", start + line / busWidth);
    for (size_t k = 0; k < 16; ++k) {
      if (k == 8) std::fputc(' ', out);
      if (line + k < data.size())
        std::fprintf(out, " %02x", data[line + k]);
      else
        std::fputs("   ", out);
    }
    std::fputs("  |", out);
    for (size_t k = 0; k < 16 && line + k < data.size(); ++k) {
      const uint8_t c = data[line + k];
      std::fputc(c >= 0x20 && c < 0x7F ? c : '.', out);
    }
    std::fputs("|\n", out);
  }
}

ProgressBar::ProgressBar(const char* label, uint64_t total, bool enabled)
    : m_label(label), m_total(total), m_enabled(enabled && total > 0) {
  update(0);
}

ProgressBar::~ProgressBar() {
  if (!m_enabled) return;
  std::fputs("\r\x1b[2K", stderr);
  std::fflush(stderr);
}

void ProgressBar::update(uint64_t done) {
  if (!m_enabled) return;
  if (done > m_total) done = m_total;
  const int permille = static_cast<int>(done * 1000 / m_total);
  if (permille == m_lastPermille) return;
  m_lastPermille = permille;
  constexpr int kWidth = 40;
  const int filled = permille * kWidth / 1000;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '-');
  std::fprintf(stderr, "\r%s [%s] %3d%%  %" PRIu64 "/%" PRIu64 " bytes", m_label.c_str(), bar.c_str(),
               permille / 10, done, m_total);
  std::fflush(stderr);
}

}  // namespace tlk
