// The parameter block of the board (see firmware_block.h): its layout, its
// initial values and the motor model.
#include "firmware_block.h"

#include <cmath>
#include <cstring>

namespace tlksim {

namespace {

// Places the parameter objects in the board's memory image, writes their starting values and then
// advances a motor model that takes its inputs from that memory and puts its results back there.
// The constructor gets the addresses once from FirmwareObjects; later steps find them through
// Address by name and source file. Update reads the parameters afresh on each call, so a value the
// host writes takes effect at the next update. Phase and position are carried between calls in
// members, and the position in memory is just an overwritten copy.
constexpr uint64_t kBlockOffset = 0x700;  // above the signal area
constexpr uint32_t kAlign = 16;
constexpr double kTwoPi = 6.283185307179586;

// wave_mode of the firmware source.
enum WaveMode : uint32_t { kSine = 0, kSquare = 1, kRamp = 2, kOff = 3 };

// struct board_status: bit positions in its 32-bit storage unit.
constexpr uint32_t kReadyBit = 0, kRunningBit = 1, kLevelShift = 3, kShapeShift = 7;
// Comes to 0x1FB: bits 0, 1 and 3 to 8. Bit 2 (fault) and bits 9 to 16 (errors) are left out,
// which is what lets Update keep them.
constexpr uint32_t kModelBits = (1u << kReadyBit) | (1u << kRunningBit) | (0xFu << kLevelShift) | (0x3u << kShapeShift);

// Sizes include trailing padding: the small signal has 10 bytes of members but takes 12, because
// its 4-byte mode sets the alignment. The file is needed because "scale" occurs twice.
struct Layout {
  const char* name;
  const char* file;
  uint32_t wideSize, smallSize;
};

// In the order the linker places them.
constexpr Layout kLayout[] = {
    {"signal", "board_vars.c", 16, 12},      {"status", "board_vars.c", 4, 4},
    {"adc_samples", "board_vars.c", 32, 16}, {"gains", "board_vars.c", 12, 12},
    {"active_signal", "board_vars.c", 4, 4}, {"board_id", "board_vars.c", 4, 4},
    {"scale", "board_vars.c", 2, 2},         {"motor", "board_motor.c", 16, 12},
    {"scale", "board_motor.c", 2, 2},
};

// Member offsets of struct signal_params and struct motor_state.
struct SignalOffsets {
  uint64_t mode, amplitude, frequency, offset;
};
constexpr SignalOffsets kSignalWide{0, 4, 8, 12}, kSignalSmall{0, 4, 6, 8};
struct MotorOffsets {
  uint64_t speed, current, position, polePairs, enabled;
};
// The small motor_state has no enabled member. Its 0 is a filler that coincides with speed, so it
// must not be used for a store.
constexpr MotorOffsets kMotorWide{0, 4, 8, 12, 14}, kMotorSmall{0, 2, 4, 8, 0};

}  // namespace

// Each start is rounded up to 16. With variablesAddress 0x1000 the small signal takes 0x1700 to
// 0x170B, and status follows at 0x1710, not 0x170C.
std::vector<FirmwareObject> FirmwareObjects(const BoardConfig& config) {
  std::vector<FirmwareObject> out;
  uint64_t at = config.variablesAddress + kBlockOffset;
  for (const Layout& l : kLayout) {
    at = (at + kAlign - 1) / kAlign * kAlign;
    FirmwareObject o;
    o.name = l.name;
    o.file = l.file;
    o.byteAddress = at;
    o.size = config.smallVariables ? l.smallSize : l.wideSize;
    out.push_back(o);
    at += o.size;
  }
  // Here `at` is the end of the last object. The first test keeps the unsigned subtraction from
  // wrapping; an empty list is what present() reports as an absent block.
  if (at < config.memoryBase || at - config.memoryBase > config.memorySize) out.clear();
  return out;
}

// The protocol version is tested first, so a version 4 board gets v4.elf whatever its variable
// size.
std::string FirmwareFileName(const BoardConfig& config) {
  if (config.protocolVersion >= 4) return "v4.elf";
  return config.smallVariables ? "legacy16.elf" : "legacy32.elf";
}

// The values repeat the initialisers in the firmware source and have to change together with them.
// An absent block returns before any address is looked up.
FirmwareBlock::FirmwareBlock(Board& board)
    : m_board(board), m_small(board.config().smallVariables), m_objects(FirmwareObjects(board.config())) {
  if (!present()) return;
  const SignalOffsets& s = m_small ? kSignalSmall : kSignalWide;
  uint64_t signal = Address("signal");
  StoreU(signal + s.mode, kSine, 4);
  StoreSample(signal + s.amplitude, m_small ? 500 : 2.0);
  // The small frequency is an unsigned count of 0.01 Hz, so 50 and the wide 0.5 are the same rate.
  if (m_small)
    StoreU(signal + s.frequency, 50, 2);
  else
    StoreSample(signal + s.frequency, 0.5);
  StoreU(Address("status"), 1u << kReadyBit, 4);
  static const int16_t gains[6] = {100, 200, 300, -100, -200, -300};
  for (int i = 0; i < 6; ++i)
    StoreU(Address("gains") + 2 * i, static_cast<uint16_t>(gains[i]), 2);
  StoreU(Address("active_signal"), signal, 4);
  StoreU(Address("board_id"), 0x12345678u, 4);
  StoreU(Address("scale", "board_vars.c"), 10, 2);
  StoreU(Address("scale", "board_motor.c"), 100, 2);
  const MotorOffsets& m = m_small ? kMotorSmall : kMotorWide;
  StoreU(Address("motor", "board_motor.c") + m.polePairs, 4, 2);
  if (!m_small) StoreU(Address("motor", "board_motor.c") + m.enabled, 1, 1);
}

uint64_t FirmwareBlock::Address(const char* name, const char* file) const {
  for (const FirmwareObject& o : m_objects)
    if (o.name == name && o.file == file) return o.byteAddress;
  return 0;  // not reached: every name asked for is in the layout
}

uint64_t FirmwareBlock::LoadU(uint64_t at, size_t n) const { return m_board.Load(m_board.At(at), n); }

void FirmwareBlock::StoreU(uint64_t at, uint64_t value, size_t n) { m_board.Store(m_board.At(at), value, n); }

// A host can write any bit pattern here. NaN and infinity read as 0, since they would otherwise
// stay in the accumulated phase and position for good.
double FirmwareBlock::LoadSample(uint64_t at) const {
  if (m_small) return static_cast<int16_t>(LoadU(at, 2));
  uint32_t bits = static_cast<uint32_t>(LoadU(at, 4));
  float f;
  std::memcpy(&f, &bits, 4);
  return std::isfinite(f) ? f : 0.0;
}

// Small samples are rounded and clamped, so 40000 is stored as 32767. The cast through int16_t
// gives negative values their two's complement form: -100 becomes 0xFF9C.
void FirmwareBlock::StoreSample(uint64_t at, double value) {
  if (m_small) {
    double v = std::isfinite(value) ? std::fmin(std::fmax(std::round(value), -32768.0), 32767.0) : 0.0;
    StoreU(at, static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
    return;
  }
  float f = static_cast<float>(value);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  StoreU(at, bits, 4);
}

void FirmwareBlock::Update(double dt, double phase, double amplitude, double offset) {
  if (!present()) return;
  // The sampled first generator.
  uint64_t adc = Address("adc_samples");
  size_t step = m_small ? 2 : 4;
  for (int i = 0; i < 8; ++i)
    StoreSample(adc + i * step, offset + amplitude * std::sin(kTwoPi * (phase + i / 8.0)));

  // The second generator drives the motor model.
  const SignalOffsets& s = m_small ? kSignalSmall : kSignalWide;
  uint64_t signal = Address("signal");
  uint32_t mode = static_cast<uint32_t>(LoadU(signal + s.mode, 4));
  double amp = LoadSample(signal + s.amplitude);
  double off = LoadSample(signal + s.offset);
  double frequency = m_small ? LoadU(signal + s.frequency, 2) * 0.01 : LoadSample(signal + s.frequency);
  // Bounds the phase step whatever float the host has written.
  frequency = std::fmin(std::fmax(frequency, -1e6), 1e6);
  m_motorPhase = std::fmod(m_motorPhase + frequency * dt, 1.0);
  // fmod keeps the sign of its first argument, so a negative frequency can leave -0.25, which
  // becomes 0.75. The square and ramp cases rely on a phase that isn't negative.
  if (m_motorPhase < 0) m_motorPhase += 1.0;
  double speed = 0.0;
  switch (mode) {
    case kSine: speed = off + amp * std::sin(kTwoPi * m_motorPhase); break;
    case kSquare: speed = off + (m_motorPhase < 0.5 ? amp : -amp); break;
    case kRamp: speed = off + amp * m_motorPhase; break;
    default: speed = 0.0; break;  // off, or a value outside the enum
  }
  const MotorOffsets& m = m_small ? kMotorSmall : kMotorWide;
  uint64_t motor = Address("motor", "board_motor.c");
  StoreSample(motor + m.speed, speed);
  StoreSample(motor + m.current, speed / 4);
  // The remainder stays strictly inside plus or minus 2^31, so the conversion to int32_t below
  // can't overflow. The fraction is kept in m_position, so small steps still add up.
  m_position = std::fmod(m_position + speed * dt, 2147483648.0);
  StoreU(motor + m.position, static_cast<uint32_t>(static_cast<int32_t>(m_position)), 4);

  // The status flags that follow the model; fault and errors stay as the
  // host left them.
  uint32_t level = 0;
  // With amplitude 2 and speed 1 the level is 8. The offset can push speed beyond the amplitude,
  // and equality already gives 16, hence the cap at 15 for the 4-bit field. A zero amplitude
  // leaves level 0 and avoids the division.
  if (std::fabs(amp) > 0) level = static_cast<uint32_t>(std::fmin(15.0, std::floor(16.0 * std::fabs(speed) / std::fabs(amp))));
  uint32_t flags = (1u << kReadyBit) | (mode != kOff ? 1u << kRunningBit : 0) | (level << kLevelShift) |
                   ((mode & 0x3u) << kShapeShift);
  uint64_t status = Address("status");
  // Read, mask and write back, so that only the model's own bits change.
  uint32_t word = static_cast<uint32_t>(LoadU(status, 4));
  StoreU(status, (word & ~kModelBits) | flags, 4);
}

}  // namespace tlksim
