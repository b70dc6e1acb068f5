// ScopeService: the scope of one session. The legacy scope interface
// (TlkSetupScope/TlkReadScope: up to 8 variables, each copied into its own
// caller buffer) and the oscilloscope instances (TlkSetupOscilloscope/
// TlkReadOscilloscopeData: one packed sample per read), each served in the
// target's generation: on a V4 target the legacy scope runs on oscilloscope
// instance 0; on a legacy target the oscilloscope interface serves instance
// 0 with the legacy scope. The service owns the stored legacy setup (buffer
// pointers included), the oscilloscope instance list (emptied at every
// detection) and the memo of the legacy scope commands the target refused.
//
// Threads: every method runs in the core's record frame (session lock held
// for its whole run); the legacy fallbacks run inside their caller's frame.
// A TlkReadScope on one thread writes into the buffers that another thread's
// setup named.
#ifndef TLKCOM_SAMPLING_SCOPE_SERVICE_H
#define TLKCOM_SAMPLING_SCOPE_SERVICE_H

#include <cstdint>

#include "sampling/instance_list.h"
#include "session/session_core.h"
#include "tlkcom.h"

namespace tlk {

class ScopeService final : public DetectionObserver {
 public:
  // Legacy scope variables at most.
  static constexpr int kMaxScopeVars = 8;

  explicit ScopeService(SessionCore& core, sampling::SizeAllocator allocate = nullptr);

  ScopeService(const ScopeService&) = delete;
  ScopeService& operator=(const ScopeService&) = delete;

  // TlkSetupScope: `count` variables, or (NULL or 0) the stored setup again.
  TlkResult SetupScope(int count, const TlkScopeVar* vars);
  // TlkReadScope: one sample into the stored variables' buffers.
  TlkResult ReadScope();
  // TlkSetupOscilloscope / TlkReadOscilloscopeData.
  TlkResult SetupOscilloscopeV4(uint16_t instance, const TlkOscSetup* setup, const TlkOscVar* vars);
  TlkResult ReadOscilloscopeDataV4(uint16_t instance, void* buffer, uint32_t bufferSize, int convert);

  // The oscilloscope instances belong to one detection.
  void OnDetectionStarted() override { m_oscInstances.Clear(); }

 private:
  // The oscilloscope interface on a legacy target (instance 0 only).
  TlkResult SetupOscilloscopeV4Legacy(uint16_t instance, const TlkOscSetup* setup,
                                      const TlkOscVar* vars);
  TlkResult ReadOscilloscopeDataV4Legacy(uint16_t instance, void* buffer, uint32_t bufferSize,
                                         int convert);
  // The legacy setup exchange: 0x08, then 0x0A, with the memo.
  TlkResult SendLegacySetup(int count, const TlkScopeVar* vars, bool addr32);

  SessionCore& m_core;
  // The last legacy scope setup the target accepted.
  int32_t m_scopeVarCount = 0;
  TlkScopeVar m_scopeVars[kMaxScopeVars] = {};
  // One entry per oscilloscope instance set up on a V4 target.
  sampling::InstanceList m_oscInstances;
  // TLK_MEMO_SCOPE_16 / TLK_MEMO_SCOPE_32: the target refused 0x08 / 0x0A
  // as "Invalid command."; never sent again by this session.
  uint32_t m_legacyCmdMemo = 0;
};

}  // namespace tlk

#endif  // TLKCOM_SAMPLING_SCOPE_SERVICE_H
