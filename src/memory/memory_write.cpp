// Variable and memory writes in both protocol generations: memory blocks,
// memory blocks under a bit mask, variables given in host byte order and bit
// fields of variables.
//
// Block writes send the caller's bytes unchanged; variable writes put the
// value (and mask) into target byte order first. The legacy-named methods
// hand the whole call to their V4 form on a V4 target. Nothing is undone
// when a later chunk fails: the chunks before it stay written.
//
// Threads: every method takes the re-entrant session lock for its whole run;
// WriteVar and WriteVarBits call the sized and block methods with it held,
// each opening its own nested log record.
#include <cstring>
#include <vector>

#include "memory/chunking.h"
#include "memory/legacy_address.h"
#include "memory/legacy_memo.h"
#include "memory/recorded_call.h"
#include "memory/memory_service.h"
#include "session/v4_encoding.h"

namespace tlk {

namespace {

using namespace memory;

// Legacy block writes. Request: n (1 byte), address (2 or 4 bytes, target
// order), n data bytes [, n mask bytes]. No response payload.
struct BlockWrite {
  uint8_t cmd16;
  uint8_t cmd32;
  uint32_t memo16;
  uint32_t memo32;
};
constexpr BlockWrite kWriteMem{0x02, 0x05, TLK_MEMO_WRITEMEM_16, TLK_MEMO_WRITEMEM_32};
constexpr BlockWrite kWriteMemMask{0x03, 0x06, TLK_MEMO_WRITEMEMMASK_16, TLK_MEMO_WRITEMEMMASK_32};
// n, a 4-byte address, and data and mask of at most 255 bytes each.
constexpr size_t kMaxLegacyWriteRequest = 1 + 4 + 2 * 255;

// Legacy sized writes, 16-bit addresses only. Payloads: address (2 bytes),
// then the value, then (bit writes) the mask, each in target order; 0xE3
// pads its one value byte with 0x00.
constexpr uint8_t kCmdWriteVar8 = 0xE3;
constexpr uint8_t kCmdWriteVar16 = 0xE4;
constexpr uint8_t kCmdWriteVar32 = 0xF0;
constexpr uint8_t kCmdWriteVarBits8 = 0xE5;
constexpr uint8_t kCmdWriteVarBits16 = 0xF1;

// V4 write. Request: flags (bit 0: mask bytes follow), address and n as V4
// unsigned integers, n data bytes [, n mask bytes]. No response payload.
constexpr uint8_t kCmdWriteMemV4 = 0x23;
constexpr uint8_t kWriteFlagMask = 0x01;

// Copies n bytes of the value `src` of `size` bytes starting at `offset`,
// taken backwards from the end of the value when `reverse` is set (so that
// the target receives the whole value byte-reversed).
void CopyValueBytes(uint8_t* out, const uint8_t* src, uint32_t size, uint32_t offset, uint32_t n,
                    bool reverse) {
  if (!reverse) {
    std::memcpy(out, src + offset, n);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) out[i] = src[size - 1 - offset - i];
}

}  // namespace

// ---- Legacy block writes ----------------------------------------------

TlkResult MemoryService::WriteDataMem(const void* src, uint64_t address, uint16_t size) {
  return RecordedCall(m_core, TLK_LOGSVC_WRITE, TLK_LOGLVL_NORMAL,
                      "WriteDataMem(addr:0x%08llx, size:0x%x)", address, size, [&]() -> TlkResult {
                        const TlkResult hr = CheckBufferAndDetect(src, size);
                        if (hr < 0) return hr;
                        if (m_core.IsV4()) return WriteDataMemV4(src, address, size);
                        return WriteBlockLegacy(static_cast<const uint8_t*>(src), nullptr, address,
                                                size);
                      });
}

TlkResult MemoryService::WriteDataMemMask(const void* src, const void* mask, uint64_t address,
                                    uint16_t size) {
  return RecordedCall(m_core, TLK_LOGSVC_WRITE, TLK_LOGLVL_NORMAL,
                      "WriteDataMemMask(addr:0x%08llx, size:0x%x)", address, size,
                      [&]() -> TlkResult {
                        const TlkResult hr = CheckBufferAndDetect(src, size);
                        if (hr < 0) return hr;
                        if (m_core.IsV4()) return WriteDataMemMaskV4(src, mask, address, size);
                        // A legacy mask write without a mask has no meaning.
                        if (mask == nullptr && size > 0) return TLK_E_BUFFER_POINTER;
                        return WriteBlockLegacy(static_cast<const uint8_t*>(src),
                                                static_cast<const uint8_t*>(mask), address, size);
                      });
}

TlkResult MemoryService::WriteBlockLegacy(const uint8_t* src, const uint8_t* mask, uint64_t address,
                                    uint16_t size) {
  if (address > kLegacyMaxAddr32) return TLK_E_ADDR64_NOT_SUPPORTED;
  if (size == 0) return TLK_E_SIZE;
  const uint8_t version = m_core.BoardInfo().protocolVersion;
  const bool addr32 = UsesAddr32(m_core.BoardInfo(), address);
  if (addr32 && version < 3) return TLK_E_ADDR32_NOT_SUPPORTED;

  const bool masked = mask != nullptr;
  const BlockWrite& cmd = masked ? kWriteMemMask : kWriteMem;
  const uint8_t cbs = m_core.BoardInfo().commandBufferSize;
  const uint8_t busWidth = m_core.BoardInfo().busWidth;
  const int32_t limit16 = LegacyWriteLimit(cbs, false, masked);
  const int32_t limit32 = LegacyWriteLimit(cbs, true, masked);
  const bool has32 = version >= 3 && (m_legacyCmdMemo & cmd.memo32) == 0;

  // Checks of the 32-bit part [from, size) before anything is sent: chunks of
  // at least one unit, and chunk addresses that fit in 32 bits.
  auto check32 = [&](uint32_t from) -> TlkResult {
    if (LegacyChunkCount(size - from, limit32, busWidth) == 0) return TLK_E_BUFFER_TOO_SMALL;
    if (LegacyOffsetPast(address + from / busWidth, size - from, limit32, busWidth,
                         kLegacyMaxAddr32) < size - from) {
      return TLK_E_ADDR64_NOT_SUPPORTED;
    }
    return TLK_S_OK;
  };

  if (!addr32 && (m_legacyCmdMemo & cmd.memo16) == 0) {
    if (LegacyChunkCount(size, limit16, busWidth) == 0) return TLK_E_BUFFER_TOO_SMALL;
    // Chunks that would start beyond the 16-bit range continue in the
    // 32-bit form; without it such a write is refused before any traffic.
    const uint32_t switchOffset =
        LegacyOffsetPast(address, size, limit16, busWidth, kLegacyMaxAddr16);
    if (switchOffset < size) {
      if (!has32) return TLK_E_ADDR32_NOT_SUPPORTED;
      const TlkResult hr = check32(switchOffset);
      if (hr < 0) return hr;
    }
    TlkResult hr =
        WriteChunksLegacy(cmd.cmd16, false, src, mask, address, 0, switchOffset, limit16);
    if (hr != TLK_E_INVALID_COMMAND) {
      if (hr < 0 || switchOffset == size) return hr;
      hr = WriteChunksLegacy(cmd.cmd32, true, src, mask, address, switchOffset, size, limit32);
      if (hr == TLK_E_INVALID_COMMAND) m_legacyCmdMemo |= cmd.memo32;
      return hr;
    }
    m_legacyCmdMemo |= cmd.memo16;
  }

  if (!has32) return TLK_E_INVALID_COMMAND;
  const TlkResult checked = check32(0);
  if (checked < 0) return checked;
  const TlkResult hr = WriteChunksLegacy(cmd.cmd32, true, src, mask, address, 0, size, limit32);
  if (hr == TLK_E_INVALID_COMMAND) m_legacyCmdMemo |= cmd.memo32;
  return hr;
}

TlkResult MemoryService::WriteChunksLegacy(uint8_t cmd, bool addr32, const uint8_t* src,
                                     const uint8_t* mask, uint64_t address, uint32_t from,
                                     uint32_t to, int32_t limit) {
  const TlkByteConverter toTarget = m_core.ToTarget();
  const uint8_t busWidth = m_core.BoardInfo().busWidth;
  uint8_t request[kMaxLegacyWriteRequest];
  TlkResult hr = TLK_S_OK;
  for (uint32_t offset = from; offset < to;) {
    const uint32_t n = LegacyChunkLength(to - offset, limit, busWidth);
    if (n == 0) return TLK_E_BUFFER_TOO_SMALL;  // excluded by the callers' checks
    request[0] = static_cast<uint8_t>(n);
    size_t len = 1 + PutLegacyAddress(request + 1, address + offset / busWidth, addr32, toTarget);
    std::memcpy(request + len, src + offset, n);
    len += n;
    if (mask != nullptr) {
      std::memcpy(request + len, mask + offset, n);
      len += n;
    }
    hr = m_core.SendRecvPacket(cmd, request, static_cast<uint16_t>(len), nullptr, 0, TLK_FEATURE_MEMORY);
    if (hr < 0) return hr;
    offset += n;
  }
  return hr;
}

// ---- Legacy variable writes -------------------------------------------

TlkResult MemoryService::WriteVar8(const void* src, uint64_t address) {
  return WriteVarSized("WriteVar8(addr:0x%08llx)", kCmdWriteVar8, src, nullptr, address, 1);
}

TlkResult MemoryService::WriteVar16(const void* src, uint64_t address) {
  return WriteVarSized("WriteVar16(addr:0x%08llx)", kCmdWriteVar16, src, nullptr, address, 2);
}

TlkResult MemoryService::WriteVar32(const void* src, uint64_t address) {
  return WriteVarSized("WriteVar32(addr:0x%08llx)", kCmdWriteVar32, src, nullptr, address, 4);
}

TlkResult MemoryService::WriteVarBits8(const void* src, const void* mask, uint64_t address) {
  return WriteVarSized("WriteVarBits8(addr:0x%08llx)", kCmdWriteVarBits8, src, mask, address, 1);
}

TlkResult MemoryService::WriteVarBits16(const void* src, const void* mask, uint64_t address) {
  return WriteVarSized("WriteVarBits16(addr:0x%08llx)", kCmdWriteVarBits16, src, mask, address, 2);
}

TlkResult MemoryService::WriteVarSized(const char* logName, uint8_t cmd, const void* src,
                                 const void* mask, uint64_t address, uint8_t n) {
  const bool bits = cmd == kCmdWriteVarBits8 || cmd == kCmdWriteVarBits16;
  return RecordedCall(
      m_core, TLK_LOGSVC_WRITE, TLK_LOGLVL_NORMAL, logName, address, [&]() -> TlkResult {
        const TlkResult hr = CheckBufferAndDetect(src, n);
        if (hr < 0) return hr;
        if (m_core.IsV4()) {
          return bits ? WriteVarBitsV4(src, mask, address, n) : WriteVarV4(src, address, n);
        }
        if (bits && mask == nullptr) return TLK_E_BUFFER_POINTER;
        if (address > kLegacyMaxAddr32) return TLK_E_ADDR64_NOT_SUPPORTED;
        if (UsesAddr32(m_core.BoardInfo(), address)) return TLK_E_ADDR32_NOT_SUPPORTED;

        const TlkByteConverter toTarget = m_core.ToTarget();
        uint8_t request[6] = {};
        size_t len = PutLegacyAddress(request, address, false, toTarget);
        std::memcpy(request + len, src, n);
        toTarget(request + len, n);
        len += n;
        if (bits) {
          std::memcpy(request + len, mask, n);
          toTarget(request + len, n);
          len += n;
        } else if (n == 1) {
          ++len;  // the pad byte 0x00 after a one-byte value
        }
        return m_core.SendRecvPacket(cmd, request, static_cast<uint16_t>(len), nullptr, 0,
                              TLK_FEATURE_MEMORY);
      });
}

TlkResult MemoryService::WriteVar(const void* src, uint64_t address, uint16_t size) {
  return RecordedCall(m_core, TLK_LOGSVC_WRITE, TLK_LOGLVL_BASIC,
                      "WriteVar(addr:0x%08llx, size:0x%x)", address, size, [&]() -> TlkResult {
                        const TlkResult hr = CheckBufferAndDetect(src, size);
                        if (hr < 0) return hr;
                        if (m_core.IsV4()) return WriteVarV4(src, address, size);
                        return WriteVarLegacy(static_cast<const uint8_t*>(src), nullptr, address,
                                              size);
                      });
}

TlkResult MemoryService::WriteVarBits(const void* src, const void* mask, uint64_t address,
                                uint16_t size) {
  return RecordedCall(m_core, TLK_LOGSVC_WRITE, TLK_LOGLVL_NORMAL,
                      "WriteVarBits(addr:0x%08llx, size:0x%x)", address, size, [&]() -> TlkResult {
                        const TlkResult hr = CheckBufferAndDetect(src, size);
                        if (hr < 0) return hr;
                        if (m_core.IsV4()) return WriteVarBitsV4(src, mask, address, size);
                        if (size == 0) return TLK_E_SIZE;
                        if (mask == nullptr) return TLK_E_BUFFER_POINTER;
                        return WriteVarLegacy(static_cast<const uint8_t*>(src),
                                              static_cast<const uint8_t*>(mask), address, size);
                      });
}

TlkResult MemoryService::WriteVarLegacy(const uint8_t* src, const uint8_t* mask, uint64_t address,
                                  uint16_t size) {
  if (address > kLegacyMaxAddr32) return TLK_E_ADDR64_NOT_SUPPORTED;
  if (size == 0) return TLK_E_SIZE;
  const bool addr32 = UsesAddr32(m_core.BoardInfo(), address);
  if (addr32 && m_core.BoardInfo().protocolVersion < 3) return TLK_E_ADDR32_NOT_SUPPORTED;

  // Sized writes: 1, 2 and 4 bytes plain, 1 and 2 bytes under a mask; a
  // refusal sends this call down the block path only.
  const bool bits = mask != nullptr;
  const bool sized = size == 1 || size == 2 || (size == 4 && !bits);
  if (sized && m_core.BoardInfo().protocolVersion > 1 &&
      (m_core.BoardInfo().configFlags & TLK_CFG_NO_SIZED_WRITE) == 0 && !addr32) {
    TlkResult hr = TLK_E_FAIL;
    if (bits) {
      hr = size == 1 ? WriteVarBits8(src, mask, address) : WriteVarBits16(src, mask, address);
    } else {
      hr = size == 1   ? WriteVar8(src, address)
           : size == 2 ? WriteVar16(src, address)
                       : WriteVar32(src, address);
    }
    if (hr != TLK_E_INVALID_COMMAND) return hr;
  }

  const TlkByteConverter toTarget = m_core.ToTarget();
  std::vector<uint8_t> value(src, src + size);
  toTarget(value.data(), size);
  if (!bits) return WriteDataMem(value.data(), address, size);
  std::vector<uint8_t> bitMask(mask, mask + size);
  toTarget(bitMask.data(), size);
  return WriteDataMemMask(value.data(), bitMask.data(), address, size);
}

// ---- V4 writes --------------------------------------------------------

TlkResult MemoryService::WriteDataMemV4(const void* src, uint64_t address, uint16_t size) {
  return RecordedCall(
      m_core, TLK_LOGSVC_WRITE, TLK_LOGLVL_BASIC, "WriteDataMemV4(addr:0x%08llx, size:0x%x)",
      address, size,
      [&]() -> TlkResult { return WriteMemoryV4(src, nullptr, address, size, false); });
}

TlkResult MemoryService::WriteDataMemMaskV4(const void* src, const void* mask, uint64_t address,
                                      uint16_t size) {
  return RecordedCall(
      m_core, TLK_LOGSVC_WRITE, TLK_LOGLVL_BASIC, "WriteDataMemMaskV4(addr:0x%08llx, size:0x%x)",
      address, size, [&]() -> TlkResult { return WriteMemoryV4(src, mask, address, size, false); });
}

TlkResult MemoryService::WriteVarV4(const void* src, uint64_t address, uint16_t size) {
  return RecordedCall(m_core, TLK_LOGSVC_WRITE, TLK_LOGLVL_BASIC,
                      "WriteVarV4(addr:0x%08llx, size:0x%x)", address, size, [&]() -> TlkResult {
                        return WriteMemoryV4(src, nullptr, address, size, (m_core.Config().m_cfgF1 & 0x01) != 0);
                      });
}

TlkResult MemoryService::WriteVarBitsV4(const void* src, const void* mask, uint64_t address,
                                  uint16_t size) {
  return RecordedCall(m_core, TLK_LOGSVC_WRITE, TLK_LOGLVL_BASIC,
                      "WriteVarBitsV4(addr:0x%08llx, size:0x%x)", address, size,
                      [&]() -> TlkResult {
                        return WriteMemoryV4(src, mask, address, size, (m_core.Config().m_cfgF1 & 0x01) != 0);
                      });
}

TlkResult MemoryService::WriteMemoryV4(const void* src, const void* mask, uint64_t address, uint16_t size,
                                 bool reverse) {
  TlkResult hr = m_core.EnsureDetected();
  if (hr < 0) return hr;
  hr = m_core.EnsureV4();
  if (hr < 0) return hr;
  if (src == nullptr && size > 0) return TLK_E_BUFFER_POINTER;
  if (size == 0) return TLK_S_OK;
  if (address > UINT64_MAX - (size - 1u)) return TLK_E_SIZE;

  // Room for data in one request: the MTU less the flags byte, the address
  // and the length, and the command byte. The address is sized by the
  // highest chunk address, so that no chunk's request outgrows the MTU.
  const int32_t room = static_cast<int32_t>(m_core.EffectiveMtuV4()) -
                       ULEBSize(address + (size - 1u)) - ULEBSize(size) - 2;
  if (room <= 0) return TLK_E_BUFFER_TOO_SMALL;
  const bool masked = mask != nullptr;
  const auto limit = static_cast<uint32_t>(masked ? room / 2 : room);
  uint32_t budget = V4TimeoutBudget(size, static_cast<uint32_t>(room));
  if (V4ChunkCount(size, limit) == 0) return TLK_E_BUFFER_TOO_SMALL;

  const auto* data = static_cast<const uint8_t*>(src);
  const auto* bits = static_cast<const uint8_t*>(mask);
  std::vector<uint8_t> request(1 + 2 * kV4IntMaxBytes + 2 * limit);
  bool anyChunkWritten = false;
  for (uint32_t offset = 0; offset < size;) {
    const uint32_t n = V4ChunkLength(size - offset, limit);
    uint8_t* p = request.data();
    *p++ = masked ? kWriteFlagMask : 0;
    p = ULEBWrite(p, address + offset, kV4IntMaxBytes);
    p = ULEBWrite(p, n, kV4IntMaxBytes);
    CopyValueBytes(p, data, size, offset, n, reverse);
    p += n;
    if (masked) {
      CopyValueBytes(p, bits, size, offset, n, reverse);
      p += n;
    }
    const auto len = static_cast<uint16_t>(p - request.data());
    hr = m_core.SendRecvPacketV4(kCmdWriteMemV4, request.data(), len, nullptr, 0, nullptr,
                          TLK_FEATURE_MEMORY);
    while (hr == TLK_E_RESPONSE_TIMEOUT && budget > 0 && anyChunkWritten) {
      --budget;
      hr = m_core.SendRecvPacketV4(kCmdWriteMemV4, request.data(), len, nullptr, 0, nullptr,
                            TLK_FEATURE_MEMORY);
    }
    if (hr < 0) return hr;
    anyChunkWritten = true;
    offset += n;
  }
  return hr;
}

}  // namespace tlk
