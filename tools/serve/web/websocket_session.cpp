// See websocket_session.h.
#include "websocket_session.h"

#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "../board.h"
#include "../server.h"
#include "http_session.h"

namespace tlk::serve::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr size_t kMaxMessage = 64 * 1024;
constexpr size_t kDefaultHistory = 1u << 20;  // points per variable
constexpr size_t kMaxHistory = 1u << 24;

bool isUnsigned(const Json& j, uint64_t max) {
  return j.is_number_unsigned() && j.get<uint64_t>() <= max;
}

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
  m_ws.auto_fragment(false);  // a batch of samples goes as one frame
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
  m_sampler.reset();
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
  if (type == "sample") return handleSample(request);
  if (type == "write") return handleWrite(request);
  error("no request of type \"" + type + "\"");
}

void WebSocketSession::error(const std::string& why) {
  Json answer;
  answer["type"] = "error";
  answer["error"] = why;
  send(answer);
}

void WebSocketSession::handleSample(const Json& request) {
  m_sampler.reset();
  const Json& variables = request["variables"];
  if (!isUnsigned(request["com"], 255) || !variables.is_array() || variables.size() > 8)
    return error("sample needs \"com\" and 0 to 8 \"variables\"");
  Board* board = m_server.board(request["com"].get<int>());
  if (board == nullptr || !board->enabled()) return error("the server has no such board");
  std::vector<SampledVariable> wanted;
  for (const Json& v : variables) {
    if (!v.is_object() || !isUnsigned(v["address"], 0xFFFFFFFFu) || !isUnsigned(v["size"], 4) ||
        v["size"].get<unsigned>() == 3 || v["size"].get<unsigned>() == 0)
      return error("a variable has an \"address\" below 2^32 and a \"size\" of 1, 2 or 4");
    wanted.push_back(SampledVariable{v["address"].get<uint32_t>(), v["size"].get<uint8_t>(), v.value("signed", false)});
  }
  if (wanted.empty()) return;  // sampling stopped
  size_t history = kDefaultHistory;
  if (request.contains("history")) {
    if (!isUnsigned(request["history"], kMaxHistory) || request["history"].get<size_t>() == 0)
      return error("\"history\" is 1 to 16777216 points");
    history = request["history"].get<size_t>();
  }
  m_sampler = std::make_unique<Sampler>(*board, std::move(wanted), history,
                                        [weak = weak_from_this(), strand = m_ws.get_executor()](Json batch) {
                                          asio::post(strand, [weak, batch = std::move(batch)] {
                                            if (const auto self = weak.lock()) self->send(batch);
                                          });
                                        });
}

void WebSocketSession::handleWrite(const Json& request) {
  if (!isUnsigned(request["com"], 255) || !isUnsigned(request["address"], 0xFFFFFFFFu) ||
      !isUnsigned(request["size"], 4) || request["size"].get<unsigned>() == 3 || request["size"].get<unsigned>() == 0 ||
      !request["value"].is_number_integer())
    return error("write needs \"com\", \"address\", \"size\" (1, 2 or 4) and an integer \"value\"");
  Board* board = m_server.board(request["com"].get<int>());
  if (board == nullptr || !board->enabled()) return error("the server has no such board");
  const uint32_t address = request["address"];
  const uint16_t size = request["size"];
  const int64_t value = request["value"].get<int64_t>();
  const int64_t lowest = -(int64_t{1} << (size * 8 - 1));
  const int64_t highest = (int64_t{1} << (size * 8)) - 1;
  if (value < lowest || value > highest) return error("the value does not fit the variable's size");
  board->onLine([weak = weak_from_this(), strand = m_ws.get_executor(), address, size, value](TlkHandle line) {
    uint8_t bytes[8];
    std::memcpy(bytes, &value, sizeof bytes);  // the low bytes in host order
    const TlkResult hr = line == nullptr ? TLK_E_PORT_NOT_OPENED : TlkWriteVar(line, bytes, address, size);
    asio::post(strand, [weak, address, value, hr] {
      const auto self = weak.lock();
      if (!self) return;
      Json answer;
      answer["type"] = "written";
      answer["address"] = address;
      answer["value"] = value;
      answer["result"] = hr;
      self->send(answer);
    });
  });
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
