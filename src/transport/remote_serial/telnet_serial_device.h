// A serial port of another machine reached over TCP, as a serial device: a
// serial-to-network server (ser2net, tlk-sim --tcp) carries the bytes. In
// raw mode the connection carries the bytes as they are. In RFC 2217 mode it
// speaks telnet with the COM port control option: line settings and the
// break are sent to the server, which confirms the line speed; 0xFF in the
// data is doubled both ways; the server's option negotiations are answered.
// Reads and writes keep the comm timeouts of a local port, so the serial
// transport above it (CTlkRS232 and its frame codec) works unchanged.
//
// Threads: as every SerialDevice, one thread at a time.
#ifndef TLK_TRANSPORT_REMOTE_SERIAL_TELNET_SERIAL_DEVICE_H
#define TLK_TRANSPORT_REMOTE_SERIAL_TELNET_SERIAL_DEVICE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial_port.h"
#include "platform/tcp_socket.h"

namespace tlk::plugins {

// What the device found, shared with its opener: it outlives the device.
struct RemoteLinkState {
  bool lost = false;               // the server closed the connection or it failed
  bool negotiationFailed = false;  // the server did not confirm a line speed
  uint32_t speedAsked = 0;
};

class TelnetSerialDevice final : public platform::SerialDevice {
 public:
  // How long the server has to confirm a line speed.
  static constexpr uint32_t kNegotiationMs = 5000;

  TelnetSerialDevice(std::unique_ptr<platform::TcpConnection> connection, bool rfc2217,
                     std::shared_ptr<RemoteLinkState> state);

  bool SetLineSettings(const platform::SerialLineSettings& settings) override;
  void SetTimeouts(const platform::SerialTimeouts& timeouts) override { m_timeouts = timeouts; }
  bool SetDtr(bool on) override;
  bool SetBreak(bool on) override;
  bool Purge(bool input, bool output) override;
  uint32_t Write(const void* data, uint32_t count) override;
  bool Drain() override { return !Lost(); }
  uint32_t Read(void* buffer, uint32_t count) override;
  uint32_t ReadAtLeast(void* buffer, uint32_t count, uint32_t capacity) override;
  bool WaitForInput(uint32_t ms) override;
  bool Gone() const override;


 private:
  bool Lost();
  // Receives what arrives within `ms` and takes the telnet commands out.
  void Fill(uint32_t ms);
  void Parse(const uint8_t* bytes, size_t n);
  void Option(uint8_t verb, uint8_t option);
  void SubNegotiation();
  bool SendCommand(uint8_t command, const std::vector<uint8_t>& value);
  uint32_t Take(uint8_t* out, uint32_t max);

  std::unique_ptr<platform::TcpConnection> m_connection;
  const bool m_rfc2217;
  platform::SerialTimeouts m_timeouts;
  std::vector<uint8_t> m_in;  // data received and not yet read: [m_inPos, end)
  size_t m_inPos = 0;
  int m_state = 0;
  uint8_t m_verb = 0;
  std::vector<uint8_t> m_sub;
  bool m_willSent[256] = {};
  bool m_doSent[256] = {};
  bool m_speedConfirmed = false;
  uint32_t m_confirmedSpeed = 0;
  std::shared_ptr<RemoteLinkState> m_link;
};

// Opens TelnetSerialDevices: every open connects to the one server it was
// made for (the device path is not used).
class RemoteSerialSystem final : public platform::SerialSystem {
 public:
  RemoteSerialSystem(std::string host, uint16_t port, bool rfc2217, uint32_t connectTimeoutMs)
      : m_host(std::move(host)), m_port(port), m_rfc2217(rfc2217), m_connectTimeoutMs(connectTimeoutMs) {}

  std::unique_ptr<platform::SerialDevice> OpenDevice(const std::string& path,
                                                     platform::SerialOpenFailure* failure) override;
  std::unique_ptr<platform::SerialDevice> Open(const std::string& path) override {
    return OpenDevice(path, nullptr);
  }

  // What the last open found (None after a connection).
  platform::TcpConnectError LastError() const { return m_lastError; }
  const std::string& LastDetail() const { return m_lastDetail; }
  // What the device of the last open found.
  const RemoteLinkState& Link() const { return *m_link; }

 private:
  std::string m_host;
  uint16_t m_port;
  bool m_rfc2217;
  uint32_t m_connectTimeoutMs;
  platform::TcpConnectError m_lastError = platform::TcpConnectError::None;
  std::string m_lastDetail;
  std::shared_ptr<RemoteLinkState> m_link = std::make_shared<RemoteLinkState>();
};

}  // namespace tlk::plugins

#endif  // TLK_TRANSPORT_REMOTE_SERIAL_TELNET_SERIAL_DEVICE_H
