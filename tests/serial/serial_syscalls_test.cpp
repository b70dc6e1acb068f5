// The system calls of one exchange: the real serial device on a
// pseudo-terminal, a scripted peer answering on the other end, and the
// calls of the host's thread recorded by wrappers of the C library
// (support/syscall_counter.h). An answer that arrives whole costs the look
// for stale input, the write, the look at the line's read time (while the
// answer is on its way) and one read that waits for it, whatever its size;
// the input is flushed only when something is waiting.
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "serial/tlk_rs232.h"
#include "support/pty_pair.h"
#include "support/scripted_peer.h"
#include "support/syscall_counter.h"

namespace {

using tlk::test::Bytes;
using tlk::test::PtyPair;
using tlk::test::ScopedComMapping;
using tlk::test::ScriptedPeer;
using tlk::test::SyscallRecording;
using Calls = std::vector<std::string>;

constexpr COMMTIMEOUTS kTimeouts{40, 5, 500, 5, 500};

std::string Ioctl(unsigned long request) {
  char name[32];
  std::snprintf(name, sizeof name, "ioctl 0x%lx", request);
  return name;
}

// How much input is waiting, asked before every request.
std::string LookForStaleInput() { return Ioctl(FIONREAD); }
// The line settings, read before a read that waits (for its read time).
std::string LookAtReadTime() { return Ioctl(TCGETS2); }

// A frame with stuffing: 2B, head, rest and the check value of `v4`.
Bytes Frame(bool v4, uint8_t head, const Bytes& rest) {
  uint8_t sum = head;
  uint8_t crc = 0;
  auto crcStep = [&](uint8_t b) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  };
  crcStep(head);
  Bytes frame{0x2B, head};
  auto put = [&](uint8_t b) {
    frame.push_back(b);
    if (b == 0x2B) frame.push_back(b);
  };
  for (uint8_t b : rest) {
    sum = static_cast<uint8_t>(sum + b);
    crcStep(b);
    put(b);
  }
  put(v4 ? crc : static_cast<uint8_t>(-sum));
  return frame;
}

struct Line {
  PtyPair pty;
  ScopedComMapping com{63, pty.SlavePath()};
  ScriptedPeer peer{pty};
  CTlkRS232 port;

  Line() { EXPECT_EQ(TLK_S_OK, port.OpenAndConfigure(com.PortIndex(), 115200, &kTimeouts)); }
};

TEST(SerialSyscalls, AnExchangeWithAWholeAnswerTakesFourCalls) {
  Bytes block(255);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 0x11);  // 0x2B among them
  const struct {
    const char* name;
    bool v4;
    uint8_t command;
    Bytes data;
    uint16_t responseSize;
    Bytes reply;
  } cases[] = {
      {"legacy 16-bit read", false, 0xD1, {0x00, 0x10}, 2, Frame(false, 0x00, {0x34, 0x12})},
      {"legacy block of 255 bytes", false, 0x01, {0xFF, 0x00, 0x20}, 255, Frame(false, 0x00, block)},
      {"V4 answer with a length byte", true, 0x21, {0x80, 0x40, 0xF8, 0x01}, 255,
       Frame(true, 0x40, [&] {
         Bytes withLength{248};
         withLength.insert(withLength.end(), block.begin(), block.begin() + 248);
         return withLength;
       }())},
      {"error status", false, 0xD1, {0x00, 0x10}, 2, Frame(false, 0x81, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    const Bytes request = c.command < 0xC0 ? Frame(c.v4, c.command, [&] {
      Bytes withLength{static_cast<uint8_t>(c.data.size())};
      withLength.insert(withLength.end(), c.data.begin(), c.data.end());
      return withLength;
    }())
                                           : Frame(c.v4, c.command, c.data);
    line.peer.Expect(request).Reply(c.reply);
    line.peer.Start();
    Bytes response(c.responseSize);
    TlkResult hr = TLK_E_FAIL;
    Calls calls;
    {
      SyscallRecording recording;
      const uint8_t generation = c.v4 ? TLK_FRAMING_V4 : TLK_FRAMING_LEGACY;
      hr = line.port.SendFrame(c.command, c.data.data(), static_cast<uint16_t>(c.data.size()), generation);
      if (hr == TLK_S_OK) hr = line.port.ReceiveFrame(response.data(), c.responseSize, nullptr, generation);
      calls = recording.Calls();
    }
    EXPECT_GE(hr, c.reply[1] >= 0x80 ? TLK_RESULT(0x80000000) : 0);
    EXPECT_EQ((Calls{LookForStaleInput(), "write", LookAtReadTime(), "read"}), calls);
    EXPECT_FALSE(line.port.LineDirty());
    EXPECT_TRUE(line.peer.Finish());
  }
}

TEST(SerialSyscalls, WaitingInputIsFlushedBeforeTheRequest) {
  Line line;
  // A whole stale answer: were it not flushed, it would pass for the answer.
  const Bytes stale = Frame(false, 0x00, {0x99, 0x99});
  ASSERT_EQ(static_cast<ssize_t>(stale.size()), ::write(line.pty.MasterFd(), stale.data(), stale.size()));
  ASSERT_TRUE(line.pty.WaitSlaveReadable(1000));
  line.peer.Expect(Frame(false, 0xD1, {0x00, 0x10})).Reply(Frame(false, 0x00, {0x34, 0x12}));
  line.peer.Start();
  Calls calls;
  uint8_t response[2] = {};
  {
    SyscallRecording recording;
    const uint8_t address[] = {0x00, 0x10};
    ASSERT_EQ(TLK_S_OK, line.port.SendFrame(0xD1, address, 2, TLK_FRAMING_LEGACY));
    ASSERT_EQ(TLK_S_OK, line.port.ReceiveFrame(response, 2, nullptr, TLK_FRAMING_LEGACY));
    calls = recording.Calls();
  }
  EXPECT_EQ(0x34, response[0]);
  EXPECT_EQ(0x12, response[1]);
  EXPECT_EQ((Calls{LookForStaleInput(), Ioctl(TCFLSH), "write", LookAtReadTime(), "read"}), calls);
  EXPECT_TRUE(line.peer.Finish());
}

TEST(SerialSyscalls, AnAnswerInPiecesWaitsBeforeEachRead) {
  Line line;
  const Bytes reply = Frame(false, 0x00, Bytes(40, 0x55));
  line.peer.Expect(Frame(false, 0x01, {0x03, 0x28, 0x00, 0x10})).ReplyInPieces(reply, 15, std::chrono::milliseconds(20));
  line.peer.Start();
  Calls calls;
  {
    SyscallRecording recording;
    const uint8_t address[] = {0x28, 0x00, 0x10};
    ASSERT_EQ(TLK_S_OK, line.port.SendFrame(0x01, address, 3, TLK_FRAMING_LEGACY));
    Bytes response(40);
    ASSERT_EQ(TLK_S_OK, line.port.ReceiveFrame(response.data(), 40, nullptr, TLK_FRAMING_LEGACY));
    calls = recording.Calls();
  }
  // Three pieces (fewer when the line runs them together): one read for
  // each, which waits for it itself (after a look at the read time) or
  // follows a wait, never a read that finds nothing.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(LookForStaleInput(), calls[0]);
  EXPECT_EQ("write", calls[1]);
  size_t reads = 0;
  for (size_t i = 2; i < calls.size(); ++i) {
    if (calls[i] == "read") {
      ++reads;
      continue;
    }
    if (calls[i] == LookAtReadTime()) {
      ASSERT_LT(i + 1, calls.size());
      EXPECT_EQ("read", calls[i + 1]);
      continue;
    }
    EXPECT_EQ("poll", calls[i]);
    ASSERT_LT(i + 1, calls.size());
    EXPECT_EQ("read", calls[i + 1]);
  }
  EXPECT_GE(reads, 1u);
  EXPECT_LE(reads, 3u);
  EXPECT_TRUE(line.peer.Finish());
}

}  // namespace
