// Variable and memory reads in both protocol generations.
//
// The legacy-named methods serve legacy targets and hand the whole call to
// their V4 form on a V4 target. Block reads deliver the target's bytes as
// they are; variable reads deliver the value in host byte order. Long reads
// are cut into chunks as large as the target's command buffer (legacy) or
// MTU (V4) allows.
//
// Threads: every method takes the re-entrant session lock for its whole run;
// ReadVar calls the other read methods with it held, each opening its own
// nested log record.
#include <cstring>

#include "memory/chunking.h"
#include "memory/legacy_address.h"
#include "memory/legacy_memo.h"
#include "memory/recorded_call.h"
#include "memory/memory_service.h"
#include "session/v4_encoding.h"

namespace tlk {

namespace {

using namespace memory;

// Legacy block read. Request: n (1 byte), address (2 or 4 bytes, target
// order). Response: n bytes of memory.
constexpr uint8_t kCmdReadMem16 = 0x01;
constexpr uint8_t kCmdReadMem32 = 0x04;
// Attempts per chunk of a legacy block read.
constexpr int kReadAttempts = 15;

// Legacy sized reads of 1, 2 and 4 bytes. Request: the address (2 or 4
// bytes, target order). Response: the value in target order.
struct SizedRead {
  uint8_t cmd16;
  uint8_t cmd32;
  uint32_t memo16;
  uint32_t memo32;
  const char* logName;
};
constexpr SizedRead kReadVar8{0xD0, 0xE0, TLK_MEMO_READVAR8_16, TLK_MEMO_READVAR8_32,
                              "ReadVar8(addr:0x%08llx)"};
constexpr SizedRead kReadVar16{0xD1, 0xE1, TLK_MEMO_READVAR16_16, TLK_MEMO_READVAR16_32,
                               "ReadVar16(addr:0x%08llx)"};
constexpr SizedRead kReadVar32{0xD2, 0xE2, TLK_MEMO_READVAR32_16, TLK_MEMO_READVAR32_32,
                               "ReadVar32(addr:0x%08llx)"};

// V4 block read. Request: address as V4 unsigned integer (0x21) or offset
// from the base address as V4 signed integer (0x22), then n as V4 unsigned
// integer. Response: n bytes of memory.
constexpr uint8_t kCmdReadMemV4 = 0x21;
constexpr uint8_t kCmdReadMemRelativeV4 = 0x22;

}  // namespace

TlkResult MemoryService::CheckBufferAndDetect(const void* buffer, uint32_t size) {
  if (buffer == nullptr && size > 0) return TLK_E_BUFFER_POINTER;
  return m_core.EnsureDetected();
}

TlkResult MemoryService::ReadDataMem(void* dest, uint64_t address, uint16_t size) {
  return RecordedCall(m_core, TLK_LOGSVC_READ, TLK_LOGLVL_NORMAL,
                      "ReadDataMem(addr:0x%08llx, size:0x%x)", address, size, [&]() -> TlkResult {
                        const TlkResult hr = CheckBufferAndDetect(dest, size);
                        if (hr < 0) return hr;
                        if (m_core.IsV4()) return ReadDataMemV4(dest, address, size);
                        return ReadBlockLegacy(static_cast<uint8_t*>(dest), address, size);
                      });
}

TlkResult MemoryService::ReadBlockLegacy(uint8_t* dest, uint64_t address, uint16_t size) {
  if (address > kLegacyMaxAddr32) return TLK_E_ADDR64_NOT_SUPPORTED;
  if (size == 0) return TLK_E_SIZE;

  const uint8_t version = m_core.BoardInfo().protocolVersion;
  const bool addr32 = UsesAddr32(m_core.BoardInfo(), address);
  if (addr32 && version < 3) return TLK_E_ADDR32_NOT_SUPPORTED;

  const int32_t limit = m_core.BoardInfo().commandBufferSize;
  const uint8_t busWidth = m_core.BoardInfo().busWidth;
  if (LegacyChunkCount(size, limit, busWidth) == 0) return TLK_E_BUFFER_TOO_SMALL;
  if (LegacyOffsetPast(address, size, limit, busWidth, kLegacyMaxAddr32) < size) {
    return TLK_E_ADDR64_NOT_SUPPORTED;
  }
  // Chunks that start beyond the 16-bit range continue in the 32-bit form;
  // a target without it cannot serve such a read at all.
  const uint32_t switchOffset =
      addr32 ? 0 : LegacyOffsetPast(address, size, limit, busWidth, kLegacyMaxAddr16);
  if (switchOffset < size && (version < 3 || (m_legacyCmdMemo & TLK_MEMO_READMEM_32) != 0)) {
    return TLK_E_ADDR32_NOT_SUPPORTED;
  }

  TlkResult hr = TLK_S_OK;
  for (uint32_t offset = 0; offset < size;) {
    const uint32_t n = LegacyChunkLength(size - offset, limit, busWidth);
    hr = ReadChunkLegacy(dest + offset, address + offset / busWidth, static_cast<uint8_t>(n),
                         addr32 || offset >= switchOffset);
    if (hr < 0) return hr;
    offset += n;
  }
  return hr;
}

TlkResult MemoryService::ReadChunkLegacy(uint8_t* dest, uint64_t unitAddress, uint8_t n, bool addr32) {
  const TlkByteConverter toTarget = m_core.ToTarget();
  TlkResult hr = TLK_E_FAIL;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    bool use32 = addr32 || (m_legacyCmdMemo & TLK_MEMO_READMEM_16) != 0;
    uint8_t request[5] = {n};
    if (!use32) {
      const size_t len = 1 + PutLegacyAddress(request + 1, unitAddress, false, toTarget);
      hr = m_core.SendRecvPacket(kCmdReadMem16, request, static_cast<uint16_t>(len), dest, n,
                          TLK_FEATURE_MEMORY);
      if (hr >= 0) return hr;
      if (hr != TLK_E_INVALID_COMMAND) continue;
      m_legacyCmdMemo |= TLK_MEMO_READMEM_16;
      use32 = true;
    }
    if (m_core.BoardInfo().protocolVersion < 3 || (m_legacyCmdMemo & TLK_MEMO_READMEM_32) != 0) {
      return TLK_E_INVALID_COMMAND;
    }
    const size_t len = 1 + PutLegacyAddress(request + 1, unitAddress, true, toTarget);
    hr = m_core.SendRecvPacket(kCmdReadMem32, request, static_cast<uint16_t>(len), dest, n,
                        TLK_FEATURE_MEMORY);
    if (hr >= 0) return hr;
    if (hr == TLK_E_INVALID_COMMAND) {
      m_legacyCmdMemo |= TLK_MEMO_READMEM_32;
      return hr;
    }
  }
  return hr;
}

TlkResult MemoryService::ReadVar8(void* dest, uint64_t address) {
  return ReadVarSized(kReadVar8.logName, dest, address, 1);
}

TlkResult MemoryService::ReadVar16(void* dest, uint64_t address) {
  return ReadVarSized(kReadVar16.logName, dest, address, 2);
}

TlkResult MemoryService::ReadVar32(void* dest, uint64_t address) {
  return ReadVarSized(kReadVar32.logName, dest, address, 4);
}

TlkResult MemoryService::ReadVarSized(const char* logName, void* dest, uint64_t address, uint8_t n) {
  const SizedRead& cmd = n == 1 ? kReadVar8 : n == 2 ? kReadVar16 : kReadVar32;
  auto* out = static_cast<uint8_t*>(dest);
  return RecordedCall(
      m_core, TLK_LOGSVC_READ, TLK_LOGLVL_NORMAL, logName, address, [&]() -> TlkResult {
        TlkResult hr = CheckBufferAndDetect(out, n);
        if (hr < 0) return hr;
        if (m_core.IsV4()) return ReadVarV4(out, address, n);
        if (address > kLegacyMaxAddr32) return TLK_E_ADDR64_NOT_SUPPORTED;

        const TlkByteConverter toTarget = m_core.ToTarget();
        uint8_t request[4];
        hr = TLK_E_INVALID_COMMAND;
        if (!UsesAddr32(m_core.BoardInfo(), address) && (m_legacyCmdMemo & cmd.memo16) == 0) {
          const size_t len = PutLegacyAddress(request, address, false, toTarget);
          hr = m_core.SendRecvPacket(cmd.cmd16, request, static_cast<uint16_t>(len), out, n,
                              TLK_FEATURE_MEMORY);
          if (hr == TLK_E_INVALID_COMMAND) m_legacyCmdMemo |= cmd.memo16;
        }
        if (hr == TLK_E_INVALID_COMMAND) {
          if ((m_legacyCmdMemo & cmd.memo32) != 0) return TLK_E_INVALID_COMMAND;
          const size_t len = PutLegacyAddress(request, address, true, toTarget);
          hr = m_core.SendRecvPacket(cmd.cmd32, request, static_cast<uint16_t>(len), out, n,
                              TLK_FEATURE_MEMORY);
          if (hr == TLK_E_INVALID_COMMAND) m_legacyCmdMemo |= cmd.memo32;
        }
        if (hr < 0) return hr;
        m_core.ToHost()(out, n);
        return hr;
      });
}

TlkResult MemoryService::ReadVar(void* dest, uint64_t address, uint16_t size) {
  return RecordedCall(m_core, TLK_LOGSVC_READ, TLK_LOGLVL_BASIC, "ReadVar(addr:0x%08llx, size:0x%x)",
                      address, size, [&]() -> TlkResult {
                        TlkResult hr = CheckBufferAndDetect(dest, size);
                        if (hr < 0) return hr;
                        if (m_core.IsV4()) return ReadVarV4(dest, address, size);
                        if (address > kLegacyMaxAddr32) return TLK_E_ADDR64_NOT_SUPPORTED;

                        if ((m_core.BoardInfo().configFlags & TLK_CFG_NO_SIZED_READ) == 0 &&
                            (size == 1 || size == 2 || size == 4)) {
                          hr = size == 1   ? ReadVar8(dest, address)
                               : size == 2 ? ReadVar16(dest, address)
                                           : ReadVar32(dest, address);
                          if (hr != TLK_E_INVALID_COMMAND) return hr;
                        }
                        hr = ReadDataMem(dest, address, size);
                        if (hr >= 0) m_core.ToHost()(dest, size);
                        return hr;
                      });
}

TlkResult MemoryService::ReadDataMemV4(void* dest, uint64_t address, uint16_t size) {
  return RecordedCall(m_core, TLK_LOGSVC_READ, TLK_LOGLVL_BASIC,
                      "ReadDataMemV4(addr:0x%08llx, size:0x%x)", address, size,
                      [&]() -> TlkResult { return ReadMemoryV4(dest, address, size); });
}

TlkResult MemoryService::ReadVarV4(void* dest, uint64_t address, uint16_t size) {
  return RecordedCall(m_core, TLK_LOGSVC_READ, TLK_LOGLVL_BASIC,
                      "ReadVarV4(addr:0x%08llx, size:0x%x)", address, size, [&]() -> TlkResult {
                        const TlkResult hr = ReadMemoryV4(dest, address, size);
                        if (hr >= 0) m_core.ToHost()(dest, size);
                        return hr;
                      });
}

TlkResult MemoryService::ReadMemoryV4(void* dest, uint64_t address, uint16_t size) {
  TlkResult hr = m_core.EnsureDetected();
  if (hr < 0) return hr;
  hr = m_core.EnsureV4();
  if (hr < 0) return hr;
  // A NULL destination is left to the exchange, which refuses a response
  // without a buffer (TLK_E_POINTER) before anything is sent: the exported
  // reads have refused it already (TLK_E_BUFFER_POINTER), and a service
  // reading through MemoryAccess gets the exchange's code.
  // A transfer whose end lies beyond the 64-bit address space would wrap.
  if (size > 0 && address > UINT64_MAX - (size - 1u)) return TLK_E_SIZE;

  const uint32_t limit = m_core.EffectiveMtuV4();
  uint32_t budget = V4TimeoutBudget(size, V4ReadUnit(static_cast<uint16_t>(limit)));
  if (size == 0) return TLK_S_OK;
  if (V4ChunkCount(size, limit) == 0) return TLK_E_BUFFER_TOO_SMALL;

  auto* out = static_cast<uint8_t*>(dest);
  bool anyChunkRead = false;
  for (uint32_t offset = 0; offset < size;) {
    const uint32_t n = V4ChunkLength(size - offset, limit);
    const uint64_t chunkAddress = address + offset;
    uint8_t request[2 * kV4IntMaxBytes];
    int64_t relative = 0;
    const bool useRelative = m_core.GetRelativeAddressV4(&relative, chunkAddress);
    uint8_t* p = useRelative ? SLEBWrite(request, relative, kV4IntMaxBytes)
                             : ULEBWrite(request, chunkAddress, kV4IntMaxBytes);
    p = ULEBWrite(p, n, kV4IntMaxBytes);
    const uint8_t cmd = useRelative ? kCmdReadMemRelativeV4 : kCmdReadMemV4;
    const auto len = static_cast<uint16_t>(p - request);

    uint16_t received = 0;
    hr = m_core.SendRecvPacketV4(cmd, request, len, out + offset, static_cast<uint16_t>(n), &received,
                          TLK_FEATURE_MEMORY);
    // A response lost after the transfer got going is asked for again, within
    // the call's budget; a first chunk that times out means no target.
    while (hr == TLK_E_RESPONSE_TIMEOUT && budget > 0 && anyChunkRead) {
      --budget;
      hr = m_core.SendRecvPacketV4(cmd, request, len, out + offset, static_cast<uint16_t>(n), &received,
                            TLK_FEATURE_MEMORY);
    }
    if (useRelative && hr == TLK_E_INVALID_COMMAND) {
      // The target has no base-relative reads: use absolute addresses from
      // now on and ask for the same chunk again.
      m_core.DropBaseAddress();
      continue;
    }
    if (hr < 0) return hr;
    if (received < n) return TLK_E_RESPONSE;
    anyChunkRead = true;
    offset += n;
  }
  return hr;
}

}  // namespace tlk
