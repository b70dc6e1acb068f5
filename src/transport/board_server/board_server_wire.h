// The wire format between the board-server plug-in and `tlk serve`: whole
// packets over one TCP connection (TCP_NODELAY on both ends), one request
// at a time, each answered by one reply.
//
// A connection starts with the 4 bytes "TLK" 0x01 from the client. Then
// frames both ways, each an 8-byte header and a body:
//   offset 0  u16 LE  body length, 0 to kMaxBody
//          2  u8      kind (a reply: its request's kind | 0x80)
//          3  u8      0
//          4  u32 LE  sequence number; a reply carries its request's
//          8  body
// Every reply body starts with the result (i32 LE). A failed reply may end
// in a UTF-8 text that says why: after the result, or for EXCHANGE after
// its u16 received and the bytes received.
//   HELLO    token (1 to kMaxToken bytes)          -> result
//   OPEN     u16 COM number, u32 speed (0: the line's), u8 flags (bit 0
//            exclusive)                              -> result, u16 largest V4 payload
//   EXCHANGE u8 framing (3 legacy, 4 V4), u8 command, u8 1 when an answer
//            is awaited, u8 0, i32 feature, u16 response size, the data
//                                                    -> result, u16 received, the bytes
//   LOCK     i32 feature, u8 1 lock / 0 unlock       -> result
//   STATUS   nothing                                 -> result, JSON text
// HELLO comes first; a refused token is answered TLK_E_SERVER_CONNECT and
// the connection closed.
//
// Threads: plain functions on caller buffers.
#ifndef TLK_TRANSPORT_BOARD_SERVER_BOARD_SERVER_WIRE_H
#define TLK_TRANSPORT_BOARD_SERVER_BOARD_SERVER_WIRE_H

#include <cstdint>
#include <vector>

namespace tlk::plugins::wire {

constexpr uint8_t kPreamble[4] = {'T', 'L', 'K', 0x01};
constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxBody = 1024;
constexpr size_t kMaxToken = 256;
constexpr uint16_t kDefaultPort = 7410;

enum Kind : uint8_t {
  kHello = 0x01,
  kOpen = 0x02,
  kExchange = 0x03,
  kLock = 0x04,
  kStatus = 0x05,
  kReply = 0x80,
};

inline void PutU16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A whole frame: header and body (at most kMaxBody bytes).
inline std::vector<uint8_t> Frame(uint8_t kind, uint32_t sequence, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + body.size());
  PutU16(out, static_cast<uint32_t>(body.size()));
  out.push_back(kind);
  out.push_back(0);
  PutU32(out, sequence);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace tlk::plugins::wire

#endif  // TLK_TRANSPORT_BOARD_SERVER_BOARD_SERVER_WIRE_H
