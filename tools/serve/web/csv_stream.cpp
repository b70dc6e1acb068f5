// See csv_stream.h.
#include "csv_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace tlk::serve::web {
namespace {

std::string columnName(const PageVariable& v) {
  std::string name = v.path.empty() ? "0x" : v.path;
  if (v.path.empty()) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(v.address));
    name += hex;
  }
  if (name.find_first_of(",\"\r\n") == std::string::npos) return name;
  std::string quoted = "\"";
  for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

std::unique_ptr<CsvStream> CsvStream::create(const std::string& dir, int com, const std::vector<PageVariable>& vars,
                                             std::string* why) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = (std::filesystem::path(dir) / ("tlk-COM" + std::to_string(com) + "-" + stamp)).string();
  int fd = -1;
  std::string path;
  for (int n = 1; fd < 0 && n < 1000; ++n) {
    path = base + (n == 1 ? "" : "-" + std::to_string(n)) + ".csv";
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *why = "cannot create a CSV file in " + dir + ": " + std::strerror(errno);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    *why = "cannot write " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::vector<int> digits;
  std::string header = "t";
  for (const PageVariable& v : vars) {
    header += "," + columnName(v);
    digits.push_back(!v.isFloat || v.bitWidth != 0 ? 0 : v.size == 4 ? 9 : 17);
  }
  header += "\n";
  std::unique_ptr<CsvStream> stream(new CsvStream(path, file, std::move(digits)));
  if (std::fputs(header.c_str(), file) < 0 || !stream->flush(why)) return nullptr;
  return stream;
}

CsvStream::CsvStream(std::string path, std::FILE* file, std::vector<int> digits)
    : m_path(std::move(path)), m_file(file), m_digits(std::move(digits)) {}

CsvStream::~CsvStream() {
  if (m_file != nullptr) std::fclose(m_file);
}

bool CsvStream::fail(std::string* why) {
  *why = "writing " + m_path + " failed: " + std::strerror(errno != 0 ? errno : EIO) + "; the CSV stream stopped";
  std::fclose(m_file);
  m_file = nullptr;
  return false;
}

bool CsvStream::write(const double* times, const double* values, size_t n, std::string* why) {
  if (m_file == nullptr) {
    *why = "the CSV stream has stopped";
    return false;
  }
  const size_t columns = m_digits.size();
  char cell[40];
  for (size_t i = 0; i < n; ++i) {
    std::string row;
    std::snprintf(cell, sizeof cell, "%.6f", times[i]);
    row += cell;
    for (size_t k = 0; k < columns; ++k) {
      const double v = values[i * columns + k];
      if (m_digits[k] == 0 && std::isfinite(v))
        std::snprintf(cell, sizeof cell, ",%.0f", v);
      else
        std::snprintf(cell, sizeof cell, ",%.*g", m_digits[k] == 0 ? 17 : m_digits[k], v);
      row += cell;
    }
    row += '\n';
    errno = 0;
    if (std::fwrite(row.data(), 1, row.size(), m_file) != row.size()) return fail(why);
    ++m_rows;
  }
  return true;
}

bool CsvStream::flush(std::string* why) {
  if (m_file == nullptr) {
    *why = "the CSV stream has stopped";
    return false;
  }
  errno = 0;
  if (std::fflush(m_file) != 0 || std::ferror(m_file)) return fail(why);
  return true;
}

}  // namespace tlk::serve::web
