// The flash programmer's operations. All arithmetic on flash addresses and
// lengths is done in 64 bits, and every check that can refuse an operation
// runs before its first access to the target.
#include "channels/flash_programmer.h"

#include <algorithm>

namespace tlk {

namespace {

// Runs flash commands by filling a buffer in target memory, writing a command word and polling it.
// FlashProgSetup collects the configuration group by group, and FlashProgOperation refuses to
// start until the command/status and I/O buffer groups are both present. An operation is cut into
// chunks that fit the buffer; RunCommand carries out one chunk and returns only when the target
// has finished it or the time is up. The first failing chunk ends the operation, and chunks before
// it stay done.
constexpr uint32_t kKnownGroups =
    TLK_FPCFG_CMDSTATUS | TLK_FPCFG_IOBUFFER | TLK_FPCFG_TIMEOUT | TLK_FPCFG_PROGRESS;
constexpr uint32_t kStatusBusy = 0x80;
constexpr uint32_t kStatusErrorBits = 0x0F;
constexpr uint32_t kCommandAddr32 = 0x08;
// The count field in the I/O buffer has 16 bits, so no chunk may be longer, even one without data.
constexpr uint64_t kMaxChunk = 0xFFFF;
// Both ends are exclusive: a range may reach up to the limit but not past it.
constexpr uint64_t kAddr16End = 0x10000;
constexpr uint64_t kAddr32End = 0x100000000ull;
constexpr uint8_t kMaxBusWidth = 2;

// The I/O buffer needs the address, the count and one data byte.
uint16_t MinIoBufferSize(bool addr32) { return addr32 ? 7 : 5; }

// Other sizes must not get into the configuration: ReadStatus would treat them as 4 bytes and
// RunCommand as 1.
bool ValidCmdStatusSize(uint16_t size) { return size == 1 || size == 2 || size == 4; }

// Serves both directions, into the stored configuration and out of it. It leaves validMask alone,
// so the caller has to keep the mask in step with the fields.
void CopyGroups(TlkFlashProgConfig* to, const TlkFlashProgConfig& from, uint32_t groups) {
  if (groups & TLK_FPCFG_CMDSTATUS) {
    to->cmdStatusAddress = from.cmdStatusAddress;
    to->cmdStatusSize = from.cmdStatusSize;
  }
  if (groups & TLK_FPCFG_IOBUFFER) {
    to->ioBufferAddress = from.ioBufferAddress;
    to->ioBufferSize = from.ioBufferSize;
    to->addr32 = from.addr32;
  }
  if (groups & TLK_FPCFG_TIMEOUT) to->timeoutMs = from.timeoutMs;
  if (groups & TLK_FPCFG_PROGRESS) {
    to->progressFn = from.progressFn;
    to->progressUserData = from.progressUserData;
  }
}

}  // namespace

TlkResult FlashProgrammerService::FlashProgSetup(const TlkFlashProgConfig* config) {
  if (config == nullptr) return TLK_E_UNEXPECTED;
  SessionCore::LockScope guard(m_core);
  if (guard.Refused()) return TLK_E_NOT_OPEN;
  const TlkResult hr = m_core.EnsureDetected();
  if (hr < 0) return hr;
  const uint32_t groups = config->validMask & kKnownGroups;
  if ((groups & TLK_FPCFG_IOBUFFER) &&
      config->ioBufferSize < MinIoBufferSize(config->addr32 != 0)) {
    return TLK_E_FLASH_IOBUF_SIZE;
  }
  if ((groups & TLK_FPCFG_CMDSTATUS) && !ValidCmdStatusSize(config->cmdStatusSize)) {
    return TLK_E_FLASH_CMDSTAT_SIZE;
  }
  CopyGroups(&m_flashProgConfig, *config, groups);
  m_flashProgConfig.validMask |= groups;
  return TLK_S_OK;
}

TlkResult FlashProgrammerService::FlashProgGetConfig(TlkFlashProgConfig* config) const {
  if (config == nullptr) return TLK_E_UNEXPECTED;
  // Fills only groups that are both asked for and set. The caller's validMask is not changed, so
  // fields of an unset group keep what the caller had there.
  CopyGroups(config, m_flashProgConfig, config->validMask & m_flashProgConfig.validMask);
  return TLK_S_OK;
}

TlkResult FlashProgrammerService::FlashProgOperation(const TlkFlashProgOp* op) {
  if (op == nullptr) return TLK_E_UNEXPECTED;
  SessionCore::LockScope guard(m_core);
  if (guard.Refused()) return TLK_E_NOT_OPEN;
  // The whole operation works on the configuration as it is now: a progress
  // function that changes the setup cannot make later chunks overrun the
  // target's buffer.
  const TlkFlashProgConfig config = m_flashProgConfig;
  const uint32_t required = TLK_FPCFG_CMDSTATUS | TLK_FPCFG_IOBUFFER;
  if ((config.validMask & required) != required) return TLK_E_FLASH_NOT_CONFIGURED;

  const bool addr32 = config.addr32 != 0;
  const uint32_t addressWidth = addr32 ? 4 : 2;
  const uint64_t end = static_cast<uint64_t>(op->address) + op->length;
  if (!addr32 && end > kAddr16End) return TLK_E_FLASH_NEEDS_ADDR32;
  const int64_t room = static_cast<int64_t>(config.ioBufferSize) - addressWidth - 2;
  if (room < 1 || room > static_cast<int64_t>(kMaxChunk)) return TLK_E_FLASH_IOBUF_SIZE;

  TlkResult hr = m_core.EnsureDetected();
  if (hr < 0) return hr;
  const uint8_t busWidth = m_core.BoardInfo().busWidth;
  // The buffer layout counts in bytes that the target addresses in units of
  // the bus width; above 2 the fields would overlap.
  if (busWidth > kMaxBusWidth) return TLK_E_SIZE_BUS_WIDTH;
  // Flash addresses advance by the chunk length in units; a 32-bit
  // operation that would pass 2^32 would go on at address 0.
  if (addr32 && op->address + (static_cast<uint64_t>(op->length) + busWidth - 1) / busWidth >
                    kAddr32End) {
    return TLK_E_INVALIDARG;
  }

  uint32_t status = 0;
  hr = ReadStatus(config, &status);
  if (hr < 0) return hr;
  if (status & kStatusBusy) return TLK_E_FLASH_BUSY;

  const bool movesData = op->writeData != nullptr || op->readData != nullptr;
  uint64_t limit = movesData ? static_cast<uint64_t>(room) : kMaxChunk;
  limit -= limit % busWidth;
  if (limit == 0) return TLK_E_FLASH_IOBUF_SIZE;

  const uint32_t command = op->command | (addr32 ? kCommandAddr32 : 0);
  const auto* writeData = static_cast<const uint8_t*>(op->writeData);
  auto* readData = static_cast<uint8_t*>(op->readData);
  uint64_t address = op->address;
  uint64_t left = op->length;
  // An operation of length 0 still sends one command.
  do {
    const auto n = static_cast<uint16_t>(std::min(left, limit));
    hr = RunCommand(config, command, address, n, writeData, readData);
    if (hr < 0) return hr;
    left -= n;
    if (writeData != nullptr) writeData += n;
    if (readData != nullptr) readData += n;
    address += n / busWidth;
    if (left == 0) return TLK_S_OK;
    if (config.progressFn != nullptr &&
        config.progressFn(op, static_cast<uint32_t>(address), static_cast<uint32_t>(left),
                          config.progressUserData) == 0) {
      return TLK_E_FLASH_ABORTED;
    }
  } while (true);
}

TlkResult FlashProgrammerService::RunCommand(const TlkFlashProgConfig& config, uint32_t command,
                                             uint64_t address, uint16_t n,
                                             const uint8_t* writeData, uint8_t* readData) {
  MemoryAccess& memory = m_core.Memory();
  const uint8_t busWidth = m_core.BoardInfo().busWidth;
  const bool addr32 = config.addr32 != 0;
  const uint16_t addressWidth = addr32 ? 4 : 2;
  const uint64_t buffer = config.ioBufferAddress;
  // Offsets are in the target's address units. With the buffer at 0x100, 32-bit addresses and bus
  // width 2, the count lies at 0x102 and the data at 0x103; at width 1 they lie at 0x104 and
  // 0x106.
  const uint64_t countPlace = buffer + addressWidth / busWidth;
  const uint64_t dataPlace = buffer + (addressWidth + 2u) / busWidth;

  TlkResult hr = TLK_S_OK;
  if (addr32) {
    const auto value = static_cast<uint32_t>(address);
    hr = memory.WriteVar(&value, buffer, 4);
  } else {
    const auto value = static_cast<uint16_t>(address);
    hr = memory.WriteVar(&value, buffer, 2);
  }
  if (hr < 0) return hr;
  hr = memory.WriteVar(&n, countPlace, 2);
  if (hr < 0) return hr;
  // An operation that only reads, or has length 0, leaves the data area as it is.
  if (writeData != nullptr && n > 0) {
    hr = memory.WriteDataMem(writeData, dataPlace, n);
    if (hr < 0) return hr;
  }

  // The command in the variable's own width, as a value in host order.
  const uint32_t value32 = command;
  const auto value16 = static_cast<uint16_t>(command);
  const auto value8 = static_cast<uint8_t>(command);
  const void* commandValue = config.cmdStatusSize == 4   ? static_cast<const void*>(&value32)
                             : config.cmdStatusSize == 2 ? static_cast<const void*>(&value16)
                                                         : static_cast<const void*>(&value8);
  // This write starts the programmer, so it has to come after address, count and data.
  hr = memory.WriteVar(commandValue, config.cmdStatusAddress, config.cmdStatusSize);
  if (hr < 0) return hr;

  const uint32_t timeoutMs = config.timeoutMs != 0 ? config.timeoutMs : kDefaultTimeoutMs;
  const uint32_t start = m_clock.TickCountMs();
  uint32_t status = 0;
  for (;;) {
    m_clock.SleepMs(1);
    hr = ReadStatus(config, &status);
    // A failed read does not end the wait; polling goes on until a read shows the busy bit clear
    // or the time is up.
    if (hr >= 0 && (status & kStatusBusy) == 0) break;
    if (hr >= 0) hr = TLK_E_FLASH_TIMEOUT;
    // Checked after the read, so even the shortest timeout gets one look at the status. The result
    // is the last read's own error, or TLK_E_FLASH_TIMEOUT when the target was still busy.
    if (m_clock.TickCountMs() - start >= timeoutMs) return hr;
  }
  if (status & kStatusErrorBits) {
    // The target's error code goes into the low four bits of the result: status 0x03 gives
    // TLK_E_FLASH_OK with 3 merged in.
    return static_cast<TlkResult>(static_cast<uint32_t>(TLK_E_FLASH_OK) | (status & kStatusErrorBits));
  }

  // The data area holds the answer only once the busy bit is clear, so it is read after the
  // polling and the error check.
  if (readData != nullptr && n > 0) {
    hr = memory.ReadDataMem(readData, dataPlace, n);
    if (hr < 0) return hr;
  }
  return TLK_S_OK;
}

// Reads into a variable of the exact width and then widens it, so the value is right on any host
// byte order. *status is written even when the read fails; callers have to look at the result
// first.
TlkResult FlashProgrammerService::ReadStatus(const TlkFlashProgConfig& config, uint32_t* status) {
  MemoryAccess& memory = m_core.Memory();
  TlkResult hr = TLK_S_OK;
  switch (config.cmdStatusSize) {
    case 1: {
      uint8_t v = 0;
      hr = memory.ReadVar(&v, config.cmdStatusAddress, 1);
      *status = v;
      break;
    }
    case 2: {
      uint16_t v = 0;
      hr = memory.ReadVar(&v, config.cmdStatusAddress, 2);
      *status = v;
      break;
    }
    default: {
      uint32_t v = 0;
      hr = memory.ReadVar(&v, config.cmdStatusAddress, 4);
      *status = v;
      break;
    }
  }
  return hr;
}

}  // namespace tlk
