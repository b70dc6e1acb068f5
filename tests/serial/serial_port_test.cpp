// The serial port driver on pseudo-terminals: COM-number mapping, exclusive
// open, line settings, the comm timeouts, close.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_port.h"
#include "serial/tlk_rs232.h"
#include "support/pty_pair.h"
#include "support/recording_serial.h"
#include "support/scripted_peer.h"

namespace {

using tlk::test::Bytes;
using tlk::test::PtyPair;
using tlk::test::ScopedComMapping;
using tlk::test::ScriptedPeer;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// In COMMTIMEOUTS order: read interval, read multiplier and constant, write multiplier and
// constant. Reading 3 bytes may take 3 x 1 + 30 = 33 ms in total, and writing 3 bytes 3 x 5 + 200
// = 215 ms.
constexpr COMMTIMEOUTS kFast{10, 1, 30, 5, 200};

// One request/response on an open transport, to show the port works.
void ExpectExchange(PtyPair& pty, CTlkRS232& port) {
  ScriptedPeer peer(pty);
  // The bytes after 0x2B add up to zero modulo 256 in both directions: 0xC0 + 0x40 = 0x100 for the
  // request, 0x00 + 0x00 for the reply. Another command byte here needs another last byte, and the
  // same command in SendFrame below.
  peer.Expect({0x2B, 0xC0, 0x40}).Reply({0x2B, 0x00, 0x00});
  peer.Start();
  EXPECT_EQ(TLK_S_OK, port.SendFrame(0xC0, nullptr, 0, TLK_FRAMING_LEGACY));
  EXPECT_EQ(TLK_S_OK, port.ReceiveFrame(nullptr, 0, nullptr, TLK_FRAMING_LEGACY));
  EXPECT_TRUE(peer.Finish());
}

TEST(SerialPort, ComNumbersMapToDevicePaths) {
  ::unsetenv("TLK_COM77");
  // Without a mapping COM n becomes ttyS(n - 1), as COM numbers start at 1 and ttyS numbers at 0.
  // That leaves no path for 0 and below, which give an empty string.
  EXPECT_EQ("/dev/ttyS76", tlk::platform::ComPortDevicePath(77));
  EXPECT_EQ("/dev/ttyS9", tlk::platform::ComPortDevicePath(10));
  EXPECT_EQ("", tlk::platform::ComPortDevicePath(0));
  EXPECT_EQ("", tlk::platform::ComPortDevicePath(-4));
  {
    // The mapping lasts as long as this object; the check after the block shows that its end
    // brings the default path back.
    ScopedComMapping com(77, "/dev/pts/99");
    EXPECT_EQ("/dev/pts/99", tlk::platform::ComPortDevicePath(77));
  }
  EXPECT_EQ("/dev/ttyS76", tlk::platform::ComPortDevicePath(77));
  // An empty mapping counts as none, so the default path is used instead of an empty device name.
  ScopedComMapping empty(77, "");
  EXPECT_EQ("/dev/ttyS76", tlk::platform::ComPortDevicePath(77));
}

TEST(SerialPort, DeviceCallsOfOpenAndClose) {
  using Calls = std::vector<std::string>;
  ::unsetenv("TLK_COM9");
  // The transport gets a recorder in place of the real device layer, so the test can compare the
  // exact text and order of the device calls without a tty.
  tlk::test::RecordingSerial serial;
  CTlkRS232 port(serial);
  EXPECT_FALSE(port.Open(-1));
  EXPECT_FALSE(port.Open(INT_MAX));  // index + 1 names no COM port
  EXPECT_TRUE(serial.calls.empty()) << "an index without a COM number reaches no device";

  // The bare driver applies its own timeouts and the default line at Open;
  // the transport then sets the rate and the session timeouts.
  ASSERT_EQ(TLK_S_OK, port.OpenAndConfigure(8, 19200, nullptr));
  // Index 8 is COM9 and so /dev/ttyS8. The last entry shows the timeouts that a null argument
  // selects, in the field order of COMMTIMEOUTS.
  EXPECT_EQ((Calls{"open /dev/ttyS8", "purge in out", "timeouts 10 0 10 0 0", "line 9600 8 0 0", "dtr on",
                   "line 19200 8 0 0", "timeouts 40 40 50 40 50"}),
            serial.calls);
  // Clearing the list makes the next comparison cover just the calls made from here on.
  serial.calls.clear();
  EXPECT_FALSE(port.Open(8));
  EXPECT_TRUE(port.Write(nullptr, 0));
  EXPECT_TRUE(serial.calls.empty()) << "open twice or an empty write reaches no device";

  // The derived Close and then the base Close together produce one set of device calls, so the
  // second finds nothing left to do. DTR drops and the queues are purged while the device is still
  // open.
  port.Close();
  port.CRS232::Close();
  EXPECT_EQ((Calls{"dtr off", "purge in out", "close"}), serial.calls);

  // A rate the device refuses closes the port again.
  serial.calls.clear();
  EXPECT_EQ(TLK_E_FAIL, port.OpenAndConfigure(8, 0, nullptr));
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ("close", serial.calls.back());
}

TEST(SerialPort, OpenFailsWithoutLeavingAnythingOpen) {
  PtyPair pty;
  // The bad mappings fail at different stages: this path cannot be opened at all, while /dev/null
  // opens but does not accept terminal settings.
  ScopedComMapping missing(51, "/nonexistent/tty");
  ScopedComMapping notATerminal(52, "/dev/null");
  ScopedComMapping good(53, pty.SlavePath());
  // One object goes through all the refusals, so a descriptor or flag left behind by one of them
  // would show in IsOpen or in the successful open that follows.
  CTlkRS232 port;
  EXPECT_EQ(TLK_E_FAIL, port.OpenAndConfigure(missing.PortIndex(), 9600, nullptr));
  EXPECT_EQ(TLK_E_FAIL, port.OpenAndConfigure(notATerminal.PortIndex(), 9600, nullptr));
  EXPECT_EQ(TLK_E_FAIL, port.OpenAndConfigure(-1, 9600, nullptr));
  EXPECT_FALSE(port.Open(-1));
  EXPECT_EQ(TLK_E_FAIL, port.OpenAndConfigure(good.PortIndex(), 0, nullptr));  // a rate of 0
  EXPECT_FALSE(port.IsOpen());

  ASSERT_EQ(TLK_S_OK, port.OpenAndConfigure(good.PortIndex(), 9600, &kFast));
  EXPECT_EQ(TLK_E_FAIL, port.OpenAndConfigure(good.PortIndex(), 9600, &kFast));  // already open here
  ExpectExchange(pty, port);                                                     // still works
}

TEST(SerialPort, PortIsExclusiveAcrossDescriptorsAndProcesses) {
  PtyPair pty;
  ScopedComMapping com(54, pty.SlavePath());
  {
    // The inner block destroys both transports before the flag is read again below; the descriptor
    // that reads it belongs to the pty pair and outlives them.
    CTlkRS232 first;
    ASSERT_EQ(TLK_S_OK, first.OpenAndConfigure(com.PortIndex(), 115200, &kFast));
    CTlkRS232 second;
    EXPECT_EQ(TLK_E_FAIL, second.OpenAndConfigure(com.PortIndex(), 115200, &kFast));
    EXPECT_FALSE(second.IsOpen());
    ExpectExchange(pty, first);
    int exclusive = -1;
    ASSERT_EQ(0, ::ioctl(pty.SlaveFd(), TIOCGEXCL, &exclusive));
    EXPECT_EQ(1, exclusive);
  }
  // The exclusive flag stays with the tty, not the descriptor: closing
  // clears it, or the next opener without privileges would be refused.
  int exclusive = -1;
  ASSERT_EQ(0, ::ioctl(pty.SlaveFd(), TIOCGEXCL, &exclusive));
  EXPECT_EQ(0, exclusive);

  // Another process holds the port until the pipe closes.
  int ready[2];
  int release[2];
  ASSERT_EQ(0, ::pipe(ready));
  ASSERT_EQ(0, ::pipe(release));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    CTlkRS232 holder;
    // The outcome travels as a byte because a failed assertion in the child would not reach the
    // parent's test result.
    const char ok = holder.OpenAndConfigure(com.PortIndex(), 115200, &kFast) == TLK_S_OK ? 'y' : 'n';
    [[maybe_unused]] ssize_t w = ::write(ready[1], &ok, 1);
    char byte;
    // Nothing is ever written to this pipe: the read blocks until the parent closes its end, then
    // returns 0.
    [[maybe_unused]] ssize_t r = ::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char childOpened = 0;
  ASSERT_EQ(1, ::read(ready[0], &childOpened, 1));
  ASSERT_EQ('y', childOpened);
  CTlkRS232 port;
  EXPECT_EQ(TLK_E_FAIL, port.OpenAndConfigure(com.PortIndex(), 115200, &kFast));
  ::close(release[1]);
  int status = 0;
  // Once waitpid returns, the child has ended and its descriptors are closed; opening the port
  // earlier would race with the holder.
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ::close(ready[0]);
  ASSERT_EQ(TLK_S_OK, port.OpenAndConfigure(com.PortIndex(), 115200, &kFast));
  ExpectExchange(pty, port);
}

TEST(SerialPort, AppliesRawLineSettingsAndAnyRate) {
  const struct {
    uint32_t baud;
    bool standard;  // has a B constant
  } cases[] = {{9600, true}, {115200, true}, {250000, false}, {31250, false}, {1, false}, {4000000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    PtyPair pty;
    ScopedComMapping com(55, pty.SlavePath());
    CTlkRS232 port;
    ASSERT_EQ(TLK_S_OK, port.OpenAndConfigure(com.PortIndex(), c.baud, nullptr));
    EXPECT_EQ(c.baud, port.GetCommState().BaudRate);
    termios2 tio{};
    // Line settings belong to the tty, so the pair's own descriptor sees what the transport set
    // through another one. TCGETS2 is needed because termios2 carries the rate as a plain number.
    ASSERT_EQ(0, ::ioctl(pty.SlaveFd(), TCGETS2, &tio));
    EXPECT_EQ(c.baud, tio.c_ospeed);
    // BOTHER marks a rate given by number, as for 250000 or 31250; 9600 must use its own constant.
    EXPECT_EQ(c.standard, (tio.c_cflag & CBAUD) != BOTHER);
    EXPECT_EQ(static_cast<tcflag_t>(CS8), tio.c_cflag & CSIZE);
    EXPECT_EQ(0u, tio.c_cflag & (PARENB | CSTOPB));
    // Binary frames need all of this off. ICANON would hold bytes back until a line end, ICRNL
    // would turn 0x0D into 0x0A, and IXON would swallow 0x11 and 0x13.
    EXPECT_EQ(0u, tio.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(0u, tio.c_oflag & OPOST);
    EXPECT_EQ(0u, tio.c_iflag & (ICRNL | IXON | INPCK));
  }
}

TEST(SerialPort, CommStateAndTimeoutsOfTheTransport) {
  PtyPair pty;
  ScopedComMapping com(56, pty.SlavePath());
  CTlkRS232 port;
  ASSERT_EQ(TLK_S_OK, port.OpenAndConfigure(com.PortIndex(), 19200, nullptr));
  const COMMTIMEOUTS& t = port.GetCommTimeouts();
  EXPECT_EQ((std::vector<uint32_t>{40, 40, 50, 40, 50}),
            (std::vector<uint32_t>{t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
                                   t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant}));

  DCB state = port.GetCommState();
  state.ByteSize = 7;
  state.Parity = 2;
  state.StopBits = 2;
  state.fParity = 1;
  ASSERT_TRUE(port.SetCommState(state));
  termios2 tio{};
  ASSERT_EQ(0, ::ioctl(pty.SlaveFd(), TCGETS2, &tio));
  // A pseudo-terminal forces CS8 without parity; the stop bits and the
  // parity check it keeps.
  EXPECT_NE(0u, tio.c_cflag & CSTOPB);
  EXPECT_NE(0u, tio.c_iflag & INPCK);

  using Change = void (*)(DCB&);
  // Each entry spoils one field of a state that was just accepted, so a refusal can be put down to
  // that field alone. Sizes 9 and 4 lie just outside the 5 to 8 data bits termios knows.
  const Change refused[] = {[](DCB& d) { d.ByteSize = 9; }, [](DCB& d) { d.ByteSize = 4; },
                            [](DCB& d) { d.Parity = 5; }, [](DCB& d) { d.StopBits = 3; },
                            [](DCB& d) { d.BaudRate = 0; }};
  for (Change change : refused) {
    DCB wrong = state;
    change(wrong);
    EXPECT_FALSE(port.SetCommState(wrong));
  }
  EXPECT_EQ(7, port.GetCommState().ByteSize);  // unchanged by the refusals

  // Close discards unread input; closing twice (derived, then base) is
  // harmless, and the port opens again.
  const uint8_t unread[] = {1, 2, 3};
  ASSERT_EQ(3, ::write(pty.MasterFd(), unread, sizeof unread));
  // The bytes must have reached the slave side before Close, or the purge could run ahead of them
  // and the check below would prove nothing.
  ASSERT_TRUE(pty.WaitSlaveReadable(1000));
  port.Close();
  EXPECT_FALSE(pty.WaitSlaveReadable(0));
  port.CRS232::Close();
  EXPECT_FALSE(port.IsOpen());
  EXPECT_FALSE(port.SetCommState(state));
  EXPECT_EQ(0u, port.Read(&tio, 1));
  EXPECT_TRUE(port.Write(&tio, 0));  // a count of 0 needs no port
  EXPECT_FALSE(port.Write(&tio, 1));
  EXPECT_EQ(TLK_S_OK, port.OpenAndConfigure(com.PortIndex(), 19200, &kFast));
  ExpectExchange(pty, port);
}

struct ReadCase {
  const char* name;
  COMMTIMEOUTS timeouts;
  // Must not exceed the 16 bytes of the buffer the test reads into.
  uint32_t count;
  Bytes before;       // already on the line when the read starts
  Bytes later;        // sent by the peer after `delay`, `piece` bytes at a time
  int delayMs;
  size_t piece;
  int gapMs;
  uint32_t got;       // bytes the read returns
  int minMs;          // it may not return earlier
  int maxMs;          // and returns well before this
};

TEST(SerialPort, ReadTimeoutsKeepTheirMeaning) {
  const uint32_t M = tlk::platform::kSerialTimeoutMax;
  const ReadCase cases[] = {
      {"returns as soon as all bytes are there", {0, 0, 5000, 0, 0}, 4, {}, {1, 2, 3, 4}, 5, 4, 0, 4, 0, 2500},
      {"a budget near 2^64 ms still ends with the bytes", {0, M - 1, M, 0, 0}, 4, {}, {1, 2, 3, 4}, 5, 4, 0, 4, 0,
       2500},
      {"total budget ends a silent read", {0, 2, 20, 0, 0}, 5, {}, {}, 0, 1, 0, 0, 30, 1000},
      {"total budget ends a short read", {0, 2, 20, 0, 0}, 5, {1, 2}, {}, 0, 1, 0, 2, 30, 1000},
      {"interval ends a read after the last byte", {20, 0, 5000, 0, 0}, 10, {}, {1, 2}, 5, 2, 0, 2, 20, 2500},
      {"first byte is not cut by the interval", {5, 0, 400, 0, 0}, 3, {}, {7, 8, 9}, 30, 3, 0, 3, 30, 2500},
      {"pieces within the interval", {25, 0, 5000, 0, 0}, 6, {}, {1, 2, 3, 4, 5, 6}, 0, 2, 5, 6, 0, 2500},
      {"all zero waits for every byte", {0, 0, 0, 0, 0}, 6, {}, {1, 2, 3, 4, 5, 6}, 10, 2, 15, 6, 0, 2500},
      {"MAXDWORD interval returns what is there", {M, 0, 0, 0, 0}, 10, {1, 2, 3}, {}, 0, 1, 0, 3, 0, 500},
      {"MAXDWORD interval on a silent line", {M, 0, 0, 0, 0}, 10, {}, {}, 0, 1, 0, 0, 0, 500},
      {"MAXDWORD interval and multiplier wait for a first byte", {M, M, 3000, 0, 0}, 10, {}, {5, 6}, 10, 2, 0, 2, 0,
       2500},
      {"MAXDWORD interval and multiplier on a silent line", {M, M, 25, 0, 0}, 10, {}, {}, 0, 1, 0, 0, 25, 1000},
      // Budgets longer than the line's own read time (a tenth of a second),
      // which bounds the first wait of a read.
      {"a silent read ends by the total, past the line's read time", {0, 0, 300, 0, 0}, 5, {}, {}, 0, 1, 0, 0, 300,
       2000},
      {"bytes after the line's read time still come", {0, 0, 2000, 0, 0}, 4, {}, {1, 2, 3, 4}, 150, 4, 0, 4, 150,
       2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPair pty;
    ScopedComMapping com(57, pty.SlavePath());
    CTlkRS232 port;
    ASSERT_EQ(TLK_S_OK, port.OpenAndConfigure(com.PortIndex(), 115200, &c.timeouts));
    if (!c.before.empty()) {
      ASSERT_EQ(static_cast<ssize_t>(c.before.size()), ::write(pty.MasterFd(), c.before.data(), c.before.size()));
      ASSERT_TRUE(pty.WaitSlaveReadable(1000));
    }
    ScriptedPeer peer(pty);
    if (!c.later.empty()) peer.Delay(milliseconds(c.delayMs)).ReplyInPieces(c.later, c.piece, milliseconds(c.gapMs));
    peer.Start();
    uint8_t buffer[16] = {};
    const auto start = SteadyClock::now();
    const uint32_t got = port.Read(buffer, c.count);
    const auto elapsed = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start).count();
    EXPECT_EQ(c.got, got);
    EXPECT_GE(elapsed, c.minMs);
    EXPECT_LT(elapsed, c.maxMs);
    EXPECT_TRUE(peer.Finish());
  }
}

TEST(SerialPort, ReadEndsWhenTheLineHangsUp) {
  PtyPair pty;
  ScopedComMapping com(57, pty.SlavePath());
  CTlkRS232 port;
  const COMMTIMEOUTS patient{0, 0, 5000, 0, 0};
  ASSERT_EQ(TLK_S_OK, port.OpenAndConfigure(com.PortIndex(), 115200, &patient));
  // The other end goes away while the read waits: the master is replaced by
  // /dev/null, so that the pair closes that instead.
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  std::thread hangUp([&] {
    std::this_thread::sleep_for(milliseconds(50));
    ::dup2(devNull, pty.MasterFd());
  });
  uint8_t buffer[4];
  const auto start = SteadyClock::now();
  EXPECT_EQ(0u, port.Read(buffer, sizeof buffer));
  EXPECT_LT(SteadyClock::now() - start, milliseconds(2500));
  hangUp.join();
  ::close(devNull);
}

TEST(SerialPort, ReadKeepsItsBudgetWhenAnotherOpenerChangesTheLine) {
  // Another opener (here the pair's own slave descriptor) sets the line to
  // wait for a byte without a time limit, as a terminal program would, or
  // to canonical mode: the read still ends by its timeouts.
  const struct {
    const char* name;
    bool canonical;
  } cases[] = {{"a byte at least, no time limit", false}, {"canonical mode", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPair pty;
    ScopedComMapping com(57, pty.SlavePath());
    CTlkRS232 port;
    const COMMTIMEOUTS timeouts{0, 0, 300, 0, 0};
    ASSERT_EQ(TLK_S_OK, port.OpenAndConfigure(com.PortIndex(), 115200, &timeouts));
    termios2 tio{};
    ASSERT_EQ(0, ::ioctl(pty.SlaveFd(), TCGETS2, &tio));
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (c.canonical) tio.c_lflag |= ICANON;
    ASSERT_EQ(0, ::ioctl(pty.SlaveFd(), TCSETS2, &tio));
    // Should the read wait on regardless, a byte ends it after 3 s.
    std::promise<void> readDone;
    std::thread rescue([&pty, done = readDone.get_future()] {
      if (done.wait_for(milliseconds(3000)) == std::future_status::ready) return;
      const uint8_t b[] = {0x55, '\n'};
      [[maybe_unused]] ssize_t n = ::write(pty.MasterFd(), b, sizeof b);
    });
    uint8_t buffer[4];
    const auto start = SteadyClock::now();
    EXPECT_EQ(0u, port.Read(buffer, sizeof buffer));
    const auto elapsed = SteadyClock::now() - start;
    readDone.set_value();
    rescue.join();
    EXPECT_GE(elapsed, milliseconds(300));
    EXPECT_LT(elapsed, milliseconds(2500));
  }
}

TEST(SerialPort, WriteGivesUpWhenTheBudgetIsSpent) {
  PtyPair pty;
  ScopedComMapping com(58, pty.SlavePath());
  CTlkRS232 port;
  // With a write multiplier of 0 the budget is 40 ms whatever the size; a multiplier of 1 would
  // allow over 17 minutes for the 1048576 bytes below.
  const COMMTIMEOUTS timeouts{10, 1, 30, 0, 40};
  ASSERT_EQ(TLK_S_OK, port.OpenAndConfigure(com.PortIndex(), 115200, &timeouts));
  // Nobody reads the master: the line fills and the write must stop.
  std::vector<uint8_t> big(1 << 20, 0x41);
  const auto start = SteadyClock::now();
  EXPECT_FALSE(port.Write(big.data(), static_cast<uint32_t>(big.size())));
  const auto elapsed = SteadyClock::now() - start;
  // The lower limit shows that the write used its whole budget before giving up, the upper one
  // that it did not hang on the full line.
  EXPECT_GE(elapsed, milliseconds(40));
  EXPECT_LT(elapsed, milliseconds(1500));
}

}  // namespace
