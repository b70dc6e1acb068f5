// The exported target-side symbol information and string length functions.
// Each checks its handle through the call frame and forwards to the
// session's symbol information service, which takes the session lock.
#include "api/call_frame.h"
#include "session/tlk_com.h"
#include "tlkcom.h"

TLK_API TlkResult TlkGetTargetSideSymbolInfo(TlkHandle handle, uint16_t tblindex,
                                             TlkSymbolTableInfo* info) {
  return tlk::WithSession(handle,
                          [&](CTlkCom& s) { return s.SymbolInfo().GetTargetSideSymbolInfo(tblindex, info); });
}

TLK_API TlkResult TlkGetStringLength(TlkHandle handle, uint64_t address, uint32_t* length) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.SymbolInfo().GetStringLength(address, length); });
}
