// See status_query.h.
#include "status_query.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "../errors.h"
#include "requests.h"

namespace tlk::serve {
namespace {

namespace asio = boost::asio;

TlkResult readReply(asio::ip::tcp::socket& socket, uint8_t kind, std::string* rest) {
  uint8_t header[kHeaderSize];
  asio::read(socket, asio::buffer(header));
  const size_t length = header[0] | header[1] << 8;
  if (length < 4 || length > kMaxBody || (header[2] != (kind | kReply) && header[2] != kRefusal))
    throw ToolError("the server's answer is not one of a board server");
  std::vector<uint8_t> body(length);
  asio::read(socket, asio::buffer(body));
  rest->assign(body.begin() + 4, body.end());
  return static_cast<TlkResult>(body[0] | body[1] << 8 | body[2] << 16 | static_cast<uint32_t>(body[3]) << 24);
}

}  // namespace

void splitServer(const std::string& text, std::string* host, uint16_t* port) {
  std::string h = text, p;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    if (close == std::string::npos) throw UsageError("bad server '" + text + "': use HOST, HOST:PORT or [V6]:PORT");
    if (close + 1 < h.size()) {
      if (h[close + 1] != ':') throw UsageError("bad server '" + text + "': use HOST, HOST:PORT or [V6]:PORT");
      p = h.substr(close + 2);
    }
    h = h.substr(1, close - 1);
  } else if (const size_t colon = h.find(':'); colon != std::string::npos && colon == h.rfind(':')) {
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.empty()) throw UsageError("bad server '" + text + "': no host");
  *host = h;
  *port = kDefaultPort;
  if (!p.empty()) {
    unsigned long v = 0;
    for (char c : p) {
      if (c < '0' || c > '9' || v > 65535) throw UsageError("bad port in '" + text + "'");
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v == 0 || v > 65535) throw UsageError("bad port in '" + text + "'");
    *port = static_cast<uint16_t>(v);
  }
}

Json queryStatus(const std::string& host, uint16_t port, const std::string& token, int timeoutMs) {
  const std::string where = host + ":" + std::to_string(port);
  try {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    asio::ip::tcp::socket socket(io);
    asio::connect(socket, resolver.resolve(host, std::to_string(port)));
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> out(kPreamble, kPreamble + sizeof kPreamble);
    auto frame = [&](uint8_t kind, uint32_t sequence, const std::vector<uint8_t>& body) {
      putU16(out, static_cast<uint32_t>(body.size()));
      out.push_back(kind);
      out.push_back(0);
      putU32(out, sequence);
      out.insert(out.end(), body.begin(), body.end());
    };
    frame(kHello, 1, std::vector<uint8_t>(token.begin(), token.end()));
    frame(kStatus, 2, {});
    asio::write(socket, asio::buffer(out));
    std::fill(out.begin(), out.end(), 0);
    std::string rest;
    if (readReply(socket, kHello, &rest) < 0)
      throw ToolError("the server " + where + " refused the token (" + rest + ")");
    if (readReply(socket, kStatus, &rest) < 0) throw ToolError("the server " + where + " gave no status: " + rest);
    return parseJson(rest);
  } catch (const boost::system::system_error& e) {
    throw ToolError("cannot reach the board server " + where + ": " + e.code().message());
  } catch (const std::runtime_error& e) {
    if (dynamic_cast<const ToolError*>(&e) != nullptr) throw;
    throw ToolError("the status of the server " + where + " is no JSON document: " + e.what());
  }
}

}  // namespace tlk::serve
