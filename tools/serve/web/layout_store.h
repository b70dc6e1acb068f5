// The page's layout (its own JSON: panes, variables, rates, ranges, per
// board), kept opaquely in the file of `tlk serve --layout FILE`: read at
// start (a missing file is no layout yet, bad JSON is refused), handed to
// every page in its welcome, and written anew (a temporary beside the file,
// renamed over it) when a page saves one.
//
// Threads: any; one lock guards the layout and the file.
#pragma once

#include <mutex>
#include <string>

#include "../../json.h"

namespace tlk::serve::web {

constexpr size_t kMaxLayoutBytes = 1u << 20;

class LayoutStore final {
public:
  // No file: layouts cannot be saved.
  LayoutStore() = default;
  // Reads `file`. Throws ToolError for a file that cannot be read, is not
  // JSON or is larger than 1 MiB.
  explicit LayoutStore(std::string file);

  bool writable() const { return !m_file.empty(); }
  const std::string& file() const { return m_file; }
  // The layout, or null.
  Json layout() const;
  // Writes `layout`; false with `why` when there is no file, the layout is
  // too large or the file cannot be written (the old one stays then).
  bool save(const Json& layout, std::string* why);

private:
  const std::string m_file;
  mutable std::mutex m_mutex;
  Json m_layout;  // guarded by m_mutex
};

}  // namespace tlk::serve::web
