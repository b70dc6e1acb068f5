// `tlk flash program|verify` with firmware images against tlk-sim's flash
// programmer, through the real binaries: ELF, Intel HEX and S-record files
// with gaps between their segments (the gaps keep what the flash held, only
// the pages touched are erased), segments outside the flash refused before
// anything is erased, and files whose form, name or request disagree or
// that are malformed refused before the target is reached.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "tools/tools_runner.h"

namespace tlktools {
namespace {

constexpr uint32_t kFlash = 0x20010000;  // the v4 board's flash: 64 KiB in pages of 1024 bytes
constexpr uint32_t kFlashSize = 0x10000;
constexpr uint32_t kPage = 1024;

struct Piece {
  uint32_t address;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

std::string hexByte(unsigned b) {
  char t[3];
  std::snprintf(t, sizeof t, "%02X", b & 0xFF);
  return t;
}

// Intel HEX records of up to 16 bytes, with extended linear addresses.
std::string intelHex(const std::vector<Piece>& pieces) {
  std::string out;
  auto record = [&](unsigned type, unsigned offset, const uint8_t* d, size_t n) {
    unsigned sum = static_cast<unsigned>(n) + (offset >> 8) + (offset & 0xFF) + type;
    out += ":" + hexByte(static_cast<unsigned>(n)) + hexByte(offset >> 8) + hexByte(offset) + hexByte(type);
    for (size_t i = 0; i < n; ++i) out += hexByte(d[i]), sum += d[i];
    out += hexByte(0x100 - (sum & 0xFF)) + "\r\n";
  };
  unsigned upper = 0x10000;  // none yet
  for (const Piece& p : pieces) {
    for (size_t i = 0; i < p.data.size(); i += 16) {
      const uint32_t a = p.address + static_cast<uint32_t>(i);
      if ((a >> 16) != upper) {
        upper = a >> 16;
        const uint8_t u[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
        record(4, 0, u, 2);
      }
      record(0, a & 0xFFFF, p.data.data() + i, std::min<size_t>(16, p.data.size() - i));
    }
  }
  record(1, 0, nullptr, 0);
  return out;
}

// S3 records of up to 32 bytes between an S0 header and an S7 end.
std::string sRecords(const std::vector<Piece>& pieces) {
  std::string out;
  auto record = [&](char type, uint32_t address, unsigned addressBytes, const uint8_t* d, size_t n) {
    const unsigned count = addressBytes + static_cast<unsigned>(n) + 1;
    unsigned sum = count;
    out += std::string("S") + type + hexByte(count);
    for (unsigned k = addressBytes; k-- > 0;) out += hexByte(address >> (8 * k)), sum += (address >> (8 * k)) & 0xFF;
    for (size_t i = 0; i < n; ++i) out += hexByte(d[i]), sum += d[i];
    out += hexByte(~sum) + "\n";
  };
  const uint8_t header[] = {'f', 'w'};
  record('0', 0, 2, header, 2);
  for (const Piece& p : pieces)
    for (size_t i = 0; i < p.data.size(); i += 32)
      record('3', p.address + static_cast<uint32_t>(i), 4, p.data.data() + i, std::min<size_t>(32, p.data.size() - i));
  record('7', pieces.front().address, 4, nullptr, 0);
  return out;
}

// A little-endian ELF32 executable with one PT_LOAD per piece at its
// physical address (the virtual one elsewhere, the memory 64 bytes larger:
// .bss is no flash content), and a PT_NOTE that is not loaded.
std::string elf(const std::vector<Piece>& pieces, bool cutShort = false) {
  std::string out;
  auto u16 = [&](unsigned v) { out += char(v & 0xFF), out += char(v >> 8 & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  const uint32_t count = static_cast<uint32_t>(pieces.size()) + 1;
  out += std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(9, '\0');
  u16(2), u16(40), u32(1), u32(pieces.front().address), u32(52), u32(0), u32(0x05000000);
  u16(52), u16(32), u16(static_cast<unsigned>(count)), u16(40), u16(0), u16(0);
  uint32_t offset = 52 + 32 * count;
  for (const Piece& p : pieces) {
    u32(1), u32(offset), u32(0x30000000 + (p.address & 0xFFFF)), u32(p.address);
    u32(static_cast<uint32_t>(p.data.size())), u32(static_cast<uint32_t>(p.data.size()) + 64), u32(5), u32(4);
    offset += static_cast<uint32_t>(p.data.size());
  }
  u32(4), u32(0), u32(0), u32(0), u32(0), u32(0), u32(4), u32(4);  // PT_NOTE
  for (const Piece& p : pieces) out.append(p.data.begin(), p.data.end());
  if (cutShort) out.resize(out.size() - 10);
  return out;
}

class ToolFlashImages : public ToolTest {
protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sim = std::make_unique<SimTarget>("v4", std::vector<std::string>{"--flash-programmer"});
    const RunResult d = RunProcess(SimExe(), {"--board", "v4", "--describe"});
    ASSERT_EQ(d.exitCode, 0);
    ASSERT_NE(d.out.find("\"pageSize\": 1024"), std::string::npos) << d.out;
    write("flash.json", d.out);
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(path(name), std::ios::binary) << text; }
  RunResult flash(std::vector<std::string> args) {
    args.insert(args.begin(), "flash");
    for (const char* a : {"-d", "", "--flash-config"}) args.push_back(a);
    args[args.size() - 2] = sim->device();
    args.push_back(path("flash.json"));
    return RunTool(args);
  }
  std::vector<uint8_t> readFlash() {
    const RunResult r = flash({"read", std::to_string(kFlash), std::to_string(kFlashSize), "--out", path("back.bin")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::ifstream in(path("back.bin"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::unique_ptr<SimTarget> sim;
};

TEST_F(ToolFlashImages, EachFormProgramsItsSegmentsAndErasesOnlyThePagesTouched) {
  // Two segments: 100 bytes in page 0 and 300 bytes inside page 8 (a gap
  // of seven pages between them), given out of order in the file.
  const std::vector<Piece> pieces{{kFlash + 8 * kPage + 0x100, randomBytes(300, 2)}, {kFlash + 0x10, randomBytes(100, 1)}};
  const std::vector<uint8_t> background = randomBytes(kFlashSize, 9);
  write("background.bin", std::string(background.begin(), background.end()));
  struct Form {
    const char* file;
    std::string text;
    const char* name;
  };
  const Form forms[] = {{"fw.elf", elf(pieces), "ELF"}, {"fw.hex", intelHex(pieces), "Intel HEX"},
                        {"fw.s19", sRecords(pieces), "S-record"}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    RunResult r = flash({"program", path("background.bin"), "--address", std::to_string(kFlash), "--no-verify"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    write(f.file, f.text);
    r = flash({"program", path(f.file), "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_HAS(r.out, std::string("\"form\":\"") + f.name + "\",\"segments\":[{\"address\":" +
                          std::to_string(kFlash + 0x10) + ",\"size\":100},{\"address\":" +
                          std::to_string(kFlash + 8 * kPage + 0x100) + ",\"size\":300}]");
    EXPECT_HAS(r.out, "\"erasedRanges\":[{\"address\":" + std::to_string(kFlash) + ",\"size\":1024},{\"address\":" +
                          std::to_string(kFlash + 8 * kPage) + ",\"size\":1024}],\"verified\":true");

    std::vector<uint8_t> expected = background;
    std::fill(expected.begin(), expected.begin() + kPage, 0xFF);
    std::fill(expected.begin() + 8 * kPage, expected.begin() + 9 * kPage, 0xFF);
    for (const Piece& p : pieces) std::copy(p.data.begin(), p.data.end(), expected.begin() + (p.address - kFlash));
    EXPECT_TRUE(readFlash() == expected);
    r = flash({"verify", path(f.file)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_HAS(r.err, std::string("verified 400 bytes in 2 segments at flash 0x20010010 against ") + path(f.file) +
                          " (" + f.name + ")");
  }
  // A flash that differs in the second segment: the verify names it.
  write("other.hex", intelHex({{kFlash + 0x10, pieces[1].data}, {pieces[0].address, randomBytes(300, 3)}}));
  const RunResult r = flash({"verify", path("other.hex")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_HAS(r.err, "(its segment at flash 0x20012100)");
}

TEST_F(ToolFlashImages, ASegmentOutsideTheFlashIsRefusedBeforeAnythingIsErased) {
  const std::vector<uint8_t> before = readFlash();
  const std::vector<Piece> pieces{{kFlash, randomBytes(64, 4)}, {kFlash + kFlashSize - 16, randomBytes(32, 5)}};
  const std::pair<const char*, std::string> files[] = {
      {"out.elf", elf(pieces)}, {"out.hex", intelHex(pieces)}, {"out.srec", sRecords(pieces)}};
  for (const auto& [file, text] : files) {
    SCOPED_TRACE(file);
    write(file, text);
    const RunResult r = flash({"program", path(file)});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_HAS(r.err, "segment 2 of 2 (0x2001fff0-0x2002000f) lies outside the flash (0x20010000-0x2001ffff)");
    EXPECT_HAS(r.err, "nothing was erased or written");
  }
  EXPECT_TRUE(readFlash() == before);
}

TEST_F(ToolFlashImages, DisagreeingAndMalformedFilesAreRefusedBeforeAnyTraffic) {
  const std::vector<Piece> one{{kFlash, randomBytes(40, 6)}};
  const std::string hex = intelHex(one);
  const std::string srec = sRecords(one);
  std::string badSum = hex;
  auto otherDigit = [](char& c) { c = c == '0' ? '1' : '0'; };
  otherDigit(badSum[badSum.find("\r\n:10") + 13]);  // a data digit of the first data record
  std::string badSrecSum = srec;
  otherDigit(badSrecSum[badSrecSum.find("\nS3") + 14]);
  struct Case {
    const char* file;
    std::string text;
    std::vector<std::string> extra;
    const char* message;
  };
  const Case cases[] = {
      {"fw.hex", elf(one), {}, "fw.hex holds an ELF image, although its name says Intel HEX"},
      {"fw.img", elf(one), {"--address", "0x20010000"}, "is an ELF image, which places its own data: leave out --address"},
      {"fw.img", hex, {"--address", "0x20010000"}, "is an Intel HEX image, which places its own data"},
      {"fw.elf", elf(one, true), {}, "segment 0 (40 bytes at 0x74) reaches past the end of the file (cut short)"},
      {"fw.elf", "\x7f" "ELF\x01\x01", {}, "an ELF file cut short in its header"},
      {"fw.elf", hex, {}, "holds an Intel HEX image, although its name says ELF"},
      {"fw.img", srec, {"--format", "ihex"}, "is an S-record image, not the Intel HEX that --format asks for"},
      {"fw.bin", "\x01\x02\x03\x04", {}, "is a raw binary, which says nothing of where it goes"},
      {"fw.hex", "plain text\n", {}, "holds no Intel HEX data, although its name says Intel HEX"},
      {"sum.hex", badSum, {}, "sum.hex:2: checksum error"},
      {"cut.hex", hex.substr(0, hex.rfind(':')), {}, "no end-of-file record (the file is cut short)"},
      {"type.hex", hex.substr(0, hex.rfind(':')) + ":0000000AF6\n", {}, "record type 10 is not an Intel HEX type"},
      {"after.hex", hex + hex, {}, "a record after the end-of-file record"},
      {"sum.s19", badSrecSum, {}, "sum.s19:2: checksum error"},
      {"cut.s19", srec.substr(0, srec.rfind("S7")), {}, "no end record S7, S8 or S9"},
      {"count.s19", srec.substr(0, srec.rfind("S7")) + "S5030005F7\n" + srec.substr(srec.rfind("S7")), {},
       "the count record says 5 data records, the file has 2 before it"},
      {"s4.s19", srec.substr(0, srec.find('\n') + 1) + "S4030000FC\n", {}, "s4.s19:2: S4 is not a record type"},
      {"overlap.hex", intelHex({{kFlash, randomBytes(32, 1)}, {kFlash + 16, randomBytes(16, 2)}}), {},
       "overlap.hex: line 4 overlaps the data of line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    write(c.file, c.text);
    // No target at all: the refusal comes before the device is opened.
    std::vector<std::string> args{"flash", "program", path(c.file), "-d", path("no-such-device")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_HAS(r.err, c.message);
    EXPECT_HAS(r.err, "nothing was sent to the target");
    EXPECT_LACKS(r.err, "no-such-device");
  }
}

}  // namespace
}  // namespace tlktools
