// One browser connection on the server's port: HTTP requests for the
// page's files (built into the tool), the token-checked JSON status, and
// the upgrade to the page's WebSocket (websocket_session.h). Every request
// meets the rules of web_rules.h first; every response carries the page's
// security headers (Content-Security-Policy: default-src 'self', so no
// inline script or style and no other site's resources).
//
// Threads: every handler runs on the connection's strand; closeLater() and
// status() may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "../connection.h"
#include "../feature_locks.h"

namespace tlk::serve {
class Server;
}

namespace tlk::serve::web {

class HttpSession final : public Connection, public std::enable_shared_from_this<HttpSession> {
public:
  // `firstBytes`: what was read from the socket before the protocol was known.
  HttpSession(boost::asio::ip::tcp::socket socket, Server& server, std::string firstBytes);
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  void start();
  void closeLater() override;
  Json status() const override;

private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  void read();
  void handle(Request request);
  // A refusal or an answer that is not a file: `status` with a text body.
  Response text(const Request& request, boost::beast::http::status status, const std::string& body) const;
  void send(Response response, bool closeAfter);
  void close();

  boost::beast::tcp_stream m_stream;
  Server& m_server;
  std::string m_peer;
  boost::beast::flat_buffer m_buffer;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
  bool m_closed = false;
};

// The headers every answer of the page carries.
void setSecurityHeaders(boost::beast::http::fields& fields);

}  // namespace tlk::serve::web
