// See http_session.h.
#include "http_session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "../server.h"
#include "assets.h"
#include "web_rules.h"
#include "websocket_session.h"

namespace tlk::serve::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr size_t kMaxHeader = 8 * 1024;
constexpr size_t kMaxBody = 16 * 1024;

}  // namespace

void setSecurityHeaders(http::fields& fields) {
  fields.set("Content-Security-Policy", "default-src 'self'");
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("X-Frame-Options", "DENY");
  fields.set("Referrer-Policy", "no-referrer");
  fields.set(http::field::cache_control, "no-store");
}

HttpSession::HttpSession(asio::ip::tcp::socket socket, Server& server, std::string firstBytes)
    : m_stream(std::move(socket)), m_server(server) {
  boost::system::error_code ec;
  const auto remote = m_stream.socket().remote_endpoint(ec);
  if (!ec) m_peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  const auto room = m_buffer.prepare(firstBytes.size());
  asio::buffer_copy(room, asio::buffer(firstBytes));
  m_buffer.commit(firstBytes.size());
}

void HttpSession::start() {
  asio::post(m_stream.get_executor(), [self = shared_from_this()] { self->read(); });
}

void HttpSession::closeLater() {
  asio::post(m_stream.get_executor(), [self = shared_from_this()] { self->close(); });
}

Json HttpSession::status() const {
  Json j;
  j["peer"] = m_peer;
  j["page"] = true;
  return j;
}

void HttpSession::close() {
  if (m_closed) return;
  m_closed = true;
  boost::system::error_code ec;
  m_stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  m_stream.close();
}

void HttpSession::read() {
  if (m_closed) return;
  m_parser.emplace();
  m_parser->header_limit(kMaxHeader);
  m_parser->body_limit(kMaxBody);
  m_stream.expires_after(kReadTimeout);
  http::async_read(m_stream, m_buffer, *m_parser,
                   [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                     if (ec == http::error::end_of_stream || self->m_closed) return self->close();
                     if (ec) {
                       // A request that is no HTTP or is too large gets one answer, then the end.
                       Request none;
                       none.version(11);
                       return self->send(self->text(none, http::status::bad_request, "the request is not one this server reads"),
                                         true);
                     }
                     self->handle(self->m_parser->release());
                   });
}

HttpSession::Response HttpSession::text(const Request& request, http::status status, const std::string& body) const {
  Response response(status, request.version() == 0 ? 11 : request.version());
  response.set(http::field::server, "tlk serve");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  setSecurityHeaders(response.base());
  response.body() = body + "\n";
  response.prepare_payload();
  return response;
}

void HttpSession::handle(Request request) {
  const std::string host(request[http::field::host]);
  if (!hostAllowed(host, m_server.port()))
    return send(text(request, http::status::misdirected_request,
                     "the Host header does not name this server (an address or localhost with its port)"),
                true);
  const auto origin = request.find(http::field::origin);
  if (origin != request.end() && !originAllowed(std::string(origin->value()), host))
    return send(text(request, http::status::forbidden, "a page of another site may not use this server"), true);
  const bool upgrade = beast::websocket::is_upgrade(request);
  if (upgrade && request.target() == "/ws") {
    if (origin == request.end())
      return send(text(request, http::status::forbidden, "a page of another site may not use this server"), true);
    m_closed = true;  // the socket goes on in the WebSocket session
    m_stream.expires_never();
    auto session = std::make_shared<WebSocketSession>(std::move(m_stream), m_server, m_peer);
    m_server.track(session);
    session->start(std::move(request));
    return;
  }
  if (request.method() != http::verb::get && request.method() != http::verb::head)
    return send(text(request, http::status::method_not_allowed, "only GET and HEAD are served"), !request.keep_alive());
  const beast::string_view target = request.target();
  const std::string_view path(target.data(), target.find('?') == beast::string_view::npos ? target.size()
                                                                                           : target.find('?'));
  if (path == "/api/status") {
    if (!m_server.tokenMatches(std::string(request["X-Tlk-Token"])))
      return send(text(request, http::status::unauthorized, "the token is missing or not the server's"), true);
    Response response = text(request, http::status::ok, jsonText(m_server.status()));
    response.set(http::field::content_type, "application/json");
    response.keep_alive(request.keep_alive());
    return send(std::move(response), !request.keep_alive());
  }
  const Asset* asset = findAsset(path);
  if (asset == nullptr)
    return send(text(request, http::status::not_found,
                     path == "/" || path == "/index.html" ? "this tlk was built without its page"
                                                          : "no such file"),
                !request.keep_alive());
  Response response(http::status::ok, request.version());
  response.set(http::field::server, "tlk serve");
  response.set(http::field::content_type, std::string(asset->type));
  setSecurityHeaders(response.base());
  response.keep_alive(request.keep_alive());
  if (request.method() == http::verb::get) response.body() = std::string(asset->body);
  response.prepare_payload();
  if (request.method() == http::verb::head) response.content_length(asset->body.size());
  send(std::move(response), !request.keep_alive());
}

void HttpSession::send(Response response, bool closeAfter) {
  if (closeAfter) response.keep_alive(false);
  auto held = std::make_shared<Response>(std::move(response));
  m_stream.expires_after(kReadTimeout);
  http::async_write(m_stream, *held, [self = shared_from_this(), held, closeAfter](const boost::system::error_code& ec, size_t) {
    if (ec || closeAfter) return self->close();
    self->read();
  });
}

}  // namespace tlk::serve::web
