// Test-side wire helpers for the virtual target's tests: builds request
// frames and expected reply frames from the protocol's rules, written apart
// from the board's own encoder so that the two check each other. No state.
#ifndef TLK_TESTS_SIM_WIRE_H
#define TLK_TESTS_SIM_WIRE_H

#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

inline uint8_t Sum(const Bytes& b) {
  unsigned s = 0;
  for (uint8_t x : b) s += x;
  return static_cast<uint8_t>(-static_cast<int>(s & 0xFF));
}

inline uint8_t Crc(const Bytes& b) {
  uint8_t c = 0;
  for (uint8_t x : b) {
    c ^= x;
    for (int i = 0; i < 8; ++i) c = static_cast<uint8_t>(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
  }
  return c;
}

// 0x2B, then `body` and `check` with every 0x2B doubled, except body[0]
// when `firstUnstuffed` (the request's command byte).
inline Bytes Wire(const Bytes& body, uint8_t check, bool firstUnstuffed) {
  Bytes w{0x2B};
  for (size_t i = 0; i <= body.size(); ++i) {
    uint8_t b = i < body.size() ? body[i] : check;
    w.push_back(b);
    if (b == 0x2B && !(i == 0 && firstUnstuffed)) w.push_back(b);
  }
  return w;
}

// A request: commands below 0xC0 carry a length byte.
inline Bytes Request(bool v4, uint8_t command, const Bytes& payload = {}) {
  Bytes body{command};
  if (command < 0xC0) body.push_back(static_cast<uint8_t>(payload.size()));
  body.insert(body.end(), payload.begin(), payload.end());
  return Wire(body, v4 ? Crc(body) : Sum(body), true);
}
inline Bytes Legacy(uint8_t command, const Bytes& payload = {}) { return Request(false, command, payload); }
inline Bytes V4(uint8_t command, const Bytes& payload = {}) { return Request(true, command, payload); }

// A reply with status 0 and fixed-size data, or an error status.
inline Bytes Reply(bool v4, uint8_t status, const Bytes& data = {}) {
  Bytes body{status};
  body.insert(body.end(), data.begin(), data.end());
  return Wire(body, v4 ? Crc(body) : Sum(body), false);
}
// A reply with status 0x40 and a length byte.
inline Bytes VarReply(bool v4, const Bytes& data) {
  Bytes body{0x40, static_cast<uint8_t>(data.size())};
  body.insert(body.end(), data.begin(), data.end());
  return Wire(body, v4 ? Crc(body) : Sum(body), false);
}

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes Uleb(uint64_t v) {
  Bytes out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
  } while (v);
  return out;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::string Hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    if (!s.empty()) s += ' ';
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

}  // namespace simtest

#endif  // TLK_TESTS_SIM_WIRE_H
