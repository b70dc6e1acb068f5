// The replies of one client connection that lives on its board's worker,
// written from the network threads instead of the worker: while other
// clients of the board wait for the line, the worker hands each reply over
// and goes on with the next exchange rather than spend the send itself (on
// loopback a send costs its sender about a fifth of a line exchange).
// It writes on a duplicate of the connection's socket, in the order the
// replies were handed over, on a strand of its own.
//
// Threads: send(), busy() and close() from the connection's thread; the
// writes run on the writer's strand.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tlk::serve {

class ReplyWriter final : public std::enable_shared_from_this<ReplyWriter> {
public:
  // A writer on the network threads of `io` for a duplicate of `fd`, a
  // connected socket of `protocol`; nullptr when it cannot be duplicated.
  static std::shared_ptr<ReplyWriter> open(boost::asio::io_context& io, boost::asio::ip::tcp protocol, int fd);

  explicit ReplyWriter(boost::asio::ip::tcp::socket socket);
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // Queues `bytes` behind the replies handed over before.
  void send(std::vector<uint8_t> bytes);
  // True while replies handed over are not written yet.
  bool busy() const { return m_inFlight.load() > 0; }
  // Ends the connection: once the replies handed over are written when
  // `drain`, else at once.
  void close(bool drain);

private:
  void write();
  void closeNow();

  boost::asio::ip::tcp::socket m_socket;  // on the strand
  std::deque<std::vector<uint8_t>> m_out;  // on the strand
  bool m_writing = false;                  // on the strand
  bool m_closeWhenDrained = false;         // on the strand
  bool m_closed = false;                   // on the strand
  std::atomic<size_t> m_inFlight{0};
};

}  // namespace tlk::serve
