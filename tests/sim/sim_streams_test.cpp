// The virtual target's stream services fed in-process: pipes with their
// queues, acknowledgements and repeated requests, the console, application
// commands on the board's clock, the symbol table with string lengths, the
// SFIO engine, and the faults of chosen commands.
#include <gtest/gtest.h>

#include <string>

#include "sim_wire.h"
#include "tlksim.h"

using namespace simtest;

namespace {

// A board whose clock the test moves.
struct Board {
  // The clock lambda holds `this`, so a Board has to stay where it was built; a copy's target
  // would go on reading the first object's time.
  explicit Board(const std::string& preset, const tlksim::Faults& faults = {})
      : config(tlksim::BoardPreset(preset)), target(config, faults) {
    target.SetClock([this] { return nowNs; });
  }
  bool v4() const { return config.protocolVersion == 4; }
  // Frames the request for the board's own generation; SendLegacy below keeps the legacy frame
  // even on a V4 board.
  Bytes Send(uint8_t command, const Bytes& payload = {}) { return target.Process(Request(v4(), command, payload)); }
  Bytes SendLegacy(uint8_t command, const Bytes& payload = {}) { return target.Process(Legacy(command, payload)); }
  uint8_t pipeCommand() const { return v4() ? 0x28 : 0x15; }
  // The low bits of `byte0` choose the port and 0x80 is the sequence bit. `ack` is the number of
  // bytes the host stored from the previous reply.
  Bytes Pipe(uint8_t byte0, uint8_t ack, const std::string& data = "") {
    return Send(pipeCommand(), Cat({byte0, ack}, Text(data)));
  }
  // `accepted` counts the bytes the board took from this request; `data` is what it has queued for
  // the host, which may be older.
  Bytes PipeReply(uint8_t byte0, uint8_t accepted, const std::string& data = "") const {
    return VarReply(v4(), Cat({byte0, accepted}, Text(data)));
  }

  // Nanoseconds. Time stands still unless a test adds to it, so limits can be hit exactly.
  uint64_t nowNs = 0;
  tlksim::BoardConfig config;
  // Must stay declared after `config`: members are initialised in declaration order and the target
  // is built from the config.
  tlksim::Target target;
};

// The data part of a pipe reply (status 0x40, length, echo, count, data,
// check; no 0x2B in the data).
std::string PipeData(const Bytes& reply) {
  // Six bytes is a reply with no data. A bad reply comes back as text rather than an abort, so the
  // caller's comparison fails and shows the bytes.
  if (reply.size() < 6 || reply[1] != 0x40) return "<bad reply " + Hex(reply) + ">";
  return std::string(reply.begin() + 5, reply.end() - 1);
}

const char* const kPresets[] = {"legacy16", "legacy32", "v4", "v4-be"};

TEST(SimStreams, EchoPortReturnsDataUntilAcknowledged) {
  for (const char* preset : kPresets) {
    SCOPED_TRACE(preset);
    Board b(preset);
    EXPECT_EQ(Hex(b.Pipe(0x00, 0, "hello")), Hex(b.PipeReply(0x00, 5, "hello")));
    // The host stored 2 of the 5 bytes: the rest comes again.
    EXPECT_EQ(Hex(b.Pipe(0x80, 2, "!")), Hex(b.PipeReply(0x80, 1, "llo!")));
    // Acknowledging the 4 bytes of "llo!" empties the queue, and no new data refills it.
    EXPECT_EQ(Hex(b.Pipe(0x00, 4)), Hex(b.PipeReply(0x00, 0)));
    EXPECT_EQ(b.target.PipeHostQueued(0), 0u);
  }
}

TEST(SimStreams, RepeatedPipeRequestGetsTheSameReplyAndTakesNothingNew) {
  Board b("legacy32");
  const Bytes first = b.Pipe(0x00, 0, "abc");
  EXPECT_EQ(Hex(first), Hex(b.PipeReply(0x00, 3, "abc")));
  // The reply was lost: the host sends the same again, perhaps with more
  // data written behind.
  EXPECT_EQ(Hex(b.Pipe(0x00, 0, "abc")), Hex(first));
  // The longer request has the same sequence bit and starts with the data already taken, so it
  // counts as a repetition. The reply still says 3 accepted, which tells the host that "def" has
  // to be sent again.
  EXPECT_EQ(Hex(b.Pipe(0x00, 0, "abcdef")), Hex(first));
  // Serving either repetition as new data would have left more than 3 bytes here.
  EXPECT_EQ(b.target.PipeHostQueued(0), 3u);
  // The next exchange acknowledges and brings the rest.
  EXPECT_EQ(Hex(b.Pipe(0x80, 3, "def")), Hex(b.PipeReply(0x80, 3, "def")));
  // Same sequence bit but other data is a new request, not a repetition.
  EXPECT_EQ(Hex(b.Pipe(0x80, 3, "xyz")), Hex(b.PipeReply(0x80, 3, "xyz")));
}

TEST(SimStreams, PipeQueuesAreBoundedAndRepliesFitTheHostBuffer) {
  Board b("legacy16");  // command buffer 64: replies carry at most 61 data bytes
  // 62 data bytes plus the port and acknowledge bytes make 64, the whole command buffer.
  const std::string chunk(62, 'x');
  size_t taken = 0;
  uint8_t seq = 0;
  // The sequence bit flips on each pass; the same chunk with the same bit would be taken for a
  // repetition and add nothing. 40 chunks offer 2480 bytes, far more than the queue holds.
  for (int i = 0; i < 40; ++i, seq ^= 0x80) {
    Bytes r = b.Pipe(seq, 0, chunk);  // never acknowledges
    ASSERT_EQ(r[1], 0x40);
    // The length covers echo, count and data: 2 + 61 = 63.
    EXPECT_LE(r[2], 63);
    taken += r[4];
  }
  // 1024 is 16 * 62 + 32, so a chunk that does not fit whole is accepted in part.
  EXPECT_EQ(taken, 1024u);
  EXPECT_EQ(b.target.PipeHostQueued(0), 1024u);
  // After 40 flips `seq` is 0 again while the last request used 0x80, so this one is new. The full
  // queue accepts 0 bytes but still offers its oldest 61.
  EXPECT_EQ(Hex(b.Pipe(seq, 0, "more")), Hex(b.PipeReply(seq, 0, std::string(61, 'x'))));
}

TEST(SimStreams, PipeRequestsTheBoardCannotServe) {
  Board b("legacy32");
  // In turn: a port that does not exist, a payload without the acknowledge byte, and the other
  // generation's pipe command, tried in both directions.
  EXPECT_EQ(Hex(b.Send(0x15, {0x05, 0})), Hex(Reply(false, 0x8C)));
  EXPECT_EQ(Hex(b.Send(0x15, {0x00})), Hex(Reply(false, 0x86)));
  EXPECT_EQ(Hex(b.SendLegacy(0x28, {0x00, 0})), Hex(Reply(false, 0x81)));
  Board v4("v4");
  EXPECT_EQ(Hex(v4.Send(0x15, {0x00, 0})), Hex(Reply(true, 0x81)));
}

TEST(SimStreams, ConsoleAnswersCommandsOnTheBoardVariables) {
  Board b("legacy32");
  // One console exchange on port 1. It flips the sequence bit and keeps the size of the reply as
  // the next acknowledgement, so `seq` and `ack` must be passed on from call to call; otherwise
  // old output would come again in front of the new.
  auto type = [&](uint8_t& seq, uint8_t& ack, const std::string& text) {
    Bytes r = b.Pipe(static_cast<uint8_t>(0x01 | seq), ack, text);
    seq ^= 0x80;
    std::string data = PipeData(r);
    ack = static_cast<uint8_t>(data.size());
    return data;
  };
  uint8_t seq = 0, ack = 0;
  EXPECT_EQ(type(seq, ack, ""), "tlk-sim console, type help\r\n> ");
  EXPECT_EQ(type(seq, ack, "get amplitude\r\n"), "get amplitude\r\namplitude = 1\r\n> ");
  // A lone carriage return ends the line. The line feed that opens the next request belongs to it
  // and gives neither an empty command nor a second prompt.
  EXPECT_EQ(type(seq, ack, "set frequency 2.5\r"), "set frequency 2.5\r\nfrequency = 2.5\r\n> ");
  EXPECT_DOUBLE_EQ(b.target.ReadVariable("frequency"), 2.5);
  EXPECT_EQ(type(seq, ack, "\nset counter 1\n"), "set counter 1\r\ncounter is read-only\r\n> ");
  EXPECT_EQ(type(seq, ack, "get nothing\n"), "get nothing\r\nunknown variable: nothing\r\n> ");
  // 0x7F deletes the x, echoed as backspace, space, backspace, which leaves "get uptime". The C++
  // hex escape ends at the t because t is no hex digit.
  EXPECT_EQ(type(seq, ack, "gex\x7ft uptime\n"), "gex\b \bt uptime\r\nunknown variable: uptime\r\n> ");
  // 1500 ms, shown by the console as 1.5 s.
  b.nowNs = 1500 * 1000000ull;
  EXPECT_EQ(type(seq, ack, "uptime\n"), "uptime\r\nuptime 1.5 s\r\n> ");
  EXPECT_EQ(type(seq, ack, "frobnicate\n"), "frobnicate\r\nunknown command: frobnicate (type help)\r\n> ");
  EXPECT_NE(type(seq, ack, "help\n").find("get NAME"), std::string::npos);
}

TEST(SimStreams, CounterPortStreamsNumberedLines) {
  Board b("v4");
  std::string all;
  // The port number 2 sits in the same byte as the sequence bit; flipping 0x80 leaves it alone.
  uint8_t seq = 0x02, ack = 0;
  for (int i = 0; i < 10; ++i, seq ^= 0x80) {
    std::string data = PipeData(b.Pipe(seq, ack, "ignored"));
    ack = static_cast<uint8_t>(data.size());
    all += data;
  }
  std::string expected;
  // Builds at least as many numbered lines as were received. The comparison then cuts the text to
  // size, since the last reply may end in the middle of a number.
  for (int n = 1; expected.size() < all.size(); ++n) expected += std::to_string(n) + "\n";
  EXPECT_EQ(all, expected.substr(0, all.size()));
  // Ten replies must bring over 200 bytes each on average, so nearly empty replies cannot pass.
  EXPECT_GT(all.size(), 2000u);
}

TEST(SimStreams, V4PipeInformationAndNames) {
  Board b("v4");
  // The payload is a zero, the port and a sub-code: 0x82 asks for the port's properties, 0x81 for
  // its name. Ports 0 to 2 exist, so 3 is the first refused with 0x94; an unknown sub-code gives
  // 0x95 and a missing one 0x86.
  EXPECT_EQ(Hex(b.Send(0x2F, {0, 0, 0x82})), Hex(VarReply(true, {0, 0x03, 16})));
  EXPECT_EQ(Hex(b.Send(0x2F, {0, 2, 0x82})), Hex(VarReply(true, {2, 0x02, 16})));
  EXPECT_EQ(Hex(b.Send(0x2F, {0, 1, 0x81})), Hex(VarReply(true, Text("console"))));
  EXPECT_EQ(Hex(b.Send(0x2F, {0, 3, 0x81})), Hex(Reply(true, 0x94)));
  EXPECT_EQ(Hex(b.Send(0x2F, {1, 0, 0x81})), Hex(Reply(true, 0x94)));
  EXPECT_EQ(Hex(b.Send(0x2F, {0, 0, 0x80})), Hex(Reply(true, 0x95)));
  EXPECT_EQ(Hex(b.Send(0x2F, {0, 0})), Hex(Reply(true, 0x86)));
}

TEST(SimStreams, PipeFaultsHarmOnlyTheChosenCommand) {
  tlksim::Faults f;
  f.faultCommands = {0x15};
  f.skipReplies = 1;
  f.faultyReplies = 1;
  f.wrongEcho = true;
  f.overAccept = true;
  Board b("legacy32", f);
  // This command is not in `faultCommands`, so it is neither harmed nor counted: `skipReplies` is
  // still 1 for the first pipe reply, and the second is the one harmed.
  EXPECT_EQ(Hex(b.SendLegacy(0xC8)), Hex(Reply(false, 0, {3, 0x00, 1, 0, 0, 255})));
  EXPECT_EQ(Hex(b.Pipe(0x00, 0, "a")), Hex(b.PipeReply(0x00, 1, "a")));
  // Both harms at once: the echo has lost its sequence bit (0x00 for 0x80) and the count claims
  // 0xFF bytes for the one sent.
  EXPECT_EQ(Hex(b.Pipe(0x80, 1, "b")), Hex(b.PipeReply(0x00, 0xFF, "b")));
  // The host retries the harmed exchange: the same reply, unharmed.
  EXPECT_EQ(Hex(b.Pipe(0x80, 1, "b")), Hex(b.PipeReply(0x80, 1, "b")));

  f = {};
  f.faultCommands = {0x15};
  f.loseReply = true;
  f.faultyReplies = 1;
  Board lost("legacy32", f);
  EXPECT_TRUE(lost.Pipe(0x00, 0, "x").empty());
  // The request was served although its reply was lost. Had the retry been queued again, the data
  // would be "xx".
  EXPECT_EQ(Hex(lost.Pipe(0x00, 0, "x")), Hex(lost.PipeReply(0x00, 1, "x")));

  f.loseReply = false;
  f.loseRequest = true;
  Board unheard("legacy32", f);
  EXPECT_TRUE(unheard.Pipe(0x00, 0, "x").empty());
  // Here the board never took the request, so nothing is queued, unlike the lost reply above.
  EXPECT_EQ(unheard.target.PipeHostQueued(0), 0u);

  f = {};
  f.shortReply = true;
  Board cut("v4", f);
  // The count still says 2 while only "x" follows. The frame itself is well formed, so only
  // comparing the count with the data shows the loss.
  EXPECT_EQ(Hex(cut.Pipe(0x00, 0, "xy")), Hex(cut.PipeReply(0x00, 2, "x")));
}

TEST(SimStreams, ApplicationCommandsRunOnTheBoardClock) {
  for (const char* preset : kPresets) {
    SCOPED_TRACE(preset);
    Board b(preset);
    const bool v4 = b.v4();
    const uint8_t start = v4 ? 0x30 : 0x10, status = v4 ? 0x31 : 0xC6, data = v4 ? 0x32 : 0xD3;
    // 0xFF is the status before any command has been started.
    EXPECT_EQ(Hex(b.Send(status)), Hex(Reply(v4, 0, {0xFF})));
    EXPECT_EQ(Hex(b.Send(start, {0x01, 'h', 'i'})), Hex(Reply(v4, 0)));
    EXPECT_EQ(Hex(b.Send(status)), Hex(Reply(v4, 0, {0x00})));
    // The payload is size, then offset. Bytes past the end of the two-byte result read as zero.
    EXPECT_EQ(Hex(b.Send(data, {4, 0})), Hex(Reply(v4, 0, {'h', 'i', 0, 0})));
    EXPECT_EQ(Hex(b.Send(data, {1, 1})), Hex(Reply(v4, 0, {'i'})));

    EXPECT_EQ(Hex(b.Send(start, {0x02, 200, 100, 1})), Hex(Reply(v4, 0)));
    const bool be = b.config.bigEndian;
    // 200 + 100 + 1 = 301 = 1 * 256 + 45, stored as four bytes in the board's byte order.
    EXPECT_EQ(Hex(b.Send(data, {4, 0})), Hex(Reply(v4, 0, be ? Bytes{0, 0, 1, 45} : Bytes{45, 1, 0, 0})));

    EXPECT_EQ(Hex(b.Send(start, {0x03, 5})), Hex(Reply(v4, 0)));  // 50 ms
    EXPECT_EQ(Hex(b.Send(status)), Hex(Reply(v4, 0, {0x01})));
    // A start while a command runs is refused and leaves the running one as it was.
    EXPECT_EQ(Hex(b.Send(start, {0x01})), Hex(Reply(v4, 0x87)));
    b.nowNs += 49 * 1000000ull;
    EXPECT_EQ(Hex(b.Send(status)), Hex(Reply(v4, 0, {0x01})));
    // Exactly 50 ms after the start the command counts as finished; at 49 ms it did not.
    b.nowNs += 1000000ull;
    EXPECT_EQ(Hex(b.Send(status)), Hex(Reply(v4, 0, {0x00})));
    EXPECT_EQ(Hex(b.Send(data, {4, 0})), Hex(Reply(v4, 0, Text("done"))));

    EXPECT_EQ(Hex(b.Send(start, {0x04})), Hex(Reply(v4, 0)));
    EXPECT_EQ(Hex(b.Send(status)), Hex(Reply(v4, 0, {0x02})));
    // The start of a command the board does not know is still accepted; the status reports it
    // afterwards as 0x03.
    EXPECT_EQ(Hex(b.Send(start, {0x7E})), Hex(Reply(v4, 0)));
    EXPECT_EQ(Hex(b.Send(status)), Hex(Reply(v4, 0, {0x03})));
    EXPECT_EQ(Hex(b.Send(start)), Hex(Reply(v4, 0x86)));
    if (v4) {
      EXPECT_EQ(Hex(b.Send(data, {0x81, 0x02, 0})), Hex(Reply(v4, 0x86)));  // 257 bytes: above the MTU
      EXPECT_EQ(Hex(b.SendLegacy(0xC7)), Hex(Reply(false, 0x81)));  // no cancel in V4
    } else {
      // The clock does not move, so the command is still running when 0xC7 cancels it.
      EXPECT_EQ(Hex(b.Send(start, {0x03})), Hex(Reply(v4, 0)));
      EXPECT_EQ(Hex(b.Send(0xC7)), Hex(Reply(v4, 0)));
      EXPECT_EQ(Hex(b.Send(status)), Hex(Reply(v4, 0, {0x04})));
    }
  }
}

TEST(SimStreams, BusyPollsKeepACommandRunning) {
  tlksim::Faults f;
  f.busyPolls = 2;
  Board b("legacy32", f);
  b.Send(0x10, {0x01, 7});
  // Command 0x01 otherwise finishes at once. The polls are counted, not timed: two say running and
  // the third says done, with the clock at rest.
  EXPECT_EQ(Hex(b.Send(0xC6)), Hex(Reply(false, 0, {0x01})));
  EXPECT_EQ(Hex(b.Send(0xC6)), Hex(Reply(false, 0, {0x01})));
  EXPECT_EQ(Hex(b.Send(0xC6)), Hex(Reply(false, 0, {0x00})));
}

TEST(SimStreams, SymbolTableDescribesTheVariables) {
  for (const char* preset : kPresets) {
    SCOPED_TRACE(preset);
    Board b(preset);
    const tlksim::BoardConfig& c = b.config;
    const bool v4 = b.v4();
    const size_t a = c.protocolVersion >= 3 ? 4 : 2;  // address bytes per entry
    const uint64_t tableByte = c.memoryBase + c.memorySize - 0x400;
    // Legacy addresses count bus-width units, V4 addresses count bytes.
    const uint64_t tableUnits = v4 ? tableByte : tableByte / c.busWidth;
    const auto vars = b.target.Variables();
    // An entry is two addresses, a type byte and a size byte: 10 bytes with 4-byte addresses, 6
    // with 2-byte ones.
    const size_t size = vars.size() * (2 * a + 2);
    // Lays out `v` in `n` bytes in the board's order: 0x1234 becomes 34 12, or 12 34 on a
    // big-endian board. `load` below is the reverse.
    auto order = [&](uint64_t v, size_t n) {
      Bytes out(n);
      for (size_t i = 0; i < n; ++i) out[c.bigEndian ? n - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
      return out;
    };
    if (v4) {
      EXPECT_EQ(Hex(b.Send(0x29, {0})), Hex(VarReply(true, Cat(Cat({0x11}, Uleb(size)), Uleb(tableByte)))));
      EXPECT_EQ(Hex(b.Send(0x29, {1})), Hex(Reply(true, 0x94)));
    } else if (tableUnits <= 0xFFFF) {
      EXPECT_EQ(Hex(b.Send(0x11, order(0, 2))),
                Hex(Reply(false, 0, Cat(Cat(order(0x0001, 2), order(size, 2)), order(tableUnits, 2)))));
      EXPECT_EQ(Hex(b.Send(0x12, order(0, 2))), Hex(Reply(false, 0x81)));  // no 32-bit forms
    } else {
      // On legacy32 the table starts at 0x1FC00, which does not fit 16 bits, so the short form is
      // refused and the 32-bit form has to be used.
      EXPECT_EQ(Hex(b.Send(0x11, order(0, 2))), Hex(Reply(false, 0x86)));
      EXPECT_EQ(Hex(b.Send(0x12, order(0, 2))),
                Hex(Reply(false, 0, Cat(Cat(order(0x0101, 2), order(size, 2)), order(tableUnits, 4)))));
      EXPECT_EQ(Hex(b.Send(0x12, order(1, 2))), Hex(Reply(false, 0x94)));
    }
    // Each entry: name, variable address, type, size; the name's length by
    // the string length command.
    Bytes table = b.target.ReadMemory(tableByte, size);
    auto load = [&](size_t at, size_t n) {
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) v |= uint64_t{table[at + i]} << (8 * (c.bigEndian ? n - 1 - i : i));
      return v;
    };
    for (size_t i = 0; i < vars.size(); ++i) {
      SCOPED_TRACE(vars[i].name);
      size_t e = i * (2 * a + 2);
      uint64_t name = load(e, a);
      EXPECT_EQ(load(e + a, a), vars[i].address);
      EXPECT_EQ(table[e + 2 * a + 1], tlksim::VarTypeSize(vars[i].type));
      // One byte more than the name, to check the terminator too.
      Bytes text = b.target.ReadMemory(v4 ? name : name * c.busWidth, vars[i].name.size() + 1);
      EXPECT_EQ(std::string(text.begin(), text.end()), vars[i].name + '\0');
      // The legacy command depends on the width of the name's address: 0xD4 takes 16 bits, 0xE6
      // takes 32. The length leaves out the terminator.
      Bytes length = v4 ? b.Send(0x2A, Uleb(name))
                        : (name <= 0xFFFF ? b.Send(0xD4, order(name, 2)) : b.Send(0xE6, order(name, 4)));
      EXPECT_EQ(Hex(length), Hex(v4 ? VarReply(true, Uleb(vars[i].name.size()))
                                    : Reply(false, 0, order(vars[i].name.size(), 2))));
    }
  }
}

TEST(SimStreams, StringLengthsAtTheEdgesOfMemory) {
  Board b("legacy32");
  b.target.WriteMemory(0x1FFFE, {'a', 'b'});
  // No zero byte follows before memory ends at 0x20000, so the count stops there at 2. One address
  // further there is no string to measure.
  EXPECT_EQ(Hex(b.Send(0xE6, {0xFE, 0xFF, 0x01, 0x00})), Hex(Reply(false, 0, {2, 0})));
  EXPECT_EQ(Hex(b.Send(0xE6, {0x00, 0x00, 0x02, 0x00})), Hex(Reply(false, 0x85)));
  Board v4("v4");
  EXPECT_EQ(Hex(v4.Send(0x2A, Uleb(0x1000))), Hex(Reply(true, 0x85)));
  // 0x80 announces another byte of the integer, but none follows.
  EXPECT_EQ(Hex(v4.Send(0x2A, {0x80})), Hex(Reply(true, 0x86)));
}

TEST(SimStreams, SfioEngineTracksTheToggle) {
  for (const char* preset : {"legacy32", "v4"}) {
    SCOPED_TRACE(preset);
    Board b(preset);
    // Before any frame a poll finds the sequence lost.
    EXPECT_EQ(Hex(b.SendLegacy(0xCA)), Hex(Reply(false, 0x8B)));
    // Frame 0x14 is polled with 0xCA and frame 0x13 with 0xCB. A poll with the matching toggle
    // repeats the last answer; the other one reports a lost sequence.
    EXPECT_EQ(Hex(b.SendLegacy(0x14, Text("abc"))), Hex(VarReply(false, Text("abc"))));
    EXPECT_EQ(Hex(b.SendLegacy(0xCA)), Hex(VarReply(false, Text("abc"))));
    EXPECT_EQ(Hex(b.SendLegacy(0xCB)), Hex(Reply(false, 0x8B)));
    // A busy frame: two busy polls, then the answer; repeating the frame
    // spends none of them.
    const Bytes busy{0xB0, 2, 'x'};
    EXPECT_EQ(Hex(b.SendLegacy(0x13, busy)), Hex(Reply(false, 0x87)));
    EXPECT_EQ(Hex(b.SendLegacy(0xCB)), Hex(Reply(false, 0x87)));
    EXPECT_EQ(Hex(b.SendLegacy(0x13, busy)), Hex(Reply(false, 0x87)));
    EXPECT_EQ(Hex(b.SendLegacy(0xCB)), Hex(Reply(false, 0x87)));
    EXPECT_EQ(Hex(b.SendLegacy(0xCB)), Hex(VarReply(false, busy)));
    // Repeating an answered frame returns the stored answer and does not start its busy polls
    // over.
    EXPECT_EQ(Hex(b.SendLegacy(0x13, busy)), Hex(VarReply(false, busy)));
    EXPECT_EQ(Hex(b.SendLegacy(0x14, {0xE0})), Hex(Reply(false, 0x8A)));
    EXPECT_EQ(Hex(b.SendLegacy(0x14, {})), Hex(Reply(false, 0x86)));
    // The longest frame is answered with as much as a reply can hold.
    Bytes longest(254, 0x11);
    EXPECT_EQ(Hex(b.SendLegacy(0x13, longest)), Hex(VarReply(false, Bytes(253, 0x11))));
  }
}

}  // namespace
