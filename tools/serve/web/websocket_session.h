// The page's WebSocket: the first message presents the token (the page
// takes it from its URL's fragment, which no server log sees); nothing is
// answered before it, a wrong or late one closes the connection with a
// policy violation. Then JSON requests and their answers, one text message
// each ({"type":...}, an "id" echoed), as tools/serve/web/PROTOCOL.md
// describes them.
//
// Threads: every handler runs on the connection's strand; closeLater() and
// status() may be called from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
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
#include "page_recorder.h"
#include "sampler.h"

namespace tlk::serve {
class Board;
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
  // The page's work on one board: its sampling (with the CSV stream) and
  // its recording.
  struct ComWork {
    std::unique_ptr<Sampler> sampler;
    std::unique_ptr<PageRecorder> recorder;
  };

  void read();
  void handle(const std::string& message);
  void handleHello(const Json& request);
  // The requests of an admitted page; each answers or calls error().
  void handleSymbols(const Json& request);
  void handleSample(const Json& request);
  void handleHistory(const Json& request);
  void handleCsv(const Json& request);
  void handleWrite(const Json& request);
  void handleRecord(const Json& request);
  void handleRecordStop(const Json& request);
  void handleSaveLayout(const Json& request);
  // The board named by the request's "com", or null after error().
  Board* boardOf(const Json& request);
  void error(const Json& request, const std::string& why, TlkResult result = TLK_S_OK);
  // Sends `answer` with the request's "id".
  void reply(const Json& request, Json answer);
  void send(const Json& message);
  // From another thread: `message` is sent on the strand (a batch of
  // samples is dropped while the page is far behind).
  std::function<void(Json)> sender();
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
  size_t m_outBytes = 0;
  uint64_t m_dropped = 0;  // batches of samples dropped since the last one sent
  bool m_writing = false;
  bool m_admitted = false;
  bool m_closed = false;
  std::map<int, ComWork> m_work;
};

}  // namespace tlk::serve::web
