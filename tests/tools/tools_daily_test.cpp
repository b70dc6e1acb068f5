// The tlk tool at the edges of daily use, through the real binaries: open
// failures that say why and what to do (busy, permission denied as an
// unprivileged user, an unmapped COM number), options before the command,
// write errors (/dev/full, a closed pipe), "-" for standard input and
// output, reply timeouts and retries against a late or noisy tlk-sim, the
// same error from every command on a silent line, Ctrl-C during detection,
// folded dumps, escape codes only on capable terminals, the default device,
// versions and help, and tlk-sim's --memory.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "tlkcom.h"
#include "tools/tools_runner.h"

namespace tlktools {
namespace {


// Cases run the built binaries and check three things together: the exit code, the text on stdout
// and the text on stderr. Across them 0 is success, 1 a failure while working, 2 a command line or
// configuration that cannot be used, and 130 an interrupt. Streams sets up the child's
// surroundings, such as its environment, user and standard streams, and SimTarget supplies a board
// on its own device.
class ToolDaily : public ToolTest {
protected:
  static std::string readFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void writeFile(const std::string& file, const std::string& data) {
    // The temporary stream is destroyed at the end of the statement, so the data is flushed and
    // the file closed before a tool reads it.
    std::ofstream(file, std::ios::binary) << data;
  }

};

TEST_F(ToolDaily, BusyDeviceNamesTheProcessThatHoldsIt) {
  SimTarget sim("legacy32");
  ASSERT_FALSE(sim.device().empty());
  setenv("TLK_COM61", sim.device().c_str(), 1);
  TlkHandle holder = nullptr;
  // The test process itself opens the device, through the COM61 mapping just set, so the process
  // the tool must name is this one and its pid is known.
  ASSERT_EQ(TlkOpenComEx(&holder, L"RS232;port=COM61;speed=115200"), TLK_S_OK);
  const std::string pid = std::to_string(getpid());
  for (const char* command : {"info", "read"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args{command, "-d", sim.device()};
    // read needs an address where info takes none; both have to fail at the open, before the
    // address matters.
    if (std::string(command) == "read") args.push_back("0x1000");
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_HAS(r.err, "tlk: cannot open " + sim.device() + ": the device is in use by process " + pid + " (");
    EXPECT_HAS(r.err, "(code 0x80004005)");
    EXPECT_HAS(r.err, "kill " + pid);
    EXPECT_LACKS(r.err, "Unspecified error");
  }
  TlkCloseCom(holder);
  unsetenv("TLK_COM61");
  EXPECT_EQ(RunTool({"info", "-d", sim.device()}).exitCode, 0) << "free again once the holder closed it";
}

TEST_F(ToolDaily, PermissionDeniedNamesTheGroupToJoin) {
  SimTarget sim("legacy32");  // its pty belongs to us, group tty, mode 0620
  struct stat st {};
  ASSERT_EQ(stat(sim.device().c_str(), &st), 0);
  const group* gr = getgrgid(st.st_gid);
  ASSERT_NE(gr, nullptr);
  // Copied because getgrgid may reuse its static storage on a later call.
  const std::string groupName = gr->gr_name;
  Streams as;
  // Root passes permission checks whatever the mode, so as root the tool runs under another uid.
  // An ordinary user owns the pty and could open it, so there the mode is cleared instead.
  if (getuid() == 0)
    as.uid = 65534;  // nobody
  else
    ASSERT_EQ(chmod(sim.device().c_str(), 0), 0);
  const RunResult r = RunTool({"info", "-d", sim.device(), "--json"}, as);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_HAS(r.err, "cannot open " + sim.device() + ": permission denied (the device belongs to group " + groupName +
                        ")");
  EXPECT_HAS(r.err, "sudo usermod -aG " + groupName + " \"$USER\"");
  // The code is the same 32 bits in both forms: 0x80004005 is 2147500037 unsigned, and less 2^32
  // that is -2147467259.
  EXPECT_HAS(r.out, "\"ok\":false,\"error\":{\"kind\":\"library\",\"code\":-2147467259,\"hex\":\"0x80004005\"");
  EXPECT_HAS(r.out, "\"hint\":\"join the group");
}

TEST_F(ToolDaily, UnmappedComNumberSaysWhichPathWasTriedAndHowToMap) {
  const RunResult r = RunTool({"info", "-c", "RS232;port=COM77;speed=9600"}, Streams{.env = {"TLK_COM77"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "COM77 is not mapped to a device, and /dev/ttyS76 (its default) does not answer");
  EXPECT_HAS(r.err, "export TLK_COM77=");
  EXPECT_HAS(r.err, "'tlk ports map COM77 /dev/ttyUSB0'");
  EXPECT_HAS(r.err, "-d /dev/ttyUSB0");
}

TEST_F(ToolDaily, ConnectionOptionsGoBeforeOrAfterTheCommand) {
  SimTarget sim("legacy32");
  // The first list spells out its type so that the loop can deduce its initializer_list; the other
  // braces then convert to the same type.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-d", sim.device(), "read", "0x1014", "f32"},
        {"read", "-d", sim.device(), "0x1014", "f32"},
        {"--json", "-d", sim.device(), "read", "0x1014", "f32"},
        {"read", "0x1014", "f32", "-d", sim.device()}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const RunResult r = RunTool(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_HAS(r.out, args[0] == "--json" ? "\"value\":1" : "0x00001014 f32 = 1");
  }
  // Two ways to connect are a usage error (2), found although one stands before the command and
  // the other after it.
  const RunResult both = RunTool({"--sim", "info", "-d", sim.device()});
  EXPECT_EQ(both.exitCode, 2);
  EXPECT_HAS(both.err, "each excludes the others");
}

TEST_F(ToolDaily, WriteErrorsExitWith1AndTheirCause) {
  Streams full;
  full.stdoutFile = "/dev/full";
  RunResult r = RunTool({"read", "counter", "--sim"}, full);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "cannot write standard output: No space left on device");

  r = RunTool({"dump", "0", "100", "--sim", "--out", "/dev/full"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "cannot write /dev/full: No space left on device");
  r = RunTool({"dump", "0", "100", "--sim", "--out", "/dev/full", "--json"});
  EXPECT_HAS(r.out, "\"kind\":\"tool\",\"code\":-2147467259,\"hex\":\"0x80004005\",\"message\":\"cannot write /dev/full");
  EXPECT_HAS(r.out, "\"osError\":28,\"osErrorName\":\"ENOSPC\"");

  // A reader that went away (tlk scope | head) ends the command quietly,
  // by SIGPIPE as the standard tools end.
  Streams closed;
  closed.stdoutClosed = true;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"dump", "0", "65536", "-v", "--sim"},
        {"scope", "sine", "--sim", "--count", "100000", "--interval", "0"},
        {"read", "counter", "--sim", "--json"}}) {
    r = RunTool(args, closed);
    EXPECT_EQ(r.signal, SIGPIPE) << args[0] << " exit " << r.exitCode;
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST_F(ToolDaily, RawBytesGoToATerminalOnlyWithForce) {
  Streams terminal;
  terminal.stdoutIsTerminal = true;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"dump", "0x20000000", "16", "--out", "-"},
        {"flash", "read", "0x20010000", "16", "--out", "-"}}) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--sim", "--board", "v4"});
    RunResult r = RunTool(all, terminal);
    EXPECT_EQ(r.exitCode, 2) << args[0];
    EXPECT_HAS(r.err, "add --force");
    EXPECT_EQ(r.out, "");
    all.push_back("--force");
    r = RunTool(all, terminal);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

TEST_F(ToolDaily, DashIsStandardInputAndOutput) {
  SimTarget sim("legacy32");
  const std::string data = "bytes through a pipe\n";
  const std::string in = path("in.bin");
  writeFile(in, data);
  Streams fromFile;
  fromFile.stdinFile = in;
  RunResult r = RunTool({"load", "0x3000", "-", "-d", sim.device()}, fromFile);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The summary goes to stderr, which leaves stdout free for data when "-" names it.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "loaded 21 bytes from standard input to 0x00003000\n");

  // The length comes from the string, 21 bytes, so the dump covers exactly what the load above
  // wrote to the same board.
  r = RunTool({"dump", "0x3000", std::to_string(data.size()), "--out", "-", "-d", sim.device()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, data) << "only the bytes on stdout";
  EXPECT_EQ(r.err, "dumped 21 bytes from 0x00003000 to standard output\n");
  EXPECT_FALSE(std::ifstream("-").good()) << "no file called '-'";

  // /dev/stdout is a file like any other, and the message stays on stderr.
  r = RunTool({"dump", "0x3000", "4", "--out", "/dev/stdout", "-d", sim.device()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // These are the first four bytes of the loaded text, and nothing else may be mixed in.
  EXPECT_EQ(r.out, "byte");
}

TEST_F(ToolDaily, ReplyTimeoutAndRetries) {
  {
    // The braces end this simulator before the next one starts, so no state is carried from case
    // to case.
    SimTarget late("legacy32", {"--delay", "300"});
    const RunResult r = RunTool({"info", "-d", late.device()});
    EXPECT_EQ(r.exitCode, 1) << "50 ms is too short for an answer 300 ms late";
  }
  {
    // A fresh board: the first one still answers the requests given up on.
    SimTarget late("legacy32", {"--delay", "300"});
    const RunResult r = RunTool({"info", "-d", late.device(), "--reply-timeout", "2s"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_HAS(r.out, "tlk-sim legacy32");
  }
  {
    // Detection takes two replies; the third, the read's, is damaged once.
    SimTarget noisy("legacy32", {"--corrupt-check", "--fault-skip", "2", "--fault-count", "1"});
    RunResult r = RunTool({"read", "0x1014", "f32", "-d", noisy.device()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_HAS(r.err, "Response checksum error.");
    EXPECT_HAS(r.err, "the answer arrived damaged");
  }
  {
    // A new board is needed because the previous one has already spent its single fault. Here
    // replies 1 and 2 serve detection, reply 3 is damaged, and the one retry gets a good reply 4.
    SimTarget noisy("legacy32", {"--corrupt-check", "--fault-skip", "2", "--fault-count", "1"});
    const RunResult r = RunTool({"read", "0x1014", "f32", "-d", noisy.device(), "--retries", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "0x00001014 f32 = 1\n");
  }
  // Values that do not parse, or a negative count, are refused as usage errors.
  EXPECT_EQ(RunTool({"info", "--sim", "--reply-timeout", "soon"}).exitCode, 2);
  EXPECT_EQ(RunTool({"info", "--sim", "--retries", "-1"}).exitCode, 2);
}

TEST_F(ToolDaily, BadCheckValuesAreNotReportedAsSilence) {
  // No reply is skipped here, so detection itself meets the damage. A line that answers badly
  // needs other advice than one that does not answer.
  SimTarget noisy("legacy32", {"--corrupt-check"});
  const RunResult r = RunTool({"info", "-d", noisy.device()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "Response checksum error.");
  EXPECT_LACKS(r.err, "no answer");
}

TEST_F(ToolDaily, ASilentLineGivesTheSameErrorFromEveryCommand) {
  int master = -1, slave = -1;
  // The test holds both ends open and does not answer on the master, so the device opens normally
  // and the requests go unanswered. Closing the master early would turn the silence into a
  // hang-up.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  char name[64];
  ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
  std::string first;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"info"},
                                               {"read", "0x1000"},
                                               {"dump", "0", "16"},
                                               {"watch", "0x1000", "--count", "1"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> all = args;
    all.push_back("-d");
    all.push_back(name);
    const RunResult r = RunTool(all);
    EXPECT_EQ(r.exitCode, 1);
    const std::string line = r.err.substr(0, r.err.find('\n'));
    // The first command's line becomes the standard for the rest; only that line is compared,
    // since later lines may hold other advice.
    if (first.empty()) first = line;
    EXPECT_EQ(line, first);
    EXPECT_HAS(r.err, "no answer from a target on " + std::string(name));
  }
  EXPECT_HAS(first, "detecting the target");

  // Ctrl-C during a slow detection (several probes of 3 s each) ends it at
  // once with status 130, and leaves the device free for the next opener,
  // an unprivileged one included.
  Streams ctrlC;
  // One second falls inside the first 3 s probe, so the interrupt arrives while the tool waits for
  // a reply.
  ctrlC.interruptAfterMs = 1000;
  const RunResult r = RunTool({"info", "-d", name, "--reply-timeout", "3000", "--json"}, ctrlC);
  // 130 is 128 plus SIGINT's number, 2, as shells report it.
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_HAS(r.err, "tlk: interrupted while detecting the target");
  EXPECT_HAS(r.out, "\"ok\":false,\"error\":{\"kind\":\"interrupted\"");
  // Opens the device to all users, so that a refusal of the next tool could not be put down to
  // file permissions.
  ASSERT_EQ(chmod(name, 0666), 0);
  Streams nobody;
  nobody.uid = 65534;
  const RunResult next = RunTool({"info", "-d", name}, nobody);
  EXPECT_EQ(next.exitCode, 1);
  // Getting as far as silence proves that the open worked; a lock left by the interrupted run
  // would show as a busy device.
  EXPECT_HAS(next.err, "no answer from a target");
  close(slave);
  close(master);
}

TEST_F(ToolDaily, DumpFoldsRepeatedLinesUnlessAskedForAll) {
  SimTarget sim("legacy32");  // memory starts zeroed
  RunResult r = RunTool({"dump", "0x8000", "256", "-d", sim.device()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // 256 bytes are 16 equal rows: the first is printed, "*" replaces the other 15, and the last
  // line is the end address, 0x8000 + 0x100 = 0x8100.
  EXPECT_EQ(r.out,
            "00008000  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00008100\n");
  r = RunTool({"dump", "0x8000", "256", "-v", "-d", sim.device()});
  // 256 / 16 gives 16 rows, so the count also shows that no end address follows when nothing is
  // folded.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 16);
}

TEST_F(ToolDaily, AddressOutsideMemoryShowsTheBoardsRange) {
  const RunResult r = RunTool({"read", "0x30000", "--sim"});
  EXPECT_EQ(r.exitCode, 1);
  // The library's message comes first, then the tool's explanation with the board's real limits.
  EXPECT_HAS(r.err, "Invalid buffer specified. (code 0x80000085)");
  EXPECT_HAS(r.err, "outside the target's memory (the board's memory is 0x00000000 to 0x0001ffff)");
}

TEST_F(ToolDaily, EscapeCodesOnlyOnTerminalsThatTakeThem) {
  Streams dumb;
  // stdout counts as a terminal here, so TERM alone has to keep the escape codes away.
  dumb.stdoutIsTerminal = true;
  dumb.env = {"TERM=dumb"};
  RunResult r = RunTool({"watch", "counter", "--sim", "--count", "2", "--interval", "0"}, dumb);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_LACKS(r.out, "\x1b[");
  EXPECT_HAS(r.out, "counter=");
  // The bare name covers a terminal with no TERM set.
  dumb.env = {"TERM"};
  r = RunTool({"watch", "counter", "--sim", "--count", "2", "--interval", "0"}, dumb);
  EXPECT_LACKS(r.out, "\x1b[");
}

TEST_F(ToolDaily, DefaultDeviceFromTheEnvironmentOrTheConfigFile) {
  SimTarget sim("legacy32");
  RunResult r = RunTool({"read", "0x1014", "f32"}, Streams{.env = {"TLK_DEVICE=" + sim.device()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "0x00001014 f32 = 1\n");

  ASSERT_EQ(mkdir(path("tlk").c_str(), 0755), 0);
  // The file covers a comment line, spaces round "=" and a second key besides the device.
  writeFile(path("tlk/config"), "# my board\ndevice = " + sim.device() + "\nbaud = 57600\n");
  // TLK_DEVICE is named without a value so that one from the caller's environment cannot hide the
  // config file.
  r = RunTool({"read", "0x1014", "f32"}, Streams{.env = {"TLK_DEVICE", "XDG_CONFIG_HOME=" + m_dir}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "0x00001014 f32 = 1\n");

  writeFile(path("tlk/config"), "port = 3\n");
  r = RunTool({"info"}, Streams{.env = {"TLK_DEVICE", "XDG_CONFIG_HOME=" + m_dir}});
  EXPECT_EQ(r.exitCode, 2);
  // The message carries the file's line number, here the first line.
  EXPECT_HAS(r.err, "config:1: unknown key 'port'");
  // This directory is not created, so neither source gives a device.
  r = RunTool({"info"}, Streams{.env = {"TLK_DEVICE", "XDG_CONFIG_HOME=" + path("none")}});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_HAS(r.err, "no connection given");
}

TEST_F(ToolDaily, ConfigFileElfAndProfiles) {
  SimTarget sim("v4");
  const RunResult firmware = tlktools::RunProcess(tlktools::SimExe(), {"--board", "v4", "--firmware"});
  ASSERT_EQ(firmware.exitCode, 0);
  const std::string elf = firmware.out.substr(0, firmware.out.find('\n'));
  ASSERT_EQ(mkdir(path("tlk").c_str(), 0755), 0);
  writeFile(path("tlk/config"), "elf = " + elf + "\ndevice = /dev/tlk-none\n\n[bench]  # the v4 board\ndevice = " +
                                    sim.device() + "\nbaud = 57600\nelf = " + elf + "\n[other]\nbaud = 9600\n");
  const std::string xdg = "XDG_CONFIG_HOME=" + m_dir;
  // The file-wide elf with a device from the environment; a profile's
  // device and elf even when the environment names others.
  RunResult r = RunTool({"read", "signal.amplitude"}, Streams{.env = {"TLK_DEVICE=" + sim.device(), xdg}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.out, "signal.amplitude");
  r = RunTool({"read", "signal.amplitude", "--profile", "bench", "--json"},
              Streams{.env = {"TLK_DEVICE=/dev/tlk-none", "TLK_ELF=/nonexistent.elf", xdg}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.out, "\"name\":\"signal.amplitude\"");

  struct Case {
    std::string config;
    std::vector<std::string> args;
    std::string says;
  };
  const Case bad[] = {
      {"", {"info", "--profile", "lab"}, "no profile 'lab' in " + path("tlk/config") + " (profiles: bench, other)"},
      {"[lab\n", {"info"}, "config:1: expected [NAME] to start a profile"},
      {"[lab]\nport = 3\n", {"info"}, "config:2: unknown key 'port'"},
  };
  const std::string kept = path("tlk/config");
  for (const Case& c : bad) {
    if (!c.config.empty()) writeFile(kept, c.config);
    r = RunTool(c.args, Streams{.env = {"TLK_DEVICE", xdg}});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_HAS(r.err, c.says);
  }
}

TEST_F(ToolDaily, VersionsAndHelp) {
  RunResult r = RunTool({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  // Only the major number is fixed, so minor releases do not break the test.
  EXPECT_HAS(r.out, "tlk 1.");
  EXPECT_HAS(r.out, "(libtlkcom 1.");
  EXPECT_HAS(r.out, "V4");
  r = RunTool({"help", "dump"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_HAS(r.out, "--out");
  // Both spellings of help have to print the same text.
  EXPECT_EQ(r.out, RunTool({"dump", "--help"}).out);
  r = RunTool({"help", "frobnicate"});
  EXPECT_EQ(r.exitCode, 2);

  r = RunProcess(SimExe(), {"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_HAS(r.out, "tlk-sim 1.");
  EXPECT_HAS(r.out, "legacy16 legacy32 v4 v4-be");
  r = RunProcess(SimExe(), {"help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_HAS(r.out, "--memory SIZE");
}

TEST_F(ToolDaily, SimulatorMemoryCanGrow) {
  RunResult r = RunProcess(SimExe(), {"--board", "v4", "--memory", "16M", "--list"});
  EXPECT_EQ(r.exitCode, 0);
  // 16M is 16 * 1048576 = 16777216 bytes, or 0x1000000, so memory from 0x20000000 ends at
  // 0x20ffffff.
  EXPECT_HAS(r.out, "memory: 16777216 bytes (16384 KiB) at target address 0x20000000 to 0x20ffffff");
  r = RunProcess(SimExe(), {"--board", "legacy32", "--memory", "17M"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_HAS(r.err, "takes");
  // 16-bit addresses of 2-byte units reach 128 KiB, so 256K cannot fit on this board.
  r = RunProcess(SimExe(), {"--board", "legacy16", "--memory", "256K"});
  EXPECT_EQ(r.exitCode, 2);

  SimTarget sim("legacy32", {"--memory", "1M"});
  // 0xF0000 lies past 0x1ffff, where the --sim board of the range test ends, and below 0x100000,
  // the end of 1M.
  r = RunTool({"write", "0xF0000", "0x5A", "u8", "-d", sim.device()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunTool({"read", "0xF0000", "u8", "-d", sim.device()});
  EXPECT_EQ(r.out, "0x000f0000 u8 = 90 (0x5a)\n");
}

TEST_F(ToolDaily, PortsListsWithoutOpening) {
  // A port that COM9 names through the environment is listed with it (where
  // the machine has a /dev/ttyS0 at all).
  const RunResult r = RunTool({"ports", "--json"}, Streams{.env = {"TLK_COM9=/dev/ttyS0"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // rfind with position 0 tries a match at the start alone, which makes this a prefix test; the
  // ports that follow depend on the machine.
  EXPECT_EQ(r.out.rfind("{\"schema\":1,\"command\":\"ports\",\"ok\":true,\"ports\":[", 0), 0u) << r.out;
  if (r.out.find("\"path\":\"/dev/ttyS0\"") != std::string::npos) {
    EXPECT_HAS(r.out, "{\"name\":\"COM9\",\"source\":\"environment\"}");
  }
  EXPECT_EQ(RunTool({"ports"}).exitCode, 0);
}

}  // namespace
}  // namespace tlktools
