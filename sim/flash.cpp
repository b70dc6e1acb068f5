// The flash programmer of the board (see flash.h) and the layout every board
// gives it.
#include "flash.h"

#include <algorithm>

#include "board.h"

namespace tlksim {

namespace {

// Simulates a flash programmer that a host drives through a command/status variable and a buffer
// in RAM. PollFlash is a small state machine: it notices a new command, shows busy, and on a later
// poll past the deadline calls Execute and publishes the error code. FlashLayoutOf derives the
// addresses from the board's configuration, in address units, and PlacesOf turns them back into
// bytes for memory access. The flash contents live in FlashState, outside the RAM image, and are
// sized by the first poll that gets through, so Execute must not run before it.
constexpr uint64_t kCmdStatusFromRamEnd = 0x800;
constexpr uint64_t kBusyAtStartNs = 100000000;  // 100 ms
constexpr uint64_t kMinBusyNs = 20000;
constexpr uint8_t kBusy = 0x80;
constexpr uint8_t kAddr32 = 0x08;
constexpr uint8_t kOperation = 0x70;

struct Places {
  uint64_t cmdByte = 0;
  uint64_t bufferByte = 0;
};

Places PlacesOf(const BoardConfig& c, const FlashLayout& layout) {
  const uint64_t unit = c.busWidth == 0 ? 1 : c.busWidth;
  return Places{layout.cmdStatusAddress * unit, layout.ioBufferAddress * unit};
}

// The floor of 20000 ns applies to small counts, including 0. Operations other than erase and
// program are timed at the read rate.
uint64_t BusyNs(uint8_t operation, uint64_t n) {
  uint64_t perByte = FlashLayout::kReadNsPerByte;
  if (operation == FlashLayout::kErase) perByte = FlashLayout::kEraseNsPerByte;
  if (operation == FlashLayout::kProgram) perByte = FlashLayout::kProgramNsPerByte;
  return std::max(kMinBusyNs, n * perByte);
}

// Carries out `command` on the buffer and the flash; returns its error code.
uint8_t Execute(Board& board, FlashState& state, uint8_t command) {
  const BoardConfig& c = board.config();
  const FlashLayout layout = FlashLayoutOf(c);
  const Places places = PlacesOf(c, layout);
  const uint64_t unit = c.busWidth == 0 ? 1 : c.busWidth;
  const bool addr32 = (command & kAddr32) != 0;
  const uint64_t a = addr32 ? 4 : 2;
  const uint64_t countOffset = a / unit * unit;
  const uint64_t dataOffset = (a + 2) / unit * unit;
  if (!board.Contains(places.bufferByte, layout.ioBufferSize)) return FlashLayout::kErrorRange;
  uint8_t* buffer = board.At(places.bufferByte);
  const uint64_t address = board.Load(buffer, a);
  const uint64_t n = board.Load(buffer + countOffset, 2);
  const uint8_t operation = command & kOperation;

  // Erase moves no data; the others move n bytes through the buffer.
  if (operation != FlashLayout::kErase && dataOffset + n > layout.ioBufferSize) {
    return FlashLayout::kErrorRange;
  }
  if (address < layout.flashAddress) return FlashLayout::kErrorRange;
  const uint64_t offset = (address - layout.flashAddress) * unit;
  if (offset > layout.flashSize || n > layout.flashSize - offset) return FlashLayout::kErrorRange;
  if (unit == 2 && n % 2 != 0) return FlashLayout::kErrorMisaligned;
  uint8_t* data = buffer + dataOffset;
  uint8_t* flash = state.flash.data() + offset;

  switch (operation) {
    case FlashLayout::kErase: {
      if (c.flashLocked) return FlashLayout::kErrorLocked;
      if (n == 0) return 0;
      const uint64_t first = offset / layout.pageSize * layout.pageSize;
      const uint64_t end = std::min<uint64_t>((offset + n + layout.pageSize - 1) / layout.pageSize * layout.pageSize,
                                              layout.flashSize);
      std::fill(state.flash.data() + first, state.flash.data() + end, 0xFF);
      return 0;
    }
    case FlashLayout::kProgram:
      if (c.flashLocked) return FlashLayout::kErrorLocked;
      if (std::any_of(flash, flash + n, [](uint8_t b) { return b != 0xFF; })) {
        return FlashLayout::kErrorFailed;
      }
      std::copy(data, data + n, flash);
      return 0;
    case FlashLayout::kRead:
      std::copy(flash, flash + n, data);
      return 0;
    case FlashLayout::kVerify:
      return std::equal(flash, flash + n, data) ? 0 : FlashLayout::kErrorFailed;
    default:
      return FlashLayout::kErrorRange;
  }
}

}  // namespace

FlashLayout FlashLayoutOf(const BoardConfig& c) {
  FlashLayout layout;
  const uint64_t unit = c.busWidth == 0 ? 1 : c.busWidth;
  const uint64_t ramEnd = c.memoryBase + c.memorySize;
  const uint64_t cmdByte =
      c.memorySize > 2 * kCmdStatusFromRamEnd ? ramEnd - kCmdStatusFromRamEnd : c.memoryBase;
  layout.cmdStatusAddress = cmdByte / unit;
  layout.ioBufferAddress = (cmdByte + 0x10) / unit;
  layout.flashAddress = (ramEnd + unit - 1) / unit;
  layout.flashSize = c.smallVariables ? 0x4000 : 0x10000;
  layout.pageSize = c.smallVariables ? 512 : 1024;
  layout.addr32 = layout.flashAddress + layout.flashSize / unit > 0x10000;
  return layout;
}

void PollFlash(Board& board) {
  const BoardConfig& c = board.config();
  if (!c.flashProgrammer) return;
  const FlashLayout layout = FlashLayoutOf(c);
  const Places places = PlacesOf(c, layout);
  if (!board.Contains(places.cmdByte, layout.cmdStatusSize)) return;
  FlashState& state = board.flash();
  uint8_t* variable = board.At(places.cmdByte);
  const uint64_t now = board.ElapsedNs();
  if (!state.initialised) {
    state.initialised = true;
    state.flash.assign(layout.flashSize, 0xFF);
    if (c.flashBusyAtStart) {
      state.busy = true;
      // Command 0 marks a busy period without work: when it ends Execute is skipped, and
      // flashBusyForever doesn't prolong it.
      state.command = 0;
      state.doneAtNs = now + kBusyAtStartNs;
      state.lastStatus = kBusy;
      board.Store(variable, state.lastStatus, layout.cmdStatusSize);
    }
  }

  if (state.busy) {
    const bool stuck = c.flashBusyForever && state.command != 0;
    if (stuck || now < state.doneAtNs) return;
    // The buffer is read here, at completion, not when the command was noticed, so the host has to
    // leave it alone while busy is shown.
    const uint8_t error = state.command != 0 ? Execute(board, state, state.command) : 0;
    state.busy = false;
    state.lastStatus = error;
    board.Store(variable, state.lastStatus, layout.cmdStatusSize);
    return;
  }

  const uint64_t value = board.Load(variable, layout.cmdStatusSize);
  // A value is a command if it differs from what the board last left there, has bit 7 clear and
  // has an operation bit set. Writing 0 therefore starts nothing.
  if (value == state.lastStatus || (value & kBusy) != 0 || (value & kOperation) == 0) return;
  // A new command: busy for as long as its byte count takes.
  state.command = static_cast<uint8_t>(value);
  const bool addr32 = (value & kAddr32) != 0;
  const uint64_t unit = c.busWidth == 0 ? 1 : c.busWidth;
  // Has to match the count offset in Execute. The count read here only sets the duration; if it
  // lies outside memory, n stays 0 and the minimum time applies.
  const uint64_t countOffset = (addr32 ? 4 : 2) / unit * unit;
  uint64_t n = 0;
  if (board.Contains(places.bufferByte + countOffset, 2)) n = board.Load(board.At(places.bufferByte + countOffset), 2);
  state.busy = true;
  state.doneAtNs = now + BusyNs(state.command & kOperation, n);
  // The command's low seven bits stay visible beside the busy bit: 0x28 reads back as 0xA8.
  state.lastStatus = static_cast<uint16_t>(kBusy | (value & 0x7F));
  board.Store(variable, state.lastStatus, layout.cmdStatusSize);
}

}  // namespace tlksim
