// The call frame of the exported session functions: a NULL handle, and a
// handle that names no live session (closed, or never handed out), give
// TLK_E_NOT_OPEN at once; any other handle is passed to exactly one session
// method, whose result is returned unchanged, while the call keeps the
// session alive (api/session_table.h). The frame logs nothing, takes no
// session lock and checks nothing else; locking, logging and argument checks
// belong to the session method. No exception leaves the frame: an allocation
// failure becomes TLK_E_OUTOFMEMORY and anything else TLK_E_UNEXPECTED.
//
// Usage, in a file that includes tlkcom.h (so that a definition whose
// signature drifts from its declaration does not compile):
//   TLK_API TlkResult TlkReadVar(TlkHandle h, void* dst, uint64_t addr, uint16_t size) {
//     return tlk::WithSession(h, [&](CTlkCom& s) { return s.ReadVar(dst, addr, size); });
//   }
#ifndef TLK_API_CALL_FRAME_H
#define TLK_API_CALL_FRAME_H

#include <new>
#include <utility>

#include "api/session_table.h"
#include "session/tlk_com.h"
#include "tlkcom.h"

namespace tlk {

// Runs `body` and returns its result; an exception becomes
// TLK_E_OUTOFMEMORY (allocation failure) or TLK_E_UNEXPECTED.
template <class F>
TlkResult NoThrow(F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    return TLK_E_OUTOFMEMORY;
  } catch (...) {
    return TLK_E_UNEXPECTED;
  }
}

// Runs `method(session)` on the live session of `handle` and returns its
// result; TLK_E_NOT_OPEN for NULL or a handle that is not live.
template <class F>
TlkResult WithSession(TlkHandle handle, F&& method) noexcept {
  if (handle == nullptr) {
    return TLK_E_NOT_OPEN;
  }
  return NoThrow([&]() -> TlkResult {
    SessionCall call(handle);
    if (!call) return TLK_E_NOT_OPEN;
    return std::forward<F>(method)(call.Session());
  });
}

}  // namespace tlk

#endif  // TLK_API_CALL_FRAME_H
