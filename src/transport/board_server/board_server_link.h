// One client connection to `tlk serve`: requests out, each reply matched to
// its request by its sequence number, so that a reply that comes after its
// request gave up is never taken for a later one.
//
// Threads: no lock of its own; the plug-in calls it under its lock.
#ifndef TLK_TRANSPORT_BOARD_SERVER_BOARD_SERVER_LINK_H
#define TLK_TRANSPORT_BOARD_SERVER_BOARD_SERVER_LINK_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/tcp_socket.h"
#include "tlkcom.h"

namespace tlk::plugins {

class BoardServerLink final {
 public:
  explicit BoardServerLink(std::unique_ptr<platform::TcpConnection> connection);
  BoardServerLink(const BoardServerLink&) = delete;
  BoardServerLink& operator=(const BoardServerLink&) = delete;

  // Sends one request of `kind` and waits up to `timeoutMs` for its reply.
  // Returns the reply's result with the rest of its body in `*rest`;
  // TLK_E_REMOTE_LOST once the server closed the connection or it failed;
  // TLK_E_RESPONSE_TIMEOUT when no reply came in time; TLK_E_SERVER_RESPONSE
  // for a reply that breaks the wire format (the connection is then given
  // up as lost).
  TlkResult Call(uint8_t kind, const std::vector<uint8_t>& body, uint32_t timeoutMs,
                 std::vector<uint8_t>* rest);

  bool Lost() const { return m_lost; }

 private:
  std::unique_ptr<platform::TcpConnection> m_connection;
  std::vector<uint8_t> m_pending;  // bytes received, not yet a whole frame
  uint32_t m_sequence = 0;
  bool m_lost = false;
};

}  // namespace tlk::plugins

#endif  // TLK_TRANSPORT_BOARD_SERVER_BOARD_SERVER_LINK_H
