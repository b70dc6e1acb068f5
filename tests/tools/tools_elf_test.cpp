// tlk with names from the firmware's ELF file: read, write, watch, dump and
// symbols against tlk-sim, whose firmware ELF describes its memory; --elf,
// TLK_ELF and the --sim default; refused files and names not found.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/tools_runner.h"

namespace tlktools {
namespace {

using nlohmann::json;


// Names are resolved through the simulator's own firmware ELF, and the resulting addresses are
// checked against nm, which reads the same file independently. A case starts a board, gets its ELF
// path from firmware(), and passes both to the tool. The boards differ in byte order, in bytes per
// address and in the type of some variables.
class ToolElf : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running without the binaries.
    if (!ToolExe() || !SimExe()) GTEST_SKIP() << "TLK_EXE or TLK_SIM_EXE is not set";
  }
  // Returns the path of the board's ELF file as tlk-sim prints it, less the trailing newline,
  // which would otherwise become part of the file name. The check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  static std::string firmware(const std::string& board) {
    RunResult r = RunProcess(SimExe(), {"--board", board, "--firmware"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  // nm's address of `name` in `elf`.
  static uint64_t nmAddress(const std::string& elf, const std::string& name) {
    // The loop below takes three fields a line, so it needs an ELF whose symbols all have an
    // address. These are byte addresses in hexadecimal, and the first match wins.
    RunResult r = RunProcess("/usr/bin/nm", {elf});
    std::istringstream in(r.out);
    std::string addr, kind, sym;
    while (in >> addr >> kind >> sym)
      if (sym == name) return std::stoull(addr, nullptr, 16);
    ADD_FAILURE() << name << " not in nm's list";
    return 0;
  }
  static json doc(const RunResult& r) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // With exceptions off, bad JSON gives a discarded value, so the comparisons that follow fail
    // instead of the test being thrown out of.
    return json::parse(r.out, nullptr, false);
  }
};

TEST_F(ToolElf, ReadsByNameAtTheAddressesNmReports) {
  struct Board {
    const char* name;
    // Bytes per target address. nm counts bytes, so its addresses are divided by this: on legacy16
    // the counter at byte 0x1000 is at target address 0x800.
    unsigned unit;
    // Held as json because amplitude is an integer on legacy16 and a float on the other two
    // boards.
    json amplitude;
  };
  for (const Board& b : {Board{"legacy16", 2, 500}, Board{"legacy32", 1, 2.0}, Board{"v4-be", 1, 2.0}}) {
    SCOPED_TRACE(b.name);
    SimTarget sim(b.name);
    const std::string elf = firmware(b.name);
    auto run = [&](std::vector<std::string> args) {
      for (const char* a : {"-d", sim.device().c_str(), "--elf", elf.c_str(), "--json"}) args.push_back(a);
      return doc(RunTool(args));
    };
    json j = run({"read", "signal.amplitude"});
    EXPECT_EQ(j["value"], b.amplitude);
    // amplitude follows the 4-byte mode. The 4 is in bytes, so it is added before the division.
    EXPECT_EQ(j["address"], (nmAddress(elf, "signal") + 4) / b.unit);
    j = run({"read", "counter"});
    EXPECT_EQ(j["address"], nmAddress(elf, "counter") / b.unit);
    // More than one source file has a variable called scale, so the file name selects which;
    // board_motor.c's holds 100.
    j = run({"read", "board_motor.c:scale"});
    EXPECT_EQ(j["value"], 100);
    j = run({"read", "active_signal->mode"});
    EXPECT_EQ(j["type"], "enum wave_mode");
    EXPECT_EQ(j["enum"], "WAVE_SINE");
    // mode is the first member, so following the pointer has to end at the address of signal
    // itself.
    EXPECT_EQ(j["address"], nmAddress(elf, "signal") / b.unit);
    j = run({"read", "gains"});
    EXPECT_EQ(j["value"], json::parse("[[100,200,300],[-100,-200,-300]]"));
    j = run({"read", "status"});
    EXPECT_EQ(j["value"]["ready"], 1);
    EXPECT_EQ(j["value"]["shape"], "WAVE_SINE");
    EXPECT_EQ(j["value"]["fault"], 0);
    j = run({"read", "*active_signal"});
    EXPECT_EQ(j["value"]["amplitude"], b.amplitude);
    EXPECT_EQ(j["value"]["mode"], "WAVE_SINE");
  }
}

TEST_F(ToolElf, TextShowsTreesEnumsAndBitFields) {
  SimTarget sim("legacy32");
  const std::string elf = firmware("legacy32");
  auto run = [&](std::vector<std::string> args) {
    for (const char* a : {"-d", sim.device().c_str(), "--elf", elf.c_str()}) args.push_back(a);
    return RunTool(args);
  };
  RunResult r = run({"read", "signal"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The addresses agree with the next check: signal starts at 0x1700 and takes 16 bytes, and
  // status comes at 0x1710.
  EXPECT_EQ(r.out,
            "signal @ 0x00001700 struct signal_params (16 bytes)\n"
            "  mode = WAVE_SINE (0)\n"
            "  amplitude = 2\n"
            "  frequency = 0.5\n"
            "  offset = 0\n");
  r = run({"read", "status.fault"});
  // A bit field has no address of its own, so the text gives the containing word's address, its
  // type and the bit's position.
  EXPECT_EQ(r.out, "status.fault @ 0x00001710 bit 2 of u32 = 0\n");
  r = run({"read", "motor.enabled"});
  EXPECT_EQ(r.out, "motor.enabled @ 0x0000178e bool = true\n");
  r = run({"read", "board_id.word", "u16"});
  EXPECT_EQ(r.out, "board_id.word @ 0x00001760 u16 = 22136 (0x5678)\n") << "a TYPE overrides the ELF's";
}

TEST_F(ToolElf, WritesByNameAreSeenByLaterReads) {
  SimTarget sim("legacy16");
  const std::string elf = firmware("legacy16");
  auto run = [&](std::vector<std::string> args) {
    for (const char* a : {"-d", sim.device().c_str(), "--elf", elf.c_str()}) args.push_back(a);
    return RunTool(args);
  };
  RunResult r = run({"write", "signal.mode", "WAVE_OFF"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "wrote signal.mode @ 0x00000b80 enum wave_mode = WAVE_OFF (3)\n");
  EXPECT_EQ(run({"read", "status.running"}).out, "status.running @ 0x00000b88 bit 1 of u32 = 0\n");
  ASSERT_EQ(run({"write", "status.fault", "1"}).exitCode, 0);
  ASSERT_EQ(run({"write", "status.errors", "200"}).exitCode, 0);
  json j = json::parse(run({"read", "status", "--json"}).out);
  EXPECT_EQ(j["value"]["fault"], 1);
  EXPECT_EQ(j["value"]["errors"], 200);
  EXPECT_EQ(j["value"]["ready"], 1) << "the other bits are the board's";
  EXPECT_EQ(j["value"]["shape"], "WAVE_OFF");
  ASSERT_EQ(run({"write", "gains[1][0]", "-7"}).exitCode, 0);
  EXPECT_EQ(json::parse(run({"read", "gains[1]", "--json"}).out)["value"], json::parse("[-7,-200,-300]"));
  ASSERT_EQ(run({"write", "active_signal->amplitude", "-1234"}).exitCode, 0);
  EXPECT_EQ(json::parse(run({"read", "signal.amplitude", "--json"}).out)["value"], -1234);
  ASSERT_EQ(run({"write", "signal.mode", "2"}).exitCode, 0) << "an enum by its number";
  EXPECT_HAS(run({"read", "signal.mode"}).out, "WAVE_RAMP (2)");

  struct Bad {
    std::vector<std::string> args;
    const char* message;
  };
  const Bad bad[] = {
      {{"write", "signal.mode", "WAVE_UP"}, "WAVE_SQUARE"},
      {{"write", "status.level", "16"}, "does not fit status.level (4 bits)"},
      {{"write", "signal", "1"}, "name one of its members"},
      {{"write", "motr.speed", "1"}, "nearest: motor"},
      {{"read", "gains[2]"}, "out of range"},
      {{"read", "scale"}, "name one by its file, as FILE:NAME (board_motor.c:scale, board_vars.c:scale)"},
      {{"read", "active_signal-"}, "quote the name ('active_signal->member')"},
      {{"read", "signal.", "u8"}, "bad expression"},
  };
  for (const Bad& b : bad) {
    r = run(b.args);
    EXPECT_EQ(r.exitCode, 2) << b.args[1];
    EXPECT_HAS(r.err, b.message);
  }
  // A null pointer on the target is a failure, not a bad argument.
  ASSERT_EQ(run({"write", "active_signal", "0"}).exitCode, 0);
  r = run({"read", "active_signal->mode"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "null pointer");
}

TEST_F(ToolElf, WatchAndDumpTakeNames) {
  SimTarget sim("v4");
  const std::string elf = firmware("v4");
  RunResult r = RunTool({"watch", "signal.mode", "status.level", "motor.speed", "--count", "2", "--interval", "10ms",
                         "-d", sim.device(), "--elf", elf});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The enum is shown by name, while the value of level is left open.
  EXPECT_HAS(r.out, " signal.mode=WAVE_SINE status.level=");
  r = RunTool({"watch", "signal", "-d", sim.device(), "--elf", elf, "--count", "1"});
  // A structure has no single value to print on a watch line.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_HAS(r.err, "name one of its members");
  r = RunTool({"dump", "gains", "-d", sim.device(), "--elf", elf, "--json"});
  json j = doc(r);
  // Without a length the size comes from the type: 2 rows of 3 elements of 2 bytes are 12 bytes.
  EXPECT_EQ(j["size"], 12);
  EXPECT_EQ(j["address"], nmAddress(elf, "gains"));
  // Little-endian 16-bit values: 100 is 0x0064, stored as 6400, and -100 is 0xff9c, stored as
  // 9cff.
  EXPECT_EQ(j["data"], "6400c8002c019cff38ffd4fe");
  r = RunTool({"dump", "gains", "4", "-d", sim.device(), "--elf", elf, "--json"});
  // A length on the command line replaces the one from the type; 4 bytes are the first two
  // elements.
  EXPECT_EQ(doc(r)["data"], "6400c800");
  r = RunTool({"dump", "0x20000800", "-d", sim.device()});
  EXPECT_EQ(r.exitCode, 2) << "an address still needs its length";
}

TEST_F(ToolElf, ScopeAndRecordTakeNames) {
  SimTarget sim("v4");
  const std::string elf = firmware("v4");
  // Piped: CSV with the names as column heads; a pointer is followed on the target.
  RunResult r = RunTool({"scope", "signal.amplitude", "active_signal->frequency", "--count", "2", "--interval",
                         "10ms", "-d", sim.device(), "--elf", elf});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Time counts from the first sample, so that row is fixed. The second row depends on timing and
  // is not checked.
  EXPECT_HAS(r.out, "t,signal.amplitude,active_signal->frequency\n0,2,0.5\n");
  r = RunTool({"record", "signal.amplitude", "active_signal->offset", "--samples", "8", "-d", sim.device(), "--elf",
               elf, "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  json j = doc(r);
  EXPECT_EQ(j["variables"][0]["address"], nmAddress(elf, "signal") + 4);
  // The pointer is resolved to a plain address before recording. offset comes after three 4-byte
  // members, hence 12.
  EXPECT_EQ(j["variables"][1]["address"], nmAddress(elf, "signal") + 12);
  EXPECT_EQ(j["values"]["signal.amplitude"], json::array({2, 2, 2, 2, 2, 2, 2, 2}));
  // A bit field is not a sampled value of its own.
  r = RunTool({"scope", "status.ready", "--count", "1", "-d", sim.device(), "--elf", elf});
  // A bit field is refused as a usage error.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_HAS(r.err, "is a bit field");
}

TEST_F(ToolElf, SimUsesItsFirmwareAndTlkElfNamesAFile) {
  RunResult r = RunTool({"read", "board_vars.c:scale", "--sim", "--board", "v4"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // No --elf is given, so the names come from the simulated board's own firmware. This scale is
  // 10, unlike the 100 in board_motor.c.
  EXPECT_EQ(r.out, "board_vars.c:scale @ 0x20000870 u16 = 10 (0x000a)\n");
  r = RunTool({"read", "counter", "--sim", "--board", "legacy16", "--json"});
  EXPECT_EQ(doc(r)["address"], 0x800);
  SimTarget sim("legacy32");
  setenv("TLK_ELF", firmware("legacy32").c_str(), 1);
  r = RunTool({"read", "motor.pole_pairs", "-d", sim.device()});
  // Removed straight after the run, before the check, so that later tests in this process do not
  // inherit it.
  unsetenv("TLK_ELF");
  EXPECT_EQ(r.out, "motor.pole_pairs @ 0x0000178c u16 = 4 (0x0004)\n") << r.err;
}

TEST_F(ToolElf, SymbolsListsVariablesWithTheirMembers) {
  const std::string elf = firmware("legacy32");
  RunResult r = RunTool({"symbols", "--elf", elf, "--json", "signal"});
  json j = doc(r);
  // The pattern matches part of a name, so signal also finds active_signal, which is listed first.
  ASSERT_EQ(j["variables"].size(), 2u) << "active_signal and signal";
  const json& signal = j["variables"][1];
  EXPECT_EQ(signal["name"], "signal");
  EXPECT_EQ(signal["address"], nmAddress(elf, "signal"));
  EXPECT_EQ(signal["size"], 16);
  EXPECT_EQ(signal["type"], "struct signal_params");
  ASSERT_EQ(signal["members"].size(), 4u);
  EXPECT_EQ(signal["members"][1]["name"], "signal.amplitude");
  EXPECT_EQ(signal["members"][1]["type"], "f32");
  EXPECT_EQ(signal["members"][1]["address"], nmAddress(elf, "signal") + 4);

  j = doc(RunTool({"symbols", "--elf", elf, "--json", "gains"}));
  // The members nest by dimension: entry 1 is the row gains[1], and its entry 2 is gains[1][2].
  EXPECT_EQ(j["variables"][0]["members"][1]["members"][2]["name"], "gains[1][2]");
  // The pattern may hold wildcards and a file name, which finds the scale of both source files.
  j = doc(RunTool({"symbols", "--elf", elf, "--json", "*.c:scale"}));
  ASSERT_EQ(j["variables"].size(), 2u);
  EXPECT_EQ(j["variables"][0]["file"], "board_motor.c");

  r = RunTool({"symbols", "--sim", "--board", "legacy16", "counter"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.out, "0x00000800       2  u16");
  // With an ELF file and no board the unit has to be given. With 2 the address is 0xb88, the same
  // as in the write test above. "u32:1@2" means one bit at bit 2 of a u32.
  r = RunTool({"symbols", "--elf", firmware("legacy16"), "--address-unit", "2", "--members", "status"});
  EXPECT_HAS(r.out, "0x00000b88       4  u32:1@2                     status.fault");
  r = RunTool({"symbols", "--elf", elf, "motr"});
  // A search that finds nothing still succeeds here, whereas writing to the same misspelt name
  // exits with 2.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_HAS(r.err, "nearest: motor");
  r = RunTool({"symbols"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_HAS(r.err, "--elf FILE");
}

TEST_F(ToolElf, FilesWithoutNamesAreRefused) {
  // An array rather than a pointer to a literal, because mkdtemp writes the chosen name into it.
  char dir[] = "/tmp/tlk-elf-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string stripped = std::string(dir) + "/stripped.elf";
  const std::string text = std::string(dir) + "/notes.txt";
  // The stripped copy is still an ELF file, so it tests missing debug information separately from
  // a wrong file format.
  ASSERT_EQ(std::system(("strip -o " + stripped + " " + firmware("v4")).c_str()), 0);
  std::ofstream(text) << "not an ELF file\n";
  RunResult r = RunTool({"symbols", "--elf", stripped});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "no debug information");
  // --elf takes precedence over the firmware that --sim would supply, so the text file is what
  // gets refused.
  r = RunTool({"read", "counter", "--elf", text, "--sim", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "Not an ELF file.");
  // With --json a failure still prints a document on stdout, next to the message on stderr.
  EXPECT_EQ(json::parse(r.out)["ok"], false);
  r = RunTool({"symbols", "--elf", std::string(dir) + "/missing.elf"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "No such file");
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
}  // namespace tlktools
