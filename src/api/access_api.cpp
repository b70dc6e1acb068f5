// The exported authentication, feature lock and flash programmer functions.
// Each checks its handle through the call frame and forwards to one method
// of the access or flash programmer service.
#include "api/call_frame.h"
#include "session/tlk_com.h"
#include "tlkcom.h"

TLK_API TlkResult TlkAuthenticate(TlkHandle handle, const char* password, uint8_t require,
                                  uint8_t* response) {
  return tlk::WithSession(
      handle, [&](CTlkCom& s) { return s.Access().AuthenticateV4(password, require, response); });
}

TLK_API TlkResult TlkLockFeature(TlkHandle handle, int32_t feature) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Access().LockFeature(feature); });
}

TLK_API TlkResult TlkUnlockFeature(TlkHandle handle, int32_t feature) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Access().UnlockFeature(feature); });
}

TLK_API TlkResult TlkFlashProgSetup(TlkHandle handle, const TlkFlashProgConfig* config) {
  return tlk::WithSession(handle,
                          [&](CTlkCom& s) { return s.FlashProgrammer().FlashProgSetup(config); });
}

TLK_API TlkResult TlkFlashProgGetConfig(TlkHandle handle, TlkFlashProgConfig* config) {
  return tlk::WithSession(
      handle, [&](CTlkCom& s) { return s.FlashProgrammer().FlashProgGetConfig(config); });
}

TLK_API TlkResult TlkFlashProgOperation(TlkHandle handle, const TlkFlashProgOp* op) {
  return tlk::WithSession(handle,
                          [&](CTlkCom& s) { return s.FlashProgrammer().FlashProgOperation(op); });
}
