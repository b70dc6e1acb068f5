// The board server's token: made fresh (128 random bits as hex) or read
// from a file, and written where the clients of the same user find it
// (serve-PORT.token in $TLK_SETTINGS_DIR, else in
// ${XDG_CONFIG_HOME:-$HOME/.config}/tlkcom; readable by the user alone).
// The token never goes into logs, arguments or JSON.
//
// Threads: the tool's one thread.
#pragma once

#include <cstdint>
#include <string>

namespace tlk::serve {

// A new random token. Throws ToolError when there is no randomness.
std::string makeToken();

// The first line of `path`, which must hold 16 to 256 printable characters.
// Throws UsageError.
std::string readTokenFile(const std::string& path);

// Where the server of `port` leaves its token for local clients; empty when
// no folder is known.
std::string tokenFilePath(uint16_t port);

// Writes `token` to `path` (mode 0600, folders 0700) and removes the file
// again on destruction.
class TokenFile final {
public:
  TokenFile(const std::string& path, const std::string& token);
  ~TokenFile();
  TokenFile(const TokenFile&) = delete;
  TokenFile& operator=(const TokenFile&) = delete;
  const std::string& path() const { return m_path; }

private:
  std::string m_path;
};

}  // namespace tlk::serve
