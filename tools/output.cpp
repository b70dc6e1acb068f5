// Hex dump, files and progress bar. Single-threaded.
#include "output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "errors.h"

namespace tlk {

// Terminal checks, a hex dump, checked file input and output, and a progress bar for the tool. The
// terminal checks build on one another: colour needs escape support, which needs a terminal.
// OutputFile takes data through write() and reports the final flush only through close(), so a
// caller that must know the data got out calls close() before destruction. The progress bar draws
// on stderr, which keeps it apart from data sent to standard output.
bool isTerminal(FILE* stream) { return isatty(fileno(stream)) == 1; }

void refuseBinaryToTerminal(const std::string& name, bool force) {
  if (name == "-" && !force && isTerminal(stdout))
    throw UsageError("--out - would write raw bytes to the terminal: redirect them (> FILE, | xxd) or add --force");
}

bool supportsEscapes(FILE* stream) {
  if (!isTerminal(stream)) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

bool colourAllowed(FILE* stream) {
  const char* noColour = std::getenv("NO_COLOR");
  return supportsEscapes(stream) && (noColour == nullptr || *noColour == '\0');
}

namespace {

void printLine(FILE* out, uint64_t address, const uint8_t* bytes, size_t n) {
  std::fprintf(out, "%08" PRIx64 " ", address);
  for (size_t k = 0; k < 16; ++k) {
    if (k == 8) std::fputc(' ', out);
    // Missing bytes of a short last line are padded with three blanks, the width of " %02x", so
    // that the character column stays aligned.
    if (k < n)
      std::fprintf(out, " %02x", bytes[k]);
    else
      std::fputs("   ", out);
  }
  std::fputs("  |", out);
  for (size_t k = 0; k < n; ++k) {
    const uint8_t c = bytes[k];
    std::fputc(c >= 0x20 && c < 0x7F ? c : '.', out);
  }
  std::fputs("|\n", out);
}

}  // namespace

void printHexDump(FILE* out, uint64_t start, unsigned busWidth, const std::vector<uint8_t>& data, bool all) {
  // A bus width of 0 counts as 1, which also keeps the divisions below defined.
  if (busWidth == 0) busWidth = 1;
  bool folding = false;
  for (size_t line = 0; line < data.size(); line += 16) {
    const size_t n = std::min<size_t>(16, data.size() - line);
    // Only a full line can fold: a shorter last line is printed even when its bytes repeat, so the
    // dump's length stays visible.
    const bool same = !all && line >= 16 && n == 16 && std::memcmp(&data[line], &data[line - 16], 16) == 0;
    if (same) {
      if (!folding) std::fputs("*\n", out);
      folding = true;
      continue;
    }
    folding = false;
    // Addresses advance by bus units, not bytes: with start 0x1000 and busWidth 2, the line at
    // offset 32 is labelled 0x1010.
    printLine(out, start + line / busWidth, &data[line], n);
  }
  if (folding) std::fprintf(out, "%08" PRIx64 "\n", start + data.size() / busWidth);
}

OutputFile::OutputFile(const std::string& name) {
  if (name == "-") {
    m_file = stdout;
    m_stdout = true;
    m_display = "standard output";
    return;
  }
  m_display = name;
  m_replacing = std::make_unique<ReplacingFile>(name);
  const int fd = m_replacing->releaseDescriptor();
  m_file = ::fdopen(fd, "wb");
  if (m_file == nullptr) {
    const int error = errno;
    ::close(fd);
    throw ToolError("cannot write " + name + ": " + std::strerror(error), error);
  }
}

OutputFile::~OutputFile() {
  if (m_file != nullptr && !m_stdout) std::fclose(m_file);
}

void OutputFile::write(const void* data, size_t size) {
  if (size == 0) return;
  // stdio buffers the data, so a full disk may show up only in a later write or in close().
  if (m_file == nullptr || std::fwrite(data, 1, size, m_file) != size) throw OutputError(m_display, errno);
}

void OutputFile::close() {
  if (m_file == nullptr) return;
  FILE* f = m_file;
  m_file = nullptr;
  errno = 0;
  const int rc = m_stdout ? std::fflush(f) : std::fclose(f);
  if (rc != 0) throw OutputError(m_display, errno != 0 ? errno : EIO);
  if (m_replacing) m_replacing->commit();
}

std::string OutputFile::keepPartial(const std::string& name) {
  if (m_file == nullptr || m_stdout) return "";
  FILE* f = m_file;
  m_file = nullptr;
  if (std::fclose(f) != 0) {
    m_replacing->discard();
    return "";
  }
  if (m_replacing->inPlace()) return m_display;
  return m_replacing->commitAs(name) ? name : "";
}

std::vector<uint8_t> readInputFile(const std::string& name, size_t limit) {
  const bool standardInput = name == "-";
  const std::string shown = standardInput ? "standard input" : name;
  FILE* in = standardInput ? stdin : std::fopen(name.c_str(), "rb");
  if (in == nullptr) throw ToolError("cannot read " + shown + ": " + std::strerror(errno), errno);
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  size_t got;
  bool tooLarge = false;
  while (!tooLarge && (got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    data.insert(data.end(), chunk, chunk + got);
    // Checked after each chunk, so endless input stops at most one chunk past the limit. Input of
    // exactly `limit` bytes is accepted.
    tooLarge = data.size() > limit;
  }
  // Taken before fclose, which may change errno.
  const int error = std::ferror(in) ? errno : 0;
  if (!standardInput) std::fclose(in);
  if (tooLarge) throw ToolError(shown + " is larger than " + std::to_string(limit) + " bytes");
  if (error != 0) throw ToolError("cannot read " + shown + ": " + std::strerror(error), error);
  return data;
}

std::string rateText(double bytesPerSecond) {
  char text[32];
  if (bytesPerSecond >= 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f MiB/s", bytesPerSecond / (1024 * 1024));
  else if (bytesPerSecond >= 1024)
    std::snprintf(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024);
  else
    std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
  return text;
}

// A total of 0 disables the bar, which keeps the division in update() defined. The first update(0)
// draws the empty bar, because m_lastPermille starts at -1.
ProgressBar::ProgressBar(const char* label, uint64_t total, bool enabled, bool rate)
    : m_label(label), m_total(total), m_enabled(enabled && total > 0), m_rate(rate) {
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
  // Redraws only when the tenth of a percent changes, so frequent calls with small steps cost
  // little. The rate is refreshed at the same moments.
  if (permille == m_lastPermille) return;
  m_lastPermille = permille;
  constexpr int kWidth = 40;
  // For 512 of 2048 bytes, permille is 250, so 10 of the 40 cells are filled and 25% is shown.
  const int filled = permille * kWidth / 1000;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '-');
  std::fprintf(stderr, "\r%s [%s] %3d%%  %" PRIu64 "/%" PRIu64 " bytes", m_label.c_str(), bar.c_str(),
               permille / 10, done, m_total);
  if (m_rate) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    if (seconds > 0 && done > 0) std::fprintf(stderr, "  %s", rateText(static_cast<double>(done) / seconds).c_str());
    std::fputs("\x1b[K", stderr);  // the line may have been longer
  }
  std::fflush(stderr);
}

}  // namespace tlk
