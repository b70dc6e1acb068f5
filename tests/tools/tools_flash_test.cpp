// tlk's password options and `tlk flash` against tlk-sim's protected board
// and flash programmer, through the real binaries: the password right,
// wrong, from a file and from the environment and never shown; erase,
// program, verify and read round trips with raw images, a verify that
// fails, Ctrl-C between chunks, and the programmer's layout from a config
// file in both forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "tools/tools_runner.h"

namespace tlktools {
namespace {

constexpr const char* kPassword = "s3cret-Pa55";
constexpr const char* kFlash = "0x20010000";  // the flash of the v4 boards, after their 64 KiB of RAM

class ToolFlash : public ToolTest {
protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    writeText(path("password"), std::string(kPassword) + "\n");
    writeText(path("password-crlf"), std::string(kPassword) + "\r\nthe next line\n");
    writeText(path("password-no-eol"), kPassword);
    // The layout as tlk-sim describes it: the JSON config file.
    Streams s;
    s.env = {"TLK_SIM_PASSWORD=x"};
    const RunResult d = RunProcess(SimExe(), {"--board", "v4-protected", "--describe"}, s);
    ASSERT_EQ(d.exitCode, 0);
    writeText(path("flash.json"), d.out);
  }
  static void writeText(const std::string& file, const std::string& text) { std::ofstream(file) << text; }
  static void writeFile(const std::string& file, const std::vector<uint8_t>& data) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
  }
  static std::vector<uint8_t> readFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::vector<uint8_t> randomBytes(size_t n, unsigned seed = 1234) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
  }
  // A protected board with the test's password.
  std::unique_ptr<SimTarget> protectedBoard(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--password-file", path("password")});
    return std::make_unique<SimTarget>("v4-protected", options);
  }

};


TEST_F(ToolFlash, PasswordFromEachSourceUnlocksAndAWrongOneIsRefused) {
  auto sim = protectedBoard();
  const std::vector<std::string> dump{"dump", "0x20000000", "16", "-d", sim->device()};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = dump;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };

  // Without a password the services are locked, and tlk says what to do.
  RunResult r = RunTool(dump);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "Authentication is needed");
  EXPECT_HAS(r.err, "--password-file FILE or TLK_PASSWORD");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const Case right[] = {
      {"option", with({"--password", kPassword}), {}},
      {"option=", with({std::string("--password=") + kPassword}), {}},
      {"file", with({"--password-file", path("password")}), {}},
      {"file with CRLF and more lines", with({"--password-file", path("password-crlf")}), {}},
      {"file without a line end", with({"--password-file", path("password-no-eol")}), {}},
      {"environment", dump, {std::string("TLK_PASSWORD=") + kPassword}},
      {"level 3", with({"--password-file", path("password"), "--level", "3"}), {}},
  };
  for (const auto& c : right) {
    SCOPED_TRACE(c.what);
    Streams s;
    s.env = c.env;
    r = RunTool(c.args, s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_HAS(r.out, "20000000 ");
  }

  // A wrong password: exit 1 with the target's refusal; the option wins
  // over the environment. The password never shows, not even in the log's
  // packet dumps or the JSON document.
  Streams s;
  s.env = {std::string("TLK_PASSWORD=") + kPassword};
  r = RunTool(with({"--password", "wrong-one", "--log", "dump", "--json"}), s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "authenticating at access level 1: Password is invalid. (code 0x80000092)");
  EXPECT_HAS(r.out, "\"ok\":false,\"error\":{\"kind\":\"library\",\"code\":-2147483502,\"hex\":\"0x80000092\"");
  EXPECT_HAS(r.err, "AuthenticateV4");  // the log was printed
  for (const std::string& text : {r.out, r.err}) {
    EXPECT_LACKS(text, "wrong-one");
    EXPECT_LACKS(text, kPassword);
  }
  // The right one in the log at its most verbose: not there either, and
  // the answer digest shows as hidden bytes.
  r = RunTool(with({"--password-file", path("password"), "--log", "dump"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.err, "AuthenticateV4");
  EXPECT_HAS(r.err, "Tx:01 xx xx xx xx xx xx xx xx xx xx xx xx xx xx xx xx xx xx xx xx \n");
  EXPECT_LACKS(r.err, kPassword);

  // A level the password does not grant (the board grants up to 3).
  r = RunTool(with({"--password-file", path("password"), "--level", "9"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "access level 9");

  // A password that looks like an option is still the password.
  r = RunTool(with({"--password", "-x-y"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "Password is invalid.");
  EXPECT_LACKS(r.err, "-x-y");
}

TEST_F(ToolFlash, PasswordUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"info", "--sim", "--board", "v4-protected"}, "the v4-protected board needs a password"},
      {{"info", "--sim", "--board", "v4", "--password", "a", "--password-file", "/dev/null"},
       "--password and --password-file both name a password"},
      {{"info", "--sim", "--board", "v4", "--level", "2"}, "--level needs a password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult r = RunTool(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_HAS(r.err, c.message);
  }
  // A missing password file is a failure of the tool; a password named on
  // the command line of a legacy target is refused, TLK_PASSWORD is not used.
  RunResult r = RunTool({"info", "--sim", "--password-file", path("none")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "cannot read the password file " + path("none") + ": No such file or directory");
  r = RunTool({"info", "--sim", "--password-file", m_dir});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "cannot read the password file " + m_dir + ": Is a directory");
  // A first line without end is not read without end either.
  r = RunTool({"info", "--sim", "--password-file", "/dev/zero"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "the password in /dev/zero is longer than 65536 bytes");
  r = RunTool({"info", "--sim", "--password", "a"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "only V4 targets take a password");
  Streams s;
  s.env = {"TLK_PASSWORD=a"};
  r = RunTool({"info", "--sim"}, s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(ToolFlash, ProgramVerifyReadAndEraseRoundTrip) {
  auto sim = protectedBoard();
  const std::vector<std::string> common{"-d", sim->device(), "--password-file", path("password"),
                                        "--flash-config", path("flash.json")};
  auto run = [&](std::vector<std::string> args, Streams s = {}) {
    args.insert(args.end(), common.begin(), common.end());
    return RunTool(args, s);
  };
  const std::vector<uint8_t> image = randomBytes(65536);
  writeFile(path("image.bin"), image);

  RunResult r = run({"flash", "program", path("image.bin"), "--address", kFlash, "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.out, "{\"schema\":1,\"command\":\"flash\",\"ok\":true,\"action\":\"program\",\"address\":536936448,"
                    "\"size\":65536,\"file\":\"" + path("image.bin") + "\",\"form\":\"raw binary\"");

  r = run({"flash", "read", kFlash, "65536", "--out", path("back.bin")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(path("back.bin")), image);
  r = run({"flash", "read", "0x20010100", "256", "--out", "-"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()),
            std::vector<uint8_t>(image.begin() + 256, image.begin() + 512));
  r = run({"flash", "verify", path("image.bin"), "--address", kFlash});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.err, "verified 65536 bytes at flash 0x20010000");

  // A different image fails verification in its second chunk (250 bytes a
  // chunk through the 256-byte buffer), and programming over it without
  // erasing fails.
  std::vector<uint8_t> other = image;
  other[300] ^= 0x55;
  writeFile(path("other.bin"), other);
  r = run({"flash", "verify", path("other.bin"), "--at", kFlash});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "Flash Programmer: Operation failed. (code 0x80000201)");
  EXPECT_HAS(r.err, "the flash differs from " + path("other.bin") + " in the chunk that starts 250 bytes into it");
  r = run({"flash", "program", path("other.bin"), "--no-erase", "--address", kFlash});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "programming needs erased flash");

  // Part of the flash at --at, without the verify; then erased again.
  writeFile(path("small.bin"), randomBytes(1000, 99));
  r = run({"flash", "program", path("small.bin"), "--at", "0x20011000", "--no-verify"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.err, "programmed 1000 bytes from " + path("small.bin") + " at flash 0x20011000 (erased first)");
  r = run({"flash", "read", "0x20011000", "1000", "--out", path("small-back.bin")});
  EXPECT_EQ(readFile(path("small-back.bin")), randomBytes(1000, 99));
  r = run({"flash", "erase"});  // the whole flash
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.err, "erased 65536 bytes at flash 0x20010000");
  r = run({"flash", "read", kFlash, "32", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.out, "\"action\":\"read\",\"address\":536936448,\"size\":32,\"busWidth\":1,\"data\":\"" +
                        std::string(64, 'f') + "\"");

  // Outside the flash: the programmer's error code, explained.
  r = run({"flash", "read", "0x20020000", "16"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "Flash Programmer: Invalid parameters. (code 0x80000203)");
  EXPECT_HAS(r.err, "its flash is 65536 bytes from 0x20010000");
}

TEST_F(ToolFlash, ConfigFileInKeyValueFormAndOptions) {
  auto sim = protectedBoard();
  writeText(path("flash.conf"),
            "# the programmer of tlk-sim's V4 boards\n"
            "cmdStatusAddress = 0x2000F800\n"
            "cmdStatusSize = 2\n"
            "ioBufferAddress = 0x2000F810\n"
            "ioBufferSize = 256   # bytes\n"
            "addr32 = true\n"
            "program = 0x20\nerase = 0x10\n"
            "commands.verify = 0x40\n");
  writeFile(path("image.bin"), randomBytes(4096, 7));
  const std::vector<std::string> common{"-d", sim->device(), "--password-file", path("password")};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), common.begin(), common.end());
    return RunTool(args);
  };
  RunResult r = run({"flash", "program", path("image.bin"), "--at", kFlash, "--flash-config", path("flash.conf")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The options alone, and an option over the file: a smaller I/O buffer.
  r = run({"flash", "read", kFlash, "4096", "--out", path("back.bin"), "--cmd-status", "0x2000F800",
           "--cmd-status-size", "2", "--io-buffer", "0x2000F810", "--io-buffer-size", "64", "--addr32",
           "--cmd-read", "0x30"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(path("back.bin")), randomBytes(4096, 7));

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  writeText(path("bad-key.conf"), "cmdStatusAddress = 1\nbufferSize = 3\n");
  writeText(path("bad-json.json"), "{\"cmdStatusAddress\": \"x\"}");
  const Case bad[] = {
      {{"flash", "read", kFlash, "16", "--flash-config", path("bad-key.conf")},
       "bad-key.conf:2: unknown key 'bufferSize'"},
      {{"flash", "read", kFlash, "16", "--flash-config", path("bad-json.json")}, "cmdStatusAddress is a number"},
      {{"flash", "read", kFlash, "16"}, "the flash programmer's layout is not known"},
      {{"flash", "read", kFlash, "16", "--flash-config", path("flash.conf")}, "the command value of read is not known"},
      {{"flash", "read", kFlash}, "read takes ADDR LEN"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.message);
    r = run(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_HAS(r.err, c.message);
  }
}

TEST_F(ToolFlash, SimDefaultsOnBusWidthTwoAndSixteenBitAddresses) {
  // legacy16: flash at unit 0x2000, 16 KiB, 16-bit addresses, 2-byte units;
  // tlk starts tlk-sim with its programmer and takes the layout from it.
  writeFile(path("image.bin"), randomBytes(3000, 5));
  RunResult r = RunTool({"flash", "program", path("image.bin"), "--address", "0x2000", "--sim", "--board", "legacy16", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.out, "\"action\":\"program\",\"address\":8192,\"size\":3000,");
  writeFile(path("odd.bin"), randomBytes(301, 5));
  r = RunTool({"flash", "program", path("odd.bin"), "--address", "0x2000", "--sim", "--board", "legacy16"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "not a whole number of the target's 2-byte units");
  r = RunTool({"flash", "read", "0x2000", "8", "--sim", "--board", "legacy16", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.out, "\"address\":8192,\"size\":8,\"busWidth\":2,\"data\":\"ffffffffffffffff\"");
}

TEST_F(ToolFlash, SimProtectedBoardTakesThePasswordTlkWasGiven) {
  // tlk starts the protected board with the password it was given (in
  // tlk-sim's environment) and unlocks it with the same one.
  writeFile(path("image.bin"), randomBytes(65536, 3));
  RunResult r = RunTool({"flash", "program", path("image.bin"), "--address", kFlash, "--sim", "--board",
                         "v4-protected", "--password-file", path("password")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.err, "programmed 65536 bytes from " + path("image.bin") + " at flash 0x20010000 (erased first, verified)");
  Streams s;
  s.env = {std::string("TLK_PASSWORD=") + kPassword, "TLK_SIM_PASSWORD=something-else"};
  r = RunTool({"read", "counter", "--sim", "--board", "v4-protected"}, s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_HAS(r.out, "counter @ ");
}

TEST_F(ToolFlash, CtrlCStopsProgrammingBetweenChunks) {
  // At 115200 bit/s each 250-byte chunk takes about 25 ms; the interrupt
  // comes at the bar's 1%, after the first chunks, never on its first line.
  auto sim = protectedBoard({"--pace", "115200"});
  writeFile(path("image.bin"), randomBytes(65536));
  Streams s{false, true, "   1%  "};
  s.env = {"TERM=xterm"};
  const RunResult r = RunTool({"flash", "program", path("image.bin"), "--address", kFlash, "--no-erase", "-d", sim->device(),
                               "--password-file", path("password"), "--flash-config", path("flash.json"), "--json"},
                              s);
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_HAS(r.err, "programming [");
  EXPECT_HAS(r.err, "B/s");
  EXPECT_HAS(r.err, "interrupted after programming ");
  EXPECT_HAS(r.err, " of 65536 bytes at flash 0x20010000");
  EXPECT_HAS(r.out, "\"ok\":false,\"error\":{\"kind\":\"interrupted\"");
}

}  // namespace
}  // namespace tlktools
