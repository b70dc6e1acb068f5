// See board_server_link.h.
#include "transport/board_server/board_server_link.h"

#include <chrono>

#include "transport/board_server/board_server_wire.h"

namespace tlk::plugins {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

BoardServerLink::BoardServerLink(std::unique_ptr<platform::TcpConnection> connection)
    : m_connection(std::move(connection)) {
  if (m_connection == nullptr ||
      !m_connection->Send(wire::kPreamble, sizeof wire::kPreamble, 5000)) {
    m_lost = true;
  }
}

TlkResult BoardServerLink::Call(uint8_t kind, const std::vector<uint8_t>& body, uint32_t timeoutMs,
                                std::vector<uint8_t>* rest) {
  rest->clear();
  if (m_lost) return TLK_E_REMOTE_LOST;
  const uint32_t sequence = ++m_sequence;
  const std::vector<uint8_t> frame = wire::Frame(kind, sequence, body);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!m_connection->Send(frame.data(), frame.size(), timeoutMs)) {
    m_lost = m_lost || m_connection->Lost();
    return m_lost ? TLK_E_REMOTE_LOST : TLK_E_RESPONSE_TIMEOUT;
  }
  for (;;) {
    // Whole frames first: an older request's late reply is dropped.
    while (m_pending.size() >= wire::kHeaderSize) {
      const size_t length = wire::GetU16(m_pending.data());
      if (length > wire::kMaxBody || m_pending[3] != 0) {
        m_lost = true;
        return TLK_E_SERVER_RESPONSE;
      }
      if (m_pending.size() < wire::kHeaderSize + length) break;
      const uint8_t replyKind = m_pending[2];
      const uint32_t replySequence = wire::GetU32(m_pending.data() + 4);
      std::vector<uint8_t> replyBody(m_pending.begin() + wire::kHeaderSize,
                                     m_pending.begin() + static_cast<long>(wire::kHeaderSize + length));
      m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(wire::kHeaderSize + length));
      if (replySequence != sequence) continue;
      if ((replyKind != (kind | wire::kReply) && replyKind != 0xFF) || replyBody.size() < 4) {
        m_lost = true;
        return TLK_E_SERVER_RESPONSE;
      }
      rest->assign(replyBody.begin() + 4, replyBody.end());
      return static_cast<TlkResult>(wire::GetU32(replyBody.data()));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return TLK_E_RESPONSE_TIMEOUT;
    uint8_t chunk[2048];
    const size_t n = m_connection->Receive(chunk, sizeof chunk, static_cast<uint32_t>(left.count()));
    if (n == 0 && m_connection->Lost()) {
      m_lost = true;
      return TLK_E_REMOTE_LOST;
    }
    m_pending.insert(m_pending.end(), chunk, chunk + n);
  }
}

}  // namespace tlk::plugins
