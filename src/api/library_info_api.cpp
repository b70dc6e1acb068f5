// The exports that report why the last open failed and the version of the
// library. Safe from any thread.
#include "resources/open_failure.h"
#include "tlkcom.h"

TLK_API TlkResult TlkGetLastOpenFailure(TlkOpenFailure* failure) {
  if (failure == nullptr) return TLK_E_POINTER;
  try {
    return tlk::LoadLastOpenFailure(failure) ? TLK_S_OK : TLK_S_FALSE;
  } catch (...) {  // the lock could not be taken
    return TLK_E_UNEXPECTED;
  }
}

TLK_API uint32_t TlkGetVersion(void) { return static_cast<uint32_t>(TLK_LIBRARY_VERSION); }
