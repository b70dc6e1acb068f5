// See layout_store.h.
#include "layout_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../../errors.h"

namespace tlk::serve::web {

LayoutStore::LayoutStore(std::string file) : m_file(std::move(file)) {
  std::ifstream in(m_file, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return;  // no layout saved yet
    throw ToolError("cannot read the layout " + m_file + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  if (body.size() > kMaxLayoutBytes) throw ToolError("the layout " + m_file + " is larger than 1 MiB");
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return;  // empty: no layout
  m_layout = Json::parse(body, nullptr, false);
  if (m_layout.is_discarded()) throw ToolError("the layout " + m_file + " is no JSON");
}

Json LayoutStore::layout() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_layout;
}

bool LayoutStore::save(const Json& layout, std::string* why) {
  if (!writable()) {
    *why = "tlk serve was started without --layout";
    return false;
  }
  const std::string text = jsonText(layout);
  if (text.size() > kMaxLayoutBytes) {
    *why = "the layout is larger than 1 MiB";
    return false;
  }
  std::lock_guard<std::mutex> guard(m_mutex);
  std::string temp = m_file + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    *why = "cannot write the layout beside " + m_file + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false; else done += static_cast<size_t>(n);
  }
  const int saved = errno;
  ok = ok && fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && std::rename(temp.c_str(), m_file.c_str()) == 0) {
    m_layout = layout;
    return true;
  }
  *why = "cannot write the layout " + m_file + ": " + std::strerror(errno != 0 ? errno : saved);
  ::unlink(temp.c_str());
  return false;
}

}  // namespace tlk::serve::web
