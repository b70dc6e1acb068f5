// Pipes, application commands, symbol information and SFIO end to end: the
// public C API on a pseudo-terminal served by the virtual target, on every
// board preset (legacy and V4, both byte orders), with the board's faults.
#include <chrono>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>

#include "memory/memory_support.h"

namespace tlk::test {
namespace {

// Runs the public C API against simulated boards and checks both what the calls return and,
// through target(), what the board itself holds. Each board gets its own SimSession, so no pipe,
// command or fault setting carries over from one preset to the next. Pipes are opened first, then
// written, flushed and read; application commands are sent, polled for their status and then asked
// for data; an SFIO frame is sent and its answer read afterwards. In the loops SCOPED_TRACE names
// the board in a failure message, and a failed ASSERT ends the whole test, remaining boards
// included.
const char* const kPresets[] = {"legacy16", "legacy32", "v4", "v4-be"};

// Reads from `port` until `text` arrived (or 5 s passed); returns all read.
std::string ReadUntil(TlkHandle h, uint16_t port, const std::string& text) {
  std::string all;
  // At most 100 reads of 50 ms each give the 5 s limit. The search covers everything read so far,
  // so a text split between two reads is still found.
  for (int i = 0; i < 100 && all.find(text) == std::string::npos; ++i) {
    char buf[256];
    uint32_t n = 0;
    const TlkResult hr = TlkPipeRead(h, port, buf, sizeof buf, 1, 50, &n);
    // ASSERT macros need a function returning void, so the failure is recorded here and the loop
    // goes on.
    if (TLK_FAILED(hr)) ADD_FAILURE() << "TlkPipeRead: 0x" << std::hex << hr;
    all.append(buf, n);
  }
  // After a timeout this is the partial text, and the caller's own check then fails.
  return all;
}

TEST(StreamsSim, EchoAndConsoleOnEveryBoard) {
  for (const char* preset : kPresets) {
    SCOPED_TRACE(preset);
    SimSession s(Board(preset));
    ASSERT_EQ(s.openResult(), TLK_S_OK);
    ASSERT_EQ(TlkPipeOpen(s.handle(), 0, 512, 512), TLK_S_OK);
    const std::string text = "hello, pipe";
    uint32_t n = 0;
    ASSERT_EQ(TlkPipeWrite(s.handle(), 0, text.data(), static_cast<uint32_t>(text.size()), 1, &n), TLK_S_OK);
    char buf[64] = {};
    EXPECT_GE(TlkPipeRead(s.handle(), 0, buf, static_cast<uint32_t>(text.size()), 1, 5000, &n), 0);
    EXPECT_EQ(std::string(buf, n), text);
    // Starts at a value other than 0, so the check below proves that the flush stored the count.
    uint32_t pending = 99;
    EXPECT_GE(TlkPipeFlush(s.handle(), 0, 1000, &pending), 0);  // acknowledges what came
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(s.target().PipeHostQueued(0), 0u);

    ASSERT_EQ(TlkPipeOpen(s.handle(), 1, 256, 4096), TLK_S_OK);
    // Waiting for the prompt uses up the whole greeting. Otherwise the read after the command
    // could stop at this first prompt and miss the answer.
    EXPECT_NE(ReadUntil(s.handle(), 1, "> ").find("tlk-sim console"), std::string::npos);
    const std::string command = "set offset 3\r";
    ASSERT_EQ(TlkPipeWrite(s.handle(), 1, command.data(), static_cast<uint32_t>(command.size()), 1, &n), TLK_S_OK);
    EXPECT_NE(ReadUntil(s.handle(), 1, "> ").find("offset = 3\r\n"), std::string::npos);
    // Reads the variable from the board directly, so the console's answer alone is not taken as
    // proof of the change.
    EXPECT_DOUBLE_EQ(s.target().ReadVariable("offset"), 3.0);
  }
}

// Many bytes both ways at once through the echo port: everything comes
// back whole and in order, whatever the ring sizes and granules.
TEST(StreamsSim, TenMegabytesThroughTheEchoPort) {
  std::mt19937 random(20261222);
  const uint32_t kTotal = 10u << 20;
  SimSession s(Board("legacy32"));
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  // Ring sizes run from 300 to 70299 bytes. The fixed seed makes each run draw the same sequence,
  // so a failure can be repeated.
  const uint32_t txSize = 300 + random() % 70000, rxSize = 300 + random() % 70000;
  SCOPED_TRACE("rings " + std::to_string(txSize) + "/" + std::to_string(rxSize));
  ASSERT_EQ(TlkPipeOpen(s.handle(), 0, txSize, rxSize), TLK_S_OK);
  // Byte i of the stream, a fixed pattern without short periods.
  auto streamByte = [](uint32_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 24 ^ i); };
  std::vector<uint8_t> chunk(4096), back(8192);
  uint32_t sent = 0, received = 0;
  int rounds = 0;
  while (received < kTotal) {
    // The reads below use a timeout of 0, so a stalled stream would spin here forever without this
    // limit.
    ASSERT_LT(++rounds, 2000000) << "stalled at " << received;
    const uint32_t granule = 1 + random() % 16;
    // Once everything is sent this is 0, and the write must still succeed with nothing to take
    // while the rest of the echo is read.
    const uint32_t want = std::min<uint32_t>(kTotal - sent, 1 + random() % 4096);
    for (uint32_t i = 0; i < want; ++i) chunk[i] = streamByte(sent + i);
    uint32_t taken = 0;
    ASSERT_EQ(TlkPipeWrite(s.handle(), 0, chunk.data(), want, granule, &taken), TLK_S_OK);
    sent += taken;  // bytes not taken are offered again
    // With fewer than 16 bytes left, a random granule could exceed what remains and the tail would
    // never be delivered, so it drops to 1.
    const uint32_t readGranule = kTotal - received < 16 ? 1 : 1 + random() % 16;
    const uint32_t ask = std::min<uint32_t>(kTotal - received, 1 + random() % 8192);
    uint32_t got = 0;
    ASSERT_GE(TlkPipeRead(s.handle(), 0, back.data(), ask, readGranule, 0, &got), 0);
    for (uint32_t i = 0; i < got; ++i) {
      // FAIL leaves the test at the first wrong byte; after one lost byte nearly all later ones
      // would differ too.
      if (back[i] != streamByte(received + i)) FAIL() << "byte " << received + i << " differs";
    }
    received += got;
  }
  EXPECT_EQ(sent, kTotal);
}

TEST(StreamsSim, CounterPortAndV4PipeQueries) {
  SimSession s(Board("v4-be"));
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  ASSERT_EQ(TlkPipeOpen(s.handle(), 2, 16, 8192), TLK_S_OK);
  std::string all(3000, '\0');
  uint32_t n = 0;
  EXPECT_GE(TlkPipeRead(s.handle(), 2, &all[0], 3000, 1, 5000, &n), 0);
  ASSERT_EQ(n, 3000u);
  std::string expected;
  // The numbers 1 to 9 take 18 bytes with their newlines, 10 to 99 take 270, and 678 three-digit
  // numbers take 2712. That makes exactly 3000, so the expected text ends with "777" and a
  // newline.
  for (int i = 1; expected.size() < 3000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(all, expected.substr(0, 3000));

  TlkPipeInfo info{};
  EXPECT_EQ(TlkGetPipeInfo(s.handle(), 1, 0, &info), 0x40);
  EXPECT_EQ(info.value0, 1);
  EXPECT_EQ(info.value1, 3);
  EXPECT_EQ(info.value2, 32);
  char name[16];
  EXPECT_EQ(TlkGetPipeName(s.handle(), 2, 0, name, sizeof name), 0x40);
  EXPECT_STREQ(name, "counter");
  // A buffer that is too small still receives what fits, terminated: 4 bytes hold "con" and the
  // final zero.
  EXPECT_EQ(TlkGetPipeName(s.handle(), 1, 0, name, 4), TLK_E_BUFFER_TOO_SMALL);
  EXPECT_STREQ(name, "con");
  EXPECT_EQ(TlkGetPipeName(s.handle(), 3, 0, name, 4), TLK_E_NO_RESOURCE_INSTANCE);

  SimSession legacy(Board("legacy32"));
  EXPECT_EQ(TlkGetPipeInfo(legacy.handle(), 0, 0, &info), TLK_E_V4_ONLY);
  // Opening succeeds although the board lacks this pipe; the error appears only in the flush.
  ASSERT_EQ(TlkPipeOpen(legacy.handle(), 9, 16, 16), TLK_S_OK);
  EXPECT_EQ(TlkPipeFlush(legacy.handle(), 9, 5000, nullptr), TLK_E_PIPE_ACCESS);  // no such pipe there
}

// Lost answers, lost requests, wrong echoes and over-large counts: the
// repeated exchange carries the same sequence bit, and nothing is lost or
// doubled.
TEST(StreamsSim, PipeFaultsLoseNothing) {
  // The lambdas capture nothing, so they convert to plain function pointers. Each one switches on
  // a single kind of fault on top of the settings shared by all cases.
  struct Case {
    const char* name;
    void (*set)(tlksim::Faults&);
  } cases[] = {
      {"lost reply", [](tlksim::Faults& f) { f.loseReply = true; }},
      {"lost request", [](tlksim::Faults& f) { f.loseRequest = true; }},
      {"wrong echo", [](tlksim::Faults& f) { f.wrongEcho = true; }},
      {"short reply", [](tlksim::Faults& f) { f.shortReply = true; }},
      {"bad check value", [](tlksim::Faults& f) { f.corruptCheck = true; }},
  };
  for (const Case& c : cases) {
    for (const char* preset : {"legacy32", "v4"}) {
      SCOPED_TRACE(std::string(c.name) + " on " + preset);
      tlksim::Faults f;
      f.faultCommands = {0x15, 0x28};
      f.skipReplies = 1;
      f.faultyReplies = 2;
      c.set(f);
      SimSession s(Board(preset), f);
      ASSERT_EQ(s.openResult(), TLK_S_OK);
      ASSERT_EQ(TlkPipeOpen(s.handle(), 0, 256, 256), TLK_S_OK);
      std::string got;
      for (const char* word : {"alpha ", "beta ", "gamma"}) {
        ASSERT_EQ(TlkPipeWrite(s.handle(), 0, word, static_cast<uint32_t>(std::strlen(word)), 1, nullptr), TLK_S_OK);
        // The flush runs between write and read for each word, so every word has to get through
        // the faults before the next is queued.
        EXPECT_GE(TlkPipeFlush(s.handle(), 0, 5000, nullptr), 0);
        char buf[64];
        uint32_t n = 0;
        EXPECT_EQ(TlkPipeRead(s.handle(), 0, buf, sizeof buf, 1, -1, &n), TLK_S_OK);
        got.append(buf, n);
      }
      // Comparing the joined text catches both errors: a lost word would leave a gap, and a
      // request carried out twice would give "alpha alpha ".
      EXPECT_EQ(got, "alpha beta gamma");
    }
  }
  // An over-large count is cut to the bytes sent: nothing written later is
  // dropped.
  tlksim::Faults f;
  f.faultCommands = {0x15};
  f.overAccept = true;
  SimSession s(Board("legacy16"), f);
  ASSERT_EQ(TlkPipeOpen(s.handle(), 0, 4096, 4096), TLK_S_OK);
  const std::string text(200, 'k');
  uint32_t pending = 1;
  // The 4096-byte ring takes all 200 bytes at once, so the count pending after the flush depends
  // only on what the board is believed to have accepted.
  ASSERT_EQ(TlkPipeWrite(s.handle(), 0, text.data(), 200, 1, nullptr), TLK_S_OK);
  EXPECT_GE(TlkPipeFlush(s.handle(), 0, 0, &pending), 0);
  // Believing the over-large count would leave fewer than 140 bytes pending.
  EXPECT_EQ(pending, 200u - 60u);  // 60 bytes went with the first request
}

TEST(StreamsSim, ApplicationCommandsOnEveryBoard) {
  for (const char* preset : kPresets) {
    SCOPED_TRACE(preset);
    SimSession s(Board(preset));
    ASSERT_EQ(s.openResult(), TLK_S_OK);
    const bool v4 = Board(preset).protocolVersion == 4;
    const uint8_t args[] = {10, 20, 30};
    EXPECT_EQ(TlkSendAppCmd(s.handle(), 0x02, 3, args), TLK_S_OK);
    uint8_t status = 0xEE;
    EXPECT_EQ(TlkGetAppCmdStatus(s.handle(), &status), TLK_S_OK);
    EXPECT_EQ(status, 0);
    uint32_t sum = 0;
    EXPECT_EQ(TlkGetAppCmdData(s.handle(), &sum, 4, 0), TLK_S_OK);
    // The board returns 10 + 20 + 30 as four bytes in its own order. Without this conversion the
    // big-endian board would not give 60.
    EXPECT_EQ(TlkMtoH(s.handle(), &sum, 4), TLK_S_OK);
    EXPECT_EQ(sum, 60u);

    // A slow command on the board's clock, which the test moves.
    std::atomic<uint64_t> now{0};
    // Only EXPECT checks follow in this loop body, so a failure cannot skip the SetClock(nullptr)
    // at its end. An ASSERT in between could leave the board with a reference to a destroyed
    // `now`.
    s.target().SetClock([&now] { return now.load(); });
    EXPECT_EQ(TlkSendAppCmd(s.handle(), 0x03, 1, "\x05"), TLK_S_OK);  // 50 ms
    // The clock stands at 0 until the test moves it, so the command is still running here however
    // slow the machine is.
    EXPECT_EQ(TlkGetAppCmdStatus(s.handle(), &status), TLK_S_OK);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(TlkSendAppCmd(s.handle(), 0x01, 0, nullptr), TLK_E_SERVICE_BUSY);
    // The clock counts nanoseconds: 50000000 is exactly the 50 ms of the command, which is then
    // already finished.
    now = 50000000;
    EXPECT_EQ(TlkGetAppCmdStatus(s.handle(), &status), TLK_S_OK);
    EXPECT_EQ(status, 0);
    // Four bytes are read into a zeroed array of eight, which leaves "done" terminated.
    char text[8] = {};
    EXPECT_EQ(TlkGetAppCmdData(s.handle(), text, 4, 0), TLK_S_OK);
    EXPECT_STREQ(text, "done");

    EXPECT_EQ(TlkSendAppCmd(s.handle(), 0x04, 0, nullptr), TLK_S_OK);
    EXPECT_EQ(TlkGetAppCmdStatus(s.handle(), &status), TLK_S_OK);
    EXPECT_EQ(status, 2);
    if (v4) {
      EXPECT_EQ(TlkCancelAppCmd(s.handle()), TLK_E_INVALID_COMMAND);
    } else {
      EXPECT_EQ(TlkSendAppCmd(s.handle(), 0x03, 0, nullptr), TLK_S_OK);
      EXPECT_EQ(TlkCancelAppCmd(s.handle()), TLK_S_OK);
      EXPECT_EQ(TlkGetAppCmdStatus(s.handle(), &status), TLK_S_OK);
      EXPECT_EQ(status, 4);
      // Larger than the 256 bytes asked for, so the buffer could hold them even if the call did
      // not refuse the size.
      uint8_t data[300];
      EXPECT_EQ(TlkGetAppCmdData(s.handle(), data, 256, 0), TLK_E_INVALID_SIZE);
    }
    s.target().SetClock(nullptr);  // `now` goes before the board
  }
}

TEST(StreamsSim, SymbolTableAndStringLengthsOnEveryBoard) {
  for (const char* preset : kPresets) {
    SCOPED_TRACE(preset);
    const tlksim::BoardConfig config = Board(preset);
    SimSession s(config);
    ASSERT_EQ(s.openResult(), TLK_S_OK);
    TlkSymbolTableInfo info{};
    EXPECT_GE(TlkGetTargetSideSymbolInfo(s.handle(), 0, &info), 0);
    const bool v4 = config.protocolVersion == 4;
    // The size of an address in the table, which also fixes the entry size: two addresses and 2
    // more bytes, so 10 bytes with 4-byte addresses and 6 with 2-byte ones.
    const size_t a = config.protocolVersion >= 3 ? 4 : 2;
    const uint64_t tableByte = config.memoryBase + config.memorySize - 0x400;
    // The table starts 0x400 bytes before the end of memory. V4 reports that as a byte address,
    // legacy boards in units of the bus width.
    EXPECT_EQ(info.address, v4 ? tableByte : tableByte / config.busWidth);
    // 0x100 (4-byte addresses) shows as 0x10 in legacy answers.
    EXPECT_EQ(info.flags, a == 4 ? (v4 ? 0x11u : 0x111u) : 0x01u);
    const auto& vars = s.target().Variables();
    ASSERT_EQ(info.size, vars.size() * (2 * a + 2));
    std::vector<uint8_t> table(info.size);
    ASSERT_EQ(TlkReadDataMem(s.handle(), table.data(), info.address, static_cast<uint16_t>(info.size)), TLK_S_OK);
    for (size_t i = 0; i < vars.size(); ++i) {
      SCOPED_TRACE(vars[i].name);
      uint64_t name = 0, address = 0;
      // Copying avoids unaligned access, since entries of 6 or 10 bytes do not keep 8-byte
      // alignment. Only `a` bytes are filled and converted; the upper ones stay 0 from the
      // initialisation, so on a little-endian host the 64-bit value is the address.
      std::memcpy(&name, &table[i * (2 * a + 2)], a);
      std::memcpy(&address, &table[i * (2 * a + 2) + a], a);
      ASSERT_EQ(TlkMtoH(s.handle(), &name, static_cast<uint16_t>(a)), TLK_S_OK);
      ASSERT_EQ(TlkMtoH(s.handle(), &address, static_cast<uint16_t>(a)), TLK_S_OK);
      EXPECT_EQ(address, vars[i].address);
      uint32_t length = 0;
      // The first field of an entry is the address of the name string; the length found there
      // excludes the terminator.
      EXPECT_GE(TlkGetStringLength(s.handle(), name, &length), 0);
      EXPECT_EQ(length, vars[i].name.size());
    }
    // No table 1: a V4 refusal carries no fields; legacy16, lacking the
    // 32-bit form, ends with that refusal.
    const TlkResult none = v4 ? TLK_E_ENTRY_DATA : a == 2 ? TLK_E_INVALID_COMMAND : TLK_E_NO_RESOURCE_INSTANCE;
    EXPECT_EQ(TlkGetTargetSideSymbolInfo(s.handle(), 1, &info), none);
  }
}

TEST(StreamsSim, SfioFramesOnEveryBoard) {
  for (const char* preset : {"legacy16", "v4"}) {
    SCOPED_TRACE(preset);
    SimSession s(Board(preset));
    ASSERT_EQ(s.openResult(), TLK_S_OK);
    TlkSfioResponse r{};
    EXPECT_EQ(TlkSendSfioFrame(s.handle(), "ping", 4), 0x40);
    EXPECT_EQ(TlkReadSfioResponse(s.handle(), &r, 0), 0x40);
    EXPECT_EQ(std::string(r.data, r.data + r.length), "ping");
    const uint8_t busy[] = {0xB0, 2, 'b'};
    EXPECT_EQ(TlkSendSfioFrame(s.handle(), busy, 3), TLK_E_SERVICE_BUSY);
    EXPECT_EQ(TlkReadSfioResponse(s.handle(), &r, 0), TLK_E_SERVICE_BUSY);
    EXPECT_EQ(TlkReadSfioResponse(s.handle(), &r, 0), TLK_E_SERVICE_BUSY);
    EXPECT_EQ(TlkReadSfioResponse(s.handle(), &r, 0), 0x40);
    EXPECT_EQ(Bytes(r.data, r.data + r.length), Bytes(busy, busy + 3));
    const uint8_t fail[] = {0xE0};
    EXPECT_EQ(TlkSendSfioFrame(s.handle(), fail, 1), TLK_E_SFIO_ERROR);
    EXPECT_EQ(TlkReadSfioResponse(s.handle(), &r, 0), TLK_E_SFIO_ERROR);  // polled: the same failure
  }
  // The frame is lost on its way: the poll finds the sequence lost, and the
  // next read sends the frame again.
  tlksim::Faults f;
  f.faultCommands = {0x14};
  f.faultyReplies = 1;
  f.loseRequest = true;
  SimSession s(Board("legacy32"), f);
  EXPECT_EQ(TlkSendSfioFrame(s.handle(), "lost", 4), TLK_E_RESPONSE_TIMEOUT);
  // The frame's answer stays owed until the line has been quiet long
  // enough to give it up; polls before that fail without being sent.
  TlkSfioResponse r{};
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  TlkResult hr = TLK_E_RESPONSE_TIMEOUT;
  while (hr == TLK_E_RESPONSE_TIMEOUT && std::chrono::steady_clock::now() < giveUp)
    hr = TlkReadSfioResponse(s.handle(), &r, 0);
  EXPECT_EQ(hr, TLK_E_SFIO_SEQUENCE);
  EXPECT_EQ(TlkReadSfioResponse(s.handle(), &r, 0), 0x40);
  EXPECT_EQ(std::string(r.data, r.data + r.length), "lost");
}

}  // namespace
}  // namespace tlk::test

namespace tlk::test {
namespace {

// Every method's record, nested as the calls nest.
TEST(StreamsSim, LogRecordsOfTheStreamServices) {
  SimSession s(Board("v4"));
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  ASSERT_EQ(TlkDetect(s.handle(), nullptr), TLK_S_OK);
  PacketLog log;
  ASSERT_EQ(TlkPipeOpen(s.handle(), 3, 16, 16), TLK_S_OK);
  char buf[4];
  uint32_t n = 0;
  // Results are ignored from here on, because a call that fails still has to leave its record.
  TlkPipeWrite(s.handle(), 3, "ab", 2, 1, &n);
  TlkPipeRead(s.handle(), 3, buf, 4, 1, 0, &n);
  TlkPipeFlush(s.handle(), 3, -1, &n);
  TlkPipeClose(s.handle(), 3);
  TlkPipeInfo info;
  TlkGetPipeInfo(s.handle(), 1, 0, &info);
  TlkGetPipeName(s.handle(), 1, 0, buf, sizeof buf);
  uint8_t status = 0;
  // The log shows this code as 0xab: only the low byte of 0x1AB is used.
  TlkSendAppCmd(s.handle(), 0x1AB, 2, "xy");
  TlkGetAppCmdStatus(s.handle(), &status);
  TlkGetAppCmdData(s.handle(), buf, 2, 0);
  TlkCancelAppCmd(s.handle());
  TlkSymbolTableInfo table;
  TlkGetTargetSideSymbolInfo(s.handle(), 7, &table);
  uint32_t length = 0;
  TlkGetStringLength(s.handle(), 0x2000FC00, &length);
  TlkSendSfioFrame(s.handle(), "f", 1);
  TlkReadSfioResponse(s.handle(), nullptr, 0);
  const std::string text = log.Text();
  // "PipeFlush(port:3, timeout:0)" must come from inside another call, as the test itself flushes
  // only with -1.
  for (const char* record :
       {"PipeOpen(port:3)", "PipeWrite(port:3, count:2)", "PipeRead(port:3, count:4)", "PipeFlushV4(3)",
        "PipeFlush(port:3, timeout:0)", "PipeClose(port:3)", "GetPipeInfoV4(1)", "GetPipeNameV4(1)",
        "SendAppCmd(code:0xab, argsize:2)", "SendAppCmdV4(code:0xab, argsize:2)", "GetAppCmdStatus()",
        "GetAppCmdStatusV4()", "GetAppCmdData()", "GetAppCmdDataV4()", "CancelAppCmd()",
        "GetTargetSideSymbolInfo(tblindex:7)", "GetTargetSideSymbolInfoV4(tblindex:7)",
        "GetStringLength(addr:0x2000fc00)", "GetStringLengthV4(addr:0x2000fc00)", "SendSfioFrame()",
        "ReadSfioResponse()"}) {
    EXPECT_NE(text.find(record), std::string::npos) << record;
  }
  // A flush with a negative timeout opens no record of its own.
  EXPECT_EQ(text.find("PipeFlush(port:3, timeout:-1)"), std::string::npos);
}

}  // namespace
}  // namespace tlk::test
