// Recorder limits of V4 targets (the core's recorder query) and of legacy
// targets (from the board information's recorder fields).
#include "sampling/recorder_limits.h"

#include "log/tlk_log.h"

namespace tlk {

namespace {

// The query takes the instance as one byte; without this limit, 256 would be narrowed to instance
// 0.
constexpr uint16_t kMaxV4RecorderInstance = 255;

// Nanoseconds per count of each unit of recorderTimeBase (bits 15-14).
constexpr uint64_t kTimeBaseUnitNs[4] = {1000000000ull, 1000000ull, 1000ull, 1ull};

}  // namespace

TlkResult RecorderLimitsService::GetRecorderLimitsV4(uint16_t instance,
                                                     TlkRecorderLimits* limits) {
  return m_core.Run(
      TLK_LOGSVC_RECORDER, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        // The legacy branch comes before the argument checks because the adapter has its own: it
        // accepts instance 0 only, not the V4 range.
        if (!m_core.IsV4()) return GetRecorderLimitsV4Legacy(instance, limits);
        const TlkResult hr = m_core.EnsureV4();
        if (hr < 0) return hr;
        if (limits == nullptr) return TLK_E_BUFFER_POINTER;
        if (instance > kMaxV4RecorderInstance) return TLK_E_TOO_MANY_ENTITIES;
        return m_core.QueryRecorderLimitsV4(static_cast<uint8_t>(instance), limits);
      },
      "GetRecorderLimitsV4(%u)", static_cast<unsigned>(instance));
}

TlkResult RecorderLimitsService::GetRecorderLimitsV4Legacy(uint16_t instance,
                                                           TlkRecorderLimits* limits) {
  return m_core.Run(
      TLK_LOGSVC_SCOPE, TLK_LOGLVL_NORMAL, Preamble::kNone,
      [&]() -> TlkResult {
        if (instance != 0) return TLK_E_NO_RESOURCE_INSTANCE;
        if (limits == nullptr) return TLK_E_BUFFER_POINTER;
        // The board information is read just below, and this frame does not request detection
        // itself, so it must be ensured first.
        const TlkResult hr = m_core.EnsureDetected();
        if (hr < 0) return hr;
        const uint16_t timeBase = m_core.BoardInfo().recorderTimeBase;
        *limits = TlkRecorderLimits{};
        // The low 14 bits are a count and the top two select the unit, so the index stays within 0
        // to 3. For 0x4064 the count is 100 and the unit 1000000 ns, giving 100000000 ns. The
        // table's 64-bit type keeps large products from overflowing.
        limits->baseTimeNs = (timeBase & 0x3FFFu) * kTimeBaseUnitNs[timeBase >> 14];
        limits->bufferSize = m_core.BoardInfo().recorderBufferSize;
        return TLK_S_OK;
      },
      "GetRecorderLimitsV4Legacy(%u)", static_cast<unsigned>(instance));
}

}  // namespace tlk
