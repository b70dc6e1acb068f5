// Asks a running `tlk serve` for its status (boards, clients, locks,
// exchanges per second), as its own client: the preamble, the token, one
// STATUS request. Blocking, bounded by a timeout.
//
// Threads: the tool's one thread.
#pragma once

#include <cstdint>
#include <string>

#include "../json.h"

namespace tlk::serve {

// "HOST" or "HOST:PORT" ("[v6]:PORT"); the port is kDefaultPort when not
// given. Throws UsageError.
void splitServer(const std::string& text, std::string* host, uint16_t* port);

// The server's status document. `token` as the server expects it. Throws
// ToolError (no connection, a refused token, a broken answer) naming the
// server.
Json queryStatus(const std::string& host, uint16_t port, const std::string& token, int timeoutMs = 5000);

}  // namespace tlk::serve
