// tlk-sim: serves one virtual board on a new pseudo-terminal until SIGINT
// or SIGTERM. Prints the device path alone on the first line of standard
// output. Single-threaded apart from the signal handler, which only sets a
// flag.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#ifndef TLK_VERSION_STRING
// The build can define the version beforehand; without that, --version prints "tlk-sim 0".
#define TLK_VERSION_STRING "0"
#endif

#include "tlksim.h"

namespace {

// Set by the signal handler and handed to Serve as its stop flag. It is atomic because the handler
// can interrupt the serving code at any instruction. Nothing sets it back to false, so one process
// serves once.
std::atomic<bool> g_stop{false};

// Does nothing beyond storing the flag: few operations are allowed inside a signal handler, and
// printing or allocating are not among them. Clean-up such as removing the symbolic link happens
// in Run after Serve has returned.
void OnSignal(int) { g_stop = true; }

// Written out with fputs, so a percent sign in this text would need no doubling. The limits quoted
// here are typed by hand and must follow the checks in Run: 3600000 ms is kMaxMs, 1048576 noise
// bytes is 1 << 20, and 1000 busy polls and 200 challenge bytes are literals there.
const char kHelp[] =
    "usage: tlk-sim [--board NAME] [--memory SIZE] [--link PATH] [--com N] [--tcp PORT]\n"
    "               [--pace BAUD] [fault options] [--list [--json]]\n"
    "       tlk-sim --describe | --version | --help | help\n"
    "\n"
    "A virtual target board on a new pseudo-terminal. The first line of\n"
    "standard output is the device path; with --com N a second line\n"
    "TLK_COM<N>=<path> follows. Runs across host sessions until SIGINT or\n"
    "SIGTERM.\n"
    "\n"
    "Board:\n"
    "  --board NAME      legacy16, legacy32 (default), v4, v4-be, v4-protected\n"
    "  --memory SIZE     memory of the board in bytes: 4096, 64K, 16M, 0x20000\n"
    "                    (up to 16M on boards with 32-bit addresses, 128K on\n"
    "                    legacy16)\n"
    "  --password-file FILE  protect a V4 board (v4-protected needs one) with\n"
    "                    the password in FILE's first line, or in the variable\n"
    "                    TLK_SIM_PASSWORD; only its SHA-1 digest is kept\n"
    "  --auth-algorithm N  answer challenge requests with algorithm N (0: no\n"
    "                    proof needed, 1: SHA-1, others unknown to hosts)\n"
    "  --challenge-length N  send N challenge bytes (16; 0 to 200)\n"
    "  --max-level N     highest access level the password grants (3)\n"
    "  --flash-programmer  give the board its flash programmer (v4-protected\n"
    "                    has one): see --describe for where it lives\n"
    "  --flash-busy-forever   flash programmer commands never complete\n"
    "  --flash-busy-at-start  the flash programmer is busy for its first 100 ms\n"
    "  --flash-locked    flash erase and program answer \"access denied\"\n"
    "  --list            print the board's named variables and its memory, and exit\n"
    "  --json            with --list: a JSON array of the variables\n"
    "  --describe        print the board (protocol, bus width, memory) as JSON\n"
    "                    and exit\n"
    "  --firmware        print the path of the firmware ELF file that describes\n"
    "                    the board's variables (their names and types), and exit\n"
    "  --version         print the version and the protocols spoken, and exit\n"
    "Line:\n"
    "  --tcp PORT        serve on TCP port PORT of 127.0.0.1 instead (0: a free\n"
    "                    port); the first line is then 127.0.0.1:PORT. Raw\n"
    "                    bytes, or telnet with RFC 2217 when the host starts\n"
    "                    with IAC; speeds set remotely go to standard error\n"
    "  --link PATH       also make PATH a symbolic link to the device\n"
    "  --com N           print TLK_COM<N>=<path> as the second line\n"
    "  --pace BAUD       send and accept bytes no faster than a UART at BAUD\n"
    "                    (ten bit times per byte; 1 to 100000000)\n"
    "  --idle-gap MS     drop a partial request after MS of silence (50;\n"
    "                    at most 3600000)\n"
    "Faults:\n"
    "  --refuse CMD      answer command CMD (e.g. 0xC0) \"Invalid command.\";\n"
    "                    repeatable, or a comma list\n"
    "  --delay MS        answer MS milliseconds late (at most 3600000)\n"
    "  --drop-byte N     leave out byte N (0 = start byte) of each reply\n"
    "  --corrupt-check   send a wrong check value\n"
    "  --echo            echo every received byte at once\n"
    "  --garbage N       send N noise bytes (never 0x2B) before each reply\n"
    "                    (at most 1048576)\n"
    "  --fault-skip N    the faults above spare the first N replies\n"
    "  --fault-count N   ... and then harm only N replies\n"
    "  --fault-commands CMD[,CMD...]  the faults above and below harm only\n"
    "                    replies to these commands (and count only those)\n"
    "  --lose-request    the request never arrives: not served, not answered\n"
    "  --lose-reply      the request is served, its reply never sent\n"
    "  --short-reply     the reply's data lose their last byte (a V4 reply\n"
    "                    then carries a length byte)\n"
    "  --wrong-echo      a pipe reply echoes the other sequence bit\n"
    "  --over-accept     a pipe reply claims 255 bytes accepted\n"
    "  --busy-polls N    SFIO frames and application commands stay busy N\n"
    "                    polls longer (every one, not counted; at most 1000)\n"
    "  --recorder-fault FIELD=N  recorder information reports N instead of the\n"
    "                    truth: varcount (added to the true count), pointsize,\n"
    "                    points, start (also the legacy buffer query); repeatable\n"
    "\n"
    "Board behaviour (where the host protocol leaves it to the target):\n"
    "  - A frame's generation is told by its check value: legacy boards take\n"
    "    the byte sum, V4 boards the CRC-8; a frame checked the other way is\n"
    "    answered in that framing with \"Invalid command.\" (0x81), so a host\n"
    "    probing the wrong generation gets a clean refusal. A frame that\n"
    "    fits neither check is answered 0x82 (checksum error).\n"
    "  - Replies whose size the request fixes (reads, board information,\n"
    "    writes) carry status 0 and exactly that many bytes; replies whose\n"
    "    size the board decides (configuration parameter 0x20, recorder\n"
    "    query 0x25) carry status 0x40 and a length byte. Errors are status\n"
    "    and check only.\n"
    "  - Status codes: 0x81 unknown or refused command; 0x82 bad check\n"
    "    value; 0x83 request payload above the command buffer size (legacy)\n"
    "    or MTU - 1 (V4); 0x85 address range outside memory; 0x86 a payload\n"
    "    or size that does not fit the command (also reads above the command\n"
    "    buffer size or MTU); 0x94 unknown configuration parameter or\n"
    "    recorder; 0x95 unknown sub-code or flags.\n"
    "  - Legacy addresses count in bus-width units; V4 addresses in bytes.\n"
    "    Legacy version 1 has no sized writes; versions 1 and 2 have no\n"
    "    32-bit address forms. Relative V4 reads (0x22) exist when BA is not\n"
    "    0. Masked writes change the bits set in the mask.\n"
    "  - Noise between frames (the line synchronisation bytes 0x55 0x55\n"
    "    included) is skipped; a start byte followed by anything but 0x2B\n"
    "    begins a new frame; a partial frame is dropped after the idle gap.\n"
    "  - Signals move with time: counter (ms), ramp, sine, cosine, square,\n"
    "    shaped by the writable amplitude, frequency and offset.\n"
    "  - Pipes (0x15, V4 0x28): port 0 echoes, port 1 is a text console\n"
    "    (help, uptime, list, get NAME, set NAME VALUE), port 2 streams\n"
    "    \"1\\n2\\n...\"; other ports answer 0x8C. Replies carry status 0x40:\n"
    "    the request's byte 0, the bytes taken, data. Data stay queued until\n"
    "    acknowledged; a request repeated with the same sequence bit gets the\n"
    "    same reply and takes nothing new. V4 0x2F: per pipe index (selector\n"
    "    0) 0x82 port, flags, capacity/64; 0x81 the name.\n"
    "  - Application commands (0x10/0x30 start, 0xC6/0x31 status, 0xD3/0x32\n"
    "    data, 0xC7 cancel): 1 echo, 2 byte sum (u32), 3 slow (argument x\n"
    "    10 ms, default 200 ms), 4 fails. Status 0 done, 1 running, 2 failed,\n"
    "    3 unknown code, 4 cancelled, 0xFF none yet. Starting while one runs\n"
    "    answers 0x87.\n"
    "  - Symbol table 0 (0x11/0x12/0x29) in the last KiB of memory describes\n"
    "    the variables; string lengths by 0xD4/0xE6/0x2A.\n"
    "  - SFIO (legacy 0x13/0x14, polls 0xCB/0xCA, on every board): echoes\n"
    "    the frame; 0xB0 N... stays busy N polls; 0xE0... fails (0x8A); a\n"
    "    frame repeated with the same toggle gets the same answer; a poll\n"
    "    with the wrong toggle answers 0x8B.\n"
    "  - Scope: the legacy scope (0x08, 0x0A, read 0xC5) takes 1-8 variables\n"
    "    of 1-8 bytes; V4 oscilloscope instances (\"SC\" of them; 0x26, read\n"
    "    0x27) take their items in any order over several packets. A read\n"
    "    before a complete setup is answered 0x88.\n"
    "  - Recorder: one legacy recorder (0x09, 0x0B, 0xC1-0xC4, 0xC9) or \"RC\"\n"
    "    V4 instances (0x24, query 0x25: 0x81 name, 0x82 limits, 0x83\n"
    "    information, 0x84 state) sample the board's memory every base time\n"
    "    x divisor into a circular buffer in target memory (legacy: the\n"
    "    board information's buffer and time base; V4: the limits). The\n"
    "    trigger counts once the pretrigger part is full: condition 1 (flag\n"
    "    0x10, legacy mode 1) when a value rises to the threshold or above,\n"
    "    condition 2 (0x20, mode 2) when it falls to it or below; comparison\n"
    "    1 unsigned, 2 signed, 3 IEEE floating point (4 or 8 bytes). Without a\n"
    "    trigger the first sample after the pretrigger part triggers. V4\n"
    "    states: 1 idle or stopped, 2 running, 3 triggered, 5 data prepared;\n"
    "    legacy 0xC3 answers status 0, 1 (running) or 2 (prepared).\n";

// Parses a whole argument as an unsigned number or throws invalid_argument with the option's name
// in front, which main prints. Base 0 lets the prefix choose the base: "192" and "0xC0" both give
// 192, while a leading zero means octal, so "010" gives 8.
uint64_t ParseNumber(const std::string& option, const char* text) {
  // Run passes null when the option was the last argument.
  if (!text) throw std::invalid_argument(option + " needs a value");
  // strtoull reports overflow only through errno and leaves it alone on success, so an old error
  // value would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 0);
  // Four refusals: overflow, no digits at all (an empty text included), trailing characters as in
  // "12x", and a leading minus. The minus needs its own test because strtoull accepts it and
  // wraps, turning "-1" into 18446744073709551615.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-')
    throw std::invalid_argument(option + ": not a number: " + text);
  return v;
}

// A number option with an upper bound: a larger value is refused with a
// message that names the bound, never cut down to it.
uint64_t ParseLimited(const std::string& option, const char* text, uint64_t max) {
  // The bound is inclusive: with a maximum of 1000, "1000" passes and "1001" throws. Callers rely
  // on this check when they cast the result to a narrower type afterwards.
  const uint64_t v = ParseNumber(option, text);
  if (v > max) throw std::invalid_argument(option + ": " + text + " is above the limit of " + std::to_string(max));
  return v;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Lists the variables of the configured board, either as a JSON array or as a table. Addresses are
// decimal numbers in the JSON, which has no hexadecimal form, and hexadecimal in the table.
void PrintVariables(const tlksim::BoardConfig& config, bool json) {
  std::vector<tlksim::VariableInfo> vars = tlksim::BoardVariables(config);
  if (json) {
    std::cout << "[";
    for (size_t i = 0; i < vars.size(); ++i) {
      const tlksim::VariableInfo& v = vars[i];
      // The separator goes before an element rather than after it, so no comma follows the last
      // one; an empty list still gives a valid array.
      std::cout << (i ? ",\n " : "\n ") << "{\"name\": " << JsonString(v.name) << ", \"address\": " << v.address
                << ", \"type\": \"" << tlksim::VarTypeName(v.type) << "\", \"writable\": "
                << (v.writable ? "true" : "false") << ", \"description\": " << JsonString(v.description) << "}";
    }
    std::cout << "\n]\n";
    return;
  }
  std::printf("%-10s %-12s %-5s %-3s %s\n", "name", "address", "type", "rw", "description");
  for (const tlksim::VariableInfo& v : vars)
    std::printf("%-10s 0x%-10llx %-5s %-3s %s\n", v.name.c_str(), static_cast<unsigned long long>(v.address),
                tlksim::VarTypeName(v.type), v.writable ? "rw" : "ro", v.description.c_str());
}

// "4096", "0x20000", "64K", "16M", "64KiB": a size in bytes.
uint64_t ParseSize(const std::string& option, const char* text) {
  // This check has to come before the std::string below is built, because constructing one from a
  // null pointer is undefined.
  if (!text) throw std::invalid_argument(option + " needs a value");
  std::string t = text;
  // Stays 1 until a suffix has been removed, and the second loop uses that as its sign that none
  // was found yet.
  uint64_t scale = 1;
  for (const char* suffix : {"KiB", "kiB", "KB", "kB", "K", "k"}) {
    const std::string sfx = suffix;
    // The text must be longer than the suffix, so a bare "K" keeps its letter and is then refused
    // by ParseNumber as not a number. "64KiB" loses three characters and leaves "64" with a scale
    // of 1024, which makes 65536.
    if (t.size() > sfx.size() && t.compare(t.size() - sfx.size(), sfx.size(), sfx) == 0) {
      t.resize(t.size() - sfx.size());
      scale = 1024;
      break;
    }
  }
  // At most one suffix is taken off. Without this test "1MK" would lose both letters and pass as
  // one MiB; with it "1M" is left over and ParseNumber refuses it.
  if (scale == 1) {
    for (const char* suffix : {"MiB", "MB", "M"}) {
      const std::string sfx = suffix;
      if (t.size() > sfx.size() && t.compare(t.size() - sfx.size(), sfx.size(), sfx) == 0) {
        t.resize(t.size() - sfx.size());
        scale = 1024 * 1024;
        break;
      }
    }
  }
  const uint64_t v = ParseNumber(option, t.c_str());
  // Checked before the multiplication so that this cannot overflow: at most 2^40 times 2^20 is
  // 2^60, which fits in 64 bits. Whether the board can have that much memory is not decided here.
  if (v > (uint64_t{1} << 40)) throw std::invalid_argument(option + ": too large: " + text);
  return v * scale;
}

// Describes the memory range for the plain --list output. The configuration holds base and size in
// bytes, while the printed addresses count in bus-width units and the last one is inclusive. For a
// base of 0x1000, 0x10000 bytes and a bus width of 2, the range reads 0x800 to 0x87ff.
std::string MemoryNote(const tlksim::BoardConfig& c) {
  // A bus width of 0 counts as 1, which avoids a division by zero below. PrintDescription applies
  // the same rule, so both outputs show the same addresses.
  const uint64_t unit = c.busWidth == 0 ? 1 : c.busWidth;
  char buf[200];
  std::snprintf(buf, sizeof buf, "memory: %llu bytes (%llu KiB) at target address 0x%llx to 0x%llx",
                static_cast<unsigned long long>(c.memorySize), static_cast<unsigned long long>(c.memorySize / 1024),
                static_cast<unsigned long long>(c.memoryBase / unit),
                static_cast<unsigned long long>((c.memoryBase + c.memorySize) / unit - 1));
  std::string note = buf;
  if (unit > 1) note += " (units of " + std::to_string(unit) + " bytes)";
  return note;
}

// The firmware ELF file of the board: beside the executable (the build
// tree) or in ../share/tlkcom/firmware (an installed copy). Empty when there
// is none, or when the board's memory is too small for the firmware's
// variables.
std::string FirmwarePath(const tlksim::BoardConfig& c) {
  // An empty object list means there is nothing to describe for this board, so the file system is
  // not searched at all.
  if (tlksim::FirmwareObjects(c).empty()) return "";
  char self[4096];
  // readlink does not terminate the string. The returned length is therefore used to build dir,
  // and a failed or empty read ends the search with no path.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string dir(self, static_cast<size_t>(n));
  // Keeps the directory with its trailing slash, so the candidates can be appended directly:
  // "/opt/bin/tlk-sim" becomes "/opt/bin/".
  dir.erase(dir.find_last_of('/') + 1);
  const std::string name = tlksim::FirmwareFileName(c);
  // The order matters: a file beside the executable wins over an installed one. Only a readable
  // file counts, and the first match is returned.
  for (const std::string& candidate : {dir + "firmware/" + name, dir + "../share/tlkcom/firmware/" + name})
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
  return "";
}

void PrintDescription(const tlksim::BoardConfig& c) {
  const uint64_t unit = c.busWidth == 0 ? 1 : c.busWidth;
  const tlksim::FlashLayout f = tlksim::FlashLayoutOf(c);
  std::printf(
      "{\"board\": %s, \"protocol\": \"%s\", \"version\": %u, \"byteOrder\": \"%s\", \"busWidth\": %u, "
      "\"memory\": {\"base\": %llu, \"size\": %llu, \"bytes\": %llu, \"max\": %llu}, "
      "\"flash\": {\"cmdStatusAddress\": %llu, \"cmdStatusSize\": %u, \"ioBufferAddress\": %llu, "
      "\"ioBufferSize\": %u, \"address\": %llu, \"size\": %u, \"pageSize\": %u, \"addr32\": %s, "
      "\"commands\": {\"erase\": %u, \"program\": %u, \"read\": %u, \"verify\": %u}}}\n",
      JsonString(c.preset).c_str(), c.protocolVersion >= 4 ? "V4" : "legacy", c.protocolVersion,
      c.bigEndian ? "big-endian" : "little-endian", static_cast<unsigned>(unit),
      static_cast<unsigned long long>(c.memoryBase / unit), static_cast<unsigned long long>(c.memorySize / unit),
      static_cast<unsigned long long>(c.memorySize), static_cast<unsigned long long>(tlksim::MaxBoardMemory(c)),
      static_cast<unsigned long long>(f.cmdStatusAddress), static_cast<unsigned>(f.cmdStatusSize),
      static_cast<unsigned long long>(f.ioBufferAddress), static_cast<unsigned>(f.ioBufferSize),
      static_cast<unsigned long long>(f.flashAddress), static_cast<unsigned>(f.flashSize),
      static_cast<unsigned>(f.pageSize), f.addr32 ? "true" : "false",
      static_cast<unsigned>(tlksim::FlashLayout::kErase), static_cast<unsigned>(tlksim::FlashLayout::kProgram),
      static_cast<unsigned>(tlksim::FlashLayout::kRead), static_cast<unsigned>(tlksim::FlashLayout::kVerify));
}

// The password of a protected board: the first line of `passwordFile`, else
// TLK_SIM_PASSWORD. Only its digest stays; the text is wiped.
void ApplyAccess(tlksim::BoardConfig& config, const std::string& passwordFile, int algorithm,
                 int challengeLength, int maxLevel) {
  std::string password;
  // Kept apart from the text itself, so that a password which is present but empty is still
  // treated as given.
  bool given = false;
  if (!passwordFile.empty()) {
    std::ifstream in(passwordFile);
    if (!in) throw std::invalid_argument("--password-file: cannot read " + passwordFile);
    // Takes off the newline and nothing else; spaces at either end of the line belong to the
    // password.
    std::getline(in, password);
    given = true;
  } else if (const char* env = std::getenv("TLK_SIM_PASSWORD")) {
    password = env;
    given = true;
  }
  if (given) {
    // This also applies when the password came from the environment: with TLK_SIM_PASSWORD set, a
    // legacy board is refused even though no password option was typed.
    if (config.protocolVersion < 4) throw std::invalid_argument("a password needs a V4 board");
    config.passwordDigest = tlksim::PasswordDigest(password);
    std::fill(password.begin(), password.end(), '\0');
  } else if (config.preset == "v4-protected") {
    throw std::invalid_argument("the v4-protected board needs a password: --password-file FILE or TLK_SIM_PASSWORD");
  }
  // For these three settings -1 means the option was absent and the preset's value stays. Run has
  // already limited them to 255, 200 and 255, so the casts to one byte lose nothing.
  if (algorithm >= 0) config.authAlgorithm = static_cast<uint8_t>(algorithm);
  if (challengeLength >= 0) config.challengeLength = static_cast<uint8_t>(challengeLength);
  if (maxLevel >= 0) config.maxAccessLevel = static_cast<uint8_t>(maxLevel);
}

// Runs the program in three steps: read the options, build the board configuration, then either
// print something and return or serve the board until the stop flag is set. Options are only
// collected in the loop and applied afterwards, so their order on the command line does not
// matter, apart from --help and --version, which return at once. Bad input is thrown as an
// exception for main to report. The return value is the exit code: 0, or 1 when --firmware finds
// no file.
int Run(int argc, char** argv) {
  std::string board = "legacy32";
  std::string link;
  // For both numbers -1 means not given. Port 0 is a valid request for a free port, so 0 could not
  // serve as that mark.
  long com = -1;
  long tcpPort = -1;
  bool list = false, json = false, describe = false, firmware = false;
  // Here 0 means not given and keeps the preset's size, which is why --memory refuses an explicit
  // 0.
  uint64_t memory = 0;
  tlksim::Faults faults;
  tlksim::ServeOptions options;
  std::string passwordFile;
  int authAlgorithm = -1, challengeLength = -1, maxLevel = -1;
  bool flashProgrammer = false, flashBusyForever = false, flashBusyAtStart = false, flashLocked = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Null at the last argument. Branches that test next then fall through to the "unknown or
    // incomplete option" error, while those that call value or limited get "needs a value" from
    // ParseNumber.
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    // Reads the number that follows the option and moves i past it, so a branch must call this or
    // limited exactly once. A second call would skip an argument and parse the same text again.
    auto value = [&]() {
      ++i;
      return ParseNumber(a, next);
    };
    auto limited = [&](uint64_t max) {
      ++i;
      return ParseLimited(a, next, max);
    };
    constexpr uint64_t kMaxMs = 3600 * 1000;  // waits: at most an hour
    // The bare word help is accepted only as the first argument; further along it is an unknown
    // option.
    if (a == "--help" || a == "-h" || (a == "help" && i == 1)) {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("tlk-sim %s\nprotocols: legacy (versions 1 to 3) and V4, over a pseudo-terminal\nboards:", TLK_VERSION_STRING);
      for (const std::string& n : tlksim::BoardPresetNames()) std::printf(" %s", n.c_str());
      std::printf("\n");
      return 0;
    } else if (a == "--memory") {
      ++i;
      memory = ParseSize(a, next);
      if (memory == 0) throw std::invalid_argument("--memory: at least one byte");
    } else if (a == "--describe") {
      describe = true;
    } else if (a == "--firmware") {
      firmware = true;
    } else if (a == "--board" && next) {
      board = argv[++i];
    } else if (a == "--tcp") {
      const uint64_t port = value();
      if (port > 65535) throw std::invalid_argument("--tcp: a port of 0 to 65535");
      tcpPort = static_cast<long>(port);
    } else if (a == "--link" && next) {
      link = argv[++i];
    } else if (a == "--com") {
      // The limit keeps the value within a long on platforms where that has 32 bits, and so keeps
      // it from turning into the negative mark for not given.
      com = static_cast<long>(limited(INT32_MAX));
    } else if (a == "--pace") {
      uint64_t baud = limited(100000000);
      if (baud == 0) throw std::invalid_argument("--pace: the baud rate must be at least 1");
      options.paceBaud = static_cast<uint32_t>(baud);
    } else if (a == "--idle-gap") {
      options.idleGap = std::chrono::milliseconds(limited(kMaxMs));
    } else if (a == "--refuse" && next) {
      std::stringstream list_(argv[++i]);
      std::string item;
      // Splits at commas and adds to what earlier uses of the option collected: "0xC0,0xC1"
      // inserts 192 and 193. An empty item between two commas is refused by ParseNumber, while a
      // single trailing comma yields no further item and passes.
      while (std::getline(list_, item, ',')) {
        uint64_t cmd = ParseNumber(a, item.c_str());
        if (cmd > 0xFF) throw std::invalid_argument("--refuse: not a command byte: " + item);
        faults.refused.insert(static_cast<uint8_t>(cmd));
      }
    } else if (a == "--delay") {
      faults.replyDelay = std::chrono::milliseconds(limited(kMaxMs));
    } else if (a == "--drop-byte") {
      faults.dropByte = static_cast<int>(limited(INT32_MAX));
    } else if (a == "--corrupt-check") {
      faults.corruptCheck = true;
    } else if (a == "--echo") {
      faults.echo = true;
    } else if (a == "--garbage") {
      const uint64_t n = limited(1 << 20);
      // The multiplication and remainder come before the addition, so the bytes run from 0x30 to
      // 0x6F and can never be the start byte 0x2B: k = 0 gives 0x30, k = 1 gives 0x37, k = 10
      // gives 70 % 64 = 6 and so 0x36. Repeating the option appends more noise.
      for (uint64_t k = 0; k < n; ++k) faults.garbage.push_back(static_cast<uint8_t>(0x30 + k * 7 % 0x40));
    } else if (a == "--fault-skip") {
      faults.skipReplies = value();
    } else if (a == "--fault-count") {
      // Limited to INT64_MAX because the field is signed; a larger number would become negative in
      // the cast.
      faults.faultyReplies = static_cast<int64_t>(limited(INT64_MAX));
    } else if (a == "--fault-commands" && next) {
      std::stringstream list_(argv[++i]);
      std::string item;
      while (std::getline(list_, item, ',')) {
        uint64_t cmd = ParseNumber(a, item.c_str());
        if (cmd > 0xFF) throw std::invalid_argument("--fault-commands: not a command byte: " + item);
        faults.faultCommands.insert(static_cast<uint8_t>(cmd));
      }
    } else if (a == "--lose-request") {
      faults.loseRequest = true;
    } else if (a == "--lose-reply") {
      faults.loseReply = true;
    } else if (a == "--short-reply") {
      faults.shortReply = true;
    } else if (a == "--wrong-echo") {
      faults.wrongEcho = true;
    } else if (a == "--over-accept") {
      faults.overAccept = true;
    } else if (a == "--busy-polls") {
      faults.busyPolls = static_cast<int>(limited(1000));
    } else if (a == "--recorder-fault" && next) {
      std::string item = argv[++i];
      size_t eq = item.find('=');
      // Without an equals sign eq is npos and substr returns the whole item, which is harmless
      // because the next line throws before field is used.
      std::string field = item.substr(0, eq);
      if (eq == std::string::npos) throw std::invalid_argument("--recorder-fault: FIELD=N expected: " + item);
      const std::string what = a + " " + field;
      // The bound depends on the field: varcount is a small difference stored as an int, the
      // others are stored as signed 64-bit values.
      const uint64_t max = field == "varcount" ? 255 : INT64_MAX;
      // The number is parsed before the field name is checked, so "foo=x" is reported as a bad
      // number and "foo=1" as an unknown field. With nothing after the equals sign the pointer
      // lands on the terminator and ParseNumber refuses the empty text.
      int64_t n = static_cast<int64_t>(ParseLimited(what, item.c_str() + eq + 1, max));
      if (field == "varcount") faults.recorderVarCountDelta = static_cast<int>(n);
      else if (field == "pointsize") faults.recorderPointSize = n;
      else if (field == "points") faults.recorderPointCount = n;
      else if (field == "start") faults.recorderStartIndex = n;
      else throw std::invalid_argument("--recorder-fault: unknown field: " + field);
    } else if (a == "--password-file" && next) {
      passwordFile = argv[++i];
    } else if (a == "--auth-algorithm") {
      uint64_t n = value();
      if (n > 255) throw std::invalid_argument("--auth-algorithm: at most 255");
      authAlgorithm = static_cast<int>(n);
    } else if (a == "--challenge-length") {
      uint64_t n = value();
      if (n > 200) throw std::invalid_argument("--challenge-length: at most 200 bytes");
      challengeLength = static_cast<int>(n);
    } else if (a == "--max-level") {
      uint64_t n = value();
      if (n > 255) throw std::invalid_argument("--max-level: at most 255");
      maxLevel = static_cast<int>(n);
    } else if (a == "--flash-programmer") {
      flashProgrammer = true;
    } else if (a == "--flash-busy-forever") {
      flashBusyForever = true;
    } else if (a == "--flash-busy-at-start") {
      flashBusyAtStart = true;
    } else if (a == "--flash-locked") {
      flashLocked = true;
    } else if (a == "--list") {
      list = true;
    } else if (a == "--json") {
      json = true;
    } else {
      throw std::invalid_argument("unknown or incomplete option: " + a);
    }
  }
  // The preset comes first and the collected options change it afterwards. That is why "--memory
  // 64K --board legacy16" means the same as the reverse order.
  tlksim::BoardConfig config = tlksim::BoardPreset(board);
  if (memory != 0) tlksim::SetBoardMemory(config, memory);
  ApplyAccess(config, passwordFile, authAlgorithm, challengeLength, maxLevel);
  // Combined with the preset's value, so leaving out --flash-programmer does not take the
  // programmer away from a board that has one.
  config.flashProgrammer = config.flashProgrammer || flashProgrammer;
  config.flashBusyForever = flashBusyForever;
  config.flashBusyAtStart = flashBusyAtStart;
  config.flashLocked = flashLocked;
  // The printing modes come after the configuration is complete, so they reflect options such as
  // --memory. If several are given, the first in the order describe, firmware, list wins.
  if (describe) {
    PrintDescription(config);
    return 0;
  }
  if (firmware) {
    const std::string path = FirmwarePath(config);
    if (path.empty()) {
      std::fprintf(stderr, "tlk-sim: no firmware ELF file for board %s\n", config.preset.c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
    return 0;
  }
  if (list) {
    PrintVariables(config, json);
    // Left out with --json, since a line of text after the array would make the output invalid
    // JSON.
    if (!json) std::printf("%s\n", MemoryNote(config).c_str());
    return 0;
  }

  // Reached only when a board is to be served; the modes above return before a transport is
  // opened.
  tlksim::Target target(config, faults);
  if (tcpPort >= 0) {
    // Created before anything is printed, because the first line of output needs the port: with
    // --tcp 0 it is known only once the transport exists. This branch returns by itself, so --link
    // and --com have no effect with --tcp.
    tlksim::TcpTransport tcp(static_cast<uint16_t>(tcpPort));
    tcp.onSpeed = [](uint32_t baud) {
      // Goes to standard error so that scripts reading standard output see only the address line.
      std::fprintf(stderr, "tlk-sim: line speed set to %u bit/s\n", static_cast<unsigned>(baud));
    };
    // The empty braces zero the structure, sa_flags included. SA_RESTART is therefore not set, and
    // a blocking call interrupted by a signal can return early with EINTR instead of being
    // restarted.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a connection that the host has closed would otherwise end the process with
    // SIGPIPE; ignored, it shows up as an EPIPE error on the write.
    signal(SIGPIPE, SIG_IGN);
    std::printf("127.0.0.1:%u\n", static_cast<unsigned>(tcp.Port()));
    // Standard output is normally fully buffered when it goes to a pipe, so without the flush a
    // script waiting for this line would wait until the simulator exits.
    std::fflush(stdout);
    tlksim::Serve(target, tcp, g_stop, options);
    return 0;
  }
  tlksim::PtyTransport pty;
  if (!link.empty()) {
    // symlink fails when the path exists, so a link left by an earlier run has to go first. The
    // result is ignored because having nothing to remove is the normal case; if the path is still
    // occupied, symlink reports it.
    unlink(link.c_str());
    if (symlink(pty.DevicePath().c_str(), link.c_str()) != 0)
      throw std::runtime_error("symlink " + link + ": " + std::strerror(errno));
  }
  // The handlers are in place before the device path is printed. A script may send SIGTERM as soon
  // as it has read that line, and the default action would end the process without removing the
  // link.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::printf("%s\n", pty.DevicePath().c_str());
  // Must stay after the device path, which hosts expect alone on the first line.
  if (com >= 0) std::printf("TLK_COM%ld=%s\n", com, pty.DevicePath().c_str());
  std::fflush(stdout);

  tlksim::Serve(target, pty, g_stop, options);
  // Done once Serve has returned, since the link would point at a device that goes away with pty.
  if (!link.empty()) unlink(link.c_str());
  return 0;
}

}  // namespace

// Turns exceptions into an exit code: the message goes to standard error and the code is 2,
// distinct from the 1 that Run returns when there is no firmware file.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tlk-sim: %s\n", e.what());
    return 2;
  }
}
