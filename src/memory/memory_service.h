// MemoryService: variable and memory reads and writes of one session, in
// both protocol generations. It is the template of every service: an object
// of its own, built on the session core, owning its state (here the memo of
// legacy commands the target refused), reached by the exports through the
// session (CTlkCom::Memory()).
//
// Threads: every exported method runs in the core's record frame, so it
// holds the session lock for its whole run; the legacy engines below run
// inside those frames. Methods may call each other (the lock is re-entrant),
// each opening its own nested log record.
#ifndef TLKCOM_MEMORY_MEMORY_SERVICE_H
#define TLKCOM_MEMORY_MEMORY_SERVICE_H

#include <cstdint>

#include "session/memory_access.h"
#include "session/session_core.h"
#include "tlkcom.h"

namespace tlk {

class MemoryService final : public MemoryAccess {
 public:
  explicit MemoryService(SessionCore& core) : m_core(core) { core.SetMemoryAccess(this); }

  MemoryService(const MemoryService&) = delete;
  MemoryService& operator=(const MemoryService&) = delete;

  // Reads (memory_read.cpp). Block reads deliver the target's bytes as they
  // are; variable reads deliver the value in host byte order.
  TlkResult ReadDataMem(void* dest, uint64_t address, uint16_t size) override;
  TlkResult ReadVar(void* dest, uint64_t address, uint16_t size) override;
  TlkResult ReadVar8(void* dest, uint64_t address);
  TlkResult ReadVar16(void* dest, uint64_t address);
  TlkResult ReadVar32(void* dest, uint64_t address);
  TlkResult ReadDataMemV4(void* dest, uint64_t address, uint16_t size) override;
  TlkResult ReadVarV4(void* dest, uint64_t address, uint16_t size);

  // Writes (memory_write.cpp). Block writes send the caller's bytes as they
  // are; variable writes put the value (and mask) into target order first.
  TlkResult WriteDataMem(const void* src, uint64_t address, uint16_t size) override;
  TlkResult WriteDataMemMask(const void* src, const void* mask, uint64_t address, uint16_t size);
  TlkResult WriteVar(const void* src, uint64_t address, uint16_t size) override;
  TlkResult WriteVarBits(const void* src, const void* mask, uint64_t address, uint16_t size);
  TlkResult WriteVar8(const void* src, uint64_t address);
  TlkResult WriteVar16(const void* src, uint64_t address);
  TlkResult WriteVar32(const void* src, uint64_t address);
  TlkResult WriteVarBits8(const void* src, const void* mask, uint64_t address);
  TlkResult WriteVarBits16(const void* src, const void* mask, uint64_t address);
  TlkResult WriteDataMemV4(const void* src, uint64_t address, uint16_t size);
  TlkResult WriteDataMemMaskV4(const void* src, const void* mask, uint64_t address, uint16_t size);
  TlkResult WriteVarV4(const void* src, uint64_t address, uint16_t size);
  TlkResult WriteVarBitsV4(const void* src, const void* mask, uint64_t address, uint16_t size);

 private:
  // The preamble of the memory methods: a NULL buffer with a size above 0 is
  // TLK_E_BUFFER_POINTER (nothing sent), else EnsureDetected().
  TlkResult CheckBufferAndDetect(const void* buffer, uint32_t size);

  // V4 engines: the transfer cut into chunks under the effective MTU.
  TlkResult ReadMemoryV4(void* dest, uint64_t address, uint16_t size);
  TlkResult WriteMemoryV4(const void* src, const void* mask, uint64_t address, uint16_t size,
                          bool reverse);

  // The legacy engines, run with the lock held inside the methods' records.
  // A legacy block read with the address checks and the 16-bit/32-bit form
  // choice; all refusals come before traffic.
  TlkResult ReadBlockLegacy(uint8_t* dest, uint64_t address, uint16_t size);
  // One chunk of a legacy block read with its attempts and form fallback.
  TlkResult ReadChunkLegacy(uint8_t* dest, uint64_t unitAddress, uint8_t n, bool addr32);
  // ReadVar8/16/32 with the record name `logName` and size n.
  TlkResult ReadVarSized(const char* logName, void* dest, uint64_t address, uint8_t n);
  // A legacy block write (mask NULL: plain) with the address checks, the
  // 16-bit/32-bit form choice and the memo; all refusals come before traffic.
  TlkResult WriteBlockLegacy(const uint8_t* src, const uint8_t* mask, uint64_t address,
                             uint16_t size);
  // Bytes [from, to) of a block in chunks of at most `limit` with one command.
  TlkResult WriteChunksLegacy(uint8_t cmd, bool addr32, const uint8_t* src, const uint8_t* mask,
                              uint64_t address, uint32_t from, uint32_t to, int32_t limit);
  // The sized variable and bit writes (mask NULL for the plain ones).
  TlkResult WriteVarSized(const char* logName, uint8_t cmd, const void* src, const void* mask,
                          uint64_t address, uint8_t n);
  // The legacy body of WriteVar (mask NULL) and WriteVarBits: the sized write
  // where one serves, else value (and mask) in target order as a block.
  TlkResult WriteVarLegacy(const uint8_t* src, const uint8_t* mask, uint64_t address,
                           uint16_t size);

  SessionCore& m_core;
  // One bit per legacy memory command (memory/legacy_memo.h) the target
  // refused as "Invalid command."; such a command is never sent again by
  // this session. Never cleared.
  uint32_t m_legacyCmdMemo = 0;
};

}  // namespace tlk

#endif  // TLKCOM_MEMORY_MEMORY_SERVICE_H
