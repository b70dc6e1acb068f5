// The legacy recorder and the adapters through which the recorder functions
// serve a legacy target (instance 0 only), and the circular read-back both
// generations share.
//
// Threads: SetupRec, StartRec, StopRec and GetRecStatus run in the core's
// record frame; the adapters and the buffer query run inside the frame of
// their caller.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sampling/recorder_service.h"

namespace tlk {

namespace {

using sampling::RecSetup;
using sampling::RecVar;

// Legacy recorder commands. Setup 0x09 (16-bit addresses) and 0x0B (32-bit),
// target order throughout:
//   mode (u8), totalSamples (u16), totalSamples - pretriggerSamples - 1
//   (u16), timeDivisor (u16), trigger address (u16 | u32), trigger size
//   (u8), trigger comparison (u8), threshold (4 bytes: little-endian, then
//   its first `trigger size` bytes in target order), N (u8), N times size
//   (u8) and address (u16 | u32).
// Start 0xC1, stop 0xC2, state 0xC3 (the status byte: 0, 1 running,
// 2 data prepared); buffer query 0xC4 (address u16, start index u16) and
// 0xC9 (address u32, start index u16).
constexpr uint8_t kCmdRecSetup16 = 0x09;
constexpr uint8_t kCmdRecSetup32 = 0x0B;
constexpr uint8_t kCmdRecStart = 0xC1;
constexpr uint8_t kCmdRecStop = 0xC2;
constexpr uint8_t kCmdRecState = 0xC3;
constexpr uint8_t kCmdRecBuffer16 = 0xC4;
constexpr uint8_t kCmdRecBuffer32 = 0xC9;
constexpr uint32_t TLK_MEMO_REC_16 = 0x00004000;
constexpr uint32_t TLK_MEMO_REC_32 = 0x00008000;
constexpr uint32_t TLK_MEMO_RECBUF_16 = 0x00010000;
constexpr uint32_t TLK_MEMO_RECBUF_32 = 0x00020000;

// Upper bound on passes of the buffer query, so a target that keeps failing cannot hold the caller
// in the loop.
constexpr int kBufferQueryAttempts = 3;
// Must stay within 16 bits, because ReadCircular narrows each chunk length to uint16_t for the
// memory reads.
constexpr uint32_t kReadBackChunk = 2048;

// The flag counts only from protocol version 3 on; an older target is treated as 16-bit even when
// the flag is set.
bool UsesAddr32(const TlkBoardInfo& info) {
  return info.protocolVersion >= 3 && (info.configFlags & TLK_CFG_ADDR32) != 0;
}

// Appends `value` as `n` bytes in target order.
void PutTarget(std::vector<uint8_t>& out, uint32_t value, size_t n, TlkByteConverter toTarget) {
  // At most 4 bytes fit. They are laid out little-endian first and then reordered in place: 0x1234
  // in 2 bytes becomes 34 12, which a swapping converter turns into 12 34.
  uint8_t bytes[4];
  for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<uint8_t>(value >> (8 * k));
  toTarget(bytes, static_cast<uint16_t>(n));
  out.insert(out.end(), bytes, bytes + n);
}

// The reverse of PutTarget, for n up to 4. It converts a local copy, so the caller's reply bytes
// stay as received.
uint32_t GetTarget(const uint8_t* p, size_t n, TlkByteConverter toHost) {
  uint8_t bytes[4] = {};
  std::memcpy(bytes, p, n);
  toHost(bytes, static_cast<uint16_t>(n));
  uint32_t v = 0;
  for (size_t k = 0; k < n; ++k) v |= static_cast<uint32_t>(bytes[k]) << (8 * k);
  return v;
}

uint32_t SumOfSizes(const RecVar* vars, int count) {
  uint32_t sum = 0;
  for (int i = 0; i < count; ++i) sum += vars[i].size;
  return sum;
}

}  // namespace

RecorderService::RecorderService(SessionCore& core, sampling::SizeAllocator allocate)
    : m_core(core), m_recorderInstances(allocate) {
  // Registration lets each new detection empty the V4 instance list. The stored legacy setup and
  // the command memo are not touched by that callback.
  m_core.AddDetectionObserver(this);
}

// Checks everything before a byte is sent, picks the address width on the way, and stores the
// setup only once the target has accepted it.
TlkResult RecorderService::SetupRec(int count, const RecVar* vars, const RecSetup* setup) {
  return m_core.Run(
      TLK_LOGSVC_RECORDER, TLK_LOGLVL_BASIC, Preamble::kDetected,
      [&]() -> TlkResult {
        // Any missing part selects the stored setup as a whole; given and stored parts are not
        // mixed. Before a first accepted setup the stored count is 0, so the count check below
        // refuses the call.
        const bool fromStored = setup == nullptr || vars == nullptr || count == 0;
        if (fromStored) {
          count = m_recVarCount;
          vars = m_recVars;
          setup = &m_recSetup;
        }
        if (count < 1 || count > kMaxLegacyVars) return TLK_E_TOO_MANY_ENTITIES;

        const TlkBoardInfo& info = m_core.BoardInfo();
        bool addr32 = UsesAddr32(info);
        // One address beyond 16 bits, such as 0x10000, forces the 32-bit form for the whole
        // packet, since all its addresses share one width.
        for (int i = 0; i < count; ++i) {
          if (vars[i].address > 0xFFFF) addr32 = true;
        }
        for (int i = 0; i < count; ++i) {
          const RecVar& v = vars[i];
          if (v.size == 0) return TLK_E_SIZE;
          // Target addresses count bus-width units, so with a width of 2 a size of 3 would end
          // inside a unit. Testing for 0 first avoids a division by zero.
          if (info.busWidth == 0 || v.size % info.busWidth != 0) return TLK_E_SIZE_BUS_WIDTH;
          // A null buffer skips this check. Otherwise 100 samples of a 4-byte variable need at
          // least 400 bytes.
          if (v.buffer != nullptr && v.bufferSize < uint32_t{setup->totalSamples} * v.size) {
            return TLK_E_BUFFER_TOO_SMALL;
          }
        }
        // Trigger fields are checked only when a trigger is in use, so a leftover address in a
        // setup without one does not select the 32-bit form.
        if (setup->triggerMode != 0) {
          if (setup->triggerSize != 1 && setup->triggerSize != 2 && setup->triggerSize != 4) {
            return TLK_E_SIZE;
          }
          if (setup->triggerAddress > 0xFFFF) addr32 = true;
        }
        if (addr32 && info.protocolVersion < 3) return TLK_E_ADDR32_NOT_SUPPORTED;
        // Keeps totalSamples - pretriggerSamples - 1 from going below 0 in the packet: 100 samples
        // with 20 before the trigger send 79, and with 99 they send 0. A total of 0 is refused
        // here as well.
        if (setup->pretriggerSamples >= setup->totalSamples) return TLK_E_ENTRY_DATA;

        const TlkResult hr = SendLegacySetup(count, vars, *setup, addr32);
        // A refused setup leaves the previous one in place. The info and read-back adapters
        // compute their sizes from it, so it has to match what the target is really recording.
        if (hr >= 0 && !fromStored) {
          m_recVarCount = count;
          std::copy(vars, vars + count, m_recVars);
          m_recSetup = *setup;
        }
        return hr;
      },
      "SetupRec(varcount:%d)", count);
}

TlkResult RecorderService::SendLegacySetup(int count, const RecVar* vars, const RecSetup& setup,
                                           bool addr32) {
  const TlkBoardInfo& info = m_core.BoardInfo();
  const TlkByteConverter toTarget = m_core.ToTarget();
  // Builds one packet for either form. The command and addressBytes must agree, because the
  // address width is the only difference in layout between the two.
  auto send = [&](uint8_t cmd, size_t addressBytes) -> TlkResult {
    std::vector<uint8_t> p;
    p.push_back(setup.triggerMode);
    PutTarget(p, setup.totalSamples, 2, toTarget);
    PutTarget(p, static_cast<uint16_t>(setup.totalSamples - setup.pretriggerSamples - 1), 2,
              toTarget);
    PutTarget(p, setup.timeDivisor, 2, toTarget);
    PutTarget(p, setup.triggerAddress, addressBytes, toTarget);
    p.push_back(setup.triggerSize);
    p.push_back(setup.triggerCompare);
    uint8_t threshold[4];
    for (size_t k = 0; k < 4; ++k) threshold[k] = static_cast<uint8_t>(setup.triggerThreshold >> (8 * k));
    // Only the bytes the trigger compares are reordered: 0x1234 with size 2 goes from 34 12 00 00
    // to 12 34 00 00 on a swapping target. The cap at 4 protects the array, as the size is
    // unchecked when there is no trigger.
    toTarget(threshold, std::min<uint16_t>(setup.triggerSize, 4));
    p.insert(p.end(), threshold, threshold + 4);
    p.push_back(static_cast<uint8_t>(count));
    for (int i = 0; i < count; ++i) {
      p.push_back(vars[i].size);
      PutTarget(p, vars[i].address, addressBytes, toTarget);
    }
    // Eight variables take 40 bytes with 16-bit addresses and 58 with 32-bit ones. A packet too
    // long for the target's command buffer is refused before sending.
    if (p.size() > info.commandBufferSize) return TLK_E_BUFFER_TOO_SMALL;
    return m_core.SendRecvPacket(cmd, p.data(), static_cast<uint16_t>(p.size()), nullptr, 0,
                                 TLK_FEATURE_RECORDER);
  };

  // This result stands when neither form may be sent, for example when both were refused earlier.
  TlkResult hr = TLK_E_INVALID_COMMAND;
  if (!addr32 && (m_legacyCmdMemo & TLK_MEMO_REC_16) == 0) {
    hr = send(kCmdRecSetup16, 2);
    // Success and every other error end the call here. Only a refused command leads on to the
    // 32-bit form, and the memo spares later setups the futile attempt.
    if (hr != TLK_E_INVALID_COMMAND) return hr;
    m_legacyCmdMemo |= TLK_MEMO_REC_16;
  }
  // Also the fallback for short addresses: they are simply widened to 4 bytes with zeros.
  if (info.protocolVersion >= 3 && (m_legacyCmdMemo & TLK_MEMO_REC_32) == 0) {
    hr = send(kCmdRecSetup32, 4);
    if (hr != TLK_E_INVALID_COMMAND) return hr;
    m_legacyCmdMemo |= TLK_MEMO_REC_32;
  }
  return hr;
}

TlkResult RecorderService::StartRec() {
  return m_core.Run(
      TLK_LOGSVC_RECORDER, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() { return m_core.SendRecvPacket(kCmdRecStart, nullptr, 0, nullptr, 0, TLK_FEATURE_RECORDER); },
      "StartRec()");
}

TlkResult RecorderService::StopRec() {
  return m_core.Run(
      TLK_LOGSVC_RECORDER, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() { return m_core.SendRecvPacket(kCmdRecStop, nullptr, 0, nullptr, 0, TLK_FEATURE_RECORDER); },
      "StopRec()");
}

// No response buffer is passed, because the state arrives as the non-negative result of the
// exchange. Callers must therefore test for a negative value, not compare with TLK_S_OK.
TlkResult RecorderService::GetRecStatus() {
  return m_core.Run(
      TLK_LOGSVC_POLL, TLK_LOGLVL_VERBOSE, Preamble::kDetected,
      [&]() { return m_core.SendRecvPacket(kCmdRecState, nullptr, 0, nullptr, 0, TLK_FEATURE_RECORDER); },
      "GetRecStatus()");
}

// Asks with the 16-bit command first and moves to the 32-bit one in the same pass if it is
// refused. The outputs are written only on success, so a caller must not use them after an error.
TlkResult RecorderService::QueryRecorderBufferLegacy(uint32_t* address, uint16_t* startIndex) {
  const TlkByteConverter toHost = m_core.ToHost();
  TlkResult hr = TLK_E_INVALID_COMMAND;
  for (int attempt = 0; attempt < kBufferQueryAttempts; ++attempt) {
    bool ask32 = true;
    if ((m_legacyCmdMemo & TLK_MEMO_RECBUF_16) == 0) {
      // The reply is 2 bytes of address followed by 2 bytes of start index; the 32-bit reply below
      // has 4 and 2.
      uint8_t r[4] = {};
      hr = m_core.SendRecvPacket(kCmdRecBuffer16, nullptr, 0, r, sizeof r, TLK_FEATURE_RECORDER);
      if (hr == TLK_E_INVALID_COMMAND) {
        m_legacyCmdMemo |= TLK_MEMO_RECBUF_16;
      } else {
        // Any answer but a refusal means the target knows the 16-bit command. An error then goes
        // round the loop to ask again, up to the attempt limit.
        ask32 = false;
        if (hr >= 0) {
          *address = GetTarget(r, 2, toHost);
          *startIndex = static_cast<uint16_t>(GetTarget(r + 2, 2, toHost));
        }
      }
    } else if (hr != TLK_E_INVALID_COMMAND) {
      ask32 = false;
    }
    if (ask32) {
      // With both memo bits set, this returns without any exchange with the target.
      if (m_core.BoardInfo().protocolVersion < 3 || (m_legacyCmdMemo & TLK_MEMO_RECBUF_32) != 0) {
        return TLK_E_INVALID_COMMAND;
      }
      uint8_t r[6] = {};
      hr = m_core.SendRecvPacket(kCmdRecBuffer32, nullptr, 0, r, sizeof r, TLK_FEATURE_RECORDER);
      if (hr == TLK_E_INVALID_COMMAND) {
        m_legacyCmdMemo |= TLK_MEMO_RECBUF_32;
        return hr;
      }
      if (hr >= 0) {
        *address = GetTarget(r, 4, toHost);
        *startIndex = static_cast<uint16_t>(GetTarget(r + 4, 2, toHost));
      }
    }
    if (hr >= 0) return hr;
  }
  return hr;
}

// Turns a V4 setup into the single-trigger legacy form and refuses whatever that form cannot
// express. This frame requests no detection; the nested SetupRec frame does.
TlkResult RecorderService::SetupRecorderV4Legacy(uint16_t instance, const TlkRecorderSetup* setup,
                                                 const TlkRecorderVar* vars) {
  return m_core.Run(
      TLK_LOGSVC_SCOPE, TLK_LOGLVL_NORMAL, Preamble::kNone,
      [&]() -> TlkResult {
        if (instance != 0) return TLK_E_NO_RESOURCE_INSTANCE;
        if (setup == nullptr || (setup->varCount != 0 && vars == nullptr)) return TLK_E_BUFFER_POINTER;
        // These fields are 16 bits wide in the legacy packet. Without the check, 70000 samples
        // would be narrowed to 4464.
        if (setup->totalSamples > 0xFFFF || setup->pretriggerSamples > 0xFFFF ||
            setup->timeDivisor > 0xFFFF) {
          return TLK_E_V4_ONLY;
        }
        RecSetup rec;
        rec.totalSamples = static_cast<uint16_t>(setup->totalSamples);
        rec.pretriggerSamples = static_cast<uint16_t>(setup->pretriggerSamples);
        rec.timeDivisor = static_cast<uint16_t>(setup->timeDivisor);

        // The entries keep null buffers, so SetupRec skips its buffer size check; the data is
        // fetched later by ReadRecorderDataV4Legacy.
        RecVar recorded[kMaxLegacyVars];
        int n = 0;
        for (int i = 0; i < setup->varCount; ++i) {
          const TlkRecorderVar& v = vars[i];
          if ((v.address >> 32) != 0) return TLK_E_ADDR64_NOT_SUPPORTED;
          // A trigger-only variable takes no slot in the list but still runs through the trigger
          // code below.
          if ((v.flags & TLK_RECVAR_TRIGGER_ONLY) == 0) {
            // The list holds 8: a ninth recorded variable is refused before
            // it is written anywhere.
            if (n == kMaxLegacyVars) return TLK_E_TOO_MANY_ENTITIES;
            recorded[n].size = v.size;
            recorded[n].address = static_cast<uint32_t>(v.address);
            ++n;
          }
          if (v.flags == 0) continue;
          const bool both = (v.flags & TLK_RECVAR_TRIG_COND1) != 0 && (v.flags & TLK_RECVAR_TRIG_COND2) != 0;
          if ((v.flags & 0xC0) != 0 || both) return TLK_E_V4_ONLY;
          if (v.size != 1 && v.size != 2 && v.size != 4) return TLK_E_V4_ONLY;
          // The legacy setup has room for one trigger, and a mode other than 0 shows it is taken.
          // A variable with neither condition bit leaves the mode at 0, so a later one can still
          // supply the trigger.
          if (rec.triggerMode != 0) return TLK_E_V4_ONLY;
          rec.triggerMode = (v.flags & TLK_RECVAR_TRIG_COND1) ? 1 : (v.flags & TLK_RECVAR_TRIG_COND2) ? 2 : 0;
          rec.triggerAddress = static_cast<uint32_t>(v.address);
          // The low 32 bits suffice, as the size check above limits a trigger variable to 4 bytes.
          rec.triggerThreshold = static_cast<uint32_t>(v.threshold);
          rec.triggerSize = v.size;
          const uint8_t cmp = v.flags & TLK_RECVAR_CMP_MASK;
          // Comparison 2 becomes legacy value 1 and 3 stays 3; all others become 0.
          rec.triggerCompare = cmp == 2 ? 1 : cmp == 3 ? 3 : 0;
        }
        // Needed before the call: with a count of 0, SetupRec would resend the stored setup
        // instead of refusing a list made up of trigger-only variables.
        if (n < 1) return TLK_E_TOO_MANY_ENTITIES;
        return SetupRec(n, recorded, &rec);
      },
      "SetupRecorderV4Legacy(%u)", static_cast<unsigned>(instance));
}

// A control value other than start or stop succeeds without sending anything to the target.
TlkResult RecorderService::ControlRecorderV4Legacy(uint16_t instance, int control) {
  return m_core.Run(
      TLK_LOGSVC_SCOPE, TLK_LOGLVL_NORMAL, Preamble::kNone,
      [&]() -> TlkResult {
        if (instance != 0) return TLK_E_NO_RESOURCE_INSTANCE;
        if (control == TLK_RECCTL_START) return StartRec();
        if (control == TLK_RECCTL_STOP) return StopRec();
        return TLK_S_OK;
      },
      "ControlRecorderV4Legacy(%u)", static_cast<unsigned>(instance));
}

TlkResult RecorderService::GetRecorderStatusV4Legacy(uint16_t instance, uint8_t* state) {
  return m_core.Run(
      TLK_LOGSVC_SCOPE, TLK_LOGLVL_NORMAL, Preamble::kNone,
      [&]() -> TlkResult {
        if (instance != 0) return TLK_E_NO_RESOURCE_INSTANCE;
        if (state == nullptr) return TLK_E_BUFFER_POINTER;
        const TlkResult hr = GetRecStatus();
        // Negative is an error and leaves the state unwritten. Of the rest, 1 maps to running, 2
        // to prepared and anything else to idle.
        if (hr < 0) return hr;
        *state = hr == 1 ? TLK_RECSTATE_RUNNING : hr == 2 ? TLK_RECSTATE_PREPARED : TLK_RECSTATE_IDLE;
        return TLK_S_OK;
      },
      "GetRecorderStatusV4Legacy(%u)", static_cast<unsigned>(instance));
}

TlkResult RecorderService::GetRecorderInfoV4Legacy(uint16_t instance, TlkRecorderInfo* info) {
  return m_core.Run(
      TLK_LOGSVC_SCOPE, TLK_LOGLVL_NORMAL, Preamble::kNone,
      [&]() -> TlkResult {
        if (instance != 0) return TLK_E_NO_RESOURCE_INSTANCE;
        if (info == nullptr) return TLK_E_BUFFER_POINTER;
        // This frame asks for no detection itself, so it has to be ensured before the answer is
        // put together.
        TlkResult hr = m_core.EnsureDetected();
        if (hr < 0) return hr;
        // Sizes and counts come from the last accepted setup, not from the target: variables of 2
        // and 4 bytes with 100 samples give a point size of 6 and a point count of 100. Before any
        // setup all three are 0.
        info->pointSize = SumOfSizes(m_recVars, m_recVarCount);
        info->pointCount = m_recSetup.totalSamples;
        info->varCount = static_cast<uint16_t>(m_recVarCount);
        // A failure from here on leaves the fields above already filled in, so the structure is
        // complete only when the result is not negative.
        hr = GetRecorderStatusV4Legacy(instance, &info->status);
        if (hr < 0) return hr;
        uint32_t address = 0;
        uint16_t start = 0;
        hr = QueryRecorderBufferLegacy(&address, &start);
        if (hr < 0) return hr;
        info->bufferAddress = address;
        info->startIndex = start;
        return hr;
      },
      "GetRecorderInfoV4Legacy(%u)", static_cast<unsigned>(instance));
}

TlkResult RecorderService::ReadRecorderDataV4Legacy(uint16_t instance, TlkRecorderInfo* info,
                                                    void* buffer, uint32_t bufferSize, int convert) {
  return m_core.Run(
      TLK_LOGSVC_SCOPE, TLK_LOGLVL_NORMAL, Preamble::kNone,
      [&]() -> TlkResult {
        if (instance != 0) return TLK_E_NO_RESOURCE_INSTANCE;
        // Queried into a local so that the caller's structure is written only after the whole
        // query succeeded, and so that info may be null.
        TlkRecorderInfo local{};
        TlkResult hr = GetRecorderInfoV4(instance, &local);
        if (hr < 0) return hr;
        if (info != nullptr) *info = local;

        const uint64_t pointSize = SumOfSizes(m_recVars, m_recVarCount);
        if (m_recVarCount <= 0 || pointSize == 0) return TLK_E_UNEXPECTED;
        const uint64_t pointCount = m_recSetup.totalSamples;
        const uint64_t total = pointSize * pointCount;
        // The size must match exactly; a larger buffer is refused too. Points of 6 bytes and 100
        // samples require 600.
        if (buffer == nullptr || bufferSize != total) return TLK_E_INVALID_BUFFER;
        // The start index is the target's: it must lie inside the buffer.
        if (local.startIndex > pointCount) return TLK_E_ENTRY_DATA;

        auto* dest = static_cast<uint8_t*>(buffer);
        // With 6-byte points, 100 samples and start index 30, the offset is 180: 420 bytes are
        // read from there, then 180 from the start. An index equal to the point count gives an
        // empty first run and one full pass from the start.
        hr = ReadCircular(dest, local.bufferAddress, total, pointSize * local.startIndex,
                          m_core.BoardInfo().busWidth, false);
        if (hr < 0) return hr;
        // Done in place after the whole read. Each variable is converted separately with its own
        // size, because byte order applies within a value and not across a point.
        if (convert != 0) {
          const TlkByteConverter toHost = m_core.ToHost();
          uint8_t* at = dest;
          for (uint64_t p = 0; p < pointCount; ++p) {
            for (int i = 0; i < m_recVarCount; ++i) {
              toHost(at, m_recVars[i].size);
              at += m_recVars[i].size;
            }
          }
        }
        return hr;
      },
      "ReadRecorderDataV4Legacy(%u)", static_cast<unsigned>(instance));
}

TlkResult RecorderService::ReadCircular(uint8_t* dest, uint64_t bufferAddress, uint64_t total,
                                        uint64_t offset, uint8_t unitBytes, bool v4) {
  MemoryAccess& memory = m_core.Memory();
  // Guards the division in the address computation below.
  if (unitBytes == 0) return TLK_E_SIZE_BUS_WIDTH;
  TlkResult hr = TLK_S_OK;
  // Oldest part first: from the oldest point to the end, then from the start.
  const uint64_t runs[2][2] = {{offset, total - offset}, {0, offset}};
  // Runs on across both parts so that they join up in dest, while done restarts with each part.
  uint64_t written = 0;
  for (const auto& run : runs) {
    // A part of length 0 is skipped. One of 5000 bytes is read in chunks of 2048, 2048 and 904.
    for (uint64_t done = 0; done < run[1];) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kReadBackChunk, run[1] - done));
      // Addresses count in address units; every offset here is a whole
      // number of units because every size is.
      const uint64_t address = bufferAddress + (run[0] + done) / unitBytes;
      // The caller's v4 flag picks the memory read that suits the target. With 2-byte units, a
      // buffer at 0x1000 and byte offset 180, the address passed is 0x105A.
      hr = v4 ? memory.ReadDataMemV4(dest + written, address, static_cast<uint16_t>(n))
              : memory.ReadDataMem(dest + written, address, static_cast<uint16_t>(n));
      // A failed chunk ends the read at once; dest then holds only the chunks before it.
      if (hr < 0) return hr;
      done += n;
      written += n;
    }
  }
  return hr;
}

}  // namespace tlk
