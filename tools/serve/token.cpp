// See token.h.
#include "token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <openssl/rand.h>

#include "../errors.h"

namespace tlk::serve {

std::string makeToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw ToolError("no random bytes for the server's token");
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  std::memset(bytes, 0, sizeof bytes);
  return token;
}

std::string readTokenFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in) throw UsageError("cannot read the token file " + path);
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  bool printable = true;
  for (char c : line) printable = printable && c > 0x20 && c < 0x7F;
  if (line.size() < 16 || line.size() > 256 || !printable)
    throw UsageError("the token file " + path + " must hold 16 to 256 printable characters on its first line");
  return line;
}

std::string tokenFilePath(uint16_t port) {
  std::string dir;
  if (const char* settings = std::getenv("TLK_SETTINGS_DIR"); settings != nullptr && *settings != '\0') {
    dir = settings;
  } else if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
    dir = std::string(config) + "/tlkcom";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    dir = std::string(home) + "/.config/tlkcom";
  } else {
    return "";
  }
  return dir + "/serve-" + std::to_string(port) + ".token";
}

TokenFile::TokenFile(const std::string& path, const std::string& token) : m_path(path) {
  // Folders on the way, for this user alone.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw ToolError("cannot create " + dir + ": " + std::strerror(errno), errno);
  }
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw ToolError("cannot write the token file " + path + ": " + std::strerror(errno), errno);
  const std::string line = token + "\n";
  const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  if (!ok) {
    unlink(path.c_str());
    throw ToolError("cannot write the token file " + path);
  }
}

TokenFile::~TokenFile() { unlink(m_path.c_str()); }

}  // namespace tlk::serve
