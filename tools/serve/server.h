// The board server of `tlk serve`: one acceptor on one TCP port, one
// ClientSession per connection, the boards it shares, the token every
// client must present, and the limits on clients. All of it runs on one
// network thread (the io_context's), with no thread per client; each board
// has its own worker for the line (board.h). The first bytes of a
// connection tell its protocol (the board server's preamble), which leaves
// room for other protocols on the same port.
//
// Threads: the network thread only; stop() may be posted from elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "../json.h"
#include "board.h"

namespace tlk::serve {

class ClientSession;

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
  // Closes the acceptor and every connection.
  void stop();
  uint16_t port() const { return m_port; }

  // For the sessions.
  const ServerOptions& options() const { return m_options; }
  bool tokenMatches(const std::string& token) const;
  // Registers a client that presented the token; false when the server
  // already serves its limit of clients.
  bool admit(ClientId id, const std::shared_ptr<ClientSession>& session);
  // A session ends: its boards forget it.
  void leave(ClientId id);
  Board* board(int com);
  // {"schema":1,"command":"serve","ok":true,"event":"status","bind","port","boards":[...],"clients":[...]}
  Json status() const;

private:
  void accept();
  void tick();

  ServerOptions m_options;
  std::vector<std::unique_ptr<Board>> m_boards;
  std::string m_token;
  boost::asio::ip::tcp::acceptor m_acceptor;
  boost::asio::steady_timer m_ticker;
  uint16_t m_port = 0;
  ClientId m_nextId = 1;
  std::map<ClientId, std::weak_ptr<ClientSession>> m_clients;  // admitted clients
  std::vector<std::weak_ptr<ClientSession>> m_connections;     // every open connection
  bool m_stopped = false;
};

}  // namespace tlk::serve
