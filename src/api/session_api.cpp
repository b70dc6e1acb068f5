// The exported session functions: opening, closing and the raw packet
// exchange. Each session function checks its handle through the call frame
// and forwards to one session method.
//
// Threads: any thread may call these. Opening builds the session before the
// handle is published; TlkCloseCom must not race other calls on the handle.
#include <memory>
#include <new>

#include "api/call_frame.h"
#include "session/tlk_com.h"
#include "tlkcom.h"

namespace {

// Builds a session, runs `open` on it and publishes it only on success.
template <class F>
TlkResult OpenSession(TlkHandle* out, F&& open) noexcept {
  if (out == nullptr) {
    return TLK_E_POINTER;
  }
  *out = nullptr;
  return tlk::NoThrow([&]() -> TlkResult {
    std::unique_ptr<CTlkCom> session(new (std::nothrow) CTlkCom());
    if (!session) {
      return TLK_E_OUTOFMEMORY;
    }
    const TlkResult result = open(*session);
    if (result >= 0) {
      *out = session.release();
    }
    return result;
  });
}

// The one body of the obsolete exports.
TlkResult Obsolete() { return TLK_E_OBSOLETE; }

}  // namespace

TLK_API TlkResult TlkOpenCom(TlkHandle* out, int32_t portIndex, int32_t speed,
                             const wchar_t* remoteServer) {
  return OpenSession(out, [&](CTlkCom& session) {
    return session.OpenComPort(portIndex, speed, remoteServer, nullptr);
  });
}

TLK_API TlkResult TlkOpenComEx(TlkHandle* out, const wchar_t* connectString) {
  return OpenSession(out, [&](CTlkCom& session) { return session.OpenPort(connectString, 0); });
}

TLK_API void TlkCloseCom(TlkHandle handle) {
  // The destructor closes the port; no lock is taken (the caller guarantees
  // that nothing else uses the handle).
  std::unique_ptr<CTlkCom> session(handle);
}

TLK_API TlkResult TlkSendRecvPacket(TlkHandle handle, uint8_t command, const void* data,
                                    uint16_t dataLength, void* response,
                                    uint16_t responseSize, int32_t feature) {
  return tlk::WithSession(handle, [&](CTlkCom& session) {
    return session.Core().SendRecvPacketLocked(command, data, dataLength, response, responseSize,
                                        feature);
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
