// SymbolInfoService: the target-side symbol tables (where table N lies:
// flags, size, address) and the length of a string in target memory, in
// both protocol generations. Legacy targets are asked with the 16-bit
// address form first and the 32-bit form next; a form the target refused as
// "Invalid command." is remembered in the service's memo and never sent
// again. Nothing else is cached: every call asks the target.
//
// Threads: both methods run in the core's record frame (session lock held);
// the memo is guarded by the lock.
#ifndef TLKCOM_ACCESS_SYMBOL_INFO_SERVICE_H
#define TLKCOM_ACCESS_SYMBOL_INFO_SERVICE_H

#include <cstdint>

#include "session/session_core.h"
#include "tlkcom.h"

namespace tlk {

// The service's legacy command memo bits.
constexpr uint32_t TLK_MEMO_TSA_16 = 0x00040000;     // 0x11
constexpr uint32_t TLK_MEMO_TSA_32 = 0x00080000;     // 0x12
constexpr uint32_t TLK_MEMO_STRLEN_16 = 0x00100000;  // 0xD4
constexpr uint32_t TLK_MEMO_STRLEN_32 = 0x00200000;  // 0xE6

class SymbolInfoService {
 public:
  explicit SymbolInfoService(SessionCore& core) : m_core(core) {}

  SymbolInfoService(const SymbolInfoService&) = delete;
  SymbolInfoService& operator=(const SymbolInfoService&) = delete;

  TlkResult GetTargetSideSymbolInfo(uint16_t tblindex, TlkSymbolTableInfo* info);
  TlkResult GetTargetSideSymbolInfoV4(uint16_t tblindex, TlkSymbolTableInfo* info);
  TlkResult GetStringLength(uint64_t address, uint32_t* length);
  TlkResult GetStringLengthV4(uint64_t address, uint32_t* length);

 private:
  TlkResult SymbolInfoLegacy(uint16_t tblindex, TlkSymbolTableInfo* info);
  TlkResult StringLengthLegacy(uint64_t address, uint32_t* length);

  SessionCore& m_core;
  // Legacy commands of this service the target refused; never cleared.
  uint32_t m_legacyCmdMemo = 0;
};

}  // namespace tlk

#endif  // TLKCOM_ACCESS_SYMBOL_INFO_SERVICE_H
