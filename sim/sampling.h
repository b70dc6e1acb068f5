// The board's sampling services as the command handlers see them: the
// legacy scope, the oscilloscope instances and the recorders with their
// setups and run state. Plain data kept inside the Board; the recorder
// engine (sampling.cpp) moves the recorders along the board's clock. All of
// it runs under the Target's lock.
#ifndef TLKSIM_SAMPLING_H
#define TLKSIM_SAMPLING_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tlksim {

class Board;

// One sampled variable: where it lives and how many bytes it has.
struct SampledVar {
  uint64_t byteAddress = 0;
  uint8_t size = 0;
  bool set = false;  // oscilloscope items may arrive in any order
};

// The legacy scope or one oscilloscope instance.
struct ScopeSetup {
  bool configured = false;  // a setup was accepted
  std::vector<SampledVar> vars;
  bool Complete() const;
  size_t PointSize() const;
};

// Comparison of a trigger value with its threshold.
enum class Compare : uint8_t { Unsigned = 1, Signed = 2, Float = 3 };

// One trigger source: the recorder fires on the first sample, after the
// pretrigger part is full, in which one of its sources crosses its
// threshold in its direction.
struct TriggerSource {
  uint64_t byteAddress = 0;
  uint8_t size = 0;
  Compare compare = Compare::Unsigned;
  bool rising = true;  // condition 1 rises to the threshold, condition 2 falls to it
  uint64_t threshold = 0;  // raw bits, as the target holds a value of `size` bytes
  bool havePrevious = false;
  uint64_t previous = 0;
};

// States of a recorder as the V4 status byte reports them; legacy boards
// report 0 (idle or stopped), 1 (running, before or after the trigger), 2
// (data prepared).
namespace recstate {
constexpr uint8_t kIdle = 1;
constexpr uint8_t kRunning = 2;    // sampling, waiting for the trigger
constexpr uint8_t kTriggered = 3;  // sampling the part after the trigger
constexpr uint8_t kPrepared = 5;   // finished: the buffer holds the capture
}  // namespace recstate

struct Recorder {
  // The region of target memory the recorder owns, and its sampling base.
  uint64_t bufferByteAddress = 0;
  uint32_t bufferBytes = 0;
  uint64_t baseTimeNs = 1000;

  // Setup. A V4 setup arrives over several packets: `expected` items, each
  // stored at its index; the setup is complete when all have arrived.
  bool configured = false;
  uint32_t totalSamples = 0;
  uint32_t pretriggerSamples = 0;
  uint32_t timeDivisor = 1;
  std::vector<SampledVar> recorded;  // in setup order
  std::vector<TriggerSource> triggers;
  // V4 only: every item of the setup, trigger-only ones included.
  struct Item {
    bool set = false;
    bool recorded = false;
    SampledVar var;
    TriggerSource trigger;
    bool isTrigger = false;
  };
  std::vector<Item> items;

  // Run state.
  uint8_t state = recstate::kIdle;
  uint64_t nextSampleNs = 0;
  uint32_t writeIndex = 0;
  uint64_t samplesTaken = 0;
  uint32_t remainingAfterTrigger = 0;

  size_t PointSize() const;
  uint64_t PeriodNs() const;
  // Index of the oldest sample point of the buffer.
  uint32_t StartIndex() const;
};

// Overrides of what the recorder information answers carry, to exercise a
// host's checks of the target's figures (a negative value keeps the true one).
struct RecorderInfoFault {
  int varCountDelta = 0;
  int64_t pointSize = -1;
  int64_t pointCount = -1;
  int64_t startIndex = -1;
};

struct SamplingState {
  ScopeSetup legacyScope;
  std::vector<ScopeSetup> oscilloscopes;  // V4: one per scope instance
  std::vector<Recorder> recorders;        // legacy: one; V4: one per instance
  uint64_t nowNs = 0;                     // the board's time at this request
  RecorderInfoFault infoFault;
};

// Prepares the scope and recorder instances of a board (its buffers, base
// times) from its configuration.
void InitSampling(Board& board);

// Takes every recorder sample due up to `nowNs`: for each sample instant,
// `moveSignalsTo` brings the board's signals to that time, then the running
// recorders sample and test their triggers. A recorder that fell further
// behind than it can catch up with in one go (about a million samples) drops
// the older part of that time.
void RunRecorders(Board& board, uint64_t nowNs, const std::function<void(uint64_t)>& moveSignalsTo);

// Starts (restarts) and stops a recorder at the board's present time.
void StartRecorder(Board& board, Recorder& recorder);
void StopRecorder(Recorder& recorder);

// Stops every recorder (the board's clock was replaced).
void StopAllRecorders(Board& board);

// One item of a V4 oscilloscope or recorder setup packet: a tag, a length
// byte L and L value bytes [value, end).
struct SetupItem {
  uint8_t tag = 0;
  const uint8_t* value = nullptr;
  const uint8_t* end = nullptr;
};
// Takes the item at *at (before `end`) and moves *at past it; false when
// the bytes left hold no whole item.
inline bool NextSetupItem(const uint8_t** at, const uint8_t* end, SetupItem* item) {
  if (end - *at < 2 || end - *at - 2 < (*at)[1]) return false;
  item->tag = (*at)[0];
  item->value = *at + 2;
  item->end = item->value + (*at)[1];
  *at = item->end;
  return true;
}

}  // namespace tlksim

#endif  // TLKSIM_SAMPLING_H
