// The exported session functions: opening, closing and the raw packet
// exchange. Each session function checks its handle through the call frame
// and forwards to one session method; opening and closing go through the
// table of live sessions.
//
// Threads: any thread may call these, TlkCloseCom included, also while
// other threads are in calls on the same handle (api/session_table.h).
#include "api/call_frame.h"
#include "api/session_table.h"
#include "session/tlk_com.h"
#include "tlkcom.h"

namespace {

// The one body of the obsolete exports.
TlkResult Obsolete() { return TLK_E_OBSOLETE; }

}  // namespace

TLK_API TlkResult TlkOpenCom(TlkHandle* out, int32_t portIndex, int32_t speed,
                             const wchar_t* remoteServer) {
  return tlk::SessionTable::Instance().Open(out, [&](CTlkCom& session) {
    return session.OpenComPort(portIndex, speed, remoteServer, nullptr);
  });
}

TLK_API TlkResult TlkOpenComEx(TlkHandle* out, const wchar_t* connectString) {
  return tlk::SessionTable::Instance().Open(
      out, [&](CTlkCom& session) { return session.OpenPort(connectString, 0); });
}

TLK_API void TlkCloseCom(TlkHandle handle) {
  if (handle == nullptr) return;
  tlk::NoThrow([&]() -> TlkResult {
    tlk::SessionTable::Instance().Close(handle);
    return TLK_S_OK;
  });
}

TLK_API TlkResult TlkSendRecvPacket(TlkHandle handle, uint8_t command, const void* data,
                                    uint16_t dataLength, void* response,
                                    uint16_t responseSize, int32_t feature) {
  return tlk::WithSession(handle, [&](CTlkCom& session) {
    return session.Core().SendRecvPacketLocked(command, data, dataLength, response, responseSize, feature);
  });
}

TLK_API TlkResult TlkSendRecvPacketV4(TlkHandle handle, uint8_t command, const void* data,
                                      uint16_t dataLength, void* response,
                                      uint16_t responseSize, uint16_t* received,
                                      int32_t feature) {
  return tlk::WithSession(handle, [&](CTlkCom& session) {
    if (received != nullptr) *received = 0;
    return session.Core().SendRecvPacketV4Locked(command, data, dataLength, response,
                                                 responseSize, received, feature);
  });
}

TLK_API TlkResult TlkSendPacket(TlkHandle /*handle*/, ...) { return Obsolete(); }

TLK_API TlkResult TlkRecvResponse(TlkHandle /*handle*/, ...) { return Obsolete(); }
