// The board server of `tlk serve`: one acceptor on one TCP port, one
// ClientSession per connection, the boards it shares, the token every
// client must present, and the limits on clients. It runs on the threads
// that run its io_context, with no thread per client: each connection has a
// strand of its own, so that its handlers never run at once, except while it
// is alone on the board it opened: then it is on that board's worker
// (board.h, client_session.h). The first bytes of a
// connection tell its protocol (the board server's preamble), which leaves
// room for other protocols on the same port.
//
// Threads: any network thread; the registry of clients is guarded by the
// server's lock, the acceptor and ticker have a strand of their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "../json.h"
#include "board.h"

namespace tlk::serve {

class Connection;
namespace web {
class PageContext;
}

struct ServerOptions {
  std::string bind = "127.0.0.1";
  uint16_t port = kDefaultPort;
  size_t maxClients = 64;
  uint32_t helloTimeoutMs = 10000;  // a connection that presents no token by then is closed
};

class Server final {
public:
  // `token` is what every client must present; it is kept in memory only.
  Server(boost::asio::io_context& io, ServerOptions options, std::vector<std::unique_ptr<Board>> boards,
         std::string token);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Throws ToolError when the address or port cannot be
  // had.
  void start();
  // Closes the acceptor and every connection (each on its own strand).
  void stop();
  uint16_t port() const { return m_port; }

  // For the sessions.
  const ServerOptions& options() const { return m_options; }
  boost::asio::io_context& network() { return m_io; }
  bool tokenMatches(const std::string& token) const;
  // Registers a client that presented the token; false when the server
  // already serves its limit of clients.
  bool admit(ClientId id, const std::shared_ptr<Connection>& session);
  // A connection whose first bytes are no board client's preamble (a
  // browser's HTTP request) goes to the page's server with those bytes.
  void handOverToWeb(boost::asio::ip::tcp::socket socket, std::string firstBytes);
  // Every connection is tracked, so that stop() ends it.
  void track(const std::shared_ptr<Connection>& connection);
  ClientId newClientId();
  // A session ends: its boards forget it.
  void leave(ClientId id);
  Board* board(int com);
  // What the page's sessions share (symbols, layout, CSV folder); set
  // before start(), else an empty one.
  void setPage(std::shared_ptr<web::PageContext> page) { m_page = std::move(page); }
  web::PageContext& page() { return *m_page; }
  // {"schema":1,"command":"serve","ok":true,"event":"status","bind","port","boards":[...],"clients":[...]}
  Json status() const;

private:
  void accept();
  void tick();

  boost::asio::io_context& m_io;
  const ServerOptions m_options;
  const std::vector<std::unique_ptr<Board>> m_boards;
  std::string m_token;
  std::shared_ptr<web::PageContext> m_page;
  boost::asio::strand<boost::asio::io_context::executor_type> m_strand;  // acceptor and ticker
  boost::asio::ip::tcp::acceptor m_acceptor;
  boost::asio::steady_timer m_ticker;
  uint16_t m_port = 0;

  mutable std::mutex m_mutex;
  ClientId m_nextId = 1;                                        // guarded by m_mutex
  std::map<ClientId, std::weak_ptr<Connection>> m_clients;     // guarded by m_mutex: admitted clients
  std::vector<std::weak_ptr<Connection>> m_connections;        // guarded by m_mutex: every open connection
  bool m_stopped = false;                                       // guarded by m_mutex
};

}  // namespace tlk::serve
