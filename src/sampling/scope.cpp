// The scope and the oscilloscope instances in both protocol generations.
//
// Threads: every public method runs in the core's record frame; the legacy
// fallbacks and the nested calls between the two interfaces run inside it.
#include <cstring>
#include <vector>

#include "sampling/scope_service.h"
#include "sampling/setup_packer.h"
#include "session/v4_encoding.h"

namespace tlk {

namespace {

using sampling::InstanceEntry;

// Legacy scope setup: N (u8), then N times size (u8) and the address, 16
// bits (0x08) or 32 bits (0x0A), in target order. Read 0xC5: the values
// back to back in setup order.
constexpr uint8_t kCmdScopeSetup16 = 0x08;
constexpr uint8_t kCmdScopeSetup32 = 0x0A;
constexpr uint8_t kCmdScopeRead = 0xC5;
constexpr uint32_t TLK_MEMO_SCOPE_16 = 0x00001000;
constexpr uint32_t TLK_MEMO_SCOPE_32 = 0x00002000;

// V4 oscilloscope setup 0x26: instance, then items of tag, length L (the
// bytes after L) and value: 0x01 (L = 1) the variable count; 0x02 the
// variable index, its address (V4 unsigned) and size. Read 0x27: instance;
// the values of the instance's variables back to back.
constexpr uint8_t kCmdOscSetup = 0x26;
constexpr uint8_t kCmdOscRead = 0x27;
constexpr uint8_t kTagCount = 0x01;
constexpr uint8_t kTagVariable = 0x02;

constexpr uint16_t kMaxInstance = 255;
// Largest sample one oscilloscope read accepts, since the exchange takes its response size as a
// 16-bit value.
constexpr uint32_t kMaxSample = 0xFFFF;

// The flag counts only from protocol version 3 on; an older target is treated as using 16-bit
// addresses even if the bit is set.
bool UsesAddr32(const TlkBoardInfo& info) {
  return info.protocolVersion >= 3 && (info.configFlags & TLK_CFG_ADDR32) != 0;
}

}  // namespace

ScopeService::ScopeService(SessionCore& core, sampling::SizeAllocator allocate)
    : m_core(core), m_oscInstances(allocate) {
  // Registration is what gets OnDetectionStarted called, which empties the instance list so that
  // sizes from one detection are not used after the next.
  m_core.AddDetectionObserver(this);
}

// Sends a scope setup in the target's generation and stores it once accepted. The stored copy
// keeps the caller's buffer pointers, not the buffers, so those must stay valid for as long as
// ReadScope may run on this setup.
TlkResult ScopeService::SetupScope(int count, const TlkScopeVar* vars) {
  return m_core.Run(
      TLK_LOGSVC_SCOPE, TLK_LOGLVL_BASIC, Preamble::kDetected,
      [&]() -> TlkResult {
        const bool fromStored = vars == nullptr || count == 0;
        if (fromStored) {
          count = m_scopeVarCount;
          vars = m_scopeVars;
        }
        // This also catches a request to repeat the stored setup when none exists, because the
        // stored count is then 0.
        if (count < 1 || count > kMaxScopeVars) return TLK_E_TOO_MANY_ENTITIES;

        const TlkBoardInfo& info = m_core.BoardInfo();
        bool addr32 = UsesAddr32(info);
        for (int i = 0; i < count; ++i) {
          // One setup command has a single address width, so one address above 0xFFFF moves all
          // variables to 32 bits.
          if (vars[i].address > 0xFFFF) addr32 = true;
        }
        for (int i = 0; i < count; ++i) {
          if (vars[i].size == 0) return TLK_E_SIZE;
          if (vars[i].size > vars[i].bufferSize) return TLK_E_BUFFER_TOO_SMALL;
        }

        TlkResult hr;
        if (m_core.IsV4()) {
          // The legacy records are translated to an oscilloscope setup on instance 0. The buffers
          // are not passed on; ReadScope distributes the sample itself.
          TlkOscVar osc[kMaxScopeVars] = {};
          for (int i = 0; i < count; ++i) {
            osc[i].address = vars[i].address;
            osc[i].size = vars[i].size;
          }
          TlkOscSetup setup{};
          setup.varCount = static_cast<uint8_t>(count);
          hr = SetupOscilloscopeV4(0, &setup, osc);
        } else {
          if (addr32 && info.protocolVersion < 3) return TLK_E_ADDR32_NOT_SUPPORTED;
          hr = SendLegacySetup(count, vars, addr32);
        }
        // A refused setup leaves the stored one in place. When the stored setup was sent again,
        // vars points at m_scopeVars itself, so copying would be pointless and memcpy does not
        // allow overlap.
        if (hr >= 0 && !fromStored) {
          m_scopeVarCount = count;
          std::memcpy(m_scopeVars, vars, sizeof(TlkScopeVar) * static_cast<size_t>(count));
        }
        return hr;
      },
      "SetupScope(varcount:%d)", count);
}

// Tries the 16-bit command, then the 32-bit one, moving on only when the target answers that it
// does not know the command. Such refusals are remembered in m_legacyCmdMemo, so later setups skip
// the useless exchange.
TlkResult ScopeService::SendLegacySetup(int count, const TlkScopeVar* vars, bool addr32) {
  const TlkBoardInfo& info = m_core.BoardInfo();
  const TlkByteConverter toTarget = m_core.ToTarget();
  auto send = [&](uint8_t cmd, size_t addressBytes) -> TlkResult {
    // Room for the count byte and eight variables of one size byte and four address bytes, 41
    // bytes in all.
    uint8_t payload[1 + kMaxScopeVars * 5];
    size_t len = 0;
    payload[len++] = static_cast<uint8_t>(count);
    for (int i = 0; i < count; ++i) {
      payload[len++] = vars[i].size;
      uint8_t address[4];
      const uint32_t a = vars[i].address;
      // Little-endian first, then into target order as a whole.
      for (size_t k = 0; k < addressBytes; ++k) address[k] = static_cast<uint8_t>(a >> (8 * k));
      // The address is swapped as one value of its full width. 0x1234 is first written as 34 12; a
      // target with the opposite order gets 12 34.
      toTarget(address, static_cast<uint16_t>(addressBytes));
      std::memcpy(payload + len, address, addressBytes);
      len += addressBytes;
    }
    // Checked for each command separately, because the width changes the length: three variables
    // take 10 bytes with 16-bit addresses and 16 bytes with 32-bit ones.
    if (len > info.commandBufferSize) return TLK_E_BUFFER_TOO_SMALL;
    return m_core.SendRecvPacket(cmd, payload, static_cast<uint16_t>(len), nullptr, 0,
                                 TLK_FEATURE_SCOPE);
  };

  // This is the result when neither command may be sent, for instance when both are already marked
  // as refused.
  TlkResult hr = TLK_E_INVALID_COMMAND;
  if (!addr32 && (m_legacyCmdMemo & TLK_MEMO_SCOPE_16) == 0) {
    hr = send(kCmdScopeSetup16, 2);
    // Success and every other error end the attempt here; only an unknown command justifies trying
    // the wider form.
    if (hr != TLK_E_INVALID_COMMAND) return hr;
    m_legacyCmdMemo |= TLK_MEMO_SCOPE_16;
  }
  // Also reached by setups with 16-bit addresses whose first command was refused; their addresses
  // are then sent zero-extended to four bytes.
  if (info.protocolVersion >= 3 && (m_legacyCmdMemo & TLK_MEMO_SCOPE_32) == 0) {
    hr = send(kCmdScopeSetup32, 4);
    if (hr != TLK_E_INVALID_COMMAND) return hr;
    m_legacyCmdMemo |= TLK_MEMO_SCOPE_32;
  }
  return hr;
}

// Fetches one sample into a temporary block and then hands each variable its slice in host order.
// The caller's buffers are written only after the whole exchange has succeeded.
TlkResult ScopeService::ReadScope() {
  return m_core.Run(
      TLK_LOGSVC_POLL, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        if (m_scopeVarCount < 1) return TLK_E_UNEXPECTED;
        uint16_t total = 0;
        for (int i = 0; i < m_scopeVarCount; ++i) {
          // Pointers are NULL after a setup made through the oscilloscope interface on a legacy
          // target, so such a setup cannot be read from here directly.
          if (m_scopeVars[i].buffer == nullptr) return TLK_E_BUFFER_POINTER;
          total = static_cast<uint16_t>(total + m_scopeVars[i].size);
        }
        if (total == 0) return TLK_E_UNEXPECTED;

        // Cleared, so that no byte the target did not send reaches a caller.
        std::vector<uint8_t> sample(total, 0);
        TlkResult hr;
        if (m_core.IsV4()) {
          // Instance 0 may have been set up through the oscilloscope
          // interface since: its sample must be the stored setup's.
          const InstanceEntry* entry = m_oscInstances.Find(0, false);
          // With no entry, as after a new detection, the check is passed over and the read below
          // refuses the instance itself.
          if (entry != nullptr && entry->hasList && entry->PointSize() != total) {
            return TLK_E_ENTRY_DATA;
          }
          // Conversion is left off because the loop below converts each value; doing it twice
          // would restore target order.
          hr = ReadOscilloscopeDataV4(0, sample.data(), total, 0);
        } else {
          hr = m_core.SendRecvPacket(kCmdScopeRead, nullptr, 0, sample.data(), total,
                                     TLK_FEATURE_SCOPE);
        }
        if (hr < 0) return hr;
        const TlkByteConverter toHost = m_core.ToHost();
        size_t at = 0;
        // Values are packed without padding: sizes 2, 4 and 1 are taken from offsets 0, 2 and 6.
        for (int i = 0; i < m_scopeVarCount; ++i) {
          TlkScopeVar& v = m_scopeVars[i];
          std::memcpy(v.buffer, sample.data() + at, v.size);
          toHost(v.buffer, v.size);
          at += v.size;
        }
        return hr;
      },
      "ReadScope()");
}

// Stores the sizes of an instance and sends its setup, the count first and then the variables
// through the packer. SetupScope uses it for instance 0, so either interface can replace the
// other's setup there.
TlkResult ScopeService::SetupOscilloscopeV4(uint16_t instance, const TlkOscSetup* setup,
                                            const TlkOscVar* vars) {
  return m_core.Run(
      TLK_LOGSVC_SCOPE, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        if (!m_core.IsV4()) return SetupOscilloscopeV4Legacy(instance, setup, vars);
        TlkResult hr = m_core.EnsureV4();
        if (hr < 0) return hr;
        if (setup == nullptr || (setup->varCount != 0 && vars == nullptr)) return TLK_E_BUFFER_POINTER;
        if (instance > kMaxInstance) return TLK_E_TOO_MANY_ENTITIES;
        const int count = setup->varCount;
        // Everything that is refused without traffic is refused before the
        // stored sizes change, so they stay those of the target's setup.
        for (int i = 0; i < count; ++i) {
          if (!IsValidSizeV4(vars[i].size)) return TLK_E_SIZE;
        }
        const uint16_t limit = sampling::SetupPacketLimit(m_core);
        if (limit < sampling::kSetupPacketMin) return TLK_E_COMMAND_TOO_LONG;

        InstanceEntry* entry = m_oscInstances.Find(instance, true);
        uint8_t* sizes = entry != nullptr ? m_oscInstances.ResetSizes(*entry, count) : nullptr;
        if (sizes == nullptr) return TLK_E_UNEXPECTED;
        // ReadOscilloscopeDataV4 takes the expected sample length and the value boundaries from
        // this list, so it keeps the order of the items sent below.
        for (int i = 0; i < count; ++i) sizes[i] = vars[i].size;

        const uint8_t first[4] = {static_cast<uint8_t>(instance), kTagCount, 1,
                                  static_cast<uint8_t>(count)};
        hr = m_core.SendRecvPacketV4(kCmdOscSetup, first, sizeof first, nullptr, 0, nullptr,
                                     TLK_FEATURE_SCOPE);
        // With a count of 0 the setup is complete after this packet, as there are no variable
        // items to follow.
        if (hr < 0 || count == 0) return hr;

        sampling::SetupPacker packer(m_core, kCmdOscSetup, static_cast<uint8_t>(instance), limit,
                                     TLK_FEATURE_SCOPE);
        for (int i = 0; i < count; ++i) {
          uint8_t item[3 + kV4IntMaxBytes + 1];
          item[0] = kTagVariable;
          item[2] = static_cast<uint8_t>(i);
          uint8_t* p = ULEBWrite(item + 3, vars[i].address, kV4IntMaxBytes);
          *p++ = vars[i].size;
          // L leaves out the tag and itself: a one-byte address makes the item 5 bytes long and L
          // 3.
          item[1] = static_cast<uint8_t>(p - item - 2);
          // Add may first send a full packet of earlier items, and a failure there ends the setup
          // before this item is queued.
          hr = packer.Add(item, static_cast<size_t>(p - item));
          if (hr < 0) return hr;
        }
        return packer.Finish();
      },
      "SetupOscilloscopeV4(%u)", static_cast<unsigned>(instance));
}

// Reads one packed sample of an instance. The wire format carries no sizes, so the length and the
// value boundaries come from the list stored at setup.
TlkResult ScopeService::ReadOscilloscopeDataV4(uint16_t instance, void* buffer, uint32_t bufferSize,
                                               int convert) {
  return m_core.Run(
      TLK_LOGSVC_SCOPE, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        if (!m_core.IsV4()) return ReadOscilloscopeDataV4Legacy(instance, buffer, bufferSize, convert);
        TlkResult hr = m_core.EnsureV4();
        if (hr < 0) return hr;
        if (buffer == nullptr) return TLK_E_BUFFER_POINTER;
        if (instance > kMaxInstance) return TLK_E_TOO_MANY_ENTITIES;
        const InstanceEntry* entry = m_oscInstances.Find(instance, false);
        if (entry == nullptr || !entry->hasList) return TLK_E_TOO_MANY_ENTITIES;
        const uint32_t pointSize = entry->PointSize();
        // The second limit keeps the cast to 16 bits below from cutting the length.
        if (pointSize > bufferSize || pointSize > kMaxSample) return TLK_E_SIZE;

        const uint8_t request = static_cast<uint8_t>(instance);
        uint16_t received = 0;
        hr = m_core.SendRecvPacketV4(kCmdOscRead, &request, 1, buffer,
                                     static_cast<uint16_t>(pointSize), &received, TLK_FEATURE_MEMORY);
        if (hr < 0) return hr;
        // A sample of another length does not match the stored sizes and is refused before
        // conversion; the buffer may already hold the bytes received.
        if (received != pointSize) return TLK_E_RESPONSE;
        if (convert != 0) {
          const TlkByteConverter toHost = m_core.ToHost();
          auto* at = static_cast<uint8_t*>(buffer);
          for (int32_t i = 0; i < entry->count; ++i) {
            // Each value is converted at its own width, and the pointer then moves by the same
            // size to the next one.
            toHost(at, entry->sizes[i]);
            at += entry->sizes[i];
          }
        }
        return hr;
      },
      "ReadOscilloscopeDataV4(%u)", static_cast<unsigned>(instance));
}

// Serves the oscilloscope setup with the legacy scope by building legacy records and passing them
// to SetupScope, which does the sending and storing.
TlkResult ScopeService::SetupOscilloscopeV4Legacy(uint16_t instance, const TlkOscSetup* setup,
                                                  const TlkOscVar* vars) {
  return m_core.Run(
      TLK_LOGSVC_SCOPE, TLK_LOGLVL_NORMAL, Preamble::kNone,
      [&]() -> TlkResult {
        if (instance != 0) return TLK_E_NO_RESOURCE_INSTANCE;
        if (setup == nullptr || (setup->varCount != 0 && vars == nullptr)) return TLK_E_BUFFER_POINTER;
        const int count = setup->varCount;
        if (count > kMaxScopeVars) return TLK_E_V4_ONLY;
        TlkScopeVar records[kMaxScopeVars] = {};
        for (int i = 0; i < count; ++i) {
          // Must come before the narrowing below, which would otherwise drop the upper half and
          // point at a different address.
          if ((vars[i].address >> 32) != 0) return TLK_E_ADDR64_NOT_SUPPORTED;
          records[i].size = vars[i].size;
          records[i].address = static_cast<uint32_t>(vars[i].address);
          // The oscilloscope interface names its buffer only at read time, so none is stored now.
          // The buffer size equals the variable's size just to satisfy the check in SetupScope.
          records[i].buffer = nullptr;
          records[i].bufferSize = vars[i].size;
        }
        // With a count of 0, NULL is passed and SetupScope sends the stored setup again.
        return SetupScope(count, count > 0 ? records : nullptr);
      },
      "SetupOscilloscopeV4Legacy(%u)", static_cast<unsigned>(instance));
}

// Reads through the legacy scope by lending it the caller's buffer: the stored variables are
// pointed at consecutive slices for the length of one ReadScope call, which yields the same packed
// layout as a V4 read.
TlkResult ScopeService::ReadOscilloscopeDataV4Legacy(uint16_t instance, void* buffer,
                                                     uint32_t bufferSize, int convert) {
  return m_core.Run(
      TLK_LOGSVC_SCOPE, TLK_LOGLVL_NORMAL, Preamble::kNone,
      [&]() -> TlkResult {
        uint32_t total = 0;
        for (int i = 0; i < m_scopeVarCount; ++i) total += m_scopeVars[i].size;
        // Checked before any slice is assigned, so that all of them lie inside the caller's
        // buffer.
        if (total > bufferSize) return TLK_E_SIZE;
        if (buffer == nullptr) return TLK_E_BUFFER_POINTER;

        auto* at = static_cast<uint8_t*>(buffer);
        for (int i = 0; i < m_scopeVarCount; ++i) {
          m_scopeVars[i].buffer = at;
          m_scopeVars[i].bufferSize = bufferSize;
          at += m_scopeVars[i].size;
        }
        const TlkResult hr = ReadScope();
        // ReadScope always delivers host order, so a caller who asked for no conversion needs it
        // undone.
        if (hr >= 0 && convert == 0) {
          // Back to target order: the converter is its own inverse.
          const TlkByteConverter toHost = m_core.ToHost();
          for (int i = 0; i < m_scopeVarCount; ++i) toHost(m_scopeVars[i].buffer, m_scopeVars[i].size);
        }
        // Runs after a failed read too. The caller's buffer is only borrowed, and a pointer left
        // here would let a later ReadScope write into memory that may be gone.
        for (int i = 0; i < m_scopeVarCount; ++i) {
          m_scopeVars[i].buffer = nullptr;
          m_scopeVars[i].bufferSize = 0;
        }
        return hr;
      },
      "ReadOscilloscopeDataV4Legacy(%u)", static_cast<unsigned>(instance));
}

}  // namespace tlk
