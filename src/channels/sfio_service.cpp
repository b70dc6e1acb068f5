// SFIO frames and their responses.
//
// Threads: both methods run in the core's record frame.
#include "channels/sfio_service.h"

#include <algorithm>
#include <cstring>

namespace tlk {

namespace {

// Frame with toggle 0 / 1: the frame as payload; answer (status 0x40 when it
// holds a response): L, then L response bytes. Polls: no payload, the same
// answer.
constexpr uint8_t kCmdFrameToggle0 = 0x13;
constexpr uint8_t kCmdFrameToggle1 = 0x14;
constexpr uint8_t kCmdPollAfterToggle1 = 0xCA;
constexpr uint8_t kCmdPollAfterToggle0 = 0xCB;
// The target's status for an answer that holds an SFIO response.
constexpr TlkResult kSfioResponse = 0x40;
// The response size asked for with a frame.
constexpr uint16_t kFrameResponseSize = 254;

}  // namespace

TlkResult SfioService::SendSaved(uint16_t responseSize) {
  return m_core.SendRecvPacket(m_sfioToggle ? kCmdFrameToggle1 : kCmdFrameToggle0,
                               m_sfioSavedFrame, m_sfioSavedLength, m_sfioResponse,
                               responseSize, TLK_FEATURE_SFIO);
}

TlkResult SfioService::SendSfioFrame(const void* frame, int length) {
  return m_core.Run(
      TLK_LOGSVC_SFIO, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        m_sfioSavedLength = 0;
        const uint16_t n = static_cast<uint16_t>(length);
        if (n > m_core.BoardInfo().commandBufferSize || n > kMaxFrame) {
          return TLK_E_COMMAND_TOO_LONG;
        }
        if (n == 0) return TLK_E_UNEXPECTED;
        if (frame == nullptr) return TLK_E_BUFFER_POINTER;
        m_sfioSavedLength = n;
        m_sfioToggle ^= 1;
        std::memcpy(m_sfioSavedFrame, frame, n);
        m_sfioLastResult = SendSaved(kFrameResponseSize);
        return m_sfioLastResult;
      },
      "SendSfioFrame()");
}

TlkResult SfioService::ReadSfioResponse(TlkSfioResponse* response, int capacity) {
  return m_core.Run(
      TLK_LOGSVC_SFIO, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        // The response area holds a length byte and 254 bytes; a larger
        // capacity cannot be asked for.
        const uint16_t stated = static_cast<uint16_t>(capacity);
        const uint16_t room = stated == 0 ? kMaxFrame : std::min(stated, kMaxFrame);
        if (m_sfioLastResult < 0) {
          const uint16_t responseSize =
              stated == 0 ? kFrameResponseSize : static_cast<uint16_t>(room + 1);
          if (m_sfioLastResult == TLK_E_SFIO_SEQUENCE) {
            if (m_sfioSavedLength != 0) m_sfioLastResult = SendSaved(responseSize);
          } else {
            m_sfioLastResult = m_core.SendRecvPacket(
                m_sfioToggle ? kCmdPollAfterToggle1 : kCmdPollAfterToggle0, nullptr, 0,
                m_sfioResponse, responseSize, TLK_FEATURE_SFIO);
          }
        }
        if (m_sfioLastResult < 0) return m_sfioLastResult;
        m_sfioSavedLength = 0;
        if (m_sfioLastResult != kSfioResponse) {
          m_sfioLastResult = TLK_E_SFIO_UNEXPECTED;
          return m_sfioLastResult;
        }
        const uint8_t l = m_sfioResponse[0];
        if (l == 0 || l == 0xFF) {
          m_sfioLastResult = TLK_E_SFIO_UNEXPECTED;
          return m_sfioLastResult;
        }
        if (response != nullptr) {
          // Never past the caller's record; the response stays for a read
          // with a larger one.
          if (l > room) return TLK_E_BUFFER_TOO_SMALL;
          response->length = l;
          std::memcpy(response->data, m_sfioResponse + 1, l);
        }
        return m_sfioLastResult;
      },
      "ReadSfioResponse()");
}

}  // namespace tlk
