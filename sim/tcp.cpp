// TcpTransport: the board on a loopback TCP port, raw or telnet with the
// COM port control option. One host at a time; used by the serving thread
// only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tlksim.h"

namespace tlksim {

namespace {

// Carries board traffic over one loopback connection, polling the listener while there is no
// client and the client otherwise. The first byte of a connection decides whether Read filters
// input through Untelnet and Write doubles 0xFF. Parser state lives in members, so a telnet
// command split between two reads resumes where it stopped. Losing a host resets that state and
// returns to listening, and is not reported to the caller as a closed transport.
constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;

enum State { kData, kCommand, kOption, kSub, kSubIac };

}  // namespace

TcpTransport::TcpTransport(uint16_t port) {
  m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int on = 1;
  setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 4) != 0) {
    // Copied before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    close(m_listen);
    throw std::runtime_error("tcp port " + std::to_string(port) + ": " + why);
  }
  socklen_t len = sizeof a;
  // With port 0 the kernel picks the port at bind, so the actual number has to be read back.
  getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
  m_port = ntohs(a.sin_port);
}

TcpTransport::~TcpTransport() {
  DropClient();
  if (m_listen >= 0) close(m_listen);
}

// Resets everything tied to the connection, so the next host is probed afresh. m_verb can stay,
// since kOption is entered only after setting it.
void TcpTransport::DropClient() {
  if (m_client >= 0) close(m_client);
  m_client = -1;
  m_first = true;
  m_telnet = false;
  m_state = kData;
  m_sub.clear();
}

// Returns 0 for a timeout, a poll error, a new connection, a lost host, or input made up of telnet
// commands only; it never returns -1. size must be above 0, because a zero-length recv returns 0
// and would drop the client.
long TcpTransport::Read(uint8_t* buffer, size_t size, int timeoutMs) {
  pollfd p{m_client >= 0 ? m_client : m_listen, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return 0;
  if (m_client < 0) {
    m_client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (m_client >= 0) {
      int on = 1;
      // Sends small replies at once instead of holding them back to be merged.
      setsockopt(m_client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return 0;
  }
  const ssize_t n = recv(m_client, buffer, size, 0);
  if (n <= 0) {
    DropClient();  // the host went away: wait for the next one
    return 0;
  }
  if (m_first) {
    m_first = false;
    m_telnet = buffer[0] == kIac;
  }
  if (!m_telnet) return static_cast<long>(n);
  return static_cast<long>(Untelnet(buffer, static_cast<size_t>(n)));
}

bool TcpTransport::SendRaw(const uint8_t* data, size_t size) {
  while (size > 0) {
    if (m_client < 0) return true;  // nobody to answer: the bytes are lost as on a line
    // Without MSG_NOSIGNAL, writing to a connection the host has closed would raise SIGPIPE and by
    // default end the process.
    const ssize_t n = send(m_client, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      DropClient();
      return true;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// In telnet mode data 41 FF goes out as 41 FF FF, so the host doesn't take it for a command.
bool TcpTransport::Write(const uint8_t* data, size_t size) {
  if (!m_telnet) return SendRaw(data, size);
  std::vector<uint8_t> out;
  out.reserve(size + 8);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(data[i]);
    if (data[i] == kIac) out.push_back(kIac);
  }
  return SendRaw(out.data(), out.size());
}

// Compacts in place: kept never exceeds i, so a write cannot overwrite an unread byte. Replies are
// sent from inside the loop.
size_t TcpTransport::Untelnet(uint8_t* buffer, size_t n) {
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = buffer[i];
    switch (m_state) {
      case kData:
        if (b == kIac) m_state = kCommand;
        else buffer[kept++] = b;
        break;
      case kCommand:
        if (b == kIac) {
          buffer[kept++] = kIac;
          m_state = kData;
        } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
          m_verb = b;
          m_state = kOption;
        } else if (b == kSb) {
          m_sub.clear();
          m_state = kSub;
        } else {
          m_state = kData;  // NOP, break and the like carry no data
        }
        break;
      case kOption: {
        const bool known = b == kBinary || b == kSuppressGoAhead || b == kComPort;
        uint8_t reply[3] = {kIac, 0, b};
        // WILL is answered with DO or DONT, DO with WILL or WONT. COM port control is accepted
        // only when the host offers it: FF FB 2C gets FF FD 2C, but FF FD 2C gets FF FC 2C.
        if (m_verb == kWill) reply[1] = known ? kDo : kDont;
        else if (m_verb == kDo) reply[1] = known && b != kComPort ? kWill : kWont;
        else reply[1] = m_verb == kWont ? kDont : kWont;
        SendRaw(reply, sizeof reply);
        m_state = kData;
        break;
      }
      case kSub:
        if (b == kIac) m_state = kSubIac;
        else if (m_sub.size() < 64) m_sub.push_back(b);
        break;
      case kSubIac:
        if (b == kSe) {
          SubNegotiation();
          m_state = kData;
        } else {
          if (m_sub.size() < 64) m_sub.push_back(b);  // IAC IAC inside: one 0xFF
          m_state = kSub;
        }
        break;
    }
  }
  return kept;
}

void TcpTransport::SubNegotiation() {
  if (m_sub.size() < 2 || m_sub[0] != kComPort) return;
  const uint8_t command = m_sub[1];
  if (command == 1 && m_sub.size() >= 6) {
    // The rate is big-endian after the option and command bytes: 00 01 C2 00 gives 115200.
    const uint32_t baud = static_cast<uint32_t>(m_sub[2]) << 24 | static_cast<uint32_t>(m_sub[3]) << 16 |
                          static_cast<uint32_t>(m_sub[4]) << 8 | m_sub[5];
    if (baud != 0 && onSpeed) onSpeed(baud);
  }
  // The server's answer is the client's command + 100 with the same value.
  std::vector<uint8_t> reply = {kIac, kSb, kComPort, static_cast<uint8_t>(command + 100)};
  for (size_t i = 2; i < m_sub.size(); ++i) {
    reply.push_back(m_sub[i]);
    if (m_sub[i] == kIac) reply.push_back(kIac);
  }
  reply.push_back(kIac);
  reply.push_back(kSe);
  // Goes through SendRaw because Write would double the framing IACs too; only the value bytes are
  // escaped above.
  SendRaw(reply.data(), reply.size());
}

}  // namespace tlksim
