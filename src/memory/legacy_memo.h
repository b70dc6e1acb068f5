// The bits of the memory service's legacy command memo
// (MemoryService::m_legacyCmdMemo): one bit per legacy read or write command
// that the target refused as "Invalid command.". A remembered command is
// never sent again by that session. The memo is guarded by the session lock.
#ifndef TLKCOM_MEMORY_LEGACY_MEMO_H
#define TLKCOM_MEMORY_LEGACY_MEMO_H

#include <cstdint>

constexpr uint32_t TLK_MEMO_READVAR8_16 = 0x00000001;      // 0xD0
constexpr uint32_t TLK_MEMO_READVAR8_32 = 0x00000002;      // 0xE0
constexpr uint32_t TLK_MEMO_READVAR16_16 = 0x00000004;     // 0xD1
constexpr uint32_t TLK_MEMO_READVAR16_32 = 0x00000008;     // 0xE1
constexpr uint32_t TLK_MEMO_READVAR32_16 = 0x00000010;     // 0xD2
constexpr uint32_t TLK_MEMO_READVAR32_32 = 0x00000020;     // 0xE2
constexpr uint32_t TLK_MEMO_READMEM_16 = 0x00000040;       // 0x01
constexpr uint32_t TLK_MEMO_READMEM_32 = 0x00000080;       // 0x04
constexpr uint32_t TLK_MEMO_WRITEMEM_16 = 0x00000100;      // 0x02
constexpr uint32_t TLK_MEMO_WRITEMEM_32 = 0x00000200;      // 0x05
constexpr uint32_t TLK_MEMO_WRITEMEMMASK_16 = 0x00000400;  // 0x03
constexpr uint32_t TLK_MEMO_WRITEMEMMASK_32 = 0x00000800;  // 0x06

#endif  // TLKCOM_MEMORY_LEGACY_MEMO_H
