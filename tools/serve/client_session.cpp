// See client_session.h.
#include "client_session.h"

#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "board.h"
#include "server.h"

namespace tlk::serve {
namespace {

namespace asio = boost::asio;

// A client that sends faster than its replies are read stops being read
// beyond this many bytes.
constexpr size_t kMaxBuffered = 64 * 1024;

std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

ClientSession::ClientSession(asio::ip::tcp::socket socket, Server& server, ClientId id)
    : m_socket(std::move(socket)),
      m_server(server),
      m_id(id),
      m_helloTimer(m_socket.get_executor()),
      m_executor(m_socket.get_executor()) {
  boost::system::error_code ec;
  const auto remote = m_socket.remote_endpoint(ec);
  if (!ec) m_peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  m_socket.set_option(asio::ip::tcp::no_delay(true), ec);
  m_socket.non_blocking(true, ec);
}

void ClientSession::start() {
  asio::post(m_socket.get_executor(), [self = shared_from_this()] {
    self->m_helloTimer.expires_after(std::chrono::milliseconds(self->m_server.options().helloTimeoutMs));
    self->m_helloTimer.async_wait([weak = std::weak_ptr<ClientSession>(self)](const boost::system::error_code& ec) {
      const auto session = weak.lock();
      if (!ec && session && !session->m_admitted) session->close();
    });
    self->read();
  });
}

asio::any_io_executor ClientSession::executor() const {
  std::lock_guard<std::mutex> guard(m_executorMutex);
  return m_executor;
}

void ClientSession::closeLater() {
  asio::any_io_executor where;
  uint64_t moves = 0;
  {
    std::lock_guard<std::mutex> guard(m_executorMutex);
    where = m_executor;
    moves = m_moves;
  }
  asio::post(where, [self = shared_from_this(), moves] {
    // The socket moved since (it moves only on the executor it is on): the
    // close goes after it.
    {
      std::lock_guard<std::mutex> guard(self->m_executorMutex);
      if (self->m_moves != moves) return self->closeLater();
    }
    self->close();
  });
}

void ClientSession::close() {
  if (m_closed) return;
  m_closed = true;
  m_helloTimer.cancel();
  boost::system::error_code ec;
  m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  m_socket.close(ec);
  m_server.leave(m_id);
  m_board = nullptr;
  m_com = 0;
}

Json ClientSession::status() const {
  Json j;
  j["client"] = m_id;
  j["peer"] = m_peer;
  if (const int com = m_com.load(); com != 0) j["com"] = com;
  j["exclusive"] = m_exclusive.load();
  return j;
}

void ClientSession::read() {
  // Nothing is read while a request is carried out: the socket may move
  // before the next read.
  if (m_reading || m_busy || m_closed || m_closing || m_reader.buffered() > kMaxBuffered) return;
  if (m_board != nullptr && m_onBoard != (m_board->clients() < 2)) {
    // Once the replies are out (the last write's completion comes back here).
    if (m_writing || !m_out.empty()) return;
    return move();
  }
  m_reading = true;
  // Waits until there is something to read, then reads it: a read tried at
  // once, right after a reply, would find nothing yet and cost a call.
  m_socket.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->m_reading = false;
    if (ec) return self->close();
    boost::system::error_code error;
    const size_t n = self->m_socket.read_some(asio::buffer(self->m_chunk), error);
    if (error == asio::error::would_block || error == asio::error::try_again) return self->read();
    if (error) return self->close();
    if (!self->m_sniffed && self->handedOver(n)) return;
    self->m_reader.append(self->m_chunk.data(), n);
    self->process();
  });
}

bool ClientSession::handedOver(size_t n) {
  m_sniffed = true;
  // A board client starts with the preamble; anything else that starts
  // like an HTTP request is a browser's.
  bool preamble = true;
  for (size_t i = 0; i < n && i < sizeof kPreamble; ++i) preamble = preamble && m_chunk[i] == kPreamble[i];
  if (preamble || n == 0 || m_chunk[0] < 'A' || m_chunk[0] > 'Z') return false;
  m_closed = true;
  m_helloTimer.cancel();
  m_server.handOverToWeb(std::move(m_socket), std::string(m_chunk.begin(), m_chunk.begin() + static_cast<long>(n)));
  m_server.leave(m_id);
  return true;
}

void ClientSession::process() {
  // A request carried out at once (an exchange on the board's worker) ends
  // inside handle(): the loop goes on with the next one.
  m_processing = true;
  while (!m_busy && !m_closed && !m_closing) {
    Frame frame;
    std::string why;
    const FrameReader::Step step = m_reader.next(&frame, &why);
    if (step == FrameReader::Step::NeedMore) break;
    if (step == FrameReader::Step::Fault) {
      send(replyFrame(kRefusal, 0, TLK_E_SERVER_BAD_PARAMETERS, text(why)), true);
      break;
    }
    handle(frame);
  }
  m_processing = false;
  read();
}

void ClientSession::done() {
  m_busy = false;
  if (!m_processing) process();
}

void ClientSession::handle(const Frame& frame) {
  const Request request = parseRequest(frame);
  if (!m_admitted) {
    // Nothing is served before the token: anything else ends the connection.
    if (request.kind != kHello || request.refusal < 0) {
      send(replyFrame(frame.kind, frame.sequence, TLK_E_SERVER_CONNECT, text("the token comes first")), true);
      return;
    }
    return handleHello(frame, request);
  }
  if (request.refusal < 0) {
    std::vector<uint8_t> rest;
    if (frame.kind == kExchange) putU16(rest, 0);
    const std::vector<uint8_t> why = text(request.why);
    rest.insert(rest.end(), why.begin(), why.end());
    return send(replyFrame(frame.kind, frame.sequence, request.refusal, rest));
  }
  switch (request.kind) {
    case kHello:
      return send(replyFrame(kHello, frame.sequence, TLK_S_OK));
    case kOpen:
      return handleOpen(frame, request);
    case kStatus:
      return send(replyFrame(kStatus, frame.sequence, TLK_S_OK, text(jsonText(m_server.status()))));
    case kLock: {
      if (m_board == nullptr)
        return send(replyFrame(kLock, frame.sequence, TLK_E_PORT_NOT_OPENED, text("no board is open")));
      const TlkResult hr = m_board->lockFeature(m_id, request.feature, request.lock);
      std::string why;
      if (hr == TLK_E_SERVER_BAD_PARAMETERS) why = std::to_string(request.feature) + " is no feature number";
      return send(replyFrame(kLock, frame.sequence, hr, text(why)));
    }
    case kExchange: {
      if (m_board == nullptr) {
        std::vector<uint8_t> rest;
        putU16(rest, 0);
        return send(replyFrame(kExchange, frame.sequence, TLK_E_PORT_NOT_OPENED, rest));
      }
      m_busy = true;
      const uint32_t sequence = frame.sequence;
      // On the board's worker the exchange is carried out right here and
      // its completion runs before exchange() returns; from a strand it is
      // queued for the worker and its completion comes back to the strand.
      m_board->exchange(m_id, request,
                        [self = shared_from_this(), where = m_socket.get_executor(), sequence](
                            TlkResult hr, std::vector<uint8_t> response) {
                          // Nothing is read meanwhile: this completion keeps the session.
                          asio::dispatch(where, [self, sequence, hr, response = std::move(response)] {
                            if (self->m_closed) return;
                            std::vector<uint8_t> rest;
                            rest.reserve(2 + response.size());
                            putU16(rest, static_cast<uint32_t>(response.size()));
                            rest.insert(rest.end(), response.begin(), response.end());
                            self->send(replyFrame(kExchange, sequence, hr, rest));
                            self->done();
                          });
                        });
      return;
    }
    default:
      return;
  }
}

void ClientSession::handleHello(const Frame& frame, const Request& request) {
  if (!m_server.tokenMatches(request.token)) {
    send(replyFrame(kHello, frame.sequence, TLK_E_SERVER_CONNECT, text("the token is not the server's")), true);
    return;
  }
  if (!m_server.admit(m_id, shared_from_this())) {
    send(replyFrame(kHello, frame.sequence, TLK_E_SERVER_CONNECT,
                    text("the server serves its limit of " + std::to_string(m_server.options().maxClients) +
                         " clients")),
         true);
    return;
  }
  m_admitted = true;
  m_helloTimer.cancel();
  send(replyFrame(kHello, frame.sequence, TLK_S_OK));
}

void ClientSession::handleOpen(const Frame& frame, const Request& request) {
  if (m_board != nullptr)
    return send(replyFrame(kOpen, frame.sequence, TLK_E_PORT_ALREADY_OPEN,
                           text("COM" + std::to_string(m_board->com()) + " is open on this connection")));
  Board* board = m_server.board(request.com);
  if (board == nullptr)
    return send(replyFrame(kOpen, frame.sequence, TLK_E_SERVER_PORT_NOT_FOUND,
                           text("the server has no COM" + std::to_string(request.com))));
  m_busy = true;
  const uint32_t sequence = frame.sequence;
  board->attach(m_id, request.speed, request.exclusive,
                [self = shared_from_this(), strand = m_socket.get_executor(), board, sequence, id = m_id,
                 exclusive = request.exclusive](TlkResult hr, const std::string& why) {
                  // Nothing is read meanwhile: this completion keeps the session.
                  asio::post(strand, [self, board, sequence, id, exclusive, hr, why] {
                    if (self->m_closed) {
                      // The server stopped while the line changed speed.
                      if (hr >= 0) board->detach(id);
                      return;
                    }
                    if (hr >= 0) {
                      self->m_board = board;
                      self->m_com = board->com();
                      self->m_exclusive = exclusive;
                      std::vector<uint8_t> rest;
                      putU16(rest, 255);  // one line frame's payload
                      self->send(replyFrame(kOpen, sequence, hr, rest));
                    } else {
                      self->send(replyFrame(kOpen, sequence, hr, text(why)));
                    }
                    self->done();
                  });
                });
}

void ClientSession::move() {
  // A client alone on its board is served on the board's worker: its
  // request is read, carried onto the line and answered there, with no
  // handoff between threads. While others share the board, each client is
  // read and answered on the network threads and the worker only carries
  // exchanges out, one after the other, so that the line stays busy while
  // replies travel.
  const bool toBoard = !m_onBoard;
  boost::system::error_code ec;
  const auto protocol = m_socket.local_endpoint(ec).protocol();
  asio::ip::tcp::socket moved(toBoard ? asio::any_io_executor(m_board->executor())
                                      : asio::any_io_executor(asio::make_strand(m_server.network())));
  if (!ec) {
    const auto fd = m_socket.release(ec);
    if (!ec) {
      moved.assign(protocol, fd, ec);
      if (ec) ::close(fd);
      if (!ec) moved.non_blocking(true, ec);
    }
  }
  if (ec) return close();
  m_socket = std::move(moved);
  m_onBoard = toBoard;
  {
    std::lock_guard<std::mutex> guard(m_executorMutex);
    m_executor = m_socket.get_executor();
    ++m_moves;
  }
  asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->read(); });
}

void ClientSession::send(std::vector<uint8_t> bytes, bool closeAfter) {
  if (m_closed) return;
  if (closeAfter) m_closing = true;
  m_out.push_back(std::move(bytes));
  write();
}

void ClientSession::write() {
  if (m_writing || m_closed) return;
  if (m_out.empty()) {
    if (m_closing) return close();
    read();  // the socket may move now
    return;
  }
  m_writing = true;
  asio::async_write(m_socket, asio::buffer(m_out.front()),
                    [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                      self->m_writing = false;
                      if (ec) return self->close();
                      self->m_out.pop_front();
                      self->write();
                    });
}

}  // namespace tlk::serve
