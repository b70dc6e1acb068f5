// Every sample of one sampling of the page, streamed to a CSV file on disk:
// "t" (seconds since the sampling's t0) and one column per variable, named
// by its path or address. The server names the file, in its CSV folder:
// tlk-COM<n>-<date>-<time>.csv, with a number added when that exists.
// Rows are flushed about once a second; a write that fails (a full disk)
// ends the stream with the reason, and nothing more is written.
//
// Threads: one CsvStream belongs to one thread at a time (the sampler's).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "page_variable.h"

namespace tlk::serve::web {

class CsvStream final {
public:
  // Creates the file; null with `why` when it cannot be created.
  static std::unique_ptr<CsvStream> create(const std::string& dir, int com, const std::vector<PageVariable>& vars,
                                           std::string* why);
  ~CsvStream();
  CsvStream(const CsvStream&) = delete;
  CsvStream& operator=(const CsvStream&) = delete;

  const std::string& path() const { return m_path; }
  uint64_t rows() const { return m_rows; }
  // `n` rows: times[i] and values[i * variables + k]. False with `why` when
  // writing failed; the stream is closed then.
  bool write(const double* times, const double* values, size_t n, std::string* why);
  // Flushes what is buffered; false with `why` as write().
  bool flush(std::string* why);

private:
  CsvStream(std::string path, std::FILE* file, std::vector<int> digits);
  bool fail(std::string* why);

  const std::string m_path;
  std::FILE* m_file;
  const std::vector<int> m_digits;  // significant digits of each column; 0: an integer
  uint64_t m_rows = 0;
};

}  // namespace tlk::serve::web
