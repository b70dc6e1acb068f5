// TCP connections on Winsock: getaddrinfo, a non-blocking connect bounded
// by select, TCP_NODELAY, and WSAPoll-bounded send and recv. Winsock is
// started once, on the first connection, and stays started for the process.
// See tcp_socket.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/tcp_socket.h"

namespace tlk::platform {
namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool StartWinsock() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

bool WouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

bool WaitSocket(SOCKET s, short events, int ms) {
  WSAPOLLFD fd{};
  fd.fd = s;
  fd.events = events;
  return WSAPoll(&fd, 1, ms) > 0;
}

class WinsockTcpConnection final : public TcpConnection {
 public:
  explicit WinsockTcpConnection(SOCKET s) : m_socket(s) {}
  ~WinsockTcpConnection() override { closesocket(m_socket); }

  bool Send(const void* data, size_t size, uint32_t timeoutMs) override {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      if (m_lost) return false;
      const int piece = size > 0x10000 ? 0x10000 : static_cast<int>(size);
      const int n = ::send(m_socket, p, piece, 0);
      if (n > 0) {
        p += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (n == SOCKET_ERROR && WouldBlock(WSAGetLastError())) {
        const int left = MsLeft(deadline);
        if (left == 0 || !WaitSocket(m_socket, POLLWRNORM, left)) return false;
        continue;
      }
      m_lost = true;
      return false;
    }
    return true;
  }

  size_t Receive(void* buffer, size_t size, uint32_t timeoutMs) override {
    if (m_lost || size == 0) return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int piece = size > 0x10000 ? 0x10000 : static_cast<int>(size);
    for (;;) {
      const int n = ::recv(m_socket, static_cast<char*>(buffer), piece, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0 || !WouldBlock(WSAGetLastError())) {
        m_lost = true;
        return 0;
      }
      const int left = MsLeft(deadline);
      if (left == 0 || !WaitSocket(m_socket, POLLRDNORM, left)) return 0;
    }
  }

  bool Lost() const override { return m_lost; }

 private:
  SOCKET m_socket;
  bool m_lost = false;
};

TcpConnectError Classify(int error) {
  switch (error) {
    case WSAECONNREFUSED:
      return TcpConnectError::Refused;
    case WSAETIMEDOUT:
      return TcpConnectError::TimedOut;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return TcpConnectError::Unreachable;
    default:
      return TcpConnectError::Other;
  }
}

std::string ErrorText(int error) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out = length > 0 && text != nullptr ? std::string(text, length) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "socket error " + std::to_string(error) : out;
}

}  // namespace

std::unique_ptr<TcpConnection> TcpConnection::Connect(const std::string& host, uint16_t port,
                                                      uint32_t timeoutMs, TcpConnectError* error,
                                                      std::string* detail) {
  if (!StartWinsock()) {
    if (error != nullptr) *error = TcpConnectError::Other;
    if (detail != nullptr) *detail = "Winsock cannot be started";
    return nullptr;
  }
  TcpConnectError why = TcpConnectError::Other;
  std::string text;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (gai != 0) {
    if (error != nullptr) *error = TcpConnectError::NameNotFound;
    if (detail != nullptr) *detail = host + ": " + ErrorText(gai);
    return nullptr;
  }
  SOCKET s = INVALID_SOCKET;
  for (addrinfo* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
    s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    int err = 0;
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == SOCKET_ERROR) {
      err = WSAGetLastError();
      if (WouldBlock(err)) {
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        const int left = MsLeft(deadline);
        timeval wait{left / 1000, (left % 1000) * 1000};
        const int ready = ::select(0, nullptr, &writable, &failed, &wait);
        if (ready <= 0) {
          err = WSAETIMEDOUT;
        } else {
          int value = 0;
          int len = sizeof value;
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &len);
          err = FD_ISSET(s, &failed) && value == 0 ? WSAECONNREFUSED : value;
        }
      }
    }
    if (err != 0) {
      why = Classify(err);
      text = host + ":" + service + ": " + ErrorText(err);
      closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  ::freeaddrinfo(found);
  if (s == INVALID_SOCKET) {
    if (error != nullptr) *error = why;
    if (detail != nullptr) *detail = text;
    return nullptr;
  }
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  if (error != nullptr) *error = TcpConnectError::None;
  return std::make_unique<WinsockTcpConnection>(s);
}

}  // namespace tlk::platform
