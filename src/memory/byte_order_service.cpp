// TlkMtoH / TlkHtoM: the session's byte-order converters applied to a
// caller's buffer.
//
// Threads: these run without the session lock once the target is detected,
// so that a conversion never waits behind a long transfer of another thread.
// They read the converters and the detected flag as atomics; only while the
// target is not (or being re-) detected do they take the lock to detect it.
#include <mutex>

#include "session/tlk_com.h"

TlkResult CTlkCom::ApplyConverter(const std::atomic<TlkByteConverter>& converter, void* buffer,
                                  uint16_t size) {
  if (buffer == nullptr && size > 0) return TLK_E_BUFFER_POINTER;
  if (!m_byteOrderKnown.load()) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const TlkResult hr = EnsureDetected();
    if (hr < 0) return hr;
  }
  converter.load()(buffer, size);
  return TLK_S_OK;
}

TlkResult CTlkCom::MtoH(void* buffer, uint16_t size) {
  return ApplyConverter(m_pfnMtoH, buffer, size);
}

TlkResult CTlkCom::HtoM(void* buffer, uint16_t size) {
  return ApplyConverter(m_pfnHtoM, buffer, size);
}
