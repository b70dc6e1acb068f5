// See reply_writer.h.
#include "reply_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace tlk::serve {

namespace asio = boost::asio;

std::shared_ptr<ReplyWriter> ReplyWriter::open(asio::io_context& io, asio::ip::tcp protocol, int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  asio::ip::tcp::socket socket(asio::make_strand(io));
  boost::system::error_code ec;
  socket.assign(protocol, copy, ec);
  if (ec) {
    ::close(copy);
    return nullptr;
  }
  return std::make_shared<ReplyWriter>(std::move(socket));
}

ReplyWriter::ReplyWriter(asio::ip::tcp::socket socket) : m_socket(std::move(socket)) {}

void ReplyWriter::send(std::vector<uint8_t> bytes) {
  ++m_inFlight;
  asio::post(m_socket.get_executor(), [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
    if (self->m_closed) {
      --self->m_inFlight;
      return;
    }
    self->m_out.push_back(std::move(bytes));
    self->write();
  });
}

void ReplyWriter::close(bool drain) {
  asio::post(m_socket.get_executor(), [self = shared_from_this(), drain] {
    if (drain && (self->m_writing || !self->m_out.empty())) {
      self->m_closeWhenDrained = true;
    } else {
      self->closeNow();
    }
  });
}

void ReplyWriter::write() {
  if (m_writing) return;
  if (m_closed) {
    m_inFlight -= m_out.size();
    m_out.clear();
    return;
  }
  if (m_out.empty()) {
    if (m_closeWhenDrained) closeNow();
    return;
  }
  m_writing = true;
  asio::async_write(m_socket, asio::buffer(m_out.front()),
                    [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                      self->m_writing = false;
                      self->m_out.pop_front();
                      --self->m_inFlight;
                      if (ec) return self->closeNow();
                      self->write();
                    });
}

void ReplyWriter::closeNow() {
  if (!m_writing) {
    m_inFlight -= m_out.size();
    m_out.clear();
  }
  if (m_closed) return;
  m_closed = true;
  boost::system::error_code ec;
  m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  m_socket.close(ec);
}

}  // namespace tlk::serve
