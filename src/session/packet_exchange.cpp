// The packet exchange: one request and its response, in the legacy protocol
// or in protocol V4, over the session's transport, traced into the log with
// "Tx:"/"Rx:" dumps (with the bytes a service names secret shown as "xx").
// Both generations share one routine; they differ only in
// the framing, the record name, how much of the feature number is logged and
// whether the received length is reported.
//
// Threads: SendRecvPacket and SendRecvPacketV4 run with the session lock held
// by their caller; SendRecvPacketLocked takes it itself. The transport is
// used only under that lock.
#include <mutex>

#include "log/tlk_log.h"
#include "session/session_core.h"

namespace tlk {

TlkResult SessionCore::SendRecvPacket(uint8_t cmd, const void* data, uint16_t len,
                                      void* response, uint16_t responseSize, int feature) {
  return Exchange(TLK_FRAMING_LEGACY, cmd, data, len, response, responseSize, nullptr, feature);
}

TlkResult SessionCore::SendRecvPacket(uint8_t cmd, const void* data, uint16_t len,
                                      void* response, uint16_t responseSize,
                                      uint16_t* responseLength, int feature) {
  return Exchange(TLK_FRAMING_LEGACY, cmd, data, len, response, responseSize, responseLength,
                  feature);
}

TlkResult SessionCore::SendRecvPacketV4(uint8_t cmd, const void* data, uint16_t len,
                                        void* response, uint16_t responseSize,
                                        uint16_t* responseLength, int feature) {
  return Exchange(TLK_FRAMING_V4, cmd, data, len, response, responseSize, responseLength,
                  feature);
}

TlkResult SessionCore::SendRecvPacketV4(uint8_t cmd, const void* data, uint16_t len,
                                        void* response, uint16_t responseSize,
                                        uint16_t* responseLength, int feature,
                                        const SecretDumps& secret) {
  return Exchange(TLK_FRAMING_V4, cmd, data, len, response, responseSize, responseLength,
                  feature, secret);
}

TlkResult SessionCore::SendRecvPacketLocked(uint8_t cmd, const void* data, uint16_t len,
                                            void* response, uint16_t responseSize,
                                            int feature) {
  LockScope guard(*this);
  if (guard.Refused()) return TLK_E_NOT_OPEN;
  return SendRecvPacket(cmd, data, len, response, responseSize, feature);
}

TlkResult SessionCore::SendRecvPacketV4Locked(uint8_t cmd, const void* data, uint16_t len,
                                              void* response, uint16_t responseSize,
                                              uint16_t* responseLength, int feature) {
  LockScope guard(*this);
  return SendRecvPacketV4(cmd, data, len, response, responseSize, responseLength, feature);
}

TlkResult SessionCore::Exchange(uint8_t framing, uint8_t cmd, const void* data, uint16_t len,
                                void* response, uint16_t responseSize,
                                uint16_t* responseLength, int feature,
                                const SecretDumps& secret) {
  const bool v4 = framing == TLK_FRAMING_V4;
  long result = TLK_E_FAIL;
  CTlkLogger record(m_handle, TLK_LOGSVC_PACKET, TLK_LOGLVL_DETAIL, &result,
                    v4 ? "SendRecvPacketV4(cmd:0x%02x, feature:%d)"
                       : "SendRecvPacket(cmd:0x%02x, feature:%d)",
                    static_cast<unsigned>(cmd),
                    v4 ? feature : static_cast<int>(static_cast<uint8_t>(feature)));
  CTlkLog& log = CTlkLog::Instance();
  log.LogDump(TLK_LOGLVL_DUMP, "Tx:", data, len, secret.request);
  if (responseSize > 0 && response == nullptr) {
    result = TLK_E_POINTER;
    return static_cast<TlkResult>(result);
  }

  uint16_t received = 0;
  if (m_transport == nullptr) {
    result = TLK_E_PORT_NOT_OPENED;
  } else {
    Packet packet;
    packet.framing = framing;
    packet.command = cmd;
    packet.data = static_cast<const uint8_t*>(data);
    packet.length = len;
    packet.response = static_cast<uint8_t*>(response);
    packet.responseSize = responseSize;
    packet.expectsAnswer = cmd != TLK_CMD_LINE_SYNC;
    packet.feature = feature;
    result = m_transport->Transfer(packet, &received);
  }
  if (result >= 0) {
    log.LogDump(TLK_LOGLVL_DUMP, "Rx:", response, received, secret.response);
  }
  if (responseLength != nullptr) {
    *responseLength = received;
  }
  return static_cast<TlkResult>(result);
}

}  // namespace tlk
