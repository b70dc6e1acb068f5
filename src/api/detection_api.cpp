// The exported detection, board information, configuration parameter and
// recorder limits functions. Each checks its handle through the call frame
// and forwards to one session method, which takes the session lock.
#include "api/call_frame.h"
#include "session/tlk_com.h"
#include "tlkcom.h"

// Turns C calls into calls on the session object that the handle points to. Recorder limits go to
// their own service, everything else to the session core. WithSession runs the lambda before it
// returns, so the by-reference captures never outlive the arguments. Detect's second argument is
// fixed at 0 here, so callers of the export cannot choose it.
TLK_API TlkResult TlkDetect(TlkHandle handle, TlkBoardInfo* info) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Core().Detect(info, 0); });
}

TLK_API TlkResult TlkLinSyncAndDetect(TlkHandle handle, TlkBoardInfo* info) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Core().LinSyncAndDetect(info); });
}

TLK_API TlkResult TlkGetInfo(TlkHandle handle, TlkBoardInfo* info) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Core().GetInfo(info); });
}

// The signed size goes on as given: a zero or negative value, like a NULL name or buffer, is left
// to the core method to judge.
TLK_API TlkResult TlkGetConfigParameterString(TlkHandle handle, const char* name, char* buffer,
                                              int size) {
  return tlk::WithSession(
      handle, [&](CTlkCom& s) { return s.Core().GetConfigParameterStringChecked(name, buffer, size); });
}

TLK_API TlkResult TlkGetConfigParameterU8(TlkHandle handle, const char* name, uint8_t* value) {
  return tlk::WithSession(handle,
                          [&](CTlkCom& s) { return s.Core().GetConfigParameterU8Checked(name, value); });
}

TLK_API TlkResult TlkGetConfigParameterULEB(TlkHandle handle, const char* name, uint64_t* value) {
  return tlk::WithSession(handle,
                          [&](CTlkCom& s) { return s.Core().GetConfigParameterULEBChecked(name, value); });
}

// Only the low 16 bits of instance reach the service: 65537 arrives as 1 and -1 as 65535.
TLK_API TlkResult TlkGetRecorderLimits(TlkHandle handle, int instance, TlkRecorderLimits* limits) {
  return tlk::WithSession(handle, [&](CTlkCom& s) {
    return s.RecorderLimits().GetRecorderLimitsV4(static_cast<uint16_t>(instance), limits);
  });
}
