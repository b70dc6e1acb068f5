// The frame shared by the memory methods: the session lock for the whole
// call, one log record named "Name(addr:0x%08llx[, size:0x%x])" whose result
// starts as E_FAIL and ends with what the body returns.
//
// Threads: the body runs with the session's re-entrant lock held, so it may
// call other session methods, each opening its own nested record.
#ifndef TLKCOM_MEMORY_RECORDED_CALL_H
#define TLKCOM_MEMORY_RECORDED_CALL_H

#include <cstdint>
#include <mutex>

#include "log/tlk_log.h"
#include "session/tlk_com.h"

namespace tlk::memory {

// `format` takes the address (and, in the second form, the size).
template <class Body>
TlkResult RecordedCall(CTlkCom& session, unsigned long service, int level, const char* format,
                       uint64_t address, Body&& body) {
  std::lock_guard<std::recursive_mutex> guard(session.m_lock);
  long result = TLK_E_FAIL;
  CTlkLogger record(&session, service, level, &result, format,
                    static_cast<unsigned long long>(address));
  result = body();
  return static_cast<TlkResult>(result);
}

template <class Body>
TlkResult RecordedCall(CTlkCom& session, unsigned long service, int level, const char* format,
                       uint64_t address, uint16_t size, Body&& body) {
  std::lock_guard<std::recursive_mutex> guard(session.m_lock);
  long result = TLK_E_FAIL;
  CTlkLogger record(&session, service, level, &result, format,
                    static_cast<unsigned long long>(address), static_cast<unsigned>(size));
  result = body();
  return static_cast<TlkResult>(result);
}

}  // namespace tlk::memory

#endif  // TLKCOM_MEMORY_RECORDED_CALL_H
