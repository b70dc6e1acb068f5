// The transport seam: the one interface through which the session core
// reaches the target, chosen once when the session opens. The serial line
// (src/serial/) is one transport; the plug-in channel is the other. No
// service asks which one it has: what differs between them (how large a V4
// frame may be, error texts, threads) is a property of the interface.
//
// Threads: the session core calls Transfer with the session lock held, one
// exchange at a time; it is destroyed by the core when the session closes.
// A transport that keeps state per thread guards it with a lock of its own
// (ErrorText, AttachThread and DetachThread come without the session lock).
#ifndef TLK_TRANSPORT_TRANSPORT_H
#define TLK_TRANSPORT_TRANSPORT_H

#include <cstdint>

#include "tlkcom.h"

namespace tlk {

// One request and its answer, as the core hands it to a transport.
struct Packet {
  uint8_t framing = TLK_FRAMING_LEGACY;  // or TLK_FRAMING_V4
  uint8_t command = 0;
  const uint8_t* data = nullptr;  // `length` bytes, NULL only when `length` is 0
  uint16_t length = 0;
  uint8_t* response = nullptr;    // `responseSize` bytes, NULL only when `responseSize` is 0
  uint16_t responseSize = 0;
  bool expectsAnswer = true;      // false for the line synchronisation
  int feature = 0;                // class of service; plug-ins receive it
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends the request and receives its answer into `packet.response`.
  // Returns the answer's status as a result code (s, or 0x80000000 | s when
  // bit 7 of s is set) or the transport's own failure; `*received` gets the
  // number of payload bytes stored in the response, 0 when nothing was
  // received.
  virtual TlkResult Transfer(const Packet& packet, uint16_t* received) = 0;

  // The largest V4 payload one frame carries on this transport (a serial
  // frame's length byte allows 255).
  virtual uint16_t MaxV4Payload() const = 0;

  // Reserves (`lock` true) or releases one group of services (a packet
  // feature number) for this client of a connection shared with others. A
  // connection of its own, such as the serial line, has nothing to reserve:
  // TLK_S_OK without traffic. Called without the session lock.
  virtual TlkResult LockFeature(int /*feature*/, bool /*lock*/) { return TLK_S_OK; }

  // The transport's own text for `code`, which no message table knows, as
  // 8-bit text into `buffer` of `size` bytes, whole and NUL-terminated;
  // returns its length without the NUL, 0 when it has none or it does not
  // fit. Called without the
  // session lock, from any thread.
  virtual uint32_t ErrorText(TlkResult /*code*/, char* /*buffer*/, uint32_t /*size*/) {
    return 0;
  }

  // Makes the transport usable from the calling thread in advance (a
  // connection whose handles belong to one thread each); TLK_S_OK when
  // every thread may use it as it is. Called without the session lock.
  virtual TlkResult AttachThread() { return TLK_S_OK; }
  // Gives the calling thread's share back for another thread to take.
  virtual void DetachThread() {}
};

}  // namespace tlk

#endif  // TLK_TRANSPORT_TRANSPORT_H
