// The virtual target's scope, oscilloscope and recorder commands, fed
// in-process on an injected clock: setups and their refusals, samples of the
// live signals, and recorder captures checked against the signal formula at
// the sample instants, with the trigger where it was asked for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "sim_wire.h"
#include "tlksim.h"

using namespace simtest;

namespace {

constexpr double kTwoPi = 6.283185307179586;

struct Board {
  explicit Board(const tlksim::BoardConfig& config, const tlksim::Faults& faults = {})
      : target(config, faults), v4(config.protocolVersion >= 4), big(config.bigEndian) {
    target.SetClock([this] { return now; });
    target.ReadMemory(config.memoryBase, 1);  // the board's time starts at 0
  }
  explicit Board(const std::string& preset) : Board(tlksim::BoardPreset(preset)) {}

  Bytes Send(uint8_t command, const Bytes& payload = {}) { return target.Process(Request(v4, command, payload)); }
  // The answer expected with status `s` and fixed data.
  Bytes Ok(const Bytes& data = {}) const { return Reply(v4, 0, data); }
  Bytes Status(uint8_t s) const { return Reply(v4, s); }

  const tlksim::VariableInfo& Var(const std::string& name) const {
    for (const tlksim::VariableInfo& v : target.Variables())
      if (v.name == name) return v;
    throw std::invalid_argument(name);
  }
  // `value` of n bytes in the board's byte order.
  Bytes Order(uint64_t value, size_t n) const {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[big ? n - 1 - i : i] = static_cast<uint8_t>(value >> (8 * i));
    return b;
  }
  uint64_t Value(const uint8_t* p, size_t n) const {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{p[big ? n - 1 - i : i]} << (8 * i);
    return v;
  }
  float F32(const uint8_t* p) const {
    uint32_t bits = static_cast<uint32_t>(Value(p, 4));
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  // Lets time pass in steps, asking `command` at each step.
  void RunFor(uint64_t ns, uint64_t step = 50'000'000) {
    for (uint64_t end = now + ns; now < end;) {
      now = std::min(end, now + step);
      target.ReadMemory(target.config().memoryBase, 1);
    }
  }

  uint64_t now = 0;
  tlksim::Target target;
  bool v4;
  bool big;
};

uint32_t FloatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Sample times of a capture: the board samples at start + j * period; the
// trigger is the first sample j >= pretrigger where `signal` crosses the
// threshold in the asked direction. Returns j of the trigger.
uint64_t TriggerSample(const std::function<double(double)>& signal, uint64_t startNs, uint64_t periodNs,
                       uint32_t pretrigger, double threshold, bool rising) {
  for (uint64_t j = 1;; ++j) {
    double before = signal((startNs + (j - 1) * periodNs) * 1e-9);
    double at = signal((startNs + j * periodNs) * 1e-9);
    bool crossed = rising ? before < threshold && at >= threshold : before > threshold && at <= threshold;
    if (j >= pretrigger && crossed) return j;
    if (j > 100'000'000) return 0;
  }
}

// ---- Scope and oscilloscope ------------------------------------------------

TEST(SimScope, LegacyScopeSamplesTheSetUpVariables) {
  Board b("legacy32");
  const auto& counter = b.Var("counter");
  const auto& sine = b.Var("sine");
  EXPECT_EQ(Hex(b.Send(0xC5)), Hex(b.Status(0x88)));  // nothing set up
  b.now = 250'000'000;                                 // a quarter period: sine = 1
  Bytes setup = Cat({2, 4}, Cat(b.Order(counter.address, 2), Cat({4}, b.Order(sine.address, 2))));
  EXPECT_EQ(Hex(b.Send(0x08, setup)), Hex(b.Ok()));
  EXPECT_EQ(Hex(b.Send(0xC5)), Hex(b.Ok(Cat(b.Order(250, 4), b.Order(FloatBits(1.0f), 4)))));
  // The 32-bit form replaces the setup.
  setup = Cat({1, 4}, b.Order(sine.address, 4));
  EXPECT_EQ(Hex(b.Send(0x0A, setup)), Hex(b.Ok()));
  b.now = 750'000'000;
  EXPECT_EQ(Hex(b.Send(0xC5)), Hex(b.Ok(b.Order(FloatBits(-1.0f), 4))));
}

TEST(SimScope, LegacyScopeOnAWordAddressedBigEndianBoard) {
  Board b("legacy16");
  const auto& sine = b.Var("sine");
  const auto& amplitude = b.Var("amplitude");
  b.now = 250'000'000;
  EXPECT_EQ(Hex(b.Send(0x08, Cat({2, 2}, Cat(b.Order(sine.address, 2), Cat({2}, b.Order(amplitude.address, 2)))))),
            Hex(b.Ok()));
  EXPECT_EQ(Hex(b.Send(0xC5)), Hex(b.Ok({0x03, 0xE8, 0x03, 0xE8})));  // 1000 and 1000
  EXPECT_EQ(Hex(b.Send(0x0A, {1, 2, 0, 0, 0x08, 0})), Hex(b.Status(0x81)));  // no 32-bit forms on version 2
}

struct Refusal {
  const char* name;
  const char* preset;
  uint8_t command;
  Bytes payload;
  uint8_t status;
};

const Refusal kRefusals[] = {
    {"scope without variables", "legacy32", 0x08, {0}, 0x86},
    {"scope of nine variables", "legacy32", 0x08, Cat({9}, Bytes(27, 0x10)), 0x86},
    {"scope item cut", "legacy32", 0x08, {1, 4, 0x00}, 0x86},
    {"scope variable of size 0", "legacy32", 0x08, {1, 0, 0x00, 0x10}, 0x86},
    {"scope variable outside memory", "legacy32", 0x0A, {1, 4, 0xFE, 0xFF, 0x01, 0x00}, 0x85},
    {"oscilloscope beyond the instances", "v4", 0x26, {1, 0x01, 1, 1}, 0x94},
    {"oscilloscope item before the count", "v4", 0x26, {0, 0x02, 6, 0, 0x80, 0x82, 0x80, 0x01, 4}, 0x88},
    {"oscilloscope unknown tag", "v4", 0x26, {0, 0x07, 0}, 0x95},
    {"oscilloscope item length past the end", "v4", 0x26, {0, 0x01, 2, 1}, 0x86},
    {"oscilloscope read of nothing set up", "v4", 0x27, {0}, 0x88},
    {"oscilloscope read without instance", "v4", 0x27, {}, 0x86},
    {"recorder start before any setup", "legacy32", 0xC1, {}, 0x88},
    {"recorder pretrigger not below total", "legacy32", 0x09,
     {0, 10, 0, 10, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 0x00, 0x10}, 0x86},
    {"recorder setup longer than the buffer", "legacy32", 0x09,
     {0, 0x00, 0x04, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 0x00, 0x10, 4, 0x04, 0x10}, 0x86},
    {"recorder trigger of 8 bytes", "legacy32", 0x09,
     {1, 10, 0, 5, 0, 1, 0, 0x08, 0x10, 8, 0, 0, 0, 0, 0, 1, 4, 0x00, 0x10}, 0x86},
    {"recorder unknown trigger mode", "legacy32", 0x09,
     {3, 10, 0, 5, 0, 1, 0, 0x08, 0x10, 4, 0, 0, 0, 0, 0, 1, 4, 0x00, 0x10}, 0x95},
    {"recorder size off the bus width", "legacy16", 0x09,
     {0, 0, 10, 0, 5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0x08, 0x00}, 0x86},
    {"recorder N does not match the payload", "legacy32", 0x0B,
     {0, 10, 0, 5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 0x00, 0x10, 0, 0}, 0x86},
    {"v4 recorder beyond the instances", "v4", 0x24, {1, 0x03, 0}, 0x94},
    {"v4 recorder start before setup", "v4", 0x24, {0, 0x03, 0}, 0x88},
    {"v4 recorder item before the head", "v4", 0x24, {0, 0x02, 8, 0, 0x80, 0x82, 0x80, 0x01, 4, 0, 0}, 0x88},
    {"v4 recorder without variables", "v4", 0x24, {0, 0x01, 4, 0, 10, 1, 1}, 0x86},
    {"v4 recorder huge total", "v4", 0x24, Cat({0, 0x01, 8, 1}, Cat(Uleb(1ull << 33), {1, 1})), 0x86},
    {"v4 recorder unknown sub-code", "v4", 0x25, {0, 0x99}, 0x95},
    {"v4 recorder query beyond the instances", "v4", 0x25, {1, 0x84}, 0x94},
};

TEST(SimScope, RefusesWhatItCannotServe) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    Board b(r.preset);
    EXPECT_EQ(Hex(b.Send(r.command, r.payload)), Hex(b.Status(r.status)));
  }
}

TEST(SimScope, OscilloscopeInstancesTakeSetupsOverSeveralPackets) {
  tlksim::BoardConfig c = tlksim::BoardPreset("v4-be");
  c.scopeCount = 3;
  Board b(c);
  const auto& counter = b.Var("counter");
  const auto& sine = b.Var("sine");
  b.now = 250'000'000;
  EXPECT_EQ(Hex(b.Send(0x26, {2, 0x01, 1, 2})), Hex(b.Ok()));
  EXPECT_EQ(Hex(b.Send(0x27, {2})), Hex(b.Status(0x88)));  // items missing
  // Items may arrive in any order and in separate packets.
  Bytes item1 = Cat({0x02, 0, 1}, Cat(Uleb(sine.address), {4}));
  item1[1] = static_cast<uint8_t>(item1.size() - 2);
  Bytes item0 = Cat({0x02, 0, 0}, Cat(Uleb(counter.address), {4}));
  item0[1] = static_cast<uint8_t>(item0.size() - 2);
  EXPECT_EQ(Hex(b.Send(0x26, Cat({2}, item1))), Hex(b.Ok()));
  EXPECT_EQ(Hex(b.Send(0x26, Cat({2}, item0))), Hex(b.Ok()));
  EXPECT_EQ(Hex(b.Send(0x27, {2})), Hex(b.Ok(Cat(b.Order(250, 4), b.Order(FloatBits(1.0f), 4)))));
  EXPECT_EQ(Hex(b.Send(0x27, {0})), Hex(b.Status(0x88)));  // another instance, not set up
  // A count of 0 makes an empty sample; an item beyond the count is refused
  // and leaves the setup as it was.
  EXPECT_EQ(Hex(b.Send(0x26, Cat({2}, item1))), Hex(b.Ok()));
  EXPECT_EQ(Hex(b.Send(0x26, {1, 0x01, 1, 0})), Hex(b.Ok()));
  EXPECT_EQ(Hex(b.Send(0x27, {1})), Hex(b.Ok()));
  EXPECT_EQ(Hex(b.Send(0x26, Cat({1}, item0))), Hex(b.Status(0x86)));

  c.v4ReadsWithLength = true;
  Board withLength(c);
  EXPECT_EQ(Hex(withLength.Send(0x26, Cat({0, 0x01, 1, 1}, item0))), Hex(withLength.Ok()));
  EXPECT_EQ(Hex(withLength.Send(0x27, {0})), Hex(VarReply(true, withLength.Order(0, 4))));
}

TEST(SimScope, ShortReplyFaultCutsTheLastByte) {
  tlksim::Faults f;
  f.faultCommands = {0x27};
  f.shortReply = true;
  Board b(tlksim::BoardPreset("v4"), f);
  const auto& counter = b.Var("counter");
  Bytes item = Cat({0x02, 0, 0}, Cat(Uleb(counter.address), {4}));
  item[1] = static_cast<uint8_t>(item.size() - 2);
  ASSERT_EQ(Hex(b.Send(0x26, Cat({0, 0x01, 1, 1}, item))), Hex(b.Ok()));
  b.now = 66'051'000'000;  // counter 0x10203
  EXPECT_EQ(Hex(b.Send(0x27, {0})), Hex(VarReply(true, {0x03, 0x02, 0x01})));
}

// ---- Recorder ---------------------------------------------------------------

// A legacy capture of sine (f32) rising through 0.5: every point matches the
// formula at its sample time, the trigger sits at the pretrigger position and
// the buffer has wrapped.
TEST(SimRecorder, LegacyCaptureFollowsTheSignalAndTheTrigger) {
  Board b("legacy32");
  const auto& sine = b.Var("sine");
  const uint32_t total = 500, pre = 100, divisor = 80;  // 25 us x 80 = 2 ms
  const uint64_t period = 25'000ull * divisor;
  Bytes setup = Cat({1}, Cat(b.Order(total, 2), Cat(b.Order(total - pre - 1, 2), b.Order(divisor, 2))));
  setup = Cat(setup, Cat(b.Order(sine.address, 2), {4, 3}));  // trigger: sine, 4 bytes, floating point
  setup = Cat(setup, Cat(b.Order(FloatBits(0.5f), 4), Cat({1, 4}, b.Order(sine.address, 2))));
  ASSERT_EQ(Hex(b.Send(0x09, setup)), Hex(b.Ok()));
  EXPECT_EQ(Hex(b.Send(0xC3)), Hex(b.Status(0)));

  b.now = 1'000'000;
  const uint64_t start = b.now;
  ASSERT_EQ(Hex(b.Send(0xC1)), Hex(b.Ok()));
  b.RunFor(300'000'000);
  EXPECT_EQ(Hex(b.Send(0xC3)), Hex(b.Status(1)));  // waiting for the trigger
  b.RunFor(2'000'000'000);
  EXPECT_EQ(Hex(b.Send(0xC3)), Hex(b.Status(2)));

  auto signal = [](double t) { return std::sin(kTwoPi * t); };
  const uint64_t trigger = TriggerSample(signal, start, period, pre, 0.5, true);
  const uint64_t oldest = trigger - pre;
  const uint32_t startIndex = static_cast<uint32_t>((oldest + total) % total);
  ASSERT_NE(startIndex, 0u);
  const Bytes query = b.Send(0xC9);
  EXPECT_EQ(Hex(query), Hex(b.Ok(Cat(b.Order(0x8000, 4), b.Order(startIndex, 2)))));
  EXPECT_EQ(Hex(b.Send(0xC4)), Hex(b.Ok(Cat(b.Order(0x8000, 2), b.Order(startIndex, 2)))));

  const Bytes buffer = b.target.ReadMemory(0x8000, total * 4);
  for (uint32_t k = 0; k < total; ++k) {
    const uint8_t* point = &buffer[((startIndex + k) % total) * 4];
    const double t = (start + (oldest + k) * period) * 1e-9;
    ASSERT_NEAR(b.F32(point), signal(t), 1e-5) << "point " << k;
  }
  EXPECT_LT(b.F32(&buffer[((startIndex + pre - 1) % total) * 4]), 0.5f);
  EXPECT_GE(b.F32(&buffer[((startIndex + pre) % total) * 4]), 0.5f);
}

// A word-addressed big-endian board: 16-bit sine falling through -500 with
// a signed comparison, the square recorded beside it.
TEST(SimRecorder, LegacySignedFallingTriggerOnAWordBoard) {
  Board b("legacy16");
  const auto& sine = b.Var("sine");
  const auto& square = b.Var("square");
  const uint32_t total = 200, pre = 50, divisor = 100;  // 50 us x 100 = 5 ms
  const uint64_t period = 50'000ull * divisor;
  Bytes setup = Cat({2}, Cat(b.Order(total, 2), Cat(b.Order(total - pre - 1, 2), b.Order(divisor, 2))));
  setup = Cat(setup, Cat(b.Order(sine.address, 2), {2, 1}));
  setup = Cat(setup, Cat(Cat(b.Order(static_cast<uint16_t>(-500), 2), {0, 0}), {2, 2}));
  setup = Cat(setup, Cat(b.Order(sine.address, 2), Cat({2}, b.Order(square.address, 2))));
  ASSERT_EQ(Hex(b.Send(0x09, setup)), Hex(b.Ok()));
  b.now = 1'234'567;  // no sample falls on an edge of the square
  const uint64_t start = b.now;
  ASSERT_EQ(Hex(b.Send(0xC1)), Hex(b.Ok()));
  b.RunFor(3'000'000'000);
  ASSERT_EQ(Hex(b.Send(0xC3)), Hex(b.Status(2)));

  auto sineAt = [](double t) { return std::llround(1000 * std::sin(kTwoPi * t)); };
  const uint64_t trigger =
      TriggerSample([&](double t) { return static_cast<double>(sineAt(t)); }, start, period, pre, -500, false);
  const uint64_t oldest = trigger - pre;
  const uint32_t startIndex = static_cast<uint32_t>(oldest % total);
  EXPECT_EQ(Hex(b.Send(0xC4)), Hex(b.Ok(Cat(b.Order(0x1000, 2), b.Order(startIndex, 2)))));
  const Bytes buffer = b.target.ReadMemory(0x2000, total * 4);
  for (uint32_t k = 0; k < total; ++k) {
    const uint8_t* point = &buffer[((startIndex + k) % total) * 4];
    const double t = (start + (oldest + k) * period) * 1e-9;
    ASSERT_EQ(static_cast<int16_t>(b.Value(point, 2)), sineAt(t)) << "point " << k;
    const double phase = std::fmod(t, 1.0);
    ASSERT_EQ(static_cast<int16_t>(b.Value(point + 2, 2)), phase < 0.5 ? 1000 : -1000) << "point " << k;
  }
}

// V4 recorder instance 1 of two: the setup over two packets, sine recorded,
// square as a trigger-only variable falling through 0 (signed integer
// compare of its float bits would not do: floating point), stop and
// restart, the information and state answers.
TEST(SimRecorder, V4InstanceCaptureWithTriggerOnlyVariable) {
  tlksim::BoardConfig c = tlksim::BoardPreset("v4");
  c.recorderCount = 2;
  Board b(c);
  const auto& sine = b.Var("sine");
  const auto& square = b.Var("square");
  const uint32_t total = 400, pre = 40, divisor = 2500;  // 1 us x 2500
  const uint64_t period = 1'000ull * divisor;
  Bytes head = Cat({2}, Cat(Uleb(total), Cat(Uleb(pre), Uleb(divisor))));
  Bytes first = Cat({1, 0x01, static_cast<uint8_t>(head.size())}, head);
  Bytes var0 = Cat({0}, Cat(Uleb(sine.address), {4, 0x00, 0}));
  Bytes var1 = Cat({1}, Cat(Uleb(square.address), {4, 0x27, 0}));  // float, trigger only, falling
  Bytes items = Cat(Cat({0x02, static_cast<uint8_t>(var0.size())}, var0), Cat({0x02, static_cast<uint8_t>(var1.size())}, var1));
  ASSERT_EQ(Hex(b.Send(0x24, first)), Hex(b.Ok()));
  ASSERT_EQ(Hex(b.Send(0x24, Cat({1}, items))), Hex(b.Ok()));
  EXPECT_EQ(Hex(b.Send(0x25, {1, 0x84})), Hex(VarReply(true, {1})));
  EXPECT_EQ(Hex(b.Send(0x25, {1, 0x81})), Hex(VarReply(true, Text("tlk-sim recorder 1"))));

  // A start, a stop before the trigger, then the real run.
  ASSERT_EQ(Hex(b.Send(0x24, {1, 0x03, 0})), Hex(b.Ok()));
  EXPECT_EQ(Hex(b.Send(0x25, {1, 0x84})), Hex(VarReply(true, {2})));
  ASSERT_EQ(Hex(b.Send(0x24, {1, 0x04, 0})), Hex(b.Ok()));
  EXPECT_EQ(Hex(b.Send(0x25, {1, 0x84})), Hex(VarReply(true, {1})));
  b.now = 10'300'000;  // no sample falls on an edge of the square
  const uint64_t start = b.now;
  ASSERT_EQ(Hex(b.Send(0x24, {1, 0x03, 0})), Hex(b.Ok()));
  b.RunFor(600'000'000);
  EXPECT_EQ(Hex(b.Send(0x25, {1, 0x84})), Hex(VarReply(true, {3})));  // triggered at 0.5 s
  b.RunFor(1'000'000'000);
  EXPECT_EQ(Hex(b.Send(0x25, {1, 0x84})), Hex(VarReply(true, {5})));
  EXPECT_EQ(Hex(b.Send(0x25, {0, 0x84})), Hex(VarReply(true, {1})));  // instance 0 untouched

  auto squareAt = [](double t) { return std::fmod(t, 1.0) < 0.5 ? 1.0 : -1.0; };
  const uint64_t trigger = TriggerSample(squareAt, start, period, pre, 0.0, false);
  const uint64_t oldest = trigger - pre;
  const uint32_t startIndex = static_cast<uint32_t>(oldest % total);
  const uint64_t bufferAddress = c.recorderBufferAddress + c.recorderLimits.bufferSize + 16 + 16;
  Bytes info = Cat({5, 1}, Cat(Uleb(bufferAddress), Cat(Uleb(4), Cat(Uleb(total), Uleb(startIndex)))));
  EXPECT_EQ(Hex(b.Send(0x25, {1, 0x83})), Hex(VarReply(true, info)));

  const Bytes buffer = b.target.ReadMemory(bufferAddress, total * 4);
  for (uint32_t k = 0; k < total; ++k) {
    const double t = (start + (oldest + k) * period) * 1e-9;
    ASSERT_NEAR(b.F32(&buffer[((startIndex + k) % total) * 4]), std::sin(kTwoPi * t), 1e-5) << "point " << k;
  }
}

// Signed and unsigned V4 thresholds: a signed threshold travels as a V4
// signed integer (one byte for -1), an unsigned one as V4 unsigned.
TEST(SimRecorder, V4ThresholdEncodings) {
  tlksim::BoardConfig c = tlksim::BoardPreset("v4");
  Board b(c);
  const auto& counter = b.Var("counter");
  const auto& offset = b.Var("offset");
  auto setup = [&](uint8_t flags, const Bytes& threshold) {
    Bytes head = Cat({1}, Cat(Uleb(10), Cat(Uleb(2), Uleb(1000))));  // 1 ms per point
    Bytes var = Cat({0}, Cat(Uleb(counter.address), Cat({4, flags}, threshold)));
    return Cat(Cat({0, 0x01, static_cast<uint8_t>(head.size())}, head), Cat({0x02, static_cast<uint8_t>(var.size())}, var));
  };
  // Unsigned rising through 0x80 of the millisecond counter.
  ASSERT_EQ(Hex(b.Send(0x24, setup(0x11, Uleb(0x80)))), Hex(b.Ok()));
  b.Send(0x24, {0, 0x03, 0});
  b.RunFor(100'000'000, 1'000'000);
  EXPECT_EQ(Hex(b.Send(0x25, {0, 0x84})), Hex(VarReply(true, {2})));
  b.RunFor(100'000'000, 1'000'000);
  EXPECT_EQ(Hex(b.Send(0x25, {0, 0x84})), Hex(VarReply(true, {5})));
  const Bytes buffer = b.target.ReadMemory(c.recorderBufferAddress + 32, 40);
  Bytes info = b.Send(0x25, {0, 0x83});
  // The point before the trigger is below 0x80, the trigger point not.
  uint64_t startIndex = info[info.size() - 2];  // the last data byte: a one-byte start index
  ASSERT_LT(startIndex, 10u);
  EXPECT_LT(b.Value(&buffer[((startIndex + 1) % 10) * 4], 4), 0x80u);
  EXPECT_GE(b.Value(&buffer[((startIndex + 2) % 10) * 4], 4), 0x80u);

  // A signed threshold of -1 is one byte; a cut signed integer is refused.
  EXPECT_EQ(Hex(b.Send(0x24, setup(0x12, {0x7F}))), Hex(b.Ok()));
  EXPECT_EQ(Hex(b.Send(0x24, setup(0x12, {0xFF}))), Hex(b.Status(0x86)));
  // Both conditions at once are refused.
  EXPECT_EQ(Hex(b.Send(0x24, setup(0x31, {0}))), Hex(b.Status(0x95)));
  (void)offset;
}

TEST(SimRecorder, InformationFaultsReportOtherFigures) {
  tlksim::BoardConfig c = tlksim::BoardPreset("v4");
  tlksim::Faults f;
  f.recorderVarCountDelta = 1;
  f.recorderPointCount = 1ull << 40;
  f.recorderStartIndex = 7;
  Board b(c, f);
  const uint64_t bufferAddress = c.recorderBufferAddress + 32;
  Bytes info = Cat({1, 1}, Cat(Uleb(bufferAddress), Cat(Uleb(0), Cat(Uleb(1ull << 40), Uleb(7)))));
  EXPECT_EQ(Hex(b.Send(0x25, {0, 0x83})), Hex(VarReply(true, info)));

  f = {};
  f.faultCommands = {0x25};
  f.shortReply = true;
  b.target.SetFaults(f);
  info = Cat({1, 0}, Cat(Uleb(bufferAddress), Cat(Uleb(0), Uleb(0))));  // start index cut off
  EXPECT_EQ(Hex(b.Send(0x25, {0, 0x83})), Hex(VarReply(true, info)));
}

}  // namespace
