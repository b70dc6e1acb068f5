// The rules every request of the page meets before anything is served:
// the Host header must name this server by an address or as localhost on
// its port (a name that a foreign DNS entry points here, the way of a DNS
// rebinding attack, is refused), and an Origin, where a browser sends one,
// must be the page's own (no cross-site WebSocket or request).
//
// Threads: plain functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace tlk::serve::web {

// True when `host` (the Host header's value) is "localhost", an IPv4
// address or a bracketed IPv6 address, with `port` (or no port when `port`
// is 80).
bool hostAllowed(std::string_view host, uint16_t port);

// True when `origin` (the Origin header's value) is "http://" followed by
// `host`, in any case.
bool originAllowed(std::string_view origin, std::string_view host);

}  // namespace tlk::serve::web
