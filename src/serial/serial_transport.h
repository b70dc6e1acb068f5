// The serial line as a session transport: one CTlkRS232 port behind the
// transport seam. A request is one frame out and one frame back; the line
// synchronisation has no answer to wait for.
//
// Threads: as every transport, used under the session lock only.
#ifndef TLK_SERIAL_SERIAL_TRANSPORT_H
#define TLK_SERIAL_SERIAL_TRANSPORT_H

#include <memory>
#include <string>

#include "serial/tlk_rs232.h"
#include "transport/transport.h"

namespace tlk {

class SerialTransport final : public Transport {
 public:
  explicit SerialTransport(std::unique_ptr<CTlkRS232> port);

  // Opens COM<portIndex + 1> at `baudRate` with `timeouts` (NULL: the
  // defaults); see CTlkRS232::OpenAndConfigure. *transport receives the
  // transport also when opening fails, so that the caller decides its fate.
  static TlkResult Open(int portIndex, uint32_t baudRate, const COMMTIMEOUTS* timeouts,
                        std::unique_ptr<SerialTransport>* transport);
  // The same with the whole line settings and the modem lines (see
  // CTlkRS232::OpenAndConfigure); `portIndex` -1 opens the device at `path`.
  static TlkResult Open(int portIndex, const std::string& path, const DCB& state,
                        const COMMTIMEOUTS* timeouts, int dtr, int rts,
                        std::unique_ptr<SerialTransport>* transport);

  TlkResult Transfer(const Packet& packet, uint16_t* received) override;
  uint16_t MaxV4Payload() const override { return kSerialMaxPayload; }

  // The port, for its line settings and timeouts.
  const CTlkRS232& Port() const { return *m_port; }

  // A frame's length byte carries at most this many payload bytes.
  static constexpr uint16_t kSerialMaxPayload = 255;

 private:
  std::unique_ptr<CTlkRS232> m_port;
};

}  // namespace tlk

#endif  // TLK_SERIAL_SERIAL_TRANSPORT_H
