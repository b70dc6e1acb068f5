// The recorder functions callers see: V4 recorder instances with the V4
// commands, each handing the call to its legacy adapter on a legacy target.
//
// Threads: every method runs in the core's record frame; the read-back's
// information query and memory reads run inside it.
#include <algorithm>
#include <cstring>

#include "sampling/recorder_service.h"
#include "sampling/setup_packer.h"
#include "session/v4_encoding.h"

namespace tlk {

namespace {

using sampling::InstanceEntry;

// V4 recorder setup and control, 0x24: instance, then items of tag, length
// L (the bytes after L) and value:
//   0x01: varCount (u8), totalSamples, pretriggerSamples, timeDivisor (V4
//         unsigned each);
//   0x02: variable index (u8), address (V4 unsigned), size (u8), flags (u8),
//         threshold (V4 signed for a signed comparison, else V4 unsigned);
//   0x03 / 0x04 (L = 0): start / stop.
// Query 0x25: instance, sub-code (0x81 name, 0x83 information, 0x84 state).
constexpr uint8_t kCmdRecorderSetup = 0x24;
constexpr uint8_t kCmdRecorderQuery = 0x25;
constexpr uint8_t kTagHead = 0x01;
constexpr uint8_t kTagVariable = 0x02;
constexpr uint8_t kTagStart = 0x03;
constexpr uint8_t kTagStop = 0x04;
constexpr uint8_t kQueryName = 0x81;
constexpr uint8_t kQueryInfo = 0x83;
constexpr uint8_t kQueryState = 0x84;
constexpr uint16_t kQueryResponseSize = 253;
constexpr uint16_t kStateResponseSize = 14;

constexpr uint16_t kMaxInstance = 255;
// Upper bound on one read-back: ReadRecorderDataV4 refuses a larger total computed from the
// target's figures before it reads any sample memory.
constexpr uint64_t kMaxReadBack = 0x1000000;  // 16 MiB

// The threshold of a variable item as the V4 integer the flags ask for.
uint8_t* PutThreshold(uint8_t* p, const TlkRecorderVar& v) {
  // A raw threshold goes out unmasked and unsigned, whatever the variable's size or comparison
  // type.
  if ((v.flags & TLK_RECVAR_RAW_THRESHOLD) != 0) return ULEBWrite(p, v.threshold, kV4IntMaxBytes);
  const unsigned bits = 8u * v.size;
  // Only the bits that fit the variable are kept: with size 1, a threshold of 0x1FF is sent as
  // 0xFF. The 64-bit case is separate because shifting a 64-bit value by 64 is undefined.
  const uint64_t low = bits >= 64 ? v.threshold : v.threshold & ((uint64_t{1} << bits) - 1);
  if ((v.flags & TLK_RECVAR_CMP_MASK) == TLK_RECVAR_CMP_SIGNED) {
    const unsigned shift = 64u - bits;
    // Sign-extends from the variable's width by moving its top bit to bit 63 and shifting back
    // arithmetically. With size 1 and low 0xFF, the shift is 56 and the result is -1; 0x7F stays
    // 127.
    const int64_t extended = static_cast<int64_t>(low << shift) >> shift;
    return SLEBWrite(p, extended, kV4IntMaxBytes);
  }
  return ULEBWrite(p, low, kV4IntMaxBytes);
}

}  // namespace

// Sets up one recorder instance in three stages: check everything that can be refused locally,
// store the sizes of the recorded variables, then send the head item followed by the variable
// items. The stored sizes are what ReadRecorderDataV4 later uses to check and convert the samples,
// so they must match the order of the recorded variables.
TlkResult RecorderService::SetupRecorderV4(uint16_t instance, const TlkRecorderSetup* setup,
                                           const TlkRecorderVar* vars) {
  return m_core.Run(
      TLK_LOGSVC_RECORDER, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        if (!m_core.IsV4()) return SetupRecorderV4Legacy(instance, setup, vars);
        TlkResult hr = m_core.EnsureV4();
        if (hr < 0) return hr;
        // A zero count with NULL variables passes this test and is refused below as an invalid
        // size instead.
        if (setup == nullptr || (setup->varCount != 0 && vars == nullptr)) return TLK_E_BUFFER_POINTER;
        if (instance > kMaxInstance) return TLK_E_TOO_MANY_ENTITIES;
        const int count = setup->varCount;
        if (count == 0) return TLK_E_INVALID_SIZE;
        int recorded = 0;
        uint32_t pointSize = 0;
        for (int i = 0; i < count; ++i) {
          if (!IsValidSizeV4(vars[i].size)) return TLK_E_INVALID_SIZE;
          // Trigger-only variables need a valid size too, but add nothing to a point. Sizes 4, 2
          // (trigger-only) and 1 give recorded = 2 and pointSize = 5.
          if ((vars[i].flags & TLK_RECVAR_TRIGGER_ONLY) != 0) continue;
          ++recorded;
          pointSize += vars[i].size;
        }
        // A setup made only of trigger-only variables would record nothing, so it is refused like
        // an empty one.
        if (recorded == 0) return TLK_E_INVALID_SIZE;
        // Refusals without traffic come before the stored sizes change.
        const uint16_t limit = sampling::SetupPacketLimit(m_core);
        if (limit < sampling::kSetupPacketMin) return TLK_E_COMMAND_TOO_LONG;

        InstanceEntry* entry = m_recorderInstances.Find(instance, true);
        uint8_t* sizes = entry != nullptr ? m_recorderInstances.ResetSizes(*entry, recorded) : nullptr;
        if (sizes == nullptr) return TLK_E_UNEXPECTED;
        // The index k advances only for recorded variables, so the stored list has no gaps and
        // holds exactly `recorded` sizes.
        for (int i = 0, k = 0; i < count; ++i) {
          if ((vars[i].flags & TLK_RECVAR_TRIGGER_ONLY) == 0) sizes[k++] = vars[i].size;
        }
        // Cross-checks the stored list against the sum taken from the caller's array before any
        // setup packet leaves.
        if (entry->PointSize() != pointSize) return TLK_E_UNEXPECTED;

        // The third byte is a placeholder for the length, which is known only once the three
        // variable-length integers are written.
        uint8_t head[3 + 1 + 3 * kV4IntMaxBytes] = {static_cast<uint8_t>(instance), kTagHead, 0,
                                                    static_cast<uint8_t>(count)};
        uint8_t* p = ULEBWrite(head + 4, setup->totalSamples, kV4IntMaxBytes);
        p = ULEBWrite(p, setup->pretriggerSamples, kV4IntMaxBytes);
        p = ULEBWrite(p, setup->timeDivisor, kV4IntMaxBytes);
        // L leaves out the instance, tag and length bytes. If each integer takes one byte, p -
        // head is 7 and L is 4.
        head[2] = static_cast<uint8_t>(p - head - 3);
        // The head travels in its own packet ahead of the packer's, so the target has the variable
        // count before the first variable item, and a refusal stops the setup here.
        hr = m_core.SendRecvPacketV4(kCmdRecorderSetup, head, static_cast<uint16_t>(p - head), nullptr,
                                     0, nullptr, TLK_FEATURE_RECORDER);
        if (hr < 0) return hr;

        sampling::SetupPacker packer(m_core, kCmdRecorderSetup, static_cast<uint8_t>(instance), limit,
                                     TLK_FEATURE_RECORDER);
        // Every variable is sent, trigger-only ones included, and the index is its position in the
        // caller's array, not its place in the stored size list.
        for (int i = 0; i < count; ++i) {
          uint8_t item[2 + 1 + kV4IntMaxBytes + 2 + kV4IntMaxBytes];
          item[0] = kTagVariable;
          item[2] = static_cast<uint8_t>(i);
          uint8_t* q = ULEBWrite(item + 3, vars[i].address, kV4IntMaxBytes);
          *q++ = vars[i].size;
          *q++ = vars[i].flags;
          q = PutThreshold(q, vars[i]);
          // L counts the bytes after itself. With a one-byte address and a one-byte threshold the
          // item is 7 bytes long and L is 5.
          item[1] = static_cast<uint8_t>(q - item - 2);
          // An error from Add belongs to the packet of earlier items it had to send first; the
          // current item has not been sent yet.
          hr = packer.Add(item, static_cast<size_t>(q - item));
          if (hr < 0) return hr;
        }
        // The last items are still waiting in the packer, so without this call they would never
        // reach the target.
        return packer.Finish();
      },
      "SetupRecorderV4(%u)", static_cast<unsigned>(instance));
}

// Starts or stops an instance with a single item of length 0, under the same command as the setup.
TlkResult RecorderService::ControlRecorderV4(uint16_t instance, int control) {
  return m_core.Run(
      TLK_LOGSVC_RECORDER, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        if (!m_core.IsV4()) return ControlRecorderV4Legacy(instance, control);
        const TlkResult hr = m_core.EnsureV4();
        if (hr < 0) return hr;
        if (instance > kMaxInstance) return TLK_E_TOO_MANY_ENTITIES;
        // No control packet is sent for this value, but the target and instance checks above still
        // apply.
        if (control == TLK_RECCTL_NONE) return TLK_S_OK;
        if (control != TLK_RECCTL_START && control != TLK_RECCTL_STOP) return TLK_E_NOT_IMPLEMENTED;
        const uint8_t request[3] = {static_cast<uint8_t>(instance),
                                    control == TLK_RECCTL_START ? kTagStart : kTagStop, 0};
        return m_core.SendRecvPacketV4(kCmdRecorderSetup, request, sizeof request, nullptr, 0, nullptr,
                                       TLK_FEATURE_RECORDER);
      },
      "ControlRecorderV4(%u, %u)", static_cast<unsigned>(instance), static_cast<unsigned>(control));
}

// Queries the instance and decodes two fixed bytes followed by four variable-length integers. The
// caller's structure is untouched if the query fails; on a truncated answer it holds the fields
// decoded up to that point.
TlkResult RecorderService::GetRecorderInfoV4(uint16_t instance, TlkRecorderInfo* info) {
  return m_core.Run(
      TLK_LOGSVC_RECORDER, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        if (!m_core.IsV4()) return GetRecorderInfoV4Legacy(instance, info);
        TlkResult hr = m_core.EnsureV4();
        if (hr < 0) return hr;
        if (info == nullptr) return TLK_E_BUFFER_POINTER;
        if (instance > kMaxInstance) return TLK_E_TOO_MANY_ENTITIES;
        uint8_t r[kQueryResponseSize] = {};
        uint16_t received = 0;
        hr = QueryV4(instance, kQueryInfo, r, sizeof r, &received);
        if (hr < 0) return hr;

        *info = TlkRecorderInfo{};
        info->status = r[0];
        info->varCount = r[1];
        // The cursor must not pass the end of a short answer: with one byte received it stops at r
        // + 1, which equals end.
        const uint8_t* cursor = r + std::min<uint16_t>(received, 2);
        const uint8_t* end = r + received;
        bool truncated = received < 2;
        // Each read advances the cursor to the next field, so once one is truncated the later ones
        // have no known start and are skipped.
        if (!truncated) info->bufferAddress = ULEBRead(&cursor, end, 1, &truncated);
        if (!truncated) info->pointSize = static_cast<uint32_t>(ULEBRead(&cursor, end, 1, &truncated));
        if (!truncated) info->pointCount = static_cast<uint32_t>(ULEBRead(&cursor, end, 1, &truncated));
        if (!truncated) info->startIndex = static_cast<uint32_t>(ULEBRead(&cursor, end, 1, &truncated));
        return truncated ? TLK_E_RESPONSE : hr;
      },
      "GetRecorderInfoV4(%u)", static_cast<unsigned>(instance));
}

// Copies the instance's name as a terminated string. This call has no legacy adapter and is
// refused on a legacy target.
TlkResult RecorderService::GetRecorderNameV4(uint16_t instance, char* buffer, int size) {
  return m_core.Run(
      TLK_LOGSVC_RECORDER, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        if (!m_core.IsV4()) return TLK_E_V4_ONLY;
        TlkResult hr = m_core.EnsureV4();
        if (hr < 0) return hr;
        if (buffer == nullptr || size <= 1) return TLK_E_BUFFER_POINTER;
        if (instance > kMaxInstance) return TLK_E_TOO_MANY_ENTITIES;
        uint8_t r[kQueryResponseSize] = {};
        uint16_t received = 0;
        hr = QueryV4(instance, kQueryName, r, sizeof r, &received);
        if (hr < 0) return hr;
        size_t n = received;
        // A name that does not fit is cut but still delivered: 10 bytes into a buffer of 8 give 7
        // characters and the terminator, together with the error code.
        if (n >= static_cast<size_t>(size)) {
          n = static_cast<size_t>(size) - 1;
          hr = TLK_E_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, r, n);
        buffer[n] = '\0';
        return hr;
      },
      "GetRecorderNameV4(%u)", static_cast<unsigned>(instance));
}

TlkResult RecorderService::GetRecorderStatusV4(uint16_t instance, uint8_t* state) {
  return m_core.Run(
      TLK_LOGSVC_RECORDER, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        if (!m_core.IsV4()) return GetRecorderStatusV4Legacy(instance, state);
        TlkResult hr = m_core.EnsureV4();
        if (hr < 0) return hr;
        if (state == nullptr) return TLK_E_BUFFER_POINTER;
        if (instance > kMaxInstance) return TLK_E_TOO_MANY_ENTITIES;
        uint8_t r[kStateResponseSize] = {};
        uint16_t received = 0;
        hr = QueryV4(instance, kQueryState, r, sizeof r, &received);
        if (hr < 0) return hr;
        *state = r[0];
        // The response array starts zeroed, so an empty answer stores 0 in *state and is reported
        // as an error.
        return received == 0 ? TLK_E_RESPONSE : hr;
      },
      "GetRecorderStatusV4(%u)", static_cast<unsigned>(instance));
}

// Reads the whole recording in one call: it asks the target for the buffer's layout, compares that
// with the sizes stored by SetupRecorderV4, reads the circular buffer and, if asked, converts each
// value to host order.
TlkResult RecorderService::ReadRecorderDataV4(uint16_t instance, TlkRecorderInfo* info, void* buffer,
                                              uint32_t bufferSize, int convert) {
  return m_core.Run(
      TLK_LOGSVC_RECORDER, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        if (!m_core.IsV4()) return ReadRecorderDataV4Legacy(instance, info, buffer, bufferSize, convert);
        TlkResult hr = m_core.EnsureV4();
        if (hr < 0) return hr;
        if (instance > kMaxInstance) return TLK_E_TOO_MANY_ENTITIES;
        TlkRecorderInfo local{};
        hr = GetRecorderInfoV4(instance, &local);
        if (hr < 0) return hr;
        // Filled in before the checks below, so the caller gets the target's information even when
        // the data is then refused, for example because the buffer is too small.
        if (info != nullptr) *info = local;

        const InstanceEntry* entry = m_recorderInstances.Find(instance, false);
        // The layout of a point is known only from a setup made through this service; the target's
        // answer gives totals, not the individual sizes.
        if (entry == nullptr || !entry->hasList) return TLK_E_TOO_MANY_ENTITIES;
        // A mismatch means the target's recorder is not the one these sizes describe, and
        // converting with them would swap the wrong bytes.
        if (entry->PointSize() != local.pointSize || entry->count != local.varCount) {
          return TLK_E_ENTRY_DATA;
        }
        // The target's figures, checked wide before anything is read.
        const uint64_t total = uint64_t{local.pointSize} * local.pointCount;
        if (total == 0 || total > kMaxReadBack || local.startIndex > local.pointCount) {
          return TLK_E_ENTRY_DATA;
        }
        if (bufferSize < total) return TLK_E_SIZE;

        auto* dest = static_cast<uint8_t*>(buffer);
        // The start index is turned into a byte offset: 6-byte points with a start index of 200
        // begin at offset 1200.
        hr = ReadCircular(dest, local.bufferAddress, total, uint64_t{local.pointSize} * local.startIndex,
                          1, true);
        if (hr < 0) return hr;
        if (convert != 0) {
          const TlkByteConverter toHost = m_core.ToHost();
          uint8_t* at = dest;
          // Bytes are swapped per value, because swapping a whole point would mix its variables.
          // The walk ends exactly at dest + total, since the stored point size was found equal to
          // the target's.
          for (uint32_t p = 0; p < local.pointCount; ++p) {
            for (int32_t i = 0; i < entry->count; ++i) {
              toHost(at, entry->sizes[i]);
              at += entry->sizes[i];
            }
          }
        }
        return hr;
      },
      "ReadRecorderDataV4(%u)", static_cast<unsigned>(instance));
}

// Sends one information query. The instance is narrowed to a byte here, so callers must have
// checked it against kMaxInstance first.
TlkResult RecorderService::QueryV4(uint16_t instance, uint8_t subCode, uint8_t* response,
                                   uint16_t size, uint16_t* received) {
  const uint8_t request[2] = {static_cast<uint8_t>(instance), subCode};
  return m_core.SendRecvPacketV4(kCmdRecorderQuery, request, sizeof request, response, size, received,
                                 TLK_FEATURE_MEMORY);
}

}  // namespace tlk
