// The record frame of the memory methods: the core's frame (session lock,
// one log record, the body's result) with the record named
// "Name(addr:0x%08llx[, size:0x%x])" from the address and the size.
#ifndef TLKCOM_MEMORY_RECORDED_CALL_H
#define TLKCOM_MEMORY_RECORDED_CALL_H

#include <cstdint>
#include <utility>

#include "session/session_core.h"

namespace tlk::memory {

// `format` takes the address (and, in the second form, the size).
template <class Body>
TlkResult RecordedCall(SessionCore& core, unsigned long service, int level, const char* format,
                       uint64_t address, Body&& body) {
  return core.Run(service, level, Preamble::kNone, std::forward<Body>(body), format,
                  static_cast<unsigned long long>(address));
}

template <class Body>
TlkResult RecordedCall(SessionCore& core, unsigned long service, int level, const char* format,
                       uint64_t address, uint16_t size, Body&& body) {
  return core.Run(service, level, Preamble::kNone, std::forward<Body>(body), format,
                  static_cast<unsigned long long>(address), static_cast<unsigned>(size));
}

}  // namespace tlk::memory

#endif  // TLKCOM_MEMORY_RECORDED_CALL_H
