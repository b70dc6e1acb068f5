// Recorder limits: how much target memory one recorder instance uses, its
// base sampling period and the overhead the target keeps in the buffer. A V4
// target is asked with the recorder query (0x25, sub-code 0x82); a legacy
// target's limits are derived from its board information.
//
// Threads: both methods run under the session lock; detection calls the V4
// query with the lock already held.
#include <cstring>
#include <mutex>

#include "log/tlk_log.h"
#include "session/tlk_com.h"
#include "session/v4_encoding.h"

namespace {

// V4 recorder query. Request: instance (u8), sub-code (u8). The limits
// response is bufferSize, baseTimeNs, overheadBytes, overheadItems, each a
// V4 unsigned integer.
constexpr uint8_t kCmdRecorderQuery = 0x25;
constexpr uint8_t kSubCodeLimits = 0x82;
constexpr uint16_t kRecorderResponseSize = 253;
constexpr uint16_t kMaxV4RecorderInstance = 255;

// Nanoseconds per count of each unit of recorderTimeBase (bits 15-14).
constexpr uint64_t kTimeBaseUnitNs[4] = {1000000000ull, 1000000ull, 1000ull, 1ull};

}  // namespace

TlkResult CTlkCom::GetRecorderLimitsV4(uint16_t instance, TlkRecorderLimits* limits) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  long result = TLK_E_FAIL;
  CTlkLogger record(this, TLK_LOGSVC_RECORDER, TLK_LOGLVL_NORMAL, &result,
                    "GetRecorderLimitsV4(%u)", static_cast<unsigned>(instance));
  result = EnsureDetected();
  if (result < 0) return static_cast<TlkResult>(result);
  if (!m_targetIsV4) {
    result = GetRecorderLimitsV4Legacy(instance, limits);
    return static_cast<TlkResult>(result);
  }
  result = EnsureV4();
  if (result < 0) return static_cast<TlkResult>(result);
  if (limits == nullptr) {
    result = TLK_E_BUFFER_POINTER;
    return TLK_E_BUFFER_POINTER;
  }
  if (instance > kMaxV4RecorderInstance) {
    result = TLK_E_TOO_MANY_ENTITIES;
    return TLK_E_TOO_MANY_ENTITIES;
  }

  const uint8_t request[2] = {static_cast<uint8_t>(instance), kSubCodeLimits};
  uint8_t response[kRecorderResponseSize] = {};
  uint16_t received = 0;
  result = SendRecvPacketV4(kCmdRecorderQuery, request, sizeof request, response, sizeof response,
                            &received, TLK_FEATURE_MEMORY);
  if (result < 0) return static_cast<TlkResult>(result);

  *limits = TlkRecorderLimits{};
  const uint8_t* cursor = response;
  const uint8_t* end = response + received;
  bool truncated = false;
  limits->bufferSize = static_cast<uint32_t>(tlk::ULEBRead(&cursor, end, 1, &truncated));
  if (!truncated) limits->baseTimeNs = tlk::ULEBRead(&cursor, end, 1, &truncated);
  if (!truncated)
    limits->overheadBytes = static_cast<uint32_t>(tlk::ULEBRead(&cursor, end, 1, &truncated));
  if (!truncated)
    limits->overheadItems = static_cast<uint32_t>(tlk::ULEBRead(&cursor, end, 1, &truncated));
  if (truncated) result = TLK_E_RESPONSE;
  return static_cast<TlkResult>(result);
}

TlkResult CTlkCom::GetRecorderLimitsV4Legacy(uint16_t instance, TlkRecorderLimits* limits) {
  long result = TLK_E_FAIL;
  CTlkLogger record(this, TLK_LOGSVC_SCOPE, TLK_LOGLVL_NORMAL, &result,
                    "GetRecorderLimitsV4Legacy(%u)", static_cast<unsigned>(instance));
  if (instance != 0) {
    result = TLK_E_NO_RESOURCE_INSTANCE;
    return TLK_E_NO_RESOURCE_INSTANCE;
  }
  if (limits == nullptr) {
    result = TLK_E_BUFFER_POINTER;
    return TLK_E_BUFFER_POINTER;
  }
  result = EnsureDetected();
  if (result < 0) return static_cast<TlkResult>(result);

  const uint16_t timeBase = m_boardInfo.recorderTimeBase;
  *limits = TlkRecorderLimits{};
  limits->baseTimeNs = (timeBase & 0x3FFFu) * kTimeBaseUnitNs[timeBase >> 14];
  limits->bufferSize = m_boardInfo.recorderBufferSize;
  result = TLK_S_OK;
  return TLK_S_OK;
}
