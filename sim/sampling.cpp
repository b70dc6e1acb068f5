// The recorder engine: instances and buffers made from the board's
// configuration, and the sampling of running recorders at their base time
// times the divisor into a circular buffer in target memory, with the
// pretrigger part and the threshold triggers. Runs under the Target's lock.
#include <algorithm>
#include <cstring>

#include "board.h"

namespace tlksim {

namespace {

// Backlog above which a recorder skips ahead instead of catching up.
constexpr uint64_t kMaxCatchUpSamples = 1u << 20;

// Nanoseconds per count of each unit of the legacy recorder time base
// (bits 15-14).
constexpr uint64_t kTimeBaseUnitNs[4] = {1000000000ull, 1000000ull, 1000ull, 1ull};

// Shifts the value's top bit up to bit 63, then lets the signed right shift copy it back down:
// 0xFFFE of 2 bytes shifts by 48 and comes out as -2. size must be at least 1, since 0 would ask
// for a shift by 64.
int64_t SignExtend(uint64_t raw, uint8_t size) {
  if (size >= 8) return static_cast<int64_t>(raw);
  const unsigned shift = 64u - 8u * size;
  return static_cast<int64_t>(raw << shift) >> shift;
}

// Copies the bits with memcpy, as a pointer cast would break the aliasing rules. A size other than
// 4 is read as a double, so Below admits just 4 and 8.
double AsFloat(uint64_t raw, uint8_t size) {
  if (size == 4) {
    uint32_t bits = static_cast<uint32_t>(raw);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  double d;
  std::memcpy(&d, &raw, 8);
  return d;
}

// a < b under the source's comparison.
bool Below(const TriggerSource& t, uint64_t a, uint64_t b) {
  switch (t.compare) {
    case Compare::Signed: return SignExtend(a, t.size) < SignExtend(b, t.size);
    case Compare::Float:
      if (t.size == 4 || t.size == 8) return AsFloat(a, t.size) < AsFloat(b, t.size);
      return a < b;
    case Compare::Unsigned: break;
  }
  return a < b;
}

// Reaching the threshold counts as crossing it, leaving it does not. With threshold 100, rising
// fires on 99 to 100 but not on 100 to 101; falling fires on 101 to 100 but not on 100 to 99.
bool Crosses(const TriggerSource& t, uint64_t previous, uint64_t current) {
  if (t.rising) return Below(t, previous, t.threshold) && !Below(t, current, t.threshold);
  return Below(t, t.threshold, previous) && !Below(t, t.threshold, current);
}

void TakeSample(Board& board, Recorder& r) {
  const size_t pointSize = r.PointSize();
  uint8_t* point = board.At(r.bufferByteAddress + static_cast<uint64_t>(r.writeIndex) * pointSize);
  for (const SampledVar& v : r.recorded) {
    std::memcpy(point, board.At(v.byteAddress), v.size);
    point += v.size;
  }
  // totalSamples must not be 0 here. Once the buffer has wrapped, writeIndex names the oldest
  // point, which StartIndex relies on.
  r.writeIndex = (r.writeIndex + 1) % r.totalSamples;
  ++r.samplesTaken;

  if (r.state == recstate::kTriggered) {
    if (--r.remainingAfterTrigger == 0) r.state = recstate::kPrepared;
    return;
  }
  // Without trigger sources the recorder fires as soon as the pretrigger part allows it.
  bool fired = r.triggers.empty();
  // The loop has no early exit: each source must refresh its previous value at every sample, also
  // while the pretrigger part fills, or a later test would compare against an old one.
  for (TriggerSource& t : r.triggers) {
    const uint64_t current = board.Load(board.At(t.byteAddress), t.size);
    if (t.havePrevious && Crosses(t, t.previous, current)) fired = true;
    t.previous = current;
    t.havePrevious = true;
  }
  // The trigger counts once the part before it is full.
  if (!fired || r.samplesTaken <= r.pretriggerSamples) return;
  // The trigger sample itself takes one place: 100 samples with 20 before the trigger leave 79 to
  // take. pretriggerSamples must be below totalSamples or this wraps. A result of 0 finishes at
  // once, because the countdown above would wrap from 0.
  r.remainingAfterTrigger = r.totalSamples - r.pretriggerSamples - 1;
  r.state = r.remainingAfterTrigger == 0 ? recstate::kPrepared : recstate::kTriggered;
}

bool Sampling(const Recorder& r) { return r.state == recstate::kRunning || r.state == recstate::kTriggered; }

}  // namespace

bool ScopeSetup::Complete() const {
  return configured && std::all_of(vars.begin(), vars.end(), [](const SampledVar& v) { return v.set; });
}

size_t ScopeSetup::PointSize() const {
  size_t n = 0;
  for (const SampledVar& v : vars) n += v.size;
  return n;
}

// Points are packed without padding, just as TakeSample advances through them.
size_t Recorder::PointSize() const {
  size_t n = 0;
  for (const SampledVar& v : recorded) n += v.size;
  return n;
}

// Both factors are raised to at least 1, since RunRecorders divides by the period and would not
// get past an instant with a period of 0.
uint64_t Recorder::PeriodNs() const { return std::max<uint64_t>(baseTimeNs, 1) * std::max<uint32_t>(timeDivisor, 1); }

uint32_t Recorder::StartIndex() const { return samplesTaken >= totalSamples ? writeIndex : 0; }

void InitSampling(Board& board) {
  const BoardConfig& c = board.config();
  SamplingState& s = board.sampling();
  s = SamplingState{};
  auto place = [&](uint64_t regionAddress, uint64_t regionBytes, uint64_t overhead, uint64_t baseNs) {
    Recorder r;
    r.baseTimeNs = baseNs;
    // A region that does not fit still yields a recorder, with bufferBytes 0, so the list index
    // keeps matching the instance number.
    if (overhead < regionBytes && board.Contains(regionAddress, regionBytes)) {
      r.bufferByteAddress = regionAddress + overhead;
      r.bufferBytes = static_cast<uint32_t>(std::min<uint64_t>(regionBytes - overhead, UINT32_MAX));
    }
    s.recorders.push_back(r);
  };
  if (c.protocolVersion >= 4) {
    s.oscilloscopes.resize(c.scopeCount);
    const RecorderLimits& l = c.recorderLimits;
    const uint64_t overhead = uint64_t{l.overheadBytes} + 8ull * l.overheadItems;
    for (unsigned i = 0; i < c.recorderCount; ++i)
      place(c.recorderBufferAddress + uint64_t{i} * l.bufferSize, l.bufferSize, overhead, l.baseTimeNs);
  } else {
    const uint16_t tb = c.recorderTimeBase;
    // The low 14 bits count units: 0x8064 is 100 units of 1000 ns, so 100000 ns. A count of 0
    // falls back to 1000 ns below.
    const uint64_t baseNs = (tb & 0x3FFFu) * kTimeBaseUnitNs[tb >> 14];
    place(c.recorderBufferAddress, c.recorderBufferSize, 0, baseNs ? baseNs : 1000);
  }
}

void StartRecorder(Board& board, Recorder& r) {
  r.state = recstate::kRunning;
  r.nextSampleNs = board.sampling().nowNs;
  r.writeIndex = 0;
  r.samplesTaken = 0;
  r.remainingAfterTrigger = 0;
  // The first sample of a run just records values, so a change since the previous run cannot fire
  // the trigger.
  for (TriggerSource& t : r.triggers) t.havePrevious = false;
}

void StopRecorder(Recorder& r) {
  // A prepared recorder keeps its state, and with it the finished capture.
  if (Sampling(r)) r.state = recstate::kIdle;
}

void StopAllRecorders(Board& board) {
  for (Recorder& r : board.sampling().recorders) StopRecorder(r);
}

void RunRecorders(Board& board, uint64_t nowNs, const std::function<void(uint64_t)>& moveSignalsTo) {
  std::vector<Recorder>& recorders = board.sampling().recorders;
  for (Recorder& r : recorders) {
    if (r.state != recstate::kRunning || r.nextSampleNs > nowNs) continue;
    const uint64_t period = r.PeriodNs();
    const uint64_t backlog = (nowNs - r.nextSampleNs) / period;
    // Skipping whole periods keeps the sampling grid. Triggered recorders are left out of this, as
    // their remaining samples are already bounded.
    if (backlog > kMaxCatchUpSamples) r.nextSampleNs += (backlog - kMaxCatchUpSamples) * period;
  }
  for (;;) {
    uint64_t t = UINT64_MAX;
    // Picks the earliest instant due among the recorders, so the signals move forward in time and
    // recorders due together share one move.
    for (const Recorder& r : recorders)
      if (Sampling(r) && r.nextSampleNs <= nowNs) t = std::min(t, r.nextSampleNs);
    if (t == UINT64_MAX) return;
    moveSignalsTo(t);
    for (Recorder& r : recorders) {
      if (!Sampling(r) || r.nextSampleNs != t) continue;
      TakeSample(board, r);
      r.nextSampleNs += r.PeriodNs();
    }
  }
}

}  // namespace tlksim
