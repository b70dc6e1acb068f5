// The exported SFIO functions. Each checks its handle through the call frame
// and forwards to the session's SFIO service, which takes the session lock.
#include "api/call_frame.h"
#include "session/tlk_com.h"
#include "tlkcom.h"

TLK_API TlkResult TlkSendSfioFrame(TlkHandle handle, const void* frame, int length) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Sfio().SendSfioFrame(frame, length); });
}

TLK_API TlkResult TlkReadSfioResponse(TlkHandle handle, TlkSfioResponse* response, int capacity) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Sfio().ReadSfioResponse(response, capacity); });
}
