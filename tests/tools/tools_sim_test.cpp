// The tlk tool against the virtual target: every command through the real
// path (tlk -> library -> pty -> tlk-sim), checking stdout, JSON and exit
// status. --sim runs start their own simulator; the -d runs share one that
// the test keeps running, so that a write is seen by the next command.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "tools/tools_runner.h"

namespace tlktools {
namespace {

// Byte-exact file helpers and a line splitter for the tests below. They are static and keep
// nothing between calls; what a test carries from one command to the next lives in its own
// SimTarget or in files under path().
class ToolSim : public ToolTest {
protected:

  // Replaces a file that already exists. The stream is a temporary, so the data is flushed and the
  // file closed when the statement ends, before the tool is started to read it.
  static void writeFile(const std::string& file, const std::vector<uint8_t>& data) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
  }
  // A file that cannot be opened gives an empty vector instead of an error, so a missing output
  // file shows up as a failed comparison. The stream buffer iterators take raw characters;
  // formatted input would skip bytes that look like white space.
  static std::vector<uint8_t> readFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The seed is fixed, so a failure repeats with the same bytes, and equal sizes give equal data.
  static std::vector<uint8_t> randomBytes(size_t n) {
    std::mt19937 gen(1234);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
  }
  // Counts only lines ended by a newline: "a\nb" gives just "a". A check on the number of lines
  // therefore also fails when the last newline is missing.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0, eol;
    while ((eol = text.find('\n', from)) != std::string::npos) {
      out.push_back(text.substr(from, eol - from));
      from = eol + 1;
    }
    return out;
  }

};


TEST_F(ToolSim, InfoDescribesEveryBoard) {
  struct Case {
    const char* board;
    std::vector<std::string> json;  // fragments of the JSON document
  };
  // Only fragments are compared, so the order of the keys does not matter, nor do fields that are
  // not listed. The board address 536870912 is 0x20000000.
  const Case cases[] = {
      {"legacy16",
       {"\"protocol\":\"legacy\"", "\"version\":2", "\"byteOrder\":\"big-endian\"", "\"busWidth\":2",
        "\"commandBufferSize\":64", "\"recorderBufferSize\":1024", "\"unit\":\"us\",\"ns\":50000",
        "\"boardName\":\"tlk-sim legacy16\""}},
      {"legacy32",
       {"\"protocol\":\"legacy\"", "\"version\":3", "\"byteOrder\":\"little-endian\"", "\"busWidth\":1",
        "\"ns\":25000", "\"boardName\":\"tlk-sim legacy32\""}},
      {"v4",
       {"\"protocol\":\"V4\"", "\"version\":4", "\"byteOrder\":\"little-endian\"", "\"mtu\":256",
        "\"boardName\":\"tlk-sim V4 board\"", "\"NM\":\"tlk-sim V4 board\"", "\"VS\":\"4.0.0\"",
        "\"BA\":536870912", "\"RC\":1"}},
      {"v4-be", {"\"protocol\":\"V4\"", "\"byteOrder\":\"big-endian\"", "\"F1\":1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    const RunResult r = RunTool({"info", "--sim", "--board", c.board, "--json"});
    // ASSERT leaves the whole test, not just this round of the loop: after a failed start the
    // remaining boards are not tried.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const auto& part : c.json) EXPECT_HAS(r.out, part);
    EXPECT_EQ(lines(r.out).size(), 1u) << "one JSON document on one line";
  }

  // The same command without --json, where the column layout is part of what is checked.
  const RunResult text = RunTool({"info", "--sim", "--board", "v4"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_HAS(text.out, "protocol         V4 (version 4)");
  EXPECT_HAS(text.out, "MTU              256 bytes");
  EXPECT_HAS(text.out, "configuration parameters:");
  EXPECT_HAS(text.out, "\"virtual target, protocol V4\"");
}

TEST_F(ToolSim, ReadsNamedVariablesOfTheSimulator) {
  RunResult r = RunTool({"read", "amplitude", "--sim"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "amplitude @ 0x00001014 f32 = 1\n");

  // 536871168 is 0x20000100. The expected text stops before the value, so the result does not
  // depend on what the counter holds at that moment.
  r = RunTool({"read", "counter", "--sim", "--board", "v4", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.out, "{\"schema\":1,\"command\":\"read\",\"ok\":true,\"name\":\"counter\",\"address\":536871168,\"type\":\"u32\",\"size\":4,\"value\":");

  // An explicit type overrides the variable's own.
  r = RunTool({"read", "amplitude", "u32", "--sim", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // 0x3f800000 is the bit pattern of 1.0 as an f32, the value read above: the override
  // reinterprets the four bytes and does not convert the number to 1.
  EXPECT_HAS(r.out, "\"value\":1065353216,\"hex\":\"0x3f800000\"");

  r = RunTool({"read", "no_such_variable", "--sim"});
  // Status 2 stands for a bad argument, here a name that cannot be resolved; errors reported for
  // an access to the target give 1, see FailuresOfTheTargetExitWith1.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_HAS(r.err, "no variable called 'no_such_variable'");
}

// One simulator lives for the whole test, so its memory carries over from one run of the tool to
// the next.
TEST_F(ToolSim, WritesAreSeenByLaterCommands) {
  SimTarget sim("legacy32");
  ASSERT_FALSE(sim.device().empty());
  const std::vector<std::string> dev{"-d", sim.device()};
  // Puts the device right behind the command name: {"read", "0x1014", "f32"} becomes read -d
  // DEVICE 0x1014 f32. Appended at the end it would land behind the "--" of one case below, where
  // options are no longer recognised. The list must hold at least the command name.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, dev.begin(), dev.end());
    return RunTool(args);
  };

  RunResult r = run({"write", "0x1014", "2.5", "f32"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "wrote 0x00001014 f32 = 2.5\n");
  r = run({"read", "0x1014", "f32"});
  EXPECT_EQ(r.out, "0x00001014 f32 = 2.5\n");

  struct Case {
    std::vector<std::string> write;
    std::vector<std::string> read;
    const char* expect;
  };
  // The cases share one address, so each must write before it reads. On this little-endian board
  // the low byte of 0xBEEF comes first, hence 0xef (239) for a u8. A plain number in place of a
  // type is a size in bytes, and no type at all means u32. A negative value is accepted with and
  // without "--" before it; -2 read back as u32 is 4294967294.
  const Case cases[] = {
      {{"write", "0x3000", "0xBEEF", "u16"}, {"read", "0x3000", "u8"}, "0x00003000 u8 = 239 (0xef)\n"},
      {{"write", "0x3000", "0xBEEF", "u16"}, {"read", "0x3000", "2"}, "0x00003000 2 bytes = 48879 (0xbeef)\n"},
      {{"write", "0x3000", "--", "-2", "i32"}, {"read", "0x3000", "i32"}, "0x00003000 i32 = -2 (0xfffffffe)\n"},
      {{"write", "0x3000", "-2", "i32"}, {"read", "0x3000", "u32"}, "0x00003000 u32 = 4294967294 (0xfffffffe)\n"},
      {{"write", "0x3000", "0x0102030405060708", "u64"}, {"read", "0x3000", "u64", "--json"},
       "{\"schema\":1,\"command\":\"read\",\"ok\":true,\"address\":12288,\"type\":\"u64\",\"size\":8,\"value\":72623859790382856,\"hex\":\"0x0102030405060708\"}\n"},
      {{"write", "0x3000", "0.1", "f64"}, {"read", "0x3000", "f64"}, "0x00003000 f64 = 0.1\n"},
      {{"write", "0x3000", "7"}, {"read", "0x3000"}, "0x00003000 u32 = 7 (0x00000007)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    r = run(c.write);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = run(c.read);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.expect);
  }
}

// The same u16 is checked in two ways: as a value, which must come back as 0x1234 whatever the
// byte order of the target, and as raw memory, where the big-endian board shows 12 before 34.
TEST_F(ToolSim, VariablesTravelInHostOrderAndMemoryInTargetOrder) {
  SimTarget sim("legacy16");  // big-endian, two bytes per address unit
  RunResult r = RunTool({"write", "0x1800", "0x1234", "u16", "-d", sim.device()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunTool({"read", "0x1800", "u16", "-d", sim.device()});
  EXPECT_EQ(r.out, "0x00001800 u16 = 4660 (0x1234)\n");
  // 18 bytes are one full line of 16 and two more, the least that shows the address of a second
  // line on a bus of two-byte units.
  r = RunTool({"dump", "0x1800", "18", "-d", sim.device()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // 16 bytes are eight units: the second line starts at 0x1808.
  const auto dumped = lines(r.out);
  ASSERT_EQ(dumped.size(), 2u) << r.out;
  EXPECT_EQ(dumped[0].substr(0, 15), "00001800  12 34");
  EXPECT_EQ(dumped[1].substr(0, 8), "00001808");
}

TEST_F(ToolSim, HexDumpShowsBytesAndText) {
  SimTarget sim("legacy32");
  const std::string file = path("hello.bin");
  const std::string text = "Hello, target!";
  std::vector<uint8_t> data(text.begin(), text.end());
  // 14 characters of text and these five bytes make 19, so the dump has a full line and a short
  // one whose text column must still line up. 0x00, 0x01, 0x7f and 0xff are not printable and
  // appear as dots; 0x41 appears as A.
  data.insert(data.end(), {0x00, 0x01, 0x7f, 0xff, 0x41});
  writeFile(file, data);
  RunResult r = RunTool({"load", "0x3000", file, "-d", sim.device()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "loaded 19 bytes from " + file + " to 0x00003000\n") << "messages go to stderr";

  r = RunTool({"dump", "0x3000", "19", "-d", sim.device()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "00003000  48 65 6c 6c 6f 2c 20 74  61 72 67 65 74 21 00 01  |Hello, target!..|\n"
            "00003010  7f ff 41                                          |..A|\n");

  r = RunTool({"dump", "0x3000", "5", "-d", sim.device(), "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Still the bytes loaded above, now as one hex string without spaces: 48656c6c6f is "Hello", and
  // 12288 is 0x3000.
  EXPECT_EQ(r.out, "{\"schema\":1,\"command\":\"dump\",\"ok\":true,\"address\":12288,\"size\":5,\"busWidth\":1,\"data\":\"48656c6c6f\"}\n");
}

TEST_F(ToolSim, LoadAndDumpSplitTransfersAboveTheSizeLimit) {
  SimTarget sim("legacy32");  // 128 KiB of memory
  // 70000 bytes exceed the 65535 that one call carries, so a second call is needed. From 0x4000
  // (16384) they end at 86384, well inside the 131072 bytes of memory.
  const auto data = randomBytes(70000);
  const std::string in = path("in.bin"), out = path("out.bin");
  writeFile(in, data);
  RunResult r = RunTool({"load", "0x4000", in, "-d", sim.device(), "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"schema\":1,\"command\":\"load\",\"ok\":true,\"address\":16384,\"size\":70000,\"busWidth\":1,\"file\":\"" + in + "\"}\n");
  EXPECT_EQ(r.err, "") << "no progress bar when stderr is not a terminal";

  r = RunTool({"dump", "0x4000", "70000", "--out", out, "-d", sim.device()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "dumped 70000 bytes from 0x00004000 to " + out + "\n");
  // Compared with == inside EXPECT_TRUE, so that a failure does not print two vectors of 70000
  // elements.
  EXPECT_TRUE(readFile(out) == data) << "round trip differs";

  // The second call starts 65535 bytes on.
  r = RunTool({"read", std::to_string(0x4000 + 65535), "u8", "-d", sim.device(), "--json"});
  // Checks one byte at its absolute address, 16384 + 65535 = 81919. The round trip alone would not
  // notice load and dump making the same mistake in the address of the second call, since the two
  // would cancel out.
  EXPECT_HAS(r.out, "\"value\":" + std::to_string(data[65535]) + ",");
}

TEST_F(ToolSim, ProgressBarOnATerminalWithAddressesInBusUnits) {
  SimTarget sim("legacy16");  // units of two bytes
  // Two steps of 4096 bytes: the second must start at unit address 0x1800, not at 0x2000, which
  // would be right for a bus of single bytes.
  const auto data = randomBytes(8192);
  const std::string in = path("in.bin"), out = path("out.bin");
  writeFile(in, data);
  // On a terminal the transfer goes in steps of 4096 bytes (2048 units).
  RunResult r = RunTool({"load", "0x1000", in, "-d", sim.device()}, Streams{false, true});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.err, "100%");
  EXPECT_HAS(r.err, "8192/8192 bytes");

  // This dump runs without a terminal, so it is not cut into the steps of the load, and a wrong
  // step address there shows up as a difference in the file.
  r = RunTool({"dump", "0x1000", "8192", "--out", out, "-d", sim.device()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(readFile(out) == data) << "round trip differs";
}

TEST_F(ToolSim, WatchPrintsOneLinePerSampleWhenPiped) {
  // Three ways to name what is watched: two variables and an address with its type. Each sample
  // labels a value with the text as it was typed, so the last one reads 0x1014:f32.
  RunResult r = RunTool({"watch", "counter", "sine", "0x1014:f32", "--sim", "--count", "3", "--interval", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto got = lines(r.out);
  ASSERT_EQ(got.size(), 3u) << r.out;
  for (const auto& line : got) {
    EXPECT_EQ(line.substr(0, 2), "t=") << line;
    EXPECT_HAS(line, " counter=");
    EXPECT_HAS(line, " sine=");
    EXPECT_HAS(line, " 0x1014:f32=1");
  }

  r = RunTool({"watch", "counter", "--sim", "--board", "v4", "--count", "2", "--interval", "1ms", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  got = lines(r.out);
  ASSERT_EQ(got.size(), 2u) << r.out;
  // rfind with position 0 tests whether the line begins with this text. Only the first sample has
  // a known time, 0.0; the time of the second depends on the machine and is not compared.
  EXPECT_EQ(got[0].rfind("{\"schema\":1,\"command\":\"watch\",\"ok\":true,\"sample\":1,\"t\":0.0,\"values\":{\"counter\":", 0), 0u) << got[0];
  EXPECT_HAS(got[1], ",\"sample\":2,");
  EXPECT_HAS(got[1], ",\"values\":{\"counter\":");
}

TEST_F(ToolSim, WatchRedrawsATableOnATerminal) {
  const RunResult r =
      RunTool({"watch", "counter", "amplitude", "--sim", "--count", "3", "--interval", "0"}, Streams{true, false});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.out, "sample 3 ");
  EXPECT_HAS(r.out, "VARIABLE");
  EXPECT_HAS(r.out, "amplitude  0x00001014  f32   1");
  // The escape sequence moves the cursor up four lines: one for each of the two variables and two
  // for the heading above them. Another variable in the command changes the number.
  EXPECT_HAS(r.out, "\x1b[4A") << "moves up over the header and two rows to redraw";
  EXPECT_EQ(r.out.find("counter="), std::string::npos) << "no sample lines on a terminal";
}

TEST_F(ToolSim, LogOptionPrintsTheCommunicationLog) {
  RunResult r = RunTool({"read", "counter", "--sim", "--log", "detail"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.err, "ReadVar(addr:0x00001000, size:0x4)");
  EXPECT_HAS(r.err, "done [OK code=0]");
  // The log goes to stderr, so stdout still begins with the plain result; 20 is the length of the
  // expected text.
  EXPECT_EQ(r.out.substr(0, 20), "counter @ 0x00001000");

  r = RunTool({"read", "counter", "--sim"});
  EXPECT_EQ(r.err, "") << "no log without --log";

  // watch hands out the log as it goes, so that a long run never overflows it.
  r = RunTool({"watch", "counter", "--sim", "--count", "2", "--interval", "0", "--log", "basic"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Two samples must leave two ReadVar entries: the second search starts just behind the first
  // hit, so that it cannot find the same one again.
  const size_t first = r.err.find("ReadVar(");
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ReadVar(", first + 1), std::string::npos) << r.err;
}

TEST_F(ToolSim, FailuresOfTheTargetExitWith1) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
    const char* code;
  };
  // The default board has 128 KiB, so its memory ends at 0x20000. 0x30000 lies beyond it, and the
  // dump starts inside but has only 16 of its 64 bytes left. 0x100000000 needs 33 bits, more than
  // a legacy protocol can address.
  const Case cases[] = {
      {{"read", "0x30000", "--sim"}, "Invalid buffer specified.", "0x80000085"},
      {{"read", "0x100000000", "--sim"},
       "64-bit adresses not supported by protocol versions earlier than V4.", "0x80000114"},
      {{"dump", "0x1fff0", "64", "--sim"}, "Invalid buffer specified.", "0x80000085"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const RunResult r = RunTool(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_HAS(r.err, c.message);
    EXPECT_HAS(r.err, c.code);
  }
}

TEST_F(ToolSim, UnknownBoardIsABadArgument) {
  // The first list names its type so that the element type of the outer braces can be deduced; the
  // second is then converted to it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"info", "--sim", "--board", "no-such-board"},
                                               {"read", "sine", "--sim", "--board", "no-such-board"}}) {
    SCOPED_TRACE(args[0]);
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_HAS(r.err, "unknown board preset 'no-such-board': use legacy16, legacy32, v4, v4-be");
    EXPECT_HAS(r.err, "Usage:");
  }
}

TEST_F(ToolSim, CtrlCStopsDumpAndLoadBetweenBlocksAndEndsWatch) {
  // At 460800 bit/s each 4096-byte step of the terminal's progress bar takes
  // about 0.1 s; the interrupt comes once the first step is done, so that
  // the part kept is never empty however slowly the machine runs.
  // The file named keeps its old bytes; those read so far are kept beside
  // it, in FILE.partial, and nothing else is left in the folder.
  SimTarget sim("legacy32", {"--pace", "460800"});
  const std::string out = path("part.bin"), in = path("in.bin");
  const std::vector<uint8_t> old(100, 0x5a);
  writeFile(out, old);
  RunResult r = RunTool({"dump", "0", "40960", "--out", out, "-d", sim.device()}, Streams{false, true, " 4096/40960 bytes"});
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_TRUE(readFile(out) == old) << "the old file changed";
  const size_t kept = readFile(out + ".partial").size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 40960u);
  EXPECT_HAS(r.err, "interrupted after reading " + std::to_string(kept) + " of 40960 bytes; the first " +
                        std::to_string(kept) + " bytes are in " + out + ".partial, " + out + " is unchanged");
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(m_dir)) files += e.path().filename().string()[0] == '.';
  EXPECT_EQ(files, 0u) << "a temporary file is left";

  writeFile(in, randomBytes(40960));
  r = RunTool({"load", "0", in, "-d", sim.device(), "--json"}, Streams{false, true, " 4096/40960 bytes"});
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_HAS(r.err, "interrupted after writing ");
  EXPECT_HAS(r.out, "\"ok\":false,\"error\":{\"kind\":\"interrupted\",\"code\":-2147467260,\"hex\":\"0x80004004\",\"message\":\"interrupted after writing ");

  // Ctrl-C is how a watch without --count ends: a normal end.
  r = RunTool({"watch", "counter", "--sim", "--interval", "10ms"}, Streams{false, false, "t=0.000"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.out, "t=0.000 counter=");
}

}  // namespace
}  // namespace tlktools
