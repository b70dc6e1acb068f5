// The TCP client service: one connection to a host and port, with Nagle's
// delay switched off (every packet leaves at once), writes and reads bounded
// by a time in milliseconds, and a way to tell that the peer went away.
//
// Threads: a TcpConnection has no lock; one thread at a time uses it.
#ifndef TLK_PLATFORM_TCP_SOCKET_H
#define TLK_PLATFORM_TCP_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tlk::platform {

enum class TcpConnectError { None, Refused, Unreachable, NameNotFound, TimedOut, Other };

class TcpConnection {
 public:
  virtual ~TcpConnection() = default;

  // Writes all `size` bytes within `timeoutMs`; false when the time ran out
  // or the connection failed (Lost() tells which).
  virtual bool Send(const void* data, size_t size, uint32_t timeoutMs) = 0;

  // Waits up to `timeoutMs` (0: does not wait) for bytes and reads up to
  // `size` of them. Returns the count, 0 when none arrived in time; 0 and
  // Lost() once the peer closed or the connection failed.
  virtual size_t Receive(void* buffer, size_t size, uint32_t timeoutMs) = 0;

  // True once the peer closed the connection or it failed.
  virtual bool Lost() const = 0;

  // Connects to `host` (a name, an IPv4 or an IPv6 address) at `port`
  // within `timeoutMs`, trying each address the name has. NULL on failure,
  // with the reason in `*error` and `*detail` (both may be NULL).
  static std::unique_ptr<TcpConnection> Connect(const std::string& host, uint16_t port,
                                                uint32_t timeoutMs, TcpConnectError* error,
                                                std::string* detail);
};

}  // namespace tlk::platform

#endif  // TLK_PLATFORM_TCP_SOCKET_H
