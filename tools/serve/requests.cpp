// See requests.h.
#include "requests.h"

#include <algorithm>
#include <cstring>

namespace tlk::serve {
namespace {

uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

Request refused(uint8_t kind, TlkResult code, std::string why) {
  Request r;
  r.kind = kind;
  r.refusal = code;
  r.why = std::move(why);
  return r;
}

Request badSize(uint8_t kind, const char* name, size_t size) {
  return refused(kind, TLK_E_SERVER_BAD_PARAMETERS,
                 std::string(name) + " request of " + std::to_string(size) + " bytes has the wrong size");
}

}  // namespace

void putU16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

FrameReader::Step FrameReader::next(Frame* frame, std::string* why) {
  if (m_broken) {
    *why = "the connection broke the request format before";
    return Step::Fault;
  }
  const size_t have = m_buffer.size() - m_offset;
  const uint8_t* p = m_buffer.data() + m_offset;
  if (!m_preambleSeen) {
    const size_t n = std::min(have, sizeof kPreamble);
    if (std::memcmp(p, kPreamble, n) != 0) {
      m_broken = true;
      *why = "the connection does not start with the board server's preamble";
      return Step::Fault;
    }
    if (n < sizeof kPreamble) return Step::NeedMore;
    m_preambleSeen = true;
    m_offset += sizeof kPreamble;
    return next(frame, why);
  }
  if (have < kHeaderSize) return Step::NeedMore;
  const size_t length = getU16(p);
  if (length > kMaxBody) {
    m_broken = true;
    *why = "a request of " + std::to_string(length) + " bytes is over the limit of " + std::to_string(kMaxBody);
    return Step::Fault;
  }
  if (p[3] != 0) {
    m_broken = true;
    *why = "a request header with its reserved byte set";
    return Step::Fault;
  }
  if (have < kHeaderSize + length) return Step::NeedMore;
  frame->kind = p[2];
  frame->sequence = getU32(p + 4);
  frame->body.assign(p + kHeaderSize, p + kHeaderSize + length);
  m_offset += kHeaderSize + length;
  // Keep the buffer small: drop what has been taken once it is half of it.
  if (m_offset > 4096 || m_offset == m_buffer.size()) {
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(m_offset));
    m_offset = 0;
  }
  return Step::Frame;
}

Request parseRequest(const Frame& frame) {
  const std::vector<uint8_t>& b = frame.body;
  switch (frame.kind) {
    case kHello: {
      if (b.empty() || b.size() > kMaxToken) return badSize(kHello, "a hello", b.size());
      Request r;
      r.kind = kHello;
      r.token.assign(b.begin(), b.end());
      return r;
    }
    case kOpen: {
      if (b.size() != 7) return badSize(kOpen, "an open", b.size());
      Request r;
      r.kind = kOpen;
      r.com = getU16(b.data());
      r.speed = getU32(b.data() + 2);
      if (b[6] > 1) return refused(kOpen, TLK_E_SERVER_BAD_PARAMETERS, "unknown open flags");
      r.exclusive = b[6] == 1;
      if (r.com == 0) return refused(kOpen, TLK_E_SERVER_BAD_PARAMETERS, "COM0 is no port");
      if (r.speed > 0x7FFFFFFF) return refused(kOpen, TLK_E_SERVER_BAD_PARAMETERS, "a speed over 2^31-1 bit/s");
      return r;
    }
    case kExchange: {
      if (b.size() < 10) return badSize(kExchange, "an exchange", b.size());
      Request r;
      r.kind = kExchange;
      r.framing = b[0];
      r.command = b[1];
      r.feature = static_cast<int32_t>(getU32(b.data() + 4));
      r.responseSize = getU16(b.data() + 8);
      r.data.assign(b.begin() + 10, b.end());
      if (r.framing != TLK_FRAMING_LEGACY && r.framing != TLK_FRAMING_V4)
        return refused(kExchange, TLK_E_SERVER_BAD_PARAMETERS, "framing " + std::to_string(r.framing) + " is unknown");
      if (b[2] > 1 || b[3] != 0) return refused(kExchange, TLK_E_SERVER_BAD_PARAMETERS, "unknown exchange flags");
      r.responseSize = std::min(r.responseSize, kMaxResponse);
      return r;
    }
    case kLock: {
      if (b.size() != 5) return badSize(kLock, "a lock", b.size());
      Request r;
      r.kind = kLock;
      r.feature = static_cast<int32_t>(getU32(b.data()));
      if (b[4] > 1) return refused(kLock, TLK_E_SERVER_BAD_PARAMETERS, "a lock is 1 or 0");
      r.lock = b[4] == 1;
      return r;
    }
    case kStatus: {
      if (!b.empty()) return badSize(kStatus, "a status", b.size());
      Request r;
      r.kind = kStatus;
      return r;
    }
    default:
      return refused(frame.kind, TLK_E_SERVER_BAD_OPERATION,
                     "request kind " + std::to_string(frame.kind) + " is unknown");
  }
}

std::vector<uint8_t> replyFrame(uint8_t requestKind, uint32_t sequence, TlkResult result,
                                const std::vector<uint8_t>& rest) {
  const bool known = requestKind >= kHello && requestKind <= kStatus;
  const size_t size = std::min(rest.size(), kMaxBody - 4);
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + 4 + size);
  putU16(out, static_cast<uint32_t>(4 + size));
  out.push_back(known ? static_cast<uint8_t>(requestKind | kReply) : static_cast<uint8_t>(kRefusal));
  out.push_back(0);
  putU32(out, sequence);
  putU32(out, static_cast<uint32_t>(result));
  out.insert(out.end(), rest.begin(), rest.begin() + static_cast<long>(size));
  return out;
}

}  // namespace tlk::serve
