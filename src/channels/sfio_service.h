// SfioService: SFIO frames of one session. A frame goes to the SFIO system
// of the target with a toggle bit that alternates from frame to frame
// (legacy 0x13 for toggle 0, 0x14 for toggle 1, on V4 targets too); the
// response comes with it or is asked for later (0xCB after 0x13, 0xCA
// after 0x14), and the frame is repeated when the target reports that it
// lost the sequence. The library does not interpret frames or responses.
//
// Threads: both methods run in the core's record frame (session lock held);
// the state below is guarded by it and shared by every thread of the
// session, so one thread may collect the response to another's frame. It
// lives as long as the session, across detections.
#ifndef TLKCOM_CHANNELS_SFIO_SERVICE_H
#define TLKCOM_CHANNELS_SFIO_SERVICE_H

#include <cstdint>

#include "session/session_core.h"
#include "tlkcom.h"

namespace tlk {

class SfioService {
 public:
  // Longest frame; a response holds its length byte and at most 254 bytes.
  static constexpr uint16_t kMaxFrame = 254;

  explicit SfioService(SessionCore& core) : m_core(core) {}

  SfioService(const SfioService&) = delete;
  SfioService& operator=(const SfioService&) = delete;

  TlkResult SendSfioFrame(const void* frame, int length);
  TlkResult ReadSfioResponse(TlkSfioResponse* response, int capacity);

 private:
  // Sends the saved frame with the command of the current toggle.
  TlkResult SendSaved(uint16_t responseSize);

  SessionCore& m_core;
  uint32_t m_sfioToggle = 0;  // toggle bit of the last frame sent
  uint8_t m_sfioSavedFrame[kMaxFrame] = {};
  uint16_t m_sfioSavedLength = 0;  // 0: no frame waits for its response
  uint8_t m_sfioResponse[kMaxFrame + 1] = {};  // length L, then L bytes
  TlkResult m_sfioLastResult = TLK_E_FAIL;     // of the last SFIO exchange
};

}  // namespace tlk

#endif  // TLKCOM_CHANNELS_SFIO_SERVICE_H
