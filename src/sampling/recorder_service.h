// RecorderService: the recorders of one session. The exported functions
// address numbered recorder instances of a V4 target with the V4 recorder
// commands; on a legacy target each hands the call to its legacy adapter,
// which serves the one legacy recorder (instance 0) with the legacy
// commands. The service owns the stored legacy setup, the recorder instance
// list (emptied at every detection) and the memo of the legacy recorder
// commands the target refused. Read-back reads target memory through the
// session's memory reads, handed in at construction.
//
// Threads: every method runs in the core's record frame (session lock held
// for its whole run); a read-back is one locked call from the information
// query to the last chunk, so no other thread's exchange falls between its
// chunks.
#ifndef TLKCOM_SAMPLING_RECORDER_SERVICE_H
#define TLKCOM_SAMPLING_RECORDER_SERVICE_H

#include <cstdint>
#include <functional>

#include "sampling/instance_list.h"
#include "session/session_core.h"
#include "tlkcom.h"

namespace tlk {

namespace sampling {

// One variable of the legacy recorder setup.
struct RecVar {
  uint8_t size = 0;
  uint32_t address = 0;
  void* buffer = nullptr;   // only checked: at least totalSamples x size bytes
  uint32_t bufferSize = 0;
};

// The legacy recorder setup.
struct RecSetup {
  uint8_t triggerMode = 0;  // 0 none, 1 condition 1, 2 condition 2
  uint16_t totalSamples = 0;
  uint16_t pretriggerSamples = 0;
  uint16_t timeDivisor = 0;
  uint32_t triggerAddress = 0;
  uint8_t triggerSize = 0;     // 1, 2 or 4
  uint8_t triggerCompare = 0;  // 0 comparison type 1 (or none), 1 type 2 (signed), 3 type 3
  uint32_t triggerThreshold = 0;
};

}  // namespace sampling

class RecorderService final : public DetectionObserver {
 public:
  static constexpr int kMaxLegacyVars = 8;

  // The buffers are read back through the core's memory access.
  explicit RecorderService(SessionCore& core, sampling::SizeAllocator allocate = nullptr);

  RecorderService(const RecorderService&) = delete;
  RecorderService& operator=(const RecorderService&) = delete;

  // The exported recorder functions (recorder_v4.cpp).
  TlkResult SetupRecorderV4(uint16_t instance, const TlkRecorderSetup* setup,
                            const TlkRecorderVar* vars);
  TlkResult ControlRecorderV4(uint16_t instance, int control);
  TlkResult GetRecorderInfoV4(uint16_t instance, TlkRecorderInfo* info);
  TlkResult GetRecorderNameV4(uint16_t instance, char* buffer, int size);
  TlkResult GetRecorderStatusV4(uint16_t instance, uint8_t* state);
  TlkResult ReadRecorderDataV4(uint16_t instance, TlkRecorderInfo* info, void* buffer,
                               uint32_t bufferSize, int convert);

  // The recorder instances belong to one detection.
  void OnDetectionStarted() override { m_recorderInstances.Clear(); }

 private:
  // The legacy recorder (recorder_legacy.cpp), reached only through the
  // adapters. GetRecStatus returns the state 0, 1 or 2 as its result.
  TlkResult SetupRec(int count, const sampling::RecVar* vars, const sampling::RecSetup* setup);
  TlkResult StartRec();
  TlkResult StopRec();
  TlkResult GetRecStatus();
  TlkResult QueryRecorderBufferLegacy(uint32_t* address, uint16_t* startIndex);
  TlkResult SendLegacySetup(int count, const sampling::RecVar* vars,
                            const sampling::RecSetup& setup, bool addr32);

  // The adapters: the exported functions on a legacy target.
  TlkResult SetupRecorderV4Legacy(uint16_t instance, const TlkRecorderSetup* setup,
                                  const TlkRecorderVar* vars);
  TlkResult ControlRecorderV4Legacy(uint16_t instance, int control);
  TlkResult GetRecorderStatusV4Legacy(uint16_t instance, uint8_t* state);
  TlkResult GetRecorderInfoV4Legacy(uint16_t instance, TlkRecorderInfo* info);
  TlkResult ReadRecorderDataV4Legacy(uint16_t instance, TlkRecorderInfo* info, void* buffer,
                                     uint32_t bufferSize, int convert);

  // Reads `total` bytes of a circular buffer into `dest` oldest first: the
  // `offset` bytes from the oldest point to the end, then the rest from the
  // start. `unitBytes` is the size of one address unit (the bus width on a
  // legacy target, 1 on V4); chunks of at most 2048 bytes.
  TlkResult ReadCircular(uint8_t* dest, uint64_t bufferAddress, uint64_t total, uint64_t offset,
                         uint8_t unitBytes, bool v4);

  // The recorder query (0x25) of `instance` with `subCode`, answer into
  // `response`; the caller has checked the instance.
  TlkResult QueryV4(uint16_t instance, uint8_t subCode, uint8_t* response, uint16_t size,
                    uint16_t* received);

  SessionCore& m_core;
  // The last legacy setup the target accepted.
  int32_t m_recVarCount = 0;
  sampling::RecVar m_recVars[kMaxLegacyVars];
  sampling::RecSetup m_recSetup;
  // One entry per V4 recorder instance set up: the sizes of its recorded
  // variables.
  sampling::InstanceList m_recorderInstances;
  // TLK_MEMO_REC_16/_32, TLK_MEMO_RECBUF_16/_32: legacy commands the target
  // refused as "Invalid command."; never sent again by this session.
  uint32_t m_legacyCmdMemo = 0;
};

}  // namespace tlk

#endif  // TLKCOM_SAMPLING_RECORDER_SERVICE_H
