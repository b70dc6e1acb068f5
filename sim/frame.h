// Wire formats of the board side: check values, reply frames, the request
// frame receiver and the V4 integer codecs. Plain values and one
// single-threaded receiver object; the Target serialises access to it.
#ifndef TLKSIM_FRAME_H
#define TLKSIM_FRAME_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tlksim {

// Frame layout (both directions): 0x2B, command or status, [length],
// [data], check. Every byte after the command/status position's start byte
// that equals 0x2B is sent twice; the request's command byte never is.
constexpr uint8_t kStartByte = 0x2B;

// Framing generation of a frame: the check value tells them apart.
enum class Generation : uint8_t { Legacy = 3, V4 = 4 };

// Legacy check: two's complement of the byte sum.
uint8_t SumCheck(const uint8_t* data, size_t n);
// V4 check: CRC-8, polynomial 0x07, initial 0, no reflection, no final XOR.
uint8_t Crc8(const uint8_t* data, size_t n);
uint8_t CheckValue(Generation generation, const uint8_t* data, size_t n);

// Request payload length fixed by the command code, or -1 for commands
// below 0xC0, which carry a length byte.
int FixedPayloadLength(uint8_t command);

// Builds a reply frame: start byte, status, [length byte when
// `withLength`], data, check; stuffed. A nonzero `checkXor` spoils the
// check value (a fault).
std::vector<uint8_t> EncodeReply(Generation generation, uint8_t status,
                                 const std::vector<uint8_t>& data, bool withLength,
                                 uint8_t checkXor = 0);

// Receives request frames from a byte stream. Bytes outside a frame are
// skipped; inside a frame, 0x2B followed by anything but 0x2B starts a new
// frame with that byte as command, so the receiver resynchronises on the
// next start of a frame after noise or a cut frame.
class FrameReceiver final {
 public:
  struct Frame {
    uint8_t command = 0;
    std::vector<uint8_t> payload;  // at most 255 bytes
    bool sumOk = false;            // the check value fits legacy framing
    bool crcOk = false;            // the check value fits V4 framing
  };

  // Takes one byte from the line; returns true and fills `out` when it ends
  // a frame.
  bool Push(uint8_t byte, Frame* out);
  // Forgets a partial frame.
  void Reset();
  bool InFrame() const { return m_state != State::Hunt; }

 private:
  enum class State { Hunt, Command, Length, Data, Check };
  void Deliver(uint8_t byte, Frame* out, bool* done);
  void StartFrame(uint8_t command);

  State m_state = State::Hunt;
  bool m_escape = false;  // a 0x2B inside a frame waits for its partner
  size_t m_expected = 0;
  std::vector<uint8_t> m_checked;  // command, length, payload as received
  Frame m_frame;
};

// V4 integers (LEB128). The readers fail (return false) on a value that
// runs past `end` or is longer than ten bytes; they never read past `end`.
bool ReadUleb(const uint8_t*& p, const uint8_t* end, uint64_t* value);
bool ReadSleb(const uint8_t*& p, const uint8_t* end, int64_t* value);
void AppendUleb(std::vector<uint8_t>& out, uint64_t value);
void AppendSleb(std::vector<uint8_t>& out, int64_t value);

}  // namespace tlksim

#endif  // TLKSIM_FRAME_H
