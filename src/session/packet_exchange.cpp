// The packet exchange: one request and its response, in the legacy protocol
// or in protocol V4, over the session's transport, traced into the log with
// "Tx:"/"Rx:" dumps.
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
  long result = TLK_E_FAIL;
  CTlkLogger record(this, TLK_LOGSVC_PACKET, TLK_LOGLVL_DETAIL, &result,
                    "SendRecvPacket(cmd:0x%02x, feature:%d)", static_cast<unsigned>(cmd),
                    static_cast<int>(static_cast<uint8_t>(feature)));
  CTlkLog& log = CTlkLog::Instance();
  log.LogDump(TLK_LOGLVL_DUMP, "Tx:", static_cast<const uint8_t*>(data), len);
  if (responseSize > 0 && response == nullptr) {
    result = TLK_E_POINTER;
    return static_cast<TlkResult>(result);
  }

  uint16_t received = 0;
  if (m_pSerial) {
    result = m_pSerial->SendFrame(cmd, static_cast<const uint8_t*>(data), len, TLK_FRAMING_LEGACY);
    if (result >= 0) {
      result = cmd == TLK_CMD_LINE_SYNC
                   ? TLK_S_OK
                   : m_pSerial->ReceiveFrame(static_cast<uint8_t*>(response), responseSize,
                                             &received, TLK_FRAMING_LEGACY);
    }
  } else {
    result = ExchangeThroughPlugin(false, cmd, data, len, response, responseSize, &received,
                                   feature);
  }
  if (result >= 0) {
    log.LogDump(TLK_LOGLVL_DUMP, "Rx:", static_cast<const uint8_t*>(response), received);
  }
  return static_cast<TlkResult>(result);
}

TlkResult CTlkCom::SendRecvPacketV4(uint8_t cmd, const void* data, uint16_t len, void* response,
                                    uint16_t responseSize, uint16_t* responseLength,
                                    int feature) {
  long result = TLK_E_FAIL;
  CTlkLogger record(this, TLK_LOGSVC_PACKET, TLK_LOGLVL_DETAIL, &result,
                    "SendRecvPacketV4(cmd:0x%02x, feature:%d)", static_cast<unsigned>(cmd),
                    feature);
  CTlkLog& log = CTlkLog::Instance();
  log.LogDump(TLK_LOGLVL_DUMP, "Tx:", static_cast<const uint8_t*>(data), len);
  if (responseSize > 0 && response == nullptr) {
    result = TLK_E_POINTER;
    return static_cast<TlkResult>(result);
  }

  uint16_t received = 0;
  if (m_pSerial) {
    result = m_pSerial->SendFrame(cmd, static_cast<const uint8_t*>(data), len, TLK_FRAMING_V4);
    if (result >= 0) {
      result = m_pSerial->ReceiveFrame(static_cast<uint8_t*>(response), responseSize, &received,
                                       TLK_FRAMING_V4);
    }
  } else {
    result = ExchangeThroughPlugin(true, cmd, data, len, response, responseSize, &received,
                                   feature);
  }
  if (result >= 0) {
    log.LogDump(TLK_LOGLVL_DUMP, "Rx:", static_cast<const uint8_t*>(response), received);
  }
  if (responseLength != nullptr) {
    *responseLength = received;
  }
  return static_cast<TlkResult>(result);
}

TlkResult CTlkCom::SendRecvPacketLocked(uint8_t cmd, const void* data, uint16_t len,
                                        void* response, uint16_t responseSize, int feature) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return SendRecvPacket(cmd, data, len, response, responseSize, feature);
}

TlkResult CTlkCom::ExchangeThroughPlugin(bool /*v4*/, uint8_t /*cmd*/, const void* /*data*/,
                                         uint16_t /*len*/, void* /*response*/,
                                         uint16_t /*responseSize*/, uint16_t* /*received*/,
                                         int /*feature*/) {
  // The plug-in channel, which serves sessions without a serial transport,
  // is not part of this build: such a session has no port to talk through.
  return TLK_E_PORT_NOT_OPENED;
}
