// The requests of the board server's clients, read from the bytes of one
// connection: the preamble, then frames of an 8-byte header and a body (the
// layout is documented in the README under "Sharing boards: tlk serve").
// FrameReader cuts whole frames out of whatever arrives; parseRequest reads
// one frame's fields. Both take any byte sequence: a fault is a refusal with
// a code and a reason, never a crash or an unbounded buffer.
//
// Threads: plain values; one connection's reader belongs to its session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tlkcom.h"

namespace tlk::serve {

constexpr uint8_t kPreamble[4] = {'T', 'L', 'K', 0x01};
constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxBody = 1024;  // the largest request or reply body
constexpr size_t kMaxToken = 256;
constexpr uint16_t kDefaultPort = 7410;
constexpr uint16_t kMaxResponse = 1000;  // more than any line frame carries; fits a reply

enum Kind : uint8_t {
  kHello = 0x01,
  kOpen = 0x02,
  kExchange = 0x03,
  kLock = 0x04,
  kStatus = 0x05,
  kReply = 0x80,
  kRefusal = 0xFF,  // the reply to a frame of no known kind
};

struct Frame {
  uint8_t kind = 0;
  uint32_t sequence = 0;
  std::vector<uint8_t> body;
};

class FrameReader final {
public:
  enum class Step { NeedMore, Frame, Fault };

  // Adds received bytes.
  void append(const uint8_t* data, size_t size) { m_buffer.insert(m_buffer.end(), data, data + size); }
  // Takes the next whole frame out. Fault: the stream broke the format (a
  // wrong preamble, a body over kMaxBody, a reserved byte set); `*why` says
  // how, and nothing after it can be read.
  Step next(Frame* frame, std::string* why);
  // Bytes received and not yet taken.
  size_t buffered() const { return m_buffer.size(); }

private:
  std::vector<uint8_t> m_buffer;
  size_t m_offset = 0;
  bool m_preambleSeen = false;
  bool m_broken = false;
};

struct Request {
  uint8_t kind = 0;
  // The request is not one this server can carry out: `refusal` is the
  // code (TLK_E_SERVER_BAD_OPERATION, TLK_E_SERVER_BAD_PARAMETERS) and
  // `why` the reason. 0 for a good request.
  TlkResult refusal = TLK_S_OK;
  std::string why;
  // HELLO
  std::string token;
  // OPEN
  uint16_t com = 0;
  uint32_t speed = 0;
  bool exclusive = false;
  // EXCHANGE
  uint8_t framing = TLK_FRAMING_LEGACY;
  uint8_t command = 0;
  int32_t feature = 0;
  uint16_t responseSize = 0;
  std::vector<uint8_t> data;
  // LOCK (feature above)
  bool lock = false;
};

// Reads the fields of `frame`.
Request parseRequest(const Frame& frame);

// A reply frame: header, result, then `rest`.
std::vector<uint8_t> replyFrame(uint8_t requestKind, uint32_t sequence, TlkResult result,
                                const std::vector<uint8_t>& rest = {});

void putU16(std::vector<uint8_t>& out, uint32_t v);
void putU32(std::vector<uint8_t>& out, uint32_t v);

}  // namespace tlk::serve
