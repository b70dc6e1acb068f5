// The flash programmer through the C API against tlk-sim's programmer over a
// pty (both bus widths, 16- and 32-bit flash addresses, every error code,
// the abort), and the refusals that come before any traffic.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "memory/memory_support.h"

namespace tlk::test {
namespace {

// Runs erase, program, verify and read operations and compares both ends: the result code the host
// gets and the flash contents or request count of the simulated board. A small wrapper opens the
// session and configures the programmer in its constructor, since an operation without a
// configuration is refused. A second helper hooks into the progress callback to record the chunks,
// stop an operation or change the setup while it runs. The last test replaces the simulated board
// with a scripted peer, to present a bus width that must be refused.
tlksim::BoardConfig WithProgrammer(const std::string& preset) {
  tlksim::BoardConfig c = Board(preset);
  c.flashProgrammer = true;
  return c;
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// A session on a board with a programmer, configured from the board's
// layout; `ioBufferSize` 0 takes the board's.
class Programmer {
 public:
  // A failed setup does not stop construction; its result is kept, and tests that depend on it
  // check setup() first.
  explicit Programmer(const tlksim::BoardConfig& config, uint16_t ioBufferSize = 0,
                      uint32_t timeoutMs = 0)
      : m_session(config), m_layout(tlksim::FlashLayoutOf(config)) {
    TlkFlashProgConfig c{};
    // Only the groups named in the mask are taken from the structure; fields of other groups are
    // ignored.
    c.validMask = TLK_FPCFG_CMDSTATUS | TLK_FPCFG_IOBUFFER | TLK_FPCFG_TIMEOUT;
    c.cmdStatusAddress = static_cast<uint32_t>(m_layout.cmdStatusAddress);
    c.cmdStatusSize = m_layout.cmdStatusSize;
    c.ioBufferAddress = static_cast<uint32_t>(m_layout.ioBufferAddress);
    c.ioBufferSize = ioBufferSize != 0 ? ioBufferSize : m_layout.ioBufferSize;
    c.addr32 = m_layout.addr32 ? 1 : 0;
    c.timeoutMs = timeoutMs;
    m_setup = TlkFlashProgSetup(m_session.handle(), &c);
  }

  TlkResult setup() const { return m_setup; }
  TlkHandle handle() const { return m_session.handle(); }
  tlksim::Target& target() { return m_session.target(); }
  const tlksim::FlashLayout& layout() const { return m_layout; }
  // The offset counts flash addresses, not bytes. On the 16-bit board one address covers two
  // bytes, so at(0x100) is byte 0x200 of the flash.
  uint32_t at(uint32_t offsetUnits) const { return static_cast<uint32_t>(m_layout.flashAddress) + offsetUnits; }

  TlkResult Run(uint8_t command, uint32_t address, uint32_t length, const void* write = nullptr,
                void* read = nullptr) {
    TlkFlashProgOp op{command, address, length, write, read};
    return TlkFlashProgOperation(handle(), &op);
  }

 private:
  SimSession m_session;
  tlksim::FlashLayout m_layout;
  TlkResult m_setup = TLK_E_FAIL;
};

using F = tlksim::FlashLayout;

// Progress reports of one operation.
struct Progress {
  std::vector<std::pair<uint32_t, uint32_t>> calls;  // next address, bytes left
  int stopAfter = -1;                                // return 0 on this call
  TlkHandle changeSetupOf = nullptr;                 // grow the I/O buffer mid-way

  // Static, so that it fits a C function pointer; the object comes back through the user pointer.
  static int Report(const TlkFlashProgOp*, uint32_t next, uint32_t left, void* user) {
    auto* self = static_cast<Progress*>(user);
    self->calls.emplace_back(next, left);
    if (self->changeSetupOf != nullptr) {
      // The address stays 0 and 5000 bytes would take all remaining data at once, so an operation
      // that picked this up midway would show different progress calls.
      TlkFlashProgConfig bigger{};
      bigger.validMask = TLK_FPCFG_IOBUFFER;
      bigger.ioBufferSize = 5000;
      bigger.addr32 = 1;
      TlkFlashProgSetup(self->changeSetupOf, &bigger);
    }
    // The default of -1 never equals a call count, so the operation then runs to its end.
    return static_cast<int>(self->calls.size()) == self->stopAfter ? 0 : 1;
  }
  // Sets the progress group alone and leaves the buffer and status settings as they are. The
  // object must outlive the operations that follow, because they call back into it.
  void Attach(TlkHandle handle) {
    TlkFlashProgConfig c{};
    c.validMask = TLK_FPCFG_PROGRESS;
    c.progressFn = &Progress::Report;
    c.progressUserData = this;
    ASSERT_EQ(TlkFlashProgSetup(handle, &c), TLK_S_OK);
  }
};

TEST(FlashProgrammer, EraseProgramVerifyReadOnBothBusWidths) {
  for (const char* preset : {"legacy32", "legacy16", "v4"}) {
    SCOPED_TRACE(preset);
    Programmer p(WithProgrammer(preset));
    ASSERT_EQ(p.setup(), TLK_S_OK);
    // Serves as the number of bytes per flash address, since ReadFlash counts in bytes.
    const uint8_t unit = p.target().config().busWidth;
    const auto image = RandomBytes(3000, 7);
    const uint32_t start = p.at(0x100);
    // Programming needs erased flash, as the repeated program below shows; 4096 bytes cover the
    // 3000 of the image.
    EXPECT_EQ(p.Run(F::kErase, start, 4096), TLK_S_OK);
    EXPECT_EQ(p.Run(F::kProgram, start, static_cast<uint32_t>(image.size()), image.data()), TLK_S_OK);
    EXPECT_EQ(p.target().ReadFlash(0x100u * unit, image.size()), image);
    EXPECT_EQ(p.Run(F::kVerify, start, static_cast<uint32_t>(image.size()), image.data()), TLK_S_OK);
    std::vector<uint8_t> back(image.size());
    EXPECT_EQ(p.Run(F::kRead, start, static_cast<uint32_t>(back.size()), nullptr, back.data()), TLK_S_OK);
    EXPECT_EQ(back, image);

    // Verify against other data, program over programmed bytes.
    auto other = image;
    // A single flipped bit must be enough to make the verify fail.
    other[1234] ^= 0x40;
    EXPECT_EQ(p.Run(F::kVerify, start, static_cast<uint32_t>(other.size()), other.data()),
              TLK_E_FLASH_FAILED);
    EXPECT_EQ(p.Run(F::kProgram, start, 16, image.data()), TLK_E_FLASH_FAILED);
    // Outside the flash: the programmer's "invalid parameters".
    EXPECT_EQ(p.Run(F::kErase, p.at(0), p.layout().flashSize + unit), TLK_E_FLASH_INVALID_PARAMS);
  }
}

TEST(FlashProgrammer, ChunksFollowTheIoBufferInBytesAndAddressesInUnits) {
  struct Case {
    const char* preset;
    uint32_t advance;  // flash address units per full chunk
  };
  // With 32-bit addresses a 64-byte buffer carries 58 data bytes, which are 58 addresses on one
  // board and 29 on the other.
  for (const Case& c : {Case{"v4", 58}, Case{"legacy16", 29}}) {
    SCOPED_TRACE(c.preset);
    tlksim::BoardConfig config = WithProgrammer(c.preset);
    Programmer p(config, 64);
    ASSERT_EQ(p.setup(), TLK_S_OK);
    // 32-bit flash addresses also on the 16-bit board.
    TlkFlashProgConfig wide{};
    wide.validMask = TLK_FPCFG_IOBUFFER;
    wide.ioBufferAddress = static_cast<uint32_t>(p.layout().ioBufferAddress);
    wide.ioBufferSize = 64;
    wide.addr32 = 1;
    ASSERT_EQ(TlkFlashProgSetup(p.handle(), &wide), TLK_S_OK);
    Progress progress;
    progress.changeSetupOf = p.handle();  // must not change the running operation
    progress.Attach(p.handle());
    const auto data = RandomBytes(200, 3);
    const uint32_t start = p.at(0);
    ASSERT_EQ(p.Run(F::kProgram, start, 200, data.data()), TLK_S_OK);
    // 200 bytes go as 58 + 58 + 58 + 26. Bytes left are counted in bytes on both boards, and there
    // is no report after the last chunk, hence three calls for four chunks.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {start + c.advance, 142}, {start + 2 * c.advance, 84}, {start + 3 * c.advance, 26}};
    EXPECT_EQ(progress.calls, expected);
    EXPECT_EQ(p.target().ReadFlash(0, 200), data);
  }
}

TEST(FlashProgrammer, OperationsWithoutDataUseChunksOf0xFFFF) {
  Programmer p(WithProgrammer("v4"));
  ASSERT_EQ(p.setup(), TLK_S_OK);
  Progress progress;
  progress.Attach(p.handle());
  // One byte more than a full chunk: 0x10000 = 0xFFFF + 1, so a single report comes between the
  // two chunks, with 1 byte left.
  EXPECT_EQ(p.Run(F::kErase, p.at(0), 0x10000), TLK_S_OK);
  ASSERT_EQ(progress.calls.size(), 1u);
  EXPECT_EQ(progress.calls[0].second, 1u);
  EXPECT_EQ(p.target().ReadFlash(0xFFF0, 16), std::vector<uint8_t>(16, 0xFF));
}

TEST(FlashProgrammer, AbortBetweenChunksKeepsTheFirstChunk) {
  Programmer p(WithProgrammer("legacy32"), 64);
  ASSERT_EQ(p.setup(), TLK_S_OK);
  Progress progress;
  progress.stopAfter = 1;
  progress.Attach(p.handle());
  const auto data = RandomBytes(200, 5);
  EXPECT_EQ(p.Run(F::kProgram, p.at(0), 200, data.data()), TLK_E_FLASH_ABORTED);
  // The abort takes effect after the first chunk is in the flash and does not undo it; the bytes
  // behind it still read as erased.
  EXPECT_EQ(p.target().ReadFlash(0, 58), std::vector<uint8_t>(data.begin(), data.begin() + 58));
  EXPECT_EQ(p.target().ReadFlash(58, 8), std::vector<uint8_t>(8, 0xFF));
}

TEST(FlashProgrammer, TargetErrorsBusyAndTimeouts) {
  {
    tlksim::BoardConfig c = WithProgrammer("legacy32");
    c.flashLocked = true;
    Programmer p(c);
    EXPECT_EQ(p.Run(F::kErase, p.at(0), 16), TLK_E_FLASH_ACCESS_DENIED);
  }
  {
    Programmer p(WithProgrammer("legacy16"));
    // One whole word passes, so the refusal of three bytes below is due to the odd length.
    EXPECT_EQ(p.Run(F::kErase, p.at(0), 2), TLK_S_OK);
    // A 16-bit flash takes whole words: an odd count is misaligned. The
    // chunk limit is rounded to words, so only the length can be odd.
    EXPECT_EQ(p.Run(F::kRead, p.at(0), 3, nullptr, std::vector<uint8_t>(3).data()),
              TLK_E_FLASH_MISALIGNED);
  }
  {
    tlksim::BoardConfig c = WithProgrammer("v4");
    c.flashBusyAtStart = true;
    Programmer p(c);
    // A programmer that is busy before the command is reported as such, unlike one that does not
    // finish a command it was given.
    EXPECT_EQ(p.Run(F::kErase, p.at(0), 16), TLK_E_FLASH_BUSY);
  }
  {
    tlksim::BoardConfig c = WithProgrammer("v4");
    c.flashBusyForever = true;
    // The 0 keeps the board's own buffer size; the 30 is the timeout in milliseconds, kept short
    // because the test waits it out.
    Programmer p(c, 0, 30);
    EXPECT_EQ(p.Run(F::kErase, p.at(0), 16), TLK_E_FLASH_TIMEOUT);
    // The programmer is still busy: the next operation says so at once.
    EXPECT_EQ(p.Run(F::kErase, p.at(0), 16), TLK_E_FLASH_BUSY);
  }
}

TEST(FlashProgrammer, SetupChecksAndRefusalsBeforeTraffic) {
  SimSession s(WithProgrammer("legacy32"));
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  TlkFlashProgOp op{F::kErase, 0, 16, nullptr, nullptr};
  // Nothing configured: refused without detection or traffic.
  EXPECT_EQ(TlkFlashProgOperation(s.handle(), &op), TLK_E_FLASH_NOT_CONFIGURED);
  EXPECT_EQ(TlkFlashProgOperation(s.handle(), nullptr), TLK_E_UNEXPECTED);
  EXPECT_EQ(TlkFlashProgSetup(s.handle(), nullptr), TLK_E_UNEXPECTED);
  EXPECT_EQ(TlkFlashProgGetConfig(s.handle(), nullptr), TLK_E_UNEXPECTED);
  // Neither opening the session nor any of the refused calls has sent a request.
  EXPECT_EQ(s.target().RequestCount(), 0u);

  TlkFlashProgConfig c{};
  c.validMask = TLK_FPCFG_IOBUFFER;
  c.ioBufferAddress = 0x1F810;
  // With 16-bit addresses 4 bytes are used up before any data, so 5 is the smallest size accepted;
  // 32-bit addresses use 6, so 7 would be the smallest.
  c.ioBufferSize = 4;
  EXPECT_EQ(TlkFlashProgSetup(s.handle(), &c), TLK_E_FLASH_IOBUF_SIZE);
  c.ioBufferSize = 5;
  EXPECT_EQ(TlkFlashProgSetup(s.handle(), &c), TLK_S_OK);
  c.addr32 = 1;
  c.ioBufferSize = 6;
  EXPECT_EQ(TlkFlashProgSetup(s.handle(), &c), TLK_E_FLASH_IOBUF_SIZE);
  // The refused buffer size of 6 is still in the structure, but its group is no longer in the
  // mask, so it does not disturb this setup.
  c.validMask = TLK_FPCFG_CMDSTATUS;
  c.cmdStatusAddress = 0x1F800;
  c.cmdStatusSize = 3;
  EXPECT_EQ(TlkFlashProgSetup(s.handle(), &c), TLK_E_FLASH_CMDSTAT_SIZE);
  c.cmdStatusSize = 2;
  EXPECT_EQ(TlkFlashProgSetup(s.handle(), &c), TLK_S_OK);

  // Read back the groups asked for; the caller's mask stays.
  TlkFlashProgConfig got{};
  got.validMask = TLK_FPCFG_IOBUFFER | TLK_FPCFG_TIMEOUT;
  EXPECT_EQ(TlkFlashProgGetConfig(s.handle(), &got), TLK_S_OK);
  EXPECT_EQ(got.validMask, TLK_FPCFG_IOBUFFER | TLK_FPCFG_TIMEOUT);
  // Still 5, with 16-bit addresses: the refused setup in between changed nothing.
  EXPECT_EQ(got.ioBufferSize, 5);
  EXPECT_EQ(got.addr32, 0u);
  // Stays 0 although 2 is configured, because this group was not asked for.
  EXPECT_EQ(got.cmdStatusSize, 0);

  // 16-bit flash addresses: the operation must end at 0x10000.
  const uint64_t before = s.target().RequestCount();
  // 0xFF00 + 0x101 = 0x10001, one past the permitted end.
  op = TlkFlashProgOp{F::kErase, 0xFF00, 0x101, nullptr, nullptr};
  EXPECT_EQ(TlkFlashProgOperation(s.handle(), &op), TLK_E_FLASH_NEEDS_ADDR32);
  // 32-bit flash addresses: an operation may not run past 2^32.
  c.validMask = TLK_FPCFG_IOBUFFER;
  c.ioBufferSize = 64;
  c.addr32 = 1;
  ASSERT_EQ(TlkFlashProgSetup(s.handle(), &c), TLK_S_OK);
  // The sum is 2^32 + 1, which would wrap to 1 in 32 bits and look like a small end address.
  op = TlkFlashProgOp{F::kErase, 0xFFFFFF00u, 0x101, nullptr, nullptr};
  EXPECT_EQ(TlkFlashProgOperation(s.handle(), &op), TLK_E_INVALIDARG);
  EXPECT_EQ(s.target().RequestCount(), before);
}

using FlashProgrammerExact = ScriptedSession;

TEST_F(FlashProgrammerExact, BusWidthAboveTwoIsRefused) {
  // The script must be complete before the peer starts, and the peer must run before the session
  // opens.
  ScriptLegacyDetection(m_peer, BoardRecord(3, 0, 4, 255, {0, 0, 0, 0}));
  m_peer.Start();
  Open();
  TlkFlashProgConfig c{};
  c.validMask = TLK_FPCFG_CMDSTATUS | TLK_FPCFG_IOBUFFER;
  c.cmdStatusAddress = 0x100;
  c.cmdStatusSize = 2;
  c.ioBufferAddress = 0x110;
  c.ioBufferSize = 64;
  // Setup succeeds on this board; the bus width is refused only when an operation is run.
  ASSERT_EQ(TlkFlashProgSetup(m_handle, &c), TLK_S_OK);
  TlkFlashProgOp op{F::kErase, 0, 16, nullptr, nullptr};
  EXPECT_EQ(TlkFlashProgOperation(m_handle, &op), TLK_E_SIZE_BUS_WIDTH);
  EXPECT_TRUE(m_peer.Finish());  // nothing after detection
}

}  // namespace
}  // namespace tlk::test
