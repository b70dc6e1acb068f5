// See web_rules.h.
#include "web_rules.h"

#include <cctype>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace tlk::serve::web {
namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool isPort(std::string_view text, uint16_t port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value == port;
}

}  // namespace

bool hostAllowed(std::string_view host, uint16_t port) {
  std::string_view name = host;
  std::string_view portText;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
      if (portText.empty()) return false;
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(name), ec);
    if (ec) return false;
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      portText = host.substr(colon + 1);
      if (portText.empty()) return false;
    }
    if (!equalsNoCase(name, "localhost")) {
      boost::system::error_code ec;
      boost::asio::ip::make_address_v4(std::string(name), ec);
      if (ec) return false;
    }
  }
  return portText.empty() ? port == 80 : isPort(portText, port);
}

bool originAllowed(std::string_view origin, std::string_view host) {
  constexpr std::string_view scheme = "http://";
  return origin.size() == scheme.size() + host.size() && equalsNoCase(origin.substr(0, scheme.size()), scheme) &&
         equalsNoCase(origin.substr(scheme.size()), host);
}

}  // namespace tlk::serve::web
