// See websocket_session.h.
#include "websocket_session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "../server.h"
#include "http_session.h"

namespace tlk::serve::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr size_t kMaxMessage = 64 * 1024;

}  // namespace

WebSocketSession::WebSocketSession(beast::tcp_stream stream, Server& server, std::string peer)
    : m_ws(std::move(stream)),
      m_server(server),
      m_peer(std::move(peer)),
      m_id(server.newClientId()),
      m_helloTimer(m_ws.get_executor()) {}

void WebSocketSession::start(beast::http::request<beast::http::string_body> request) {
  m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  m_ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(beast::http::field::server, "tlk serve");
    setSecurityHeaders(response.base());
  }));
  m_ws.read_message_max(kMaxMessage);
  m_helloTimer.expires_after(std::chrono::milliseconds(m_server.options().helloTimeoutMs));
  m_helloTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec && !self->m_admitted) self->refuse("no token came");
  });
  auto held = std::make_shared<beast::http::request<beast::http::string_body>>(std::move(request));
  m_ws.async_accept(*held, [self = shared_from_this(), held](const boost::system::error_code& ec) {
    if (ec) return self->close();
    self->read();
  });
}

void WebSocketSession::closeLater() {
  asio::post(m_ws.get_executor(), [self = shared_from_this()] { self->close(); });
}

Json WebSocketSession::status() const {
  Json j;
  j["client"] = m_id;
  j["peer"] = m_peer;
  j["page"] = true;
  return j;
}

void WebSocketSession::close() {
  if (m_closed) return;
  m_closed = true;
  m_helloTimer.cancel();
  beast::get_lowest_layer(m_ws).close();
  if (m_admitted) m_server.leave(m_id);
}

void WebSocketSession::refuse(const std::string& why) {
  if (m_closed) return;
  m_admitted = false;
  m_ws.async_close(websocket::close_reason(websocket::close_code::policy_error, why),
                   [self = shared_from_this()](const boost::system::error_code&) { self->close(); });
}

void WebSocketSession::read() {
  if (m_closed) return;
  m_ws.async_read(m_buffer, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
    if (ec) return self->close();
    const std::string message = beast::buffers_to_string(self->m_buffer.data());
    self->m_buffer.consume(self->m_buffer.size());
    self->handle(message);
    self->read();
  });
}

void WebSocketSession::handle(const std::string& message) {
  Json request = Json::parse(message, nullptr, false);
  if (!m_admitted) {
    if (!request.is_object() || request.value("type", "") != "hello" || !request["token"].is_string())
      return refuse("the token comes first");
    return handleHello(request);
  }
  Json answer;
  if (!request.is_object() || !request["type"].is_string()) {
    answer["type"] = "error";
    answer["error"] = "a request is a JSON object with a \"type\"";
    return send(answer);
  }
  const std::string type = request["type"];
  if (type == "status") {
    answer = m_server.status();
    answer["type"] = "status";
    return send(answer);
  }
  answer["type"] = "error";
  answer["error"] = "no request of type \"" + type + "\"";
  send(answer);
}

void WebSocketSession::handleHello(const Json& request) {
  if (!m_server.tokenMatches(request["token"].get<std::string>())) return refuse("the token is not the server's");
  if (!m_server.admit(m_id, shared_from_this())) return refuse("the server serves its limit of clients");
  m_admitted = true;
  m_helloTimer.cancel();
  Json welcome;
  welcome["type"] = "welcome";
  Json boards = Json::array();
  const Json status = m_server.status();
  for (const Json& board : status["boards"]) {
    Json b;
    b["com"] = board["com"];
    b["line"] = board["line"];
    b["enabled"] = board["enabled"];
    boards.push_back(b);
  }
  welcome["boards"] = boards;
  send(welcome);
}

void WebSocketSession::send(const Json& message) {
  if (m_closed) return;
  m_out.push_back(jsonText(message));
  write();
}

void WebSocketSession::write() {
  if (m_writing || m_closed || m_out.empty()) return;
  m_writing = true;
  m_ws.text(true);
  m_ws.async_write(asio::buffer(m_out.front()), [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
    self->m_writing = false;
    if (ec) return self->close();
    self->m_out.pop_front();
    self->write();
  });
}

}  // namespace tlk::serve::web
