// The page's WebSocket: the first message presents the token (the page
// takes it from its URL's fragment, which no server log sees); nothing is
// answered before it, a wrong or late one closes the connection with a
// policy violation. Then JSON requests and their answers, one text message
// each ({"type":...}).
//
// Threads: every handler runs on the connection's strand; closeLater() and
// status() may be called from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "../connection.h"
#include "../feature_locks.h"
#include "sampler.h"

namespace tlk::serve {
class Server;
}

namespace tlk::serve::web {

class WebSocketSession final : public Connection, public std::enable_shared_from_this<WebSocketSession> {
public:
  WebSocketSession(boost::beast::tcp_stream stream, Server& server, std::string peer);
  WebSocketSession(const WebSocketSession&) = delete;
  WebSocketSession& operator=(const WebSocketSession&) = delete;

  // Accepts the upgrade `request` and waits for the token.
  void start(boost::beast::http::request<boost::beast::http::string_body> request);
  void closeLater() override;
  Json status() const override;

private:
  void read();
  void handle(const std::string& message);
  void handleHello(const Json& request);
  // {"type":"sample","com","history","variables":[{"address","size","signed"}]}: replaces the sampling.
  void handleSample(const Json& request);
  // {"type":"write","com","address","size","value"}: answered with {"type":"written",...}.
  void handleWrite(const Json& request);
  void error(const std::string& why);
  void send(const Json& message);
  void write();
  // Ends the WebSocket with `why` as the close reason.
  void refuse(const std::string& why);
  void close();

  boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
  Server& m_server;
  std::string m_peer;
  ClientId m_id;
  boost::asio::steady_timer m_helloTimer;
  boost::beast::flat_buffer m_buffer;
  std::deque<std::string> m_out;
  bool m_writing = false;
  bool m_admitted = false;
  bool m_closed = false;
  std::unique_ptr<Sampler> m_sampler;
};

}  // namespace tlk::serve::web
