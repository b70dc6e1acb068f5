// RecorderLimitsService: how much target memory one recorder instance uses,
// its base sampling period and the overhead the target keeps in the buffer.
// A V4 target is asked with the recorder query; a legacy target's limits are
// derived from its board information. Stateless beyond the core.
//
// Threads: both methods run in the core's record frame (session lock held).
#ifndef TLKCOM_SAMPLING_RECORDER_LIMITS_H
#define TLKCOM_SAMPLING_RECORDER_LIMITS_H

#include <cstdint>

#include "session/session_core.h"
#include "tlkcom.h"

namespace tlk {

class RecorderLimitsService {
 public:
  explicit RecorderLimitsService(SessionCore& core) : m_core(core) {}

  RecorderLimitsService(const RecorderLimitsService&) = delete;
  RecorderLimitsService& operator=(const RecorderLimitsService&) = delete;

  // TlkGetRecorderLimits: detection first; a legacy target is answered by
  // GetRecorderLimitsV4Legacy.
  TlkResult GetRecorderLimitsV4(uint16_t instance, TlkRecorderLimits* limits);
  // The limits of the one recorder of a legacy target (instance 0).
  TlkResult GetRecorderLimitsV4Legacy(uint16_t instance, TlkRecorderLimits* limits);

 private:
  SessionCore& m_core;
};

}  // namespace tlk

#endif  // TLKCOM_SAMPLING_RECORDER_LIMITS_H
