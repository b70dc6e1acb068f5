// TCP connections on POSIX sockets: getaddrinfo, a non-blocking connect
// bounded by poll, TCP_NODELAY, and poll-bounded send and recv.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/tcp_socket.h"

namespace tlk::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so a deadline 0.4 ms away already gives 0. A passed deadline
// gives 0 too, because poll would take a negative timeout as a wait without limit.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Owns the descriptor from construction until the destructor closes it. Once m_lost is set nothing
// clears it, and later calls to Send and Receive then fail without touching the socket.
class PosixTcpConnection final : public TcpConnection {
 public:
  explicit PosixTcpConnection(int fd) : m_fd(fd) {}
  ~PosixTcpConnection() override { ::close(m_fd); }

  // Tries the socket first and polls only when its buffer is full, so a timeout of 0 still sends
  // what fits. After false, part of the data may already have gone out; a plain timeout leaves
  // m_lost unset.
  bool Send(const void* data, size_t size, uint32_t timeoutMs) override {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      if (m_lost) return false;
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE, which would by default end the process.
      const ssize_t n = ::send(m_fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        p += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd fd{m_fd, POLLOUT, 0};
        const int left = MsLeft(deadline);
        if (left == 0 || ::poll(&fd, 1, left) <= 0) return false;
        continue;
      }
      m_lost = true;
      return false;
    }
    return true;
  }

  size_t Receive(void* buffer, size_t size, uint32_t timeoutMs) override {
    // A recv of 0 bytes returns 0, which the loop below would mistake for the peer having closed.
    if (m_lost || size == 0) return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // Reading before looking at the clock lets a timeout of 0 pick up bytes that have already
      // arrived.
      const ssize_t n = ::recv(m_fd, buffer, size, MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        m_lost = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        m_lost = true;
        return 0;
      }
      const int left = MsLeft(deadline);
      if (left == 0) return 0;
      pollfd fd{m_fd, POLLIN, 0};
      const int ready = ::poll(&fd, 1, left);
      // The next round takes the remaining time from the fixed deadline, so signals cannot stretch
      // the wait.
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return 0;
    }
  }

  bool Lost() const override { return m_lost; }

 private:
  int m_fd;
  bool m_lost = false;
};

}  // namespace

std::unique_ptr<TcpConnection> TcpConnection::Connect(const std::string& host, uint16_t port,
                                                      uint32_t timeoutMs, TcpConnectError* error,
                                                      std::string* detail) {
  TcpConnectError why = TcpConnectError::Other;
  std::string text;
  // One deadline spans the name lookup and all addresses: of 5000 ms, a first address that fails
  // after 3000 leaves at most 2000 for the next.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (gai != 0) {
    if (error != nullptr) *error = TcpConnectError::NameNotFound;
    if (detail != nullptr) *detail = host + ": " + ::gai_strerror(gai);
    return nullptr;
  }
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    // The connect goes on in the background. POLLOUT reports its end, good or bad, so SO_ERROR has
    // to be read to learn the outcome; it puts 0 in err on success.
    if (rc != 0 && err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, MsLeft(deadline));
      if (ready <= 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      // Each failed attempt overwrites the reason, so the caller hears about the last one recorded
      // here.
      why = err == ECONNREFUSED ? TcpConnectError::Refused
            : err == ETIMEDOUT  ? TcpConnectError::TimedOut
            : (err == ENETUNREACH || err == EHOSTUNREACH) ? TcpConnectError::Unreachable
                                                          : TcpConnectError::Other;
      text = host + ":" + service + ": " + std::strerror(err);
      ::close(fd);
      // Resetting fd keeps the loop going to the next address; a connected fd stays non-negative
      // and ends it.
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    if (error != nullptr) *error = why;
    if (detail != nullptr) *detail = text;
    return nullptr;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (error != nullptr) *error = TcpConnectError::None;
  return std::make_unique<PosixTcpConnection>(fd);
}

}  // namespace tlk::platform
