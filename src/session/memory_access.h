// MemoryAccess: the memory reads and writes as the other services use them.
// The recorder read-back and the flash programmer move their data through
// the target's memory; they reach the memory service through this interface
// of the core, never by including it. Each call opens its own log record and
// runs under the session lock (re-entrant), as the exported forms do.
#ifndef TLK_SESSION_MEMORY_ACCESS_H
#define TLK_SESSION_MEMORY_ACCESS_H

#include <cstdint>

#include "tlkcom.h"

namespace tlk {

class MemoryAccess {
 public:
  // The target's bytes as they are.
  virtual TlkResult ReadDataMem(void* dest, uint64_t address, uint16_t size) = 0;
  virtual TlkResult WriteDataMem(const void* src, uint64_t address, uint16_t size) = 0;
  // The V4 block read itself, for callers that know the target speaks V4
  // (its record names it). A NULL `dest` fails with TLK_E_POINTER from the
  // exchange, with nothing sent.
  virtual TlkResult ReadDataMemV4(void* dest, uint64_t address, uint16_t size) = 0;
  // A value in host byte order.
  virtual TlkResult ReadVar(void* dest, uint64_t address, uint16_t size) = 0;
  virtual TlkResult WriteVar(const void* src, uint64_t address, uint16_t size) = 0;

 protected:
  ~MemoryAccess() = default;
};

}  // namespace tlk

#endif  // TLK_SESSION_MEMORY_ACCESS_H
