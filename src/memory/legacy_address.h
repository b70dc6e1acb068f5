// Address forms of legacy memory requests: the choice between the 16-bit and
// the 32-bit form, and the address bytes in the target's byte order. Pure
// functions, safe from any thread.
#ifndef TLKCOM_MEMORY_LEGACY_ADDRESS_H
#define TLKCOM_MEMORY_LEGACY_ADDRESS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "session/byte_order.h"
#include "memory/chunking.h"
#include "tlkcom.h"

namespace tlk::memory {

// A legacy call uses the 32-bit form when its start address is above 0xFFFF,
// or when a target of protocol version 3 or later asks for it.
inline bool UsesAddr32(const TlkBoardInfo& info, uint64_t address) {
  return address > kLegacyMaxAddr16 ||
         (info.protocolVersion >= 3 && (info.configFlags & TLK_CFG_ADDR32) != 0);
}

// Writes the low 16 or 32 bits of `unitAddress` at `out` in target order
// (host order converted with `toTarget`); returns the number of bytes (2, 4).
inline size_t PutLegacyAddress(uint8_t* out, uint64_t unitAddress, bool addr32,
                               TlkByteConverter toTarget) {
  if (addr32) {
    const auto a = static_cast<uint32_t>(unitAddress);
    std::memcpy(out, &a, sizeof a);
    toTarget(out, sizeof a);
    return sizeof a;
  }
  const auto a = static_cast<uint16_t>(unitAddress);
  std::memcpy(out, &a, sizeof a);
  toTarget(out, sizeof a);
  return sizeof a;
}

}  // namespace tlk::memory

#endif  // TLKCOM_MEMORY_LEGACY_ADDRESS_H
