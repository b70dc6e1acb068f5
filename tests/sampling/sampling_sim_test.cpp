// The scope, the oscilloscope instances and the recorders through the public
// C API against the virtual target on a pseudo-terminal: every board (legacy
// protocol 2 and 3, both byte orders, bus widths 1 and 2, V4 with several
// instances), refusals that force each fallback, the target's faults, and
// recorder captures checked against the signal formula at the sample times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "sampling/sampling_support.h"

namespace tlk::test {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// The four presets plus a variant of legacy32 with the other byte order and two bytes per address.
// Its preset text is replaced because the tests print it as the trace label.
std::vector<tlksim::BoardConfig> AllBoards() {
  std::vector<tlksim::BoardConfig> boards = {Board("legacy16"), Board("legacy32"), Board("v4"), Board("v4-be")};
  tlksim::BoardConfig c = Board("legacy32");
  c.preset = "legacy32 big-endian, bus width 2";
  c.bigEndian = true;
  c.busWidth = 2;
  boards.push_back(c);
  return boards;
}

// The value of a variable of the board's types from host-order bytes.
double Value(tlksim::VarType type, const uint8_t* p) {
  // memcpy because a value can start at any offset of a packed sample, where a cast pointer could
  // be misaligned. A U64 is exact as a double only up to 2^53.
  switch (type) {
    case tlksim::VarType::U16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case tlksim::VarType::I16: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case tlksim::VarType::U32: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    case tlksim::VarType::F32: { float v; std::memcpy(&v, p, 4); return v; }
    case tlksim::VarType::U64: { uint64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
    default: break;
  }
  // Not fatal: the test is marked as failed and goes on with 0, so a new variable type needs its
  // own case above.
  ADD_FAILURE() << "type not covered";
  return 0;
}

// Turns one value from the target's byte order into the host's by swapping from the ends inwards:
// for 4 bytes, 0 with 3 and 1 with 2. It must be called per variable, not on a whole sample.
void Reverse(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n / 2; ++i) std::swap(p[i], p[n - 1 - i]);
}

// ---- Scope ---------------------------------------------------------------

TEST(ScopeSim, LegacyScopeInterfaceOnEveryBoard) {
  for (const tlksim::BoardConfig& config : AllBoards()) {
    SCOPED_TRACE(config.preset);
    ClockedSim sim(config);
    ASSERT_EQ(sim.openResult(), TLK_S_OK);
    sim.SetNow(1'250'000'000);  // a quarter period into the second second
    const char* names[] = {"counter", "sine", "square"};
    uint8_t buffers[3][8] = {};
    TlkScopeVar vars[3] = {};
    for (int i = 0; i < 3; ++i) {
      vars[i].size = sim.Size(names[i]);
      vars[i].address = static_cast<uint32_t>(sim.Var(names[i]).address);
      vars[i].buffer = buffers[i];
      // The buffers have 8 bytes whatever the variable's size, so this also covers buffers larger
      // than the value.
      vars[i].bufferSize = sizeof buffers[i];
    }
    ASSERT_EQ(TlkSetupScope(sim.handle(), 3, vars), TLK_S_OK);
    ASSERT_EQ(TlkReadScope(sim.handle()), TLK_S_OK);
    for (int i = 0; i < 3; ++i) {
      // Both sides must see the same instant, so the clock may not be moved between the read and
      // ReadVariable. No Reverse is needed on big-endian boards: TlkReadScope delivers host order.
      EXPECT_EQ(Value(sim.Var(names[i]).type, buffers[i]), sim.target().ReadVariable(names[i])) << names[i];
    }
    // The counter counts milliseconds, so 1.25 s reads as 1250, and 1750 after the half second
    // added below.
    EXPECT_EQ(Value(sim.Var("counter").type, buffers[0]), 1250);

    // A re-send of the stored setup keeps the buffers.
    sim.Advance(500'000'000);
    ASSERT_EQ(TlkSetupScope(sim.handle(), 0, nullptr), TLK_S_OK);
    ASSERT_EQ(TlkReadScope(sim.handle()), TLK_S_OK);
    EXPECT_EQ(Value(sim.Var("counter").type, buffers[0]), 1750);

    // The oscilloscope interface reads the same: host order with convert,
    // target order without.
    uint8_t sample[24] = {};
    const uint32_t size = vars[0].size + vars[1].size + vars[2].size;
    // A legacy target does not tell instances apart when reading: 3 and 0 return the same sample.
    // V4 refuses an instance that was not set up, as the next test checks.
    if (!sim.v4()) {
      ASSERT_EQ(TlkReadOscilloscopeData(sim.handle(), 3, sample, size, 1), TLK_S_OK);
      EXPECT_EQ(Value(sim.Var("counter").type, sample), 1750);
      ASSERT_EQ(TlkReadOscilloscopeData(sim.handle(), 0, sample, size, 0), TLK_S_OK);
      // Only the first variable is turned round, because only the counter is compared here.
      if (config.bigEndian) Reverse(sample, vars[0].size);
      EXPECT_EQ(Value(sim.Var("counter").type, sample), 1750);
      // One byte too few is refused as a whole; there is no partial sample.
      EXPECT_EQ(TlkReadOscilloscopeData(sim.handle(), 0, sample, size - 1, 1), TLK_E_SIZE);
    }
  }
}

TEST(ScopeSim, OscilloscopeInstancesOnV4) {
  for (const char* preset : {"v4", "v4-be"}) {
    SCOPED_TRACE(preset);
    tlksim::BoardConfig config = Board(preset);
    // Gives the instances 0 to 2. Instance 1 is left without a setup on purpose for the refusal
    // below.
    config.scopeCount = 3;
    config.mtu = 32;  // several packets per setup
    ClockedSim sim(config);
    sim.SetNow(2'000'000'000);
    const char* names[] = {"counter", "sine", "uptime_us", "square", "ramp", "cosine"};
    TlkOscVar vars[6] = {};
    uint32_t sampleSize = 0;
    for (int i = 0; i < 6; ++i) {
      vars[i].address = sim.Var(names[i]).address;
      vars[i].size = sim.Size(names[i]);
      sampleSize += vars[i].size;
    }
    TlkOscSetup setup{6};
    ASSERT_EQ(TlkSetupOscilloscope(sim.handle(), 2, &setup, vars), TLK_S_OK);
    // A different, shorter list on instance 0. The read of instance 2 that follows must still use
    // its own six sizes.
    TlkOscSetup one{1};
    ASSERT_EQ(TlkSetupOscilloscope(sim.handle(), 0, &one, &vars[1]), TLK_S_OK);

    // Three bytes more than the sample, filled with 0xEE. The call is given the full size and must
    // accept it, yet leave the extra bytes alone.
    std::vector<uint8_t> sample(sampleSize + 3, 0xEE);
    ASSERT_EQ(TlkReadOscilloscopeData(sim.handle(), 2, sample.data(), static_cast<uint32_t>(sample.size()), 1),
              TLK_S_OK);
    // The values are packed in setup order without padding, so each one starts where the sizes
    // before it end.
    size_t at = 0;
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(Value(sim.Var(names[i]).type, &sample[at]), sim.target().ReadVariable(names[i])) << names[i];
      at += vars[i].size;
    }
    EXPECT_EQ(sample[sampleSize], 0xEE);  // nothing beyond the sample
    ASSERT_EQ(TlkReadOscilloscopeData(sim.handle(), 0, sample.data(), 4, 0), TLK_S_OK);
    if (config.bigEndian) Reverse(sample.data(), 4);
    EXPECT_EQ(Value(tlksim::VarType::F32, sample.data()), sim.target().ReadVariable("sine"));

    // Instance 1 exists on the board but has no setup, and 256 does not fit the one-byte instance
    // number of the requests. Both give the same code.
    EXPECT_EQ(TlkReadOscilloscopeData(sim.handle(), 1, sample.data(), 64, 1), TLK_E_TOO_MANY_ENTITIES);
    EXPECT_EQ(TlkReadOscilloscopeData(sim.handle(), 256, sample.data(), 64, 1), TLK_E_TOO_MANY_ENTITIES);
    EXPECT_EQ(TlkReadOscilloscopeData(sim.handle(), 2, sample.data(), sampleSize - 1, 1), TLK_E_SIZE);
    EXPECT_EQ(TlkReadOscilloscopeData(sim.handle(), 2, nullptr, 64, 1), TLK_E_BUFFER_POINTER);

    // The instance lists belong to one detection.
    TlkBoardInfo info;
    ASSERT_EQ(TlkDetect(sim.handle(), &info), TLK_S_OK);
    EXPECT_EQ(TlkReadOscilloscopeData(sim.handle(), 2, sample.data(), 64, 1), TLK_E_TOO_MANY_ENTITIES);
  }
}

// A setup refused before any traffic leaves the stored sizes as the target
// has them; a V4 scope read whose instance 0 was set up differently since
// hands out nothing.
TEST(ScopeSim, RefusedSetupsKeepHostAndTargetInStep) {
  ClockedSim sim(Board("v4"));
  sim.SetNow(300'000'000);
  TlkOscVar vars[2] = {{sim.Var("counter").address, 4}, {sim.Var("sine").address, 4}};
  TlkOscSetup two{2};
  ASSERT_EQ(TlkSetupOscilloscope(sim.handle(), 0, &two, vars), TLK_S_OK);
  // The first two entries are valid and only the third has a size the call refuses. The whole
  // setup must be rejected before a packet goes out, or the target would hold a different list
  // from the host.
  TlkOscVar bad[3] = {vars[0], vars[1], {sim.Var("uptime_us").address, 3}};
  TlkOscSetup three{3};
  PacketLog log;
  EXPECT_EQ(TlkSetupOscilloscope(sim.handle(), 0, &three, bad), TLK_E_SIZE);
  EXPECT_TRUE(log.Commands().empty());
  uint8_t sample[8];
  // Succeeds with 8 bytes only if the host still has the two old sizes of 4; the counter at 0.3 s
  // is 300.
  ASSERT_EQ(TlkReadOscilloscopeData(sim.handle(), 0, sample, sizeof sample, 1), TLK_S_OK);
  EXPECT_EQ(Value(tlksim::VarType::U32, sample), 300);

  // Known contents, so that the checks at the end can tell an untouched buffer from a written one.
  uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  TlkScopeVar scope[2] = {{4, static_cast<uint32_t>(vars[0].address), a, 4},
                          {4, static_cast<uint32_t>(vars[1].address), b, 4}};
  ASSERT_EQ(TlkSetupScope(sim.handle(), 2, scope), TLK_S_OK);
  TlkOscSetup one{1};
  // Instance 0 now delivers one value of 4 bytes, while the two scope buffers expect 8. The read
  // has to fail before it fills even the first of them.
  ASSERT_EQ(TlkSetupOscilloscope(sim.handle(), 0, &one, vars), TLK_S_OK);
  EXPECT_EQ(TlkReadScope(sim.handle()), TLK_E_ENTRY_DATA);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(b[0], 5);
}

TEST(ScopeSim, LegacyFallbacksAndRefusals) {
  // Version 3 without 0x08: the same call goes on with 0x0A, later calls
  // start there.
  tlksim::Faults refuse08;
  // The simulated target answers the commands listed here with a refusal; all others work as
  // usual.
  refuse08.refused = {0x08};
  ClockedSim v3(Board("legacy32"), refuse08);
  uint8_t buffer[4];
  TlkScopeVar var{4, static_cast<uint32_t>(v3.Var("counter").address), buffer, 4};
  PacketLog log;
  ASSERT_EQ(TlkSetupScope(v3.handle(), 1, &var), TLK_S_OK);
  // Commands() returns what was sent since the previous call, so each check below covers only the
  // calls made after the last one.
  std::vector<uint8_t> commands = log.Commands();
  ASSERT_GE(commands.size(), 2u);
  // Only the last two commands are compared, so anything logged before the setup does not matter.
  EXPECT_EQ(std::vector<uint8_t>(commands.end() - 2, commands.end()), (std::vector<uint8_t>{0x08, 0x0A}));
  ASSERT_EQ(TlkSetupScope(v3.handle(), 1, &var), TLK_S_OK);
  EXPECT_EQ(log.Commands(), std::vector<uint8_t>{0x0A});

  // Version 2 has nothing else: refused, and not asked again.
  ClockedSim v2(Board("legacy16"), refuse08);
  TlkScopeVar small{2, static_cast<uint32_t>(v2.Var("counter").address), buffer, 4};
  EXPECT_EQ(TlkSetupScope(v2.handle(), 1, &small), TLK_E_INVALID_COMMAND);
  // Called only to discard the refused 0x08 request, so that the next check sees the second
  // attempt alone.
  log.Commands();
  EXPECT_EQ(TlkSetupScope(v2.handle(), 1, &small), TLK_E_INVALID_COMMAND);
  EXPECT_TRUE(log.Commands().empty());
  // 0x10000 is the first address that does not fit 16 bits. It gets its own code, different from
  // that of the refused command.
  TlkScopeVar far{2, 0x10000, buffer, 4};
  EXPECT_EQ(TlkSetupScope(v2.handle(), 1, &far), TLK_E_ADDR32_NOT_SUPPORTED);
  EXPECT_EQ(TlkReadScope(v2.handle()), TLK_E_UNEXPECTED);  // nothing accepted yet

  // An oscilloscope setup on a legacy board stores no buffers.
  ClockedSim legacy(Board("legacy32"));
  TlkOscVar osc{legacy.Var("counter").address, 4};
  TlkOscSetup one{1};
  ASSERT_EQ(TlkSetupOscilloscope(legacy.handle(), 0, &one, &osc), TLK_S_OK);
  // Differs from the case above, where no setup had been accepted: here the target has a list, but
  // the host has nowhere to put the values.
  EXPECT_EQ(TlkReadScope(legacy.handle()), TLK_E_BUFFER_POINTER);
  EXPECT_EQ(TlkSetupOscilloscope(legacy.handle(), 1, &one, &osc), TLK_E_NO_RESOURCE_INSTANCE);
  // The first address that needs more than 32 bits.
  osc.address = 1ull << 32;
  EXPECT_EQ(TlkSetupOscilloscope(legacy.handle(), 0, &one, &osc), TLK_E_ADDR64_NOT_SUPPORTED);
  TlkOscVar nine[9] = {};
  TlkOscSetup many{9};
  // Nine variables are one more than a legacy list holds. This interface says that only V4 could
  // do it, whereas TlkSetupScope reports too many entities.
  EXPECT_EQ(TlkSetupOscilloscope(legacy.handle(), 0, &many, nine), TLK_E_V4_ONLY);
}

TEST(ScopeSim, ShortOscilloscopeAnswerIsAnErrorInResponse) {
  tlksim::Faults f;
  // Limits the shortened reply to the read command 0x27, so the setup with 0x26 still succeeds and
  // the error can only come from the sample.
  f.faultCommands = {0x27};
  f.shortReply = true;
  ClockedSim sim(Board("v4"), f);
  TlkOscVar var{sim.Var("counter").address, 4};
  TlkOscSetup one{1};
  ASSERT_EQ(TlkSetupOscilloscope(sim.handle(), 0, &one, &var), TLK_S_OK);
  uint8_t sample[4];
  EXPECT_EQ(TlkReadOscilloscopeData(sim.handle(), 0, sample, 4, 1), TLK_E_RESPONSE);
}

// ---- Recorder --------------------------------------------------------------

struct Capture {
  const char* name;
  tlksim::BoardConfig config;
  uint16_t instance;
  std::vector<const char*> recorded;
  const char* trigger;  // a trigger-only variable, or NULL: the first recorded one triggers
  uint8_t flags;        // of the trigger variable
  // Given as a plain number; the test encodes it as float bits or as an integer, depending on the
  // flags.
  double threshold;
  // total and pretrigger count points, the pretrigger ones being part of the total. The divisor
  // multiplies the board's base time to give the time between two points.
  uint32_t total, pretrigger, divisor;
};

tlksim::BoardConfig TwoRecorders(const char* preset) {
  tlksim::BoardConfig c = Board(preset);
  c.recorderCount = 2;
  return c;
}

std::vector<Capture> Captures() {
  // The low two bits of the flags choose the comparison; 3 stands for floating point, and the test
  // encodes the threshold by the same rule.
  const uint8_t kFloat = 3;
  // Between them the cases cover the three comparisons, both edge directions, a recorded and a
  // trigger-only trigger, and an instance other than 0. Each pretrigger must be at least 1,
  // because the search for the trigger looks one sample back.
  return {
      {"legacy32: sine rising through 0.5, compared as floating point", Board("legacy32"), 0, {"sine", "counter"},
       nullptr, static_cast<uint8_t>(TLK_RECVAR_TRIG_COND1 | kFloat), 0.5, 500, 100, 80},
      {"legacy16: sine falling through -500, signed, bus width 2", Board("legacy16"), 0, {"sine", "square"},
       nullptr, static_cast<uint8_t>(TLK_RECVAR_TRIG_COND2 | TLK_RECVAR_CMP_SIGNED), -500, 200, 50, 100},
      {"v4 instance 1: square as trigger only, falling", TwoRecorders("v4"), 1, {"sine"}, "square",
       static_cast<uint8_t>(TLK_RECVAR_TRIG_COND2 | TLK_RECVAR_TRIGGER_ONLY | kFloat), 0.0, 400, 40, 2500},
      {"v4-be: counter rising through 0x500, unsigned", Board("v4-be"), 0, {"counter", "sine"}, nullptr,
       static_cast<uint8_t>(TLK_RECVAR_TRIG_COND1 | TLK_RECVAR_CMP_UNSIGNED), 0x500, 300, 30, 4000},
  };
}

// The board's signals, as its description says.
double Signal(const std::string& name, double t, bool small) {
  // Boards with small variables hold integers of up to 1000 either way; the others hold floats
  // between -1 and 1.
  const double amplitude = small ? 1000 : 1;
  // The signals repeat every second, so only the fraction of the time matters. At exactly 0.5 the
  // square is already negative.
  const double phase = std::fmod(t, 1.0);
  if (name == "sine") return small ? std::llround(amplitude * std::sin(kTwoPi * phase)) : amplitude * std::sin(kTwoPi * phase);
  if (name == "square") return phase < 0.5 ? amplitude : -amplitude;
  // The small addend makes up for rounding in the product: 1249.9999999999998 must count as 1250,
  // not 1249.
  if (name == "counter") return std::floor(t * 1000 + 1e-9);
  ADD_FAILURE() << name;
  return 0;
}

uint64_t BaseTimeNs(const tlksim::BoardConfig& c) {
  if (c.protocolVersion >= 4) return c.recorderLimits.baseTimeNs;
  // In the legacy word the top two bits choose the unit, from seconds down to nanoseconds, and the
  // low 14 bits count it: 0x8019 has unit 2 (1000 ns) and count 25, so 25000 ns.
  static const uint64_t unit[4] = {1000000000ull, 1000000ull, 1000ull, 1ull};
  return (c.recorderTimeBase & 0x3FFF) * unit[c.recorderTimeBase >> 14];
}

TEST(RecorderSim, CaptureFollowsTheSignalsAndTheTrigger) {
  for (const Capture& c : Captures()) {
    SCOPED_TRACE(c.name);
    ClockedSim sim(c.config);
    const bool small = c.config.smallVariables;
    std::vector<TlkRecorderVar> vars;
    for (size_t i = 0; i < c.recorded.size(); ++i) {
      TlkRecorderVar v{};
      v.address = sim.Var(c.recorded[i]).address;
      v.size = sim.Size(c.recorded[i]);
      vars.push_back(v);
    }
    const char* triggerName = c.trigger ? c.trigger : c.recorded[0];
    TlkRecorderVar* trigger = &vars[0];
    if (c.trigger) {
      // push_back may move the array and leave the pointer taken above dangling, so `trigger` is
      // set again afterwards. Nothing may be appended once it is in use.
      vars.push_back(TlkRecorderVar{sim.Var(c.trigger).address, 0, sim.Size(c.trigger), 0});
      trigger = &vars.back();
    }
    trigger->flags = c.flags;
    // A float threshold travels as its bit pattern in the low 32 bits of the field: 0.5 becomes
    // 0x3F000000.
    if ((c.flags & 3) == 3) {
      float f = static_cast<float>(c.threshold);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      trigger->threshold = bits;
    } else {
      // Through int64_t first, because converting a negative double straight to an unsigned type
      // is undefined. -500 becomes 0xFFFFFFFFFFFFFE0C.
      trigger->threshold = static_cast<uint64_t>(static_cast<int64_t>(c.threshold));
    }
    // The count includes a trigger-only variable, although it adds nothing to the recorded points.
    TlkRecorderSetup setup{c.total, c.pretrigger, c.divisor, static_cast<uint8_t>(vars.size())};
    ASSERT_EQ(TlkSetupRecorder(sim.handle(), c.instance, &setup, vars.data()), TLK_S_OK);

    sim.SetNow(1'234'567);  // no sample on an edge of the square
    // Sample j is expected at start + j x period, so the time is noted before the recorder starts
    // and the clock is not moved in between.
    const uint64_t start = sim.now();
    ASSERT_EQ(TlkControlRecorder(sim.handle(), c.instance, TLK_RECCTL_START), TLK_S_OK);
    uint8_t state = 0;
    // At most 100 steps of 50 ms, 5 s of simulated time, so a trigger that never fires fails the
    // assertion below instead of hanging the test.
    for (int step = 0; step < 100 && state != TLK_RECSTATE_PREPARED; ++step) {
      sim.Advance(50'000'000);
      ASSERT_GE(TlkGetRecorderStatus(sim.handle(), c.instance, &state), 0);  // V4: 0x40, a reply with a length
      if (state != TLK_RECSTATE_PREPARED) {
        EXPECT_TRUE(state == 2 || state == 3) << int(state);
      }
    }
    ASSERT_EQ(state, TLK_RECSTATE_PREPARED);

    TlkRecorderInfo info{};
    ASSERT_GE(TlkGetRecorderInfo(sim.handle(), c.instance, &info), 0);
    // Only the recorded variables count: in the case with the square as trigger a point is just
    // the sine.
    uint32_t pointSize = 0;
    for (const char* n : c.recorded) pointSize += sim.Size(n);
    EXPECT_EQ(info.pointSize, pointSize);
    EXPECT_EQ(info.pointCount, c.total);
    EXPECT_EQ(info.varCount, c.recorded.size());
    // A start index other than 0 means that the oldest point lies inside the buffer, so the
    // read-back has to join two runs in the right order.
    EXPECT_NE(info.startIndex, 0u);  // the buffer wrapped

    // Exactly the size of the data, because a legacy read-back refuses a larger buffer.
    std::vector<uint8_t> data(pointSize * c.total);
    TlkRecorderInfo used{};
    ASSERT_GE(TlkReadRecorderData(sim.handle(), c.instance, &used, data.data(), static_cast<uint32_t>(data.size()), 1),
              0);
    EXPECT_EQ(used.startIndex, info.startIndex);

    // The trigger: the first sample after the pretrigger part where the
    // trigger signal crossed the threshold.
    const uint64_t period = BaseTimeNs(c.config) * c.divisor;
    auto at = [&](uint64_t j) { return (start + j * period) * 1e-9; };
    const bool rising = (c.flags & TLK_RECVAR_TRIG_COND1) != 0;
    uint64_t fired = 0;
    // The search starts at the pretrigger count because a crossing before that many samples exist
    // must not fire.
    for (uint64_t j = c.pretrigger; j < 100000; ++j) {
      const double before = Signal(triggerName, at(j - 1), small), now = Signal(triggerName, at(j), small);
      // The sample before must lie strictly on the near side of the threshold, and the current one
      // may equal it. A signal that is already past the threshold does not fire until it has come
      // back.
      if (rising ? before < c.threshold && now >= c.threshold : before > c.threshold && now <= c.threshold) {
        fired = j;
        break;
      }
    }
    ASSERT_NE(fired, 0u);
    // The trigger sample has to be at position `pretrigger` of the data: with 100 points before
    // it, point 0 is sample fired - 100.
    const uint64_t oldest = fired - c.pretrigger;
    for (uint32_t k = 0; k < c.total; ++k) {
      size_t offset = k * pointSize;
      for (const char* n : c.recorded) {
        const double expected = Signal(n, at(oldest + k), small);
        // Integers may be off by one through rounding. The float tolerance of 1e-5 is far below
        // one count, so a wide counter that is a sample off still fails.
        ASSERT_NEAR(Value(sim.Var(n).type, &data[offset]), expected, small ? 1 : 1e-5) << n << " point " << k;
        offset += sim.Size(n);
      }
    }
  }
}

TEST(RecorderSim, LegacyAdaptersAndFallbacks) {
  // 0x09 refused: 0x0B; 0xC4 refused: 0xC9. Both remembered.
  tlksim::Faults f;
  f.refused = {0x09, 0xC4};
  ClockedSim sim(Board("legacy32"), f);
  TlkRecorderVar var{sim.Var("counter").address, 0, 4, 0};
  TlkRecorderSetup setup{100, 10, 40, 1};
  PacketLog log;
  ASSERT_EQ(TlkSetupRecorder(sim.handle(), 0, &setup, &var), TLK_S_OK);
  std::vector<uint8_t> commands = log.Commands();
  EXPECT_EQ(std::vector<uint8_t>(commands.end() - 2, commands.end()), (std::vector<uint8_t>{0x09, 0x0B}));
  TlkRecorderInfo info{};
  ASSERT_EQ(TlkGetRecorderInfo(sim.handle(), 0, &info), TLK_S_OK);
  EXPECT_EQ(log.Commands(), (std::vector<uint8_t>{0xC3, 0xC4, 0xC9}));
  EXPECT_EQ(info.bufferAddress, 0x8000u);
  EXPECT_EQ(info.status, TLK_RECSTATE_IDLE);
  ASSERT_EQ(TlkGetRecorderInfo(sim.handle(), 0, &info), TLK_S_OK);
  // 0xC3 is sent again because the recorder's state can change between calls; only the refused
  // 0xC4 is left out.
  EXPECT_EQ(log.Commands(), (std::vector<uint8_t>{0xC3, 0xC9}));
  ASSERT_EQ(TlkSetupRecorder(sim.handle(), 0, &setup, &var), TLK_S_OK);
  EXPECT_EQ(log.Commands(), std::vector<uint8_t>{0x0B});

  // Controls other than start and stop do nothing on a legacy target.
  EXPECT_EQ(TlkControlRecorder(sim.handle(), 0, 7), TLK_S_OK);
  EXPECT_EQ(TlkControlRecorder(sim.handle(), 0, TLK_RECCTL_NONE), TLK_S_OK);
  EXPECT_TRUE(log.Commands().empty());
  EXPECT_EQ(TlkControlRecorder(sim.handle(), 1, TLK_RECCTL_START), TLK_E_NO_RESOURCE_INSTANCE);
  char name[16];
  EXPECT_EQ(TlkGetRecorderName(sim.handle(), 0, name, sizeof name), TLK_E_V4_ONLY);
  TlkRecorderLimits limits{};
  EXPECT_EQ(TlkGetRecorderLimits(sim.handle(), 0, &limits), TLK_S_OK);
  EXPECT_EQ(limits.baseTimeNs, 25000u);

  // What the legacy recorder cannot express.
  TlkRecorderVar both{var.address, 0, 4, TLK_RECVAR_TRIG_COND1 | TLK_RECVAR_TRIG_COND2};
  EXPECT_EQ(TlkSetupRecorder(sim.handle(), 0, &setup, &both), TLK_E_V4_ONLY);
  // 70000 does not fit the 16-bit point count of the legacy request.
  TlkRecorderSetup longer{70000, 10, 1, 1};
  EXPECT_EQ(TlkSetupRecorder(sim.handle(), 0, &longer, &var), TLK_E_V4_ONLY);
  // The request carries total - pretrigger - 1, so 1000 and 100 give 899. With 100 and 100 it
  // would be -1, and the setup is refused.
  TlkRecorderSetup noPretrigger{100, 100, 1, 1};
  EXPECT_EQ(TlkSetupRecorder(sim.handle(), 0, &noPretrigger, &var), TLK_E_ENTRY_DATA);
  TlkRecorderVar onlyTrigger{var.address, 0, 4, TLK_RECVAR_TRIGGER_ONLY | TLK_RECVAR_TRIG_COND1};
  EXPECT_EQ(TlkSetupRecorder(sim.handle(), 0, &setup, &onlyTrigger), TLK_E_TOO_MANY_ENTITIES);
  // Nine recorded variables: refused before the list of eight is filled.
  TlkRecorderVar nine[9];
  for (TlkRecorderVar& v : nine) v = var;
  TlkRecorderSetup nineSetup{10, 1, 1, 9};
  EXPECT_EQ(TlkSetupRecorder(sim.handle(), 0, &nineSetup, nine), TLK_E_TOO_MANY_ENTITIES);
  // Covers every call since the previous check: the name, the limits and all the refused setups
  // were answered without traffic.
  EXPECT_TRUE(log.Commands().empty());

  // The read-back buffer must be exactly the data's size.
  std::vector<uint8_t> data(401);
  EXPECT_EQ(TlkReadRecorderData(sim.handle(), 0, nullptr, data.data(), 401, 1), TLK_E_INVALID_BUFFER);
  EXPECT_EQ(TlkReadRecorderData(sim.handle(), 0, nullptr, data.data(), 400, 1), TLK_S_OK);

  // Version 2 has no 0xC9.
  ClockedSim v2(Board("legacy16"), f);
  EXPECT_EQ(TlkGetRecorderInfo(v2.handle(), 0, &info), TLK_E_INVALID_COMMAND);
}

TEST(RecorderSim, V4ControlsNamesAndLimits) {
  ClockedSim sim(TwoRecorders("v4"));
  PacketLog log;
  EXPECT_EQ(TlkControlRecorder(sim.handle(), 0, TLK_RECCTL_NONE), TLK_S_OK);
  // V4 rejects a control it does not know, while the legacy path accepts one and does nothing.
  EXPECT_EQ(TlkControlRecorder(sim.handle(), 0, 3), TLK_E_NOT_IMPLEMENTED);
  EXPECT_EQ(TlkControlRecorder(sim.handle(), 256, TLK_RECCTL_START), TLK_E_TOO_MANY_ENTITIES);
  // Drops what was logged so far, so the count at the end covers only the calls from here on.
  log.Commands();
  char name[32];
  ASSERT_EQ(TlkGetRecorderName(sim.handle(), 1, name, sizeof name), 0x40);
  EXPECT_STREQ(name, "tlk-sim recorder 1");
  // The name is cut to seven characters plus the terminator and is still written, although the
  // call reports an error. A size of 1, below, gets a different code.
  EXPECT_EQ(TlkGetRecorderName(sim.handle(), 1, name, 8), TLK_E_BUFFER_TOO_SMALL);
  EXPECT_STREQ(name, "tlk-sim");
  EXPECT_EQ(TlkGetRecorderName(sim.handle(), 1, name, 1), TLK_E_BUFFER_POINTER);
  EXPECT_EQ(TlkGetRecorderName(sim.handle(), 2, name, sizeof name), TLK_E_NO_RESOURCE_INSTANCE);
  TlkRecorderLimits limits{};
  ASSERT_EQ(TlkGetRecorderLimits(sim.handle(), 1, &limits), 0x40);
  EXPECT_EQ(limits.bufferSize, 4096u);
  uint8_t state = 0;
  ASSERT_EQ(TlkGetRecorderStatus(sim.handle(), 1, &state), 0x40);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(TlkGetRecorderStatus(sim.handle(), 1, nullptr), TLK_E_BUFFER_POINTER);

  // Only trigger-only variables, no variables, a size of 3: refused, nothing sent.
  TlkRecorderVar trig{sim.Var("sine").address, 0, 4, TLK_RECVAR_TRIGGER_ONLY | TLK_RECVAR_TRIG_COND1};
  TlkRecorderSetup setup{100, 10, 1, 1};
  EXPECT_EQ(TlkSetupRecorder(sim.handle(), 0, &setup, &trig), TLK_E_INVALID_SIZE);
  TlkRecorderSetup none{100, 10, 1, 0};
  EXPECT_EQ(TlkSetupRecorder(sim.handle(), 0, &none, &trig), TLK_E_INVALID_SIZE);
  TlkRecorderVar odd{sim.Var("sine").address, 0, 3, 0};
  EXPECT_EQ(TlkSetupRecorder(sim.handle(), 0, &setup, &odd), TLK_E_INVALID_SIZE);
  EXPECT_EQ(TlkSetupRecorder(sim.handle(), 0, nullptr, &odd), TLK_E_BUFFER_POINTER);
  std::vector<uint8_t> data(400);
  // None of the setups above was accepted, so instance 0 has no list and the read is refused
  // before the target is asked.
  EXPECT_EQ(TlkReadRecorderData(sim.handle(), 0, nullptr, data.data(), 400, 1), TLK_E_TOO_MANY_ENTITIES);
  const std::vector<uint8_t> sent = log.Commands();
  // Counts only 0x24, because the name, limits and status queries above legitimately sent other
  // commands.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x24), 0);
}

// The target's figures are checked before any memory is read.
TEST(RecorderSim, ReadBackRefusesFiguresThatDoNotFit) {
  struct Case {
    const char* name;
    tlksim::Faults faults;
    TlkResult expected;
  };
  std::vector<Case> cases(5);
  cases[0] = {"one variable more than set up", {}, TLK_E_ENTRY_DATA};
  cases[0].faults.recorderVarCountDelta = 1;
  cases[1] = {"a point count whose size wraps 32 bits", {}, TLK_E_ENTRY_DATA};
  // 0x40000001 points of 4 bytes are 0x100000004 bytes, which is 4 in 32 bits. A check on the
  // wrapped product would let that through for a buffer of 400.
  cases[1].faults.recorderPointCount = 0x40000001;
  cases[2] = {"a start index beyond the points", {}, TLK_E_ENTRY_DATA};
  // With 100 points the valid start indices are 0 to 99.
  cases[2].faults.recorderStartIndex = 101;
  cases[3] = {"another point size", {}, TLK_E_ENTRY_DATA};
  // The single variable of 4 bytes makes a point of 4, so 8 contradicts the setup.
  cases[3].faults.recorderPointSize = 8;
  cases[4] = {"a short information answer", {}, TLK_E_RESPONSE};
  cases[4].faults.faultCommands = {0x25};
  cases[4].faults.skipReplies = 1;  // not the limits query of detection
  cases[4].faults.shortReply = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedSim sim(Board("v4"), c.faults);
    TlkRecorderVar var{sim.Var("counter").address, 0, 4, 0};
    TlkRecorderSetup setup{100, 10, 1, 1};
    ASSERT_EQ(TlkSetupRecorder(sim.handle(), 0, &setup, &var), TLK_S_OK);
    std::vector<uint8_t> data(400, 0xEE);
    PacketLog log;
    EXPECT_EQ(TlkReadRecorderData(sim.handle(), 0, nullptr, data.data(), 400, 1), c.expected);
    const std::vector<uint8_t> commands = log.Commands();
    // Only the information request went out and no memory read, so the figures were judged before
    // they were used as addresses or lengths.
    EXPECT_EQ(commands, std::vector<uint8_t>{0x25});
    EXPECT_EQ(data[0], 0xEE);
  }
  // Legacy: the start index is the target's too.
  tlksim::Faults f;
  f.recorderStartIndex = 101;
  ClockedSim legacy(Board("legacy32"), f);
  TlkRecorderVar var{legacy.Var("counter").address, 0, 4, 0};
  TlkRecorderSetup setup{100, 10, 1, 1};
  ASSERT_EQ(TlkSetupRecorder(legacy.handle(), 0, &setup, &var), TLK_S_OK);
  std::vector<uint8_t> data(400);
  PacketLog log;
  EXPECT_EQ(TlkReadRecorderData(legacy.handle(), 0, nullptr, data.data(), 400, 1), TLK_E_ENTRY_DATA);
  // The legacy path needs two requests, the state and then the buffer's position, and must also
  // stop before reading memory.
  EXPECT_EQ(log.Commands(), (std::vector<uint8_t>{0xC3, 0xC4}));
}

}  // namespace
}  // namespace tlk::test
