// The packet exchange: one request and its response, in the legacy protocol
// or in protocol V4, over the session's transport, traced into the log with
// "Tx:"/"Rx:" dumps. Both generations share one routine; they differ only in
// the framing on the serial line, the record name, how much of the feature
// number is logged and whether the received length is reported.
//
// Threads: SendRecvPacket and SendRecvPacketV4 run with the session lock held
// by their caller; SendRecvPacketLocked takes it itself. The transport is
// used only under that lock.
#include <mutex>

#include "log/tlk_log.h"
#include "serial/tlk_rs232.h"
#include "session/tlk_com.h"

TlkResult CTlkCom::SendRecvPacket(uint8_t cmd, const void* data, uint16_t len, void* response,
                                  uint16_t responseSize, int feature) {
  return Exchange(TLK_FRAMING_LEGACY, cmd, data, len, response, responseSize, nullptr, feature);
}

TlkResult CTlkCom::SendRecvPacketV4(uint8_t cmd, const void* data, uint16_t len, void* response,
                                    uint16_t responseSize, uint16_t* responseLength,
                                    int feature) {
  return Exchange(TLK_FRAMING_V4, cmd, data, len, response, responseSize, responseLength,
                  feature);
}

TlkResult CTlkCom::SendRecvPacketLocked(uint8_t cmd, const void* data, uint16_t len,
                                        void* response, uint16_t responseSize, int feature) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return SendRecvPacket(cmd, data, len, response, responseSize, feature);
}

TlkResult CTlkCom::Exchange(uint8_t framing, uint8_t cmd, const void* data, uint16_t len,
                            void* response, uint16_t responseSize, uint16_t* responseLength,
                            int feature) {
  const bool v4 = framing == TLK_FRAMING_V4;
  long result = TLK_E_FAIL;
  CTlkLogger record(this, TLK_LOGSVC_PACKET, TLK_LOGLVL_DETAIL, &result,
                    v4 ? "SendRecvPacketV4(cmd:0x%02x, feature:%d)"
                       : "SendRecvPacket(cmd:0x%02x, feature:%d)",
                    static_cast<unsigned>(cmd),
                    v4 ? feature : static_cast<int>(static_cast<uint8_t>(feature)));
  CTlkLog& log = CTlkLog::Instance();
  log.LogDump(TLK_LOGLVL_DUMP, "Tx:", data, len);
  if (responseSize > 0 && response == nullptr) {
    result = TLK_E_POINTER;
    return static_cast<TlkResult>(result);
  }

  uint16_t received = 0;
  if (m_pSerial) {
    result = m_pSerial->SendFrame(cmd, static_cast<const uint8_t*>(data), len, framing);
    // The line synchronisation has no response to wait for.
    if (result >= 0 && cmd != TLK_CMD_LINE_SYNC) {
      result = m_pSerial->ReceiveFrame(static_cast<uint8_t*>(response), responseSize, &received,
                                       framing);
    }
  } else {
    result = ExchangeThroughPlugin(v4, cmd, data, len, response, responseSize, &received,
                                   feature);
  }
  if (result >= 0) {
    log.LogDump(TLK_LOGLVL_DUMP, "Rx:", response, received);
  }
  if (responseLength != nullptr) {
    *responseLength = received;
  }
  return static_cast<TlkResult>(result);
}

TlkResult CTlkCom::ExchangeThroughPlugin(bool /*v4*/, uint8_t /*cmd*/, const void* /*data*/,
                                         uint16_t /*len*/, void* /*response*/,
                                         uint16_t /*responseSize*/, uint16_t* /*received*/,
                                         int /*feature*/) {
  // The plug-in channel, which serves sessions without a serial transport,
  // is not part of this build: such a session has no port to talk through.
  return TLK_E_PORT_NOT_OPENED;
}
