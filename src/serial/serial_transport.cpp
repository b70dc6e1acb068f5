#include "serial/serial_transport.h"

#include <utility>

namespace tlk {

SerialTransport::SerialTransport(std::unique_ptr<CTlkRS232> port) : m_port(std::move(port)) {}

TlkResult SerialTransport::Open(int portIndex, uint32_t baudRate, const COMMTIMEOUTS* timeouts,
                                std::unique_ptr<SerialTransport>* transport) {
  *transport = std::make_unique<SerialTransport>(std::make_unique<CTlkRS232>());
  return (*transport)->m_port->OpenAndConfigure(portIndex, baudRate, timeouts);
}

TlkResult SerialTransport::Open(int portIndex, const std::string& path, const DCB& state,
                                const COMMTIMEOUTS* timeouts, int dtr, int rts,
                                std::unique_ptr<SerialTransport>* transport) {
  *transport = std::make_unique<SerialTransport>(std::make_unique<CTlkRS232>());
  return (*transport)->m_port->OpenAndConfigure(portIndex, path, state, timeouts, dtr, rts);
}

TlkResult SerialTransport::Transfer(const Packet& packet, uint16_t* received) {
  *received = 0;
  TlkResult hr = m_port->SendFrame(packet.command, packet.data, packet.length,
                                   packet.framing);
  // A failed send skips the read, so no time is spent waiting for an answer, and *received stays
  // 0.
  if (hr < 0 || !packet.expectsAnswer) return hr;
  return m_port->ReceiveFrame(packet.response, packet.responseSize, received,
                              packet.framing);
}

}  // namespace tlk
