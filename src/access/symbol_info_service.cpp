// Target-side symbol information and string length.
//
// Threads: every method runs in the core's record frame.
#include "access/symbol_info_service.h"

#include <cstring>

#include "session/v4_encoding.h"

namespace tlk {

namespace {

// Table information. Request: table index (2 bytes, target order). Answer:
// flags, size (2 bytes each) and address (2 bytes for 0x11, 4 for 0x12),
// each in target order. V4 0x29: the index as V4 unsigned; answer: flags (1
// byte), size and address (V4 unsigned each).
constexpr uint8_t kCmdTableInfo16 = 0x11;
constexpr uint8_t kCmdTableInfo32 = 0x12;
constexpr uint8_t kCmdTableInfoV4 = 0x29;
constexpr uint16_t kTableInfoV4ResponseSize = 254;
constexpr uint16_t kTableInfoV4MinLength = 3;

// String length. Request: the address (2 bytes for 0xD4, 4 for 0xE6, target
// order). Answer: the length (2 bytes, target order). V4 0x2A: the address
// as V4 unsigned; answer: the length as V4 unsigned.
constexpr uint8_t kCmdStringLength16 = 0xD4;
constexpr uint8_t kCmdStringLength32 = 0xE6;
constexpr uint8_t kCmdStringLengthV4 = 0x2A;
constexpr uint16_t kStringLengthV4ResponseSize = 30;

// Legacy flags onto the V4 layout: 0x100 also shows as 0x10, 0x200 as 0x80;
// the answer's own 0x10 and 0x20 are dropped.
uint32_t MapLegacyFlags(uint32_t flags) {
  uint32_t out = flags & ~0x30u;
  if (flags & 0x100) out |= 0x10;
  if (flags & 0x200) out |= 0x80;
  return out;
}

// A 2- or 4-byte value in target order, zero-extended.
uint32_t Load(const uint8_t* bytes, uint16_t n, TlkByteConverter toHost) {
  uint8_t value[4] = {};
  std::memcpy(value, bytes, n);
  toHost(value, n);
  if (n == 2) {
    uint16_t v16;
    std::memcpy(&v16, value, 2);
    return v16;
  }
  uint32_t v32;
  std::memcpy(&v32, value, 4);
  return v32;
}

}  // namespace

TlkResult SymbolInfoService::GetTargetSideSymbolInfo(uint16_t tblindex, TlkSymbolTableInfo* info) {
  return m_core.Run(
      TLK_LOGSVC_TARGETINFO, TLK_LOGLVL_BASIC, Preamble::kDetected,
      [&]() -> TlkResult {
        if (info == nullptr) return TLK_E_BUFFER_POINTER;
        if (m_core.IsV4()) return GetTargetSideSymbolInfoV4(tblindex, info);
        return SymbolInfoLegacy(tblindex, info);
      },
      "GetTargetSideSymbolInfo(tblindex:%d)", static_cast<int>(tblindex));
}

TlkResult SymbolInfoService::SymbolInfoLegacy(uint16_t tblindex, TlkSymbolTableInfo* info) {
  const TlkByteConverter toHost = m_core.ToHost();
  uint8_t index[2];
  std::memcpy(index, &tblindex, 2);
  m_core.ToTarget()(index, 2);

  uint8_t answer[8] = {};
  TlkResult hr = TLK_E_INVALID_COMMAND;
  bool have = false;
  if ((m_legacyCmdMemo & TLK_MEMO_TSA_16) == 0) {
    hr = m_core.SendRecvPacket(kCmdTableInfo16, index, 2, answer, 6, TLK_FEATURE_MEMORY);
    if (hr >= 0) {
      info->flags = Load(answer, 2, toHost);
      info->size = Load(answer + 2, 2, toHost);
      info->address = Load(answer + 4, 2, toHost);
      have = true;
    } else if (hr == TLK_E_INVALID_COMMAND) {
      m_legacyCmdMemo |= TLK_MEMO_TSA_16;
    }
  }
  if (!have) {
    if (m_legacyCmdMemo & TLK_MEMO_TSA_32) return hr;
    hr = m_core.SendRecvPacket(kCmdTableInfo32, index, 2, answer, 8, TLK_FEATURE_MEMORY);
    if (hr < 0) {
      if (hr == TLK_E_INVALID_COMMAND) m_legacyCmdMemo |= TLK_MEMO_TSA_32;
      return hr;
    }
    info->flags = Load(answer, 2, toHost);
    info->size = Load(answer + 2, 2, toHost);
    info->address = Load(answer + 4, 4, toHost);
  }
  info->flags = MapLegacyFlags(info->flags);
  return hr;
}

TlkResult SymbolInfoService::GetTargetSideSymbolInfoV4(uint16_t tblindex,
                                                       TlkSymbolTableInfo* info) {
  return m_core.Run(
      TLK_LOGSVC_TARGETINFO, TLK_LOGLVL_BASIC, Preamble::kV4,
      [&]() -> TlkResult {
        uint8_t request[10];
        const uint8_t* requestEnd = ULEBWrite(request, tblindex, 10);
        uint8_t answer[kTableInfoV4ResponseSize] = {};
        uint16_t received = 0;
        const TlkResult hr = m_core.SendRecvPacketV4(
            kCmdTableInfoV4, request, static_cast<uint16_t>(requestEnd - request), answer,
            sizeof answer, &received, TLK_FEATURE_MEMORY);
        if (received < kTableInfoV4MinLength) return TLK_E_ENTRY_DATA;
        if (hr < 0) return hr;
        const uint8_t* cursor = answer + 1;
        const uint8_t* end = answer + received;
        bool cutSize = false, cutAddress = false;
        info->flags = answer[0];
        info->size = static_cast<uint32_t>(ULEBRead(&cursor, end, 1, &cutSize));
        info->address = ULEBRead(&cursor, end, 1, &cutAddress);
        return cutSize || cutAddress ? TLK_E_ENTRY_DATA : hr;
      },
      "GetTargetSideSymbolInfoV4(tblindex:%d)", static_cast<int>(tblindex));
}

TlkResult SymbolInfoService::GetStringLength(uint64_t address, uint32_t* length) {
  return m_core.Run(
      TLK_LOGSVC_TARGETINFO, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        if (length == nullptr) return TLK_E_BUFFER_POINTER;
        *length = 0;
        if (m_core.IsV4()) return GetStringLengthV4(address, length);
        return StringLengthLegacy(address, length);
      },
      "GetStringLength(addr:0x%08llx)", static_cast<unsigned long long>(address));
}

TlkResult SymbolInfoService::StringLengthLegacy(uint64_t address, uint32_t* length) {
  if (address > 0xFFFFFFFFu) return TLK_E_ADDR64_NOT_SUPPORTED;
  const TlkByteConverter toTarget = m_core.ToTarget();
  uint8_t answer[2] = {};
  bool have = false;
  // Neither form tried (the short one does not reach the address and the
  // long one is remembered as refused) is a refusal like the others.
  TlkResult hr = TLK_E_INVALID_COMMAND;
  if (address <= 0xFFFF && (m_legacyCmdMemo & TLK_MEMO_STRLEN_16) == 0) {
    uint8_t request[2];
    const uint16_t a = static_cast<uint16_t>(address);
    std::memcpy(request, &a, 2);
    toTarget(request, 2);
    hr = m_core.SendRecvPacket(kCmdStringLength16, request, 2, answer, 2, TLK_FEATURE_MEMORY);
    if (hr >= 0) {
      have = true;
    } else if (hr == TLK_E_INVALID_COMMAND) {
      m_legacyCmdMemo |= TLK_MEMO_STRLEN_16;
    }
  }
  if (!have && (m_legacyCmdMemo & TLK_MEMO_STRLEN_32) == 0) {
    uint8_t request[4];
    const uint32_t a = static_cast<uint32_t>(address);
    std::memcpy(request, &a, 4);
    toTarget(request, 4);
    hr = m_core.SendRecvPacket(kCmdStringLength32, request, 4, answer, 2, TLK_FEATURE_MEMORY);
    if (hr >= 0) {
      have = true;
    } else if (hr == TLK_E_INVALID_COMMAND) {
      m_legacyCmdMemo |= TLK_MEMO_STRLEN_32;
    }
  }
  *length = have ? Load(answer, 2, m_core.ToHost()) : 0;
  return hr;
}

TlkResult SymbolInfoService::GetStringLengthV4(uint64_t address, uint32_t* length) {
  return m_core.Run(
      TLK_LOGSVC_TARGETINFO, TLK_LOGLVL_BASIC, Preamble::kV4,
      [&]() -> TlkResult {
        uint8_t request[10];
        const uint8_t* requestEnd = ULEBWrite(request, address, 10);
        uint8_t answer[kStringLengthV4ResponseSize] = {};
        uint16_t received = 0;
        const TlkResult hr = m_core.SendRecvPacketV4(
            kCmdStringLengthV4, request, static_cast<uint16_t>(requestEnd - request), answer,
            sizeof answer, &received, TLK_FEATURE_MEMORY);
        if (received == 0) return TLK_E_ENTRY_DATA;
        if (hr < 0) return hr;
        const uint8_t* cursor = answer;
        bool cut = false;
        const uint64_t value = ULEBRead(&cursor, answer + received, 1, &cut);
        *length = static_cast<uint32_t>(value);
        return cut ? TLK_E_ENTRY_DATA : hr;
      },
      "GetStringLengthV4(addr:0x%08llx)", static_cast<unsigned long long>(address));
}

}  // namespace tlk
