// See server.h.
#include "server.h"

#include <openssl/crypto.h>

#include <boost/asio/post.hpp>

#include "../errors.h"
#include "client_session.h"
#include "web/http_session.h"
#include "web/page_context.h"

namespace tlk::serve {
namespace {

namespace asio = boost::asio;

// Connections beyond the client limit that may wait for their hello.
constexpr size_t kMaxUnadmitted = 16;

}  // namespace

Server::Server(asio::io_context& io, ServerOptions options, std::vector<std::unique_ptr<Board>> boards,
               std::string token)
    : m_io(io),
      m_options(std::move(options)),
      m_boards(std::move(boards)),
      m_token(std::move(token)),
      m_page(std::make_shared<web::PageContext>("", nullptr)),
      m_strand(asio::make_strand(io)),
      m_acceptor(m_strand),
      m_ticker(m_strand) {}

Server::~Server() { OPENSSL_cleanse(m_token.data(), m_token.size()); }

void Server::start() {
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(m_options.bind, ec);
  if (ec) throw ToolError("bad --bind address '" + m_options.bind + "': " + ec.message());
  const asio::ip::tcp::endpoint endpoint(address, m_options.port);
  m_acceptor.open(endpoint.protocol(), ec);
  if (!ec) m_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) m_acceptor.bind(endpoint, ec);
  if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw ToolError("cannot listen on " + m_options.bind + " port " + std::to_string(m_options.port) + ": " +
                    ec.message());
  m_port = m_acceptor.local_endpoint().port();
  asio::post(m_strand, [this] {
    accept();
    tick();
  });
}

void Server::stop() {
  std::vector<std::weak_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_stopped) return;
    m_stopped = true;
    connections.swap(m_connections);
  }
  asio::post(m_strand, [this] {
    boost::system::error_code ec;
    m_acceptor.close(ec);
    m_ticker.cancel();
  });
  for (auto& weak : connections)
    if (auto session = weak.lock()) session->closeLater();
}

bool Server::tokenMatches(const std::string& token) const {
  // The same time whatever the token's bytes are.
  return token.size() == m_token.size() && CRYPTO_memcmp(token.data(), m_token.data(), token.size()) == 0;
}

bool Server::admit(ClientId id, const std::shared_ptr<Connection>& session) {
  std::lock_guard<std::mutex> guard(m_mutex);
  for (auto it = m_clients.begin(); it != m_clients.end();)
    it = it->second.expired() ? m_clients.erase(it) : std::next(it);
  if (m_stopped || m_clients.size() >= m_options.maxClients) return false;
  m_clients[id] = session;
  return true;
}

void Server::leave(ClientId id) {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_clients.erase(id);
  }
  for (const auto& board : m_boards) board->detach(id);
}

Board* Server::board(int com) {
  for (const auto& board : m_boards)
    if (board->com() == com) return board.get();
  return nullptr;
}

Json Server::status() const {
  Json doc = beginDocument("serve");
  doc["event"] = "status";
  doc["bind"] = m_options.bind;
  doc["port"] = m_port;
  Json boards = Json::array();
  for (const auto& board : m_boards) boards.push_back(board->status());
  doc["boards"] = boards;
  std::vector<std::shared_ptr<Connection>> sessions;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const auto& [id, weak] : m_clients)
      if (auto session = weak.lock()) sessions.push_back(session);
  }
  Json clients = Json::array();
  for (const auto& session : sessions) clients.push_back(session->status());
  doc["clients"] = clients;
  return doc;
}

ClientId Server::newClientId() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_nextId++;
}

void Server::track(const std::shared_ptr<Connection>& connection) {
  bool stopped = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    stopped = m_stopped;
    if (!stopped) m_connections.push_back(connection);
  }
  if (stopped) connection->closeLater();
}

void Server::handOverToWeb(asio::ip::tcp::socket socket, std::string firstBytes) {
  auto session = std::make_shared<web::HttpSession>(std::move(socket), *this, std::move(firstBytes));
  track(session);
  session->start();
}

void Server::accept() {
  // Each connection gets a strand of its own.
  m_acceptor.async_accept(asio::make_strand(m_io), [this](const boost::system::error_code& ec,
                                                          asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    std::shared_ptr<ClientSession> session;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      if (m_stopped) return;
      for (auto it = m_connections.begin(); it != m_connections.end();)
        it = it->expired() ? m_connections.erase(it) : std::next(it);
      if (!ec && m_connections.size() >= m_options.maxClients + kMaxUnadmitted) {
        // Connections that have not shown a token yet count too: a flood of
        // them is dropped at once rather than kept until their hello timeout.
        boost::system::error_code ignored;
        socket.close(ignored);
      } else if (!ec) {
        session = std::make_shared<ClientSession>(std::move(socket), *this, m_nextId++);
        m_connections.push_back(session);
      }
    }
    if (session) session->start();
    accept();
  });
}

void Server::tick() {
  for (const auto& board : m_boards) board->tick();
  m_ticker.expires_after(std::chrono::seconds(1));
  m_ticker.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) tick();
  });
}

}  // namespace tlk::serve
