// libtlksym on real compiler output: the board firmware's ELF files (32-bit,
// DWARF 5) and a 64-bit fixture in DWARF 2 and 5. Expected addresses come
// from nm, expected member offsets and bit positions from the host
// compiler's own layout of the firmware's header.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board_types.h"
#include "tlksym.h"

namespace {

// Checks the symbol library's C interface on real ELF files, taking expected values from outside
// the library: the output of nm, the host compiler's offsetof and sizeof, and constants known from
// the firmware and fixture sources. Opened holds one library handle for the length of a test; its
// Resolve expects success, while Fails hands the result code back for the test to compare.
// Expressions go in as text and come back as a TlkSymNode with address, size, type and bit
// position. Later tests add a fake memory for following pointers, and damaged files for the open
// path.
const std::string kFirmware = TLK_FIRMWARE_DIR;
const std::string kFixtures = TLK_SYM_FIXTURE_DIR;

// Passing null asks for the error of a failed open, which leaves no handle to ask; otherwise the
// text belongs to the given handle.
std::string LastError(const TlkSymbols* s) {
  char text[1024];
  TlkSymGetLastError(s, text, sizeof text);
  return text;
}

struct Opened {
  TlkSymbols* s = nullptr;
  explicit Opened(const std::string& path) {
    // A constructor cannot use gtest's ASSERT macros, which return from the function, so a failed
    // open is recorded here and the test carries on.
    TlkResult hr = TlkSymOpen(path.c_str(), &s);
    EXPECT_EQ(hr, TLK_S_OK) << path << ": " << LastError(nullptr);
  }
  ~Opened() { TlkSymClose(s); }
  TlkSymNode Resolve(const std::string& e) {
    TlkSymNode n;
    // The fill pattern makes a field that the library leaves unset show up as an odd value instead
    // of passing as a plausible 0.
    std::memset(&n, 0xEE, sizeof n);
    TlkResult hr = TlkSymResolve(s, e.c_str(), &n);
    EXPECT_EQ(hr, TLK_S_OK) << e << ": " << LastError(s);
    return n;
  }
  TlkResult Fails(const std::string& e, std::string* detail = nullptr) {
    TlkSymNode n;
    TlkResult hr = TlkSymResolve(s, e.c_str(), &n);
    // Read straight after the failed call, before another call on the same handle can replace the
    // text.
    if (detail) *detail = LastError(s);
    return hr;
  }
};

// nm's view: name -> (address, size) of the data symbols; a name defined in
// two files maps to both.
std::multimap<std::string, std::pair<uint64_t, uint64_t>> Nm(const std::string& elf) {
  std::multimap<std::string, std::pair<uint64_t, uint64_t>> out;
  FILE* p = popen(("nm -S " + elf).c_str(), "r");
  // If the command cannot be started the map stays empty, and the tests that check its size then
  // fail.
  if (!p) return out;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string addr, size, kind, name;
    // nm prints no size for some symbols; such a line has only three words, the fourth extraction
    // fails and the line is skipped. The kind is read only to get past it.
    if (!(in >> addr >> size >> kind >> name)) continue;
    out.emplace(name, std::make_pair(std::stoull(addr, nullptr, 16), std::stoull(size, nullptr, 16)));
  }
  pclose(p);
  return out;
}

// The lowest set bit of a board_status with only `set` applied.
template <typename F>
uint32_t LowestBit(F set) {
  struct board_status st;
  std::memset(&st, 0, sizeof st);
  set(st);
  uint32_t word;
  // Copying the bytes out is the portable way to look at where the compiler placed a bit-field;
  // only the first 4 bytes of the struct are examined.
  std::memcpy(&word, &st, 4);
  // The setter has to store an odd value, because the lowest set bit is taken as the start of the
  // field. A field at bit 3 that is set to 1 gives the word 0x8 and the answer 3; set to 2 it
  // would give 4.
  for (uint32_t b = 0; b < 32; ++b)
    if (word & (1u << b)) return b;
  // No 32-bit word has a bit 99, so a setter that left the word at 0 fails the comparison instead
  // of matching offset 0.
  return 99;
}

TEST(SymbolsFile, EveryVariableIsWhereNmSaysItIs) {
  for (const char* board : {"legacy16", "legacy32", "v4"}) {
    std::string elf = kFirmware + "/" + board + ".elf";
    Opened f(elf);
    auto nm = Nm(elf);
    // The lower bound keeps an empty nm listing from agreeing with a library that found no
    // variables either.
    ASSERT_GE(nm.size(), 17u) << board;
    uint32_t count = 0;
    ASSERT_EQ(TlkSymGetVariableCount(f.s, &count), TLK_S_OK);
    EXPECT_EQ(count, nm.size()) << board;
    for (uint32_t i = 0; i < count; ++i) {
      TlkSymNode n;
      ASSERT_EQ(TlkSymGetVariable(f.s, i, &n), TLK_S_OK);
      std::string name = n.name;
      // Drops the file prefix, which nm does not print: "board_vars.c:scale" becomes "scale", and
      // a name without a colon is kept whole.
      std::string bare = name.substr(name.find(':') == std::string::npos ? 0 : name.find(':') + 1);
      auto range = nm.equal_range(bare);
      bool match = false;
      // One hit among the entries is enough, since a name defined in two files has two addresses.
      // Address and size have to agree in the same entry.
      for (auto it = range.first; it != range.second; ++it)
        match |= it->second.first == n.byteAddress && it->second.second == n.size;
      EXPECT_TRUE(match) << board << " " << name << " at 0x" << std::hex << n.byteAddress;
      // The listed name resolves to the same object.
      TlkSymNode again = f.Resolve(name);
      EXPECT_EQ(again.byteAddress, n.byteAddress) << name;
    }
  }
}

TEST(SymbolsFile, MembersElementsAndBitFieldsFollowTheCompilersLayout) {
  Opened f(kFirmware + "/legacy32.elf");
  // The base addresses come from the library itself, so most of the table checks offsets within an
  // object; the comparison with nm in the test above covers the bases. Only counter and uptime_us
  // are held to fixed addresses here.
  const uint64_t signal = f.Resolve("signal").byteAddress;
  const uint64_t status = f.Resolve("status").byteAddress;
  const uint64_t motor = f.Resolve("motor").byteAddress;
  const uint64_t adc = f.Resolve("adc_samples").byteAddress;
  const uint64_t gains = f.Resolve("gains").byteAddress;
  const uint64_t id = f.Resolve("board_id").byteAddress;
  struct Case {
    const char* expr;
    uint64_t address;
    uint64_t size;
    uint32_t kind;
    uint32_t value;
    const char* type;
  };
  // Struct offsets and sizes are the host's, so the table relies on the host laying out these
  // structs as the 32-bit board does. Array offsets are written out: adc_samples[3] lies 3 * 4 =
  // 12 bytes in, and gains[1][2] lies one row of 6 bytes plus 2 * 2, so 10 bytes in. The odd
  // spellings check that blanks, hexadecimal indexes and parentheses lead to the same objects.
  const Case cases[] = {
      {"signal", signal, sizeof(struct signal_params), TLKSYM_KIND_STRUCT, TLKSYM_VALUE_NONE, "struct signal_params"},
      {"signal.mode", signal + offsetof(struct signal_params, mode), 4, TLKSYM_KIND_ENUM, TLKSYM_VALUE_U32,
       "enum wave_mode"},
      {"signal.amplitude", signal + offsetof(struct signal_params, amplitude), 4, TLKSYM_KIND_BASE, TLKSYM_VALUE_F32,
       "f32"},
      {" signal . offset ", signal + offsetof(struct signal_params, offset), 4, TLKSYM_KIND_BASE, TLKSYM_VALUE_F32,
       "f32"},
      {"motor.position", motor + offsetof(struct motor_state, position), 4, TLKSYM_KIND_BASE, TLKSYM_VALUE_I32, "i32"},
      {"motor.pole_pairs", motor + offsetof(struct motor_state, pole_pairs), 2, TLKSYM_KIND_BASE, TLKSYM_VALUE_U16,
       "u16"},
      {"motor.enabled", motor + offsetof(struct motor_state, enabled), 1, TLKSYM_KIND_BASE, TLKSYM_VALUE_BOOL, "bool"},
      {"adc_samples", adc, 32, TLKSYM_KIND_ARRAY, TLKSYM_VALUE_NONE, "f32[8]"},
      {"adc_samples[3]", adc + 12, 4, TLKSYM_KIND_BASE, TLKSYM_VALUE_F32, "f32"},
      {"adc_samples[0x7]", adc + 28, 4, TLKSYM_KIND_BASE, TLKSYM_VALUE_F32, "f32"},
      {"*adc_samples", adc, 4, TLKSYM_KIND_BASE, TLKSYM_VALUE_F32, "f32"},
      {"gains", gains, 12, TLKSYM_KIND_ARRAY, TLKSYM_VALUE_NONE, "i16[2][3]"},
      {"gains[1]", gains + 6, 6, TLKSYM_KIND_ARRAY, TLKSYM_VALUE_NONE, "i16[3]"},
      {"gains[1][2]", gains + 10, 2, TLKSYM_KIND_BASE, TLKSYM_VALUE_I16, "i16"},
      {"(gains[1])[2]", gains + 10, 2, TLKSYM_KIND_BASE, TLKSYM_VALUE_I16, "i16"},
      {"board_id", id, 4, TLKSYM_KIND_UNION, TLKSYM_VALUE_NONE, "union word_view"},
      {"board_id.half[1]", id + 2, 2, TLKSYM_KIND_BASE, TLKSYM_VALUE_U16, "u16"},
      {"active_signal", f.Resolve("active_signal").byteAddress, 4, TLKSYM_KIND_POINTER, TLKSYM_VALUE_U32,
       "struct signal_params*"},
      {"uptime_us", 0x1020, 8, TLKSYM_KIND_BASE, TLKSYM_VALUE_U64, "u64"},
      {"counter", 0x1000, 4, TLKSYM_KIND_BASE, TLKSYM_VALUE_U32, "u32"},
      {"status.errors", status, 4, TLKSYM_KIND_BASE, TLKSYM_VALUE_U32, "u32"},
  };
  for (const Case& c : cases) {
    TlkSymNode n = f.Resolve(c.expr);
    EXPECT_EQ(n.byteAddress, c.address) << c.expr;
    EXPECT_EQ(n.address, c.address) << c.expr << ": bytes are units on this board";
    EXPECT_EQ(n.size, c.size) << c.expr;
    EXPECT_EQ(n.kind, c.kind) << c.expr;
    EXPECT_EQ(n.valueType, c.value) << c.expr;
    EXPECT_STREQ(n.typeName, c.type) << c.expr;
  }
  // For a struct, count is the number of members; for an array it is the outermost dimension, so
  // i16[2][3] gives 2 and not 6.
  EXPECT_EQ(f.Resolve("signal").count, 4u);
  EXPECT_EQ(f.Resolve("gains").count, 2u);
  // The node's name repeats the expression, not just the last member or the variable.
  EXPECT_STREQ(f.Resolve("gains[1][2]").name, "gains[1][2]");
  EXPECT_STREQ(f.Resolve("*adc_samples").name, "*adc_samples");

  struct Bits {
    const char* expr;
    uint32_t offset, width, kind;
  };
  // The expected offsets are measured on the host's own struct through LowestBit, while the widths
  // are written out by hand.
  const Bits bits[] = {
      {"status.ready", LowestBit([](board_status& s) { s.ready = 1; }), 1, TLKSYM_KIND_BASE},
      {"status.running", LowestBit([](board_status& s) { s.running = 1; }), 1, TLKSYM_KIND_BASE},
      {"status.fault", LowestBit([](board_status& s) { s.fault = 1; }), 1, TLKSYM_KIND_BASE},
      {"status.level", LowestBit([](board_status& s) { s.level = 1; }), 4, TLKSYM_KIND_BASE},
      {"status.shape", LowestBit([](board_status& s) { s.shape = WAVE_SQUARE; }), 2, TLKSYM_KIND_ENUM},
      {"status.errors", LowestBit([](board_status& s) { s.errors = 1; }), 8, TLKSYM_KIND_BASE},
  };
  for (const Bits& b : bits) {
    TlkSymNode n = f.Resolve(b.expr);
    // Each field reports the address of the whole 4-byte unit, even when its bits lie in a later
    // byte; the position is carried by bitOffset alone. A caller reads 4 bytes at this address,
    // then shifts and masks.
    EXPECT_EQ(n.byteAddress, status) << b.expr;
    EXPECT_EQ(n.size, 4u) << b.expr << ": the storage unit";
    EXPECT_EQ(n.bitOffset, b.offset) << b.expr;
    EXPECT_EQ(n.bitWidth, b.width) << b.expr;
    EXPECT_EQ(n.kind, b.kind) << b.expr;
  }
  // A width of 0 marks an ordinary member, which is how a caller tells it from a bit-field.
  EXPECT_EQ(f.Resolve("signal.mode").bitWidth, 0u);
}

TEST(SymbolsFile, AStaticInTwoFilesNeedsItsFile) {
  Opened f(kFirmware + "/v4.elf");
  std::string detail;
  // The bare name is refused rather than settled by picking one, and the error text names both
  // files so that the user can choose.
  EXPECT_EQ(f.Fails("scale", &detail), TLKSYM_E_AMBIGUOUS);
  EXPECT_NE(detail.find("board_vars.c"), std::string::npos) << detail;
  EXPECT_NE(detail.find("board_motor.c"), std::string::npos) << detail;
  auto nm = Nm(kFirmware + "/v4.elf");
  auto range = nm.equal_range("scale");
  // Confirms that the firmware really holds two such statics, without which the checks below would
  // prove little.
  ASSERT_EQ(std::distance(range.first, range.second), 2);
  TlkSymNode a = f.Resolve("board_vars.c:scale");
  TlkSymNode b = f.Resolve("board_motor.c:scale");
  // Together with the loop below, which finds each address in nm's list, this shows that the two
  // prefixes reach the two different objects.
  EXPECT_NE(a.byteAddress, b.byteAddress);
  for (const TlkSymNode& n : {a, b}) {
    bool inNm = false;
    for (auto it = range.first; it != range.second; ++it) inNm |= it->second.first == n.byteAddress;
    EXPECT_TRUE(inNm) << n.name;
    EXPECT_TRUE(n.flags & TLKSYM_NODE_STATIC);
    EXPECT_STREQ(n.typeName, "u16");
  }
  EXPECT_STREQ(a.file, "board_vars.c");
  EXPECT_STREQ(b.file, "board_motor.c");
  EXPECT_STREQ(a.name, "board_vars.c:scale");
  // A path suffix names the file too.
  EXPECT_EQ(f.Resolve("firmware/board_motor.c:scale").byteAddress, b.byteAddress);
  // An unknown file is reported as not found, not as ambiguous, and the text still offers a file
  // that does define the name.
  EXPECT_EQ(f.Fails("other.c:scale", &detail), TLKSYM_E_NOT_FOUND);
  EXPECT_NE(detail.find("board_motor.c"), std::string::npos) << detail;
  // A global is not static.
  EXPECT_FALSE(f.Resolve("motor").flags & TLKSYM_NODE_STATIC);
}

TEST(SymbolsFile, BadExpressionsAreClearErrors) {
  Opened f(kFirmware + "/legacy32.elf");
  struct Case {
    const char* expr;
    TlkResult code;
    const char* inDetail;
  };
  // The last column is a piece of text that the error detail has to contain. For a misspelt name
  // it is the close match to suggest, so "motr" must bring up "motor"; for a bad index it is the
  // valid range of that dimension, so gains[0][3] reports 0 to 2. This test sets no reader, which
  // is why following active_signal ends in TLKSYM_E_NO_TARGET although the expression itself is
  // well formed.
  const Case cases[] = {
      {"motr", TLKSYM_E_NOT_FOUND, "motor"},
      {"adc_sample", TLKSYM_E_NOT_FOUND, "adc_samples"},
      {"Sine", TLKSYM_E_NOT_FOUND, "sine"},
      {"signal.amplitdue", TLKSYM_E_NO_MEMBER, "amplitude"},
      {"adc_samples[8]", TLKSYM_E_INDEX, "0 to 7"},
      {"gains[0][3]", TLKSYM_E_INDEX, "0 to 2"},
      {"counter.x", TLKSYM_E_TYPE, "not a struct"},
      {"counter[0]", TLKSYM_E_TYPE, "not an array"},
      {"*counter", TLKSYM_E_TYPE, "not a pointer"},
      {"signal->mode", TLKSYM_E_TYPE, "not a pointer"},
      {"active_signal.mode", TLKSYM_E_TYPE, "'->'"},
      {"*active_signal", TLKSYM_E_NO_TARGET, "active_signal"},
      {"active_signal->mode", TLKSYM_E_NO_TARGET, "active_signal"},
      {"status.fault.x", TLKSYM_E_TYPE, "not a struct"},
      {"", TLKSYM_E_SYNTAX, "variable name"},
      {"1abc", TLKSYM_E_SYNTAX, "variable name"},
      {"signal.", TLKSYM_E_SYNTAX, "member name"},
      {"gains[", TLKSYM_E_SYNTAX, "index"},
      {"gains[1", TLKSYM_E_SYNTAX, "']'"},
      {"gains[-1]", TLKSYM_E_SYNTAX, "index"},
      {"gains[99999999999999999999]", TLKSYM_E_SYNTAX, "too large"},
      {"signal mode", TLKSYM_E_SYNTAX, "unexpected"},
      {"(signal", TLKSYM_E_SYNTAX, "')'"},
      {"signal)", TLKSYM_E_SYNTAX, "unexpected"},
      {"signal..mode", TLKSYM_E_SYNTAX, "member name"},
  };
  for (const Case& c : cases) {
    std::string detail;
    EXPECT_EQ(f.Fails(c.expr, &detail), c.code) << c.expr << ": " << detail;
    EXPECT_NE(detail.find(c.inDetail), std::string::npos) << c.expr << ": " << detail;
  }
  // Both inputs test limits. The first is a single name of 300 letters; the second is balanced and
  // surrounds a valid name, yet 200 levels of parentheses have to end in a syntax error too.
  EXPECT_EQ(f.Fails(std::string(300, 'a')), TLKSYM_E_SYNTAX);
  EXPECT_EQ(f.Fails(std::string(200, '(') + "signal" + std::string(200, ')')), TLKSYM_E_SYNTAX);
  EXPECT_EQ(TlkSymResolve(f.s, nullptr, nullptr), TLK_E_POINTER);
  char text[128];
  EXPECT_GT(TlkSymGetErrorMessage(TLKSYM_E_NOT_FOUND, text, sizeof text), 0u);
  EXPECT_STREQ(text, "Name not found.");
  EXPECT_GT(TlkSymGetErrorMessage(TLK_E_RESPONSE_TIMEOUT, text, sizeof text), 0u) << "tlkcom's texts pass through";
}

TEST(SymbolsFile, EnumeratorsBothWays) {
  Opened f(kFirmware + "/legacy32.elf");
  // One expression is a plain enum member and the other a bit-field; both have to lead to a type
  // id that knows the same enumerators.
  for (const char* e : {"signal.mode", "status.shape"}) {
    TlkSymNode n = f.Resolve(e);
    char name[64];
    ASSERT_EQ(TlkSymEnumName(f.s, n.typeId, 2, name, sizeof name), TLK_S_OK) << e;
    EXPECT_STREQ(name, "WAVE_RAMP");
    int64_t v = -1;
    ASSERT_EQ(TlkSymEnumValue(f.s, n.typeId, "WAVE_OFF", &v), TLK_S_OK);
    EXPECT_EQ(v, 3);
    // A value without an enumerator is an error, not a number turned into text.
    EXPECT_EQ(TlkSymEnumName(f.s, n.typeId, 9, name, sizeof name), TLKSYM_E_NOT_FOUND);
    EXPECT_EQ(TlkSymEnumValue(f.s, n.typeId, "WAVE_UP", &v), TLKSYM_E_NOT_FOUND);
    // The error text lists names that do exist, here checked with one of them.
    EXPECT_NE(LastError(f.s).find("WAVE_SQUARE"), std::string::npos) << LastError(f.s);
  }
  // The type is wrong here as well, but the missing output pointer is reported first; the same
  // call with a valid pointer, just below, gives the type error.
  EXPECT_EQ(TlkSymEnumValue(f.s, f.Resolve("counter").typeId, "WAVE_OFF", nullptr), TLK_E_POINTER);
  int64_t v;
  EXPECT_EQ(TlkSymEnumValue(f.s, f.Resolve("counter").typeId, "WAVE_OFF", &v), TLKSYM_E_TYPE);
  // A type id that does not exist is answered with the same code as a type that is not an enum.
  EXPECT_EQ(TlkSymEnumValue(f.s, 999999, "WAVE_OFF", &v), TLKSYM_E_TYPE);
}

TEST(SymbolsFile, EnumeratorsListInDeclarationOrderUntilInvalidArg) {
  Opened f(kFirmware + "/legacy32.elf");
  uint32_t mode = f.Resolve("signal.mode").typeId;
  std::vector<std::pair<std::string, int64_t>> got;
  char name[64];
  int64_t v = -1;
  for (uint32_t i = 0; TlkSymEnumGet(f.s, mode, i, name, sizeof name, &v) == TLK_S_OK; ++i) got.emplace_back(name, v);
  std::vector<std::pair<std::string, int64_t>> want{{"WAVE_SINE", 0}, {"WAVE_SQUARE", 1}, {"WAVE_RAMP", 2}, {"WAVE_OFF", 3}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(TlkSymEnumGet(f.s, mode, 4, name, sizeof name, &v), TLK_E_INVALIDARG);
  EXPECT_EQ(TlkSymEnumGet(f.s, mode, 0, name, sizeof name, nullptr), TLK_E_POINTER);
  EXPECT_EQ(TlkSymEnumGet(f.s, f.Resolve("counter").typeId, 0, name, sizeof name, &v), TLKSYM_E_TYPE);
  EXPECT_EQ(TlkSymEnumGet(f.s, mode, 1, name, 4, &v), TLK_E_BUFFER_TOO_SMALL);
}

TEST(SymbolsFile, WalkVisitsEveryMemberAndElementDepthFirst) {
  Opened f(kFirmware + "/legacy32.elf");
  std::vector<std::pair<std::string, uint32_t>> seen;
  // The lambda captures nothing so that it can convert to the library's plain function pointer;
  // the vector travels through ctx instead. Returning 0 asks for the next node.
  auto collect = [](void* ctx, const TlkSymNode* n) {
    static_cast<std::vector<std::pair<std::string, uint32_t>>*>(ctx)->emplace_back(n->name, n->depth);
    return 0;
  };
  // A depth limit of 8 is more than gains needs, so the whole tree is seen: 1 array, 2 rows and 6
  // elements make 9 nodes, each parent ahead of its children.
  ASSERT_EQ(TlkSymWalk(f.s, "gains", 8, collect, &seen), TLK_S_OK);
  std::vector<std::pair<std::string, uint32_t>> expected = {
      {"gains", 0},       {"gains[0]", 1},    {"gains[0][0]", 2}, {"gains[0][1]", 2}, {"gains[0][2]", 2},
      {"gains[1]", 1},    {"gains[1][0]", 2}, {"gains[1][1]", 2}, {"gains[1][2]", 2},
  };
  EXPECT_EQ(seen, expected);
  seen.clear();
  ASSERT_EQ(TlkSymWalk(f.s, "signal", 1, collect, &seen), TLK_S_OK);
  expected = {{"signal", 0}, {"signal.mode", 1}, {"signal.amplitude", 1}, {"signal.frequency", 1}, {"signal.offset", 1}};
  EXPECT_EQ(seen, expected);
  seen.clear();
  // Depth 0 still reports the starting object itself, without its children.
  ASSERT_EQ(TlkSymWalk(f.s, "gains", 0, collect, &seen), TLK_S_OK);
  EXPECT_EQ(seen.size(), 1u);
  // The callback stops the walk.
  int calls = 0;
  // The callback returns 1 on its third call. Stopping early is not an error, so the walk still
  // returns TLK_S_OK.
  ASSERT_EQ(TlkSymWalk(f.s, "gains", 8, [](void* c, const TlkSymNode*) { return ++*static_cast<int*>(c) == 3 ? 1 : 0; },
                       &calls),
            TLK_S_OK);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(TlkSymWalk(f.s, "nosuch", 8, collect, &seen), TLKSYM_E_NOT_FOUND);
}

// Serves pointer reads from a map of addresses (units) to values.
struct FakeMemory {
  std::map<uint64_t, uint64_t> values;
  std::vector<std::pair<uint64_t, uint16_t>> reads;
  TlkResult fail = 0;
  // Static, so that it fits the library's reader callback; the object comes back through ctx.
  static TlkResult Read(void* ctx, void* dest, uint64_t address, uint16_t size) {
    auto* m = static_cast<FakeMemory*>(ctx);
    // Recorded before the failure check, so a read that is made to fail is listed as well.
    m->reads.emplace_back(address, size);
    if (m->fail) return m->fail;
    // An address that is not in the map reads as 0, which the library sees as a null pointer.
    uint64_t v = m->values.count(address) ? m->values[address] : 0;
    // Copies the low bytes of a 64-bit value, so size must not exceed 8.
    std::memcpy(dest, &v, size);  // host order, little-endian host
    return TLK_S_OK;
  }
};

TEST(SymbolsFile, PointersAreReadThroughTheReader) {
  Opened f(kFirmware + "/legacy16.elf");
  // Two bytes per unit: addresses are halved for the bus, so counter at byte 0x1000 is reported at
  // 0x800.
  ASSERT_EQ(TlkSymSetAddressUnit(f.s, 2), TLK_S_OK);
  const TlkSymNode p = f.Resolve("active_signal");
  const TlkSymNode signal = f.Resolve("signal");
  EXPECT_EQ(p.address * 2, p.byteAddress) << "bus-width units";
  EXPECT_EQ(f.Resolve("counter").address, 0x800u);
  FakeMemory mem;
  // The key is in units, because that is what the reader is asked for, while the stored value is a
  // byte address. Mixing the two up would make the lookup miss or the target come out wrong.
  mem.values[p.address] = signal.byteAddress;  // pointers hold byte addresses
  ASSERT_EQ(TlkSymSetReader(f.s, &FakeMemory::Read, &mem), TLK_S_OK);
  TlkSymNode n = f.Resolve("active_signal->frequency");
  // The 16-bit layout: the enum, then three 16-bit fields; 12 bytes.
  EXPECT_EQ(n.byteAddress, signal.byteAddress + 6);
  EXPECT_EQ(signal.size, 12u);
  EXPECT_STREQ(n.name, "active_signal->frequency");
  EXPECT_STREQ(n.typeName, "u16") << "the 16-bit board's frequency";
  // Following the pointer costs one read of its 4 bytes and the target field is not read at all.
  // The check stands before the later lookups, which add reads of their own.
  ASSERT_EQ(mem.reads.size(), 1u);
  EXPECT_EQ(mem.reads[0], std::make_pair(p.address, uint16_t{4}));
  EXPECT_EQ(f.Resolve("*active_signal").byteAddress, signal.byteAddress);
  EXPECT_STREQ(f.Resolve("(*active_signal).mode").name, "(*active_signal).mode");
  EXPECT_EQ(f.Resolve("active_signal[1]").byteAddress, signal.byteAddress + 12)
      << "pointer indexing steps by the pointee's size";
  // The earlier lookups already used a valid pointer, so this error also shows that the pointer is
  // read afresh for each expression.
  mem.values[p.address] = 0;
  EXPECT_EQ(f.Fails("*active_signal"), TLKSYM_E_NULL_POINTER);
  // The map still holds a null pointer at this point, so getting the timeout code shows that the
  // reader's failure takes precedence over the value.
  mem.fail = TLK_E_RESPONSE_TIMEOUT;
  EXPECT_EQ(f.Fails("active_signal->mode"), TLK_E_RESPONSE_TIMEOUT) << "the reader's failure passes through";
  // Removing the reader brings back the answer given when none was ever set.
  TlkSymSetReader(f.s, nullptr, nullptr);
  EXPECT_EQ(f.Fails("*active_signal"), TLKSYM_E_NO_TARGET);
  EXPECT_EQ(TlkSymSetAddressUnit(f.s, 9), TLK_E_INVALIDARG);
}

TEST(SymbolsFile, TheSixteenBitBoardHasItsOwnTypes) {
  Opened f(kFirmware + "/legacy16.elf");
  EXPECT_STREQ(f.Resolve("sine").typeName, "i16");
  EXPECT_STREQ(f.Resolve("counter").typeName, "u16");
  EXPECT_STREQ(f.Resolve("adc_samples").typeName, "i16[8]");
  std::string detail;
  // The 32-bit build resolves both uptime_us and motor.enabled. Here the first is missing as a
  // variable and the second as a member, so the two errors differ.
  EXPECT_EQ(f.Fails("uptime_us", &detail), TLKSYM_E_NOT_FOUND);
  EXPECT_EQ(f.Fails("motor.enabled"), TLKSYM_E_NO_MEMBER);
}

// The 64-bit fixture: both DWARF versions describe the same layout.
TEST(SymbolsFile, FixtureTypesInBothDwarfVersions) {
  for (const char* version : {"2", "5"}) {
    SCOPED_TRACE(std::string("DWARF ") + version);
    std::string elf = kFixtures + "/types-dwarf" + version + ".elf";
    Opened f(elf);
    auto nm = Nm(elf);
    const uint64_t flags = nm.find("flags")->second.first;
    struct Bits {
      const char* expr;
      uint64_t offset, size;
      uint32_t bit, width, value;
    };
    // The columns after the name are byte offset, storage size, first bit, width and value type.
    // The fields follow one another, with wide at bit 3 and dir at 3 + 20 = 23, ending at 25. Only
    // 39 of 64 bits are left, so the 40-bit top starts a new 8-byte unit at offset 8. DWARF 2
    // counts bit positions from the other end of the storage unit than DWARF 5 does, so equal
    // results for both files show that the conversion works.
    const Bits bits[] = {
        {"flags.small", 0, 1, 0, 3, TLKSYM_VALUE_I8},
        {"flags.wide", 0, 4, 3, 20, TLKSYM_VALUE_U32},
        {"flags.dir", 0, 4, 23, 2, TLKSYM_VALUE_I32},
        {"flags.top", 8, 8, 0, 40, TLKSYM_VALUE_U64},
    };
    for (const Bits& b : bits) {
      TlkSymNode n = f.Resolve(b.expr);
      EXPECT_EQ(n.byteAddress, flags + b.offset) << b.expr;
      EXPECT_EQ(n.size, b.size) << b.expr;
      EXPECT_EQ(n.bitOffset, b.bit) << b.expr;
      EXPECT_EQ(n.bitWidth, b.width) << b.expr;
      EXPECT_EQ(n.valueType, b.value) << b.expr;
    }
    EXPECT_STREQ(f.Resolve("flags").typeName, "packed_flags") << "an anonymous struct by its typedef";
    TlkSymNode dir = f.Resolve("flags.dir");
    int64_t v = 0;
    ASSERT_EQ(TlkSymEnumValue(f.s, dir.typeId, "BACK", &v), TLK_S_OK);
    // The enumerator is negative, so it has to come back sign-extended, not as a large unsigned
    // number; the reverse lookup below takes -1 as well.
    EXPECT_EQ(v, -1);
    char name[32];
    ASSERT_EQ(TlkSymEnumName(f.s, dir.typeId, -1, name, sizeof name), TLK_S_OK);
    EXPECT_STREQ(name, "BACK");

    const uint64_t nodes = nm.find("nodes")->second.first;
    // One node takes 32 bytes and weight lies 24 into it, so nodes[2].weight is at 2 * 32 + 24 =
    // 88.
    EXPECT_EQ(f.Resolve("nodes[2].weight").byteAddress, nodes + 2 * 32 + 24);
    EXPECT_EQ(f.Resolve("nodes[1].ratio").byteAddress, nodes + 32 + 16) << "a member of an anonymous union";
    EXPECT_EQ(f.Resolve("nodes[1]").count, 5u) << "the anonymous union's members count as the struct's";
    EXPECT_STREQ(f.Resolve("nodes[0].next").typeName, "struct node*");
    EXPECT_EQ(f.Resolve("nodes[0].next").size, 8u);
    EXPECT_STREQ(f.Resolve("head").typeName, "struct node*");
    EXPECT_STREQ(f.Resolve("label").typeName, "i8[16]");
    EXPECT_STREQ(f.Resolve("big_table[1][1]").typeName, "i64[2]");
    // Each step of the outer index covers 2 * 2 elements, so [1][1][1] is element 4 + 2 + 1 = 7,
    // and 7 * 8 bytes gives 56.
    EXPECT_EQ(f.Resolve("big_table[1][1][1]").byteAddress, nm.find("big_table")->second.first + 56);
    EXPECT_STREQ(f.Resolve("guarded").typeName, "u16") << "qualifiers dropped";
    EXPECT_EQ(f.Resolve("heading").kind, uint32_t{TLKSYM_KIND_ENUM});
    EXPECT_EQ(f.Fails("weight"), TLKSYM_E_NOT_FOUND) << "weight is a member, not a variable";
  }
}

TEST(SymbolsFile, UnsupportedTypesAreNamedNeverGuessed) {
  Opened f(kFixtures + "/types-dwarf5.elf");
  for (const char* e : {"precise", "complex_value"}) {
    // Resolving such a variable still succeeds and gives a node; only its kind says that the value
    // cannot be interpreted.
    TlkSymNode n = f.Resolve(e);
    EXPECT_EQ(n.kind, uint32_t{TLKSYM_KIND_UNSUPPORTED}) << e << " " << n.typeName;
    EXPECT_EQ(n.valueType, 0u) << e;
  }
  FakeMemory mem;
  // The pointer is given a value other than 0 so that the failure below comes from the incomplete
  // type and not from a null pointer.
  mem.values[f.Resolve("handle").address] = 0x1234;
  TlkSymSetReader(f.s, &FakeMemory::Read, &mem);
  std::string detail;
  EXPECT_EQ(f.Fails("*handle", &detail), TLKSYM_E_UNSUPPORTED);
  EXPECT_NE(detail.find("incomplete"), std::string::npos) << detail;
  EXPECT_STREQ(f.Resolve("callback").typeName, "function*");
  EXPECT_EQ(f.Resolve("callback").valueType, uint32_t{TLKSYM_VALUE_U64}) << "a function pointer reads as its address";
  // The fake memory has no entry for callback and would yield a null pointer, yet the answer is
  // the unsupported type.
  EXPECT_EQ(f.Fails("*callback"), TLKSYM_E_UNSUPPORTED);
}

std::string TempPath(const std::string& name) {
  // The process id keeps test programs that run at the same time from overwriting each other's
  // files.
  return ::testing::TempDir() + "/tlksym-" + std::to_string(getpid()) + "-" + name;
}

std::vector<char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector; the caller has to check the size.
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<char>& bytes) {
  // Truncating matters when one path is written again and again: a shorter file must not keep the
  // tail of a longer one.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(SymbolsFile, FilesWithoutDebugInformationAreRefused) {
  struct Case {
    std::string path;
    TlkResult code;
    const char* inDetail;
  };
  const std::string stripped = TempPath("stripped.elf");
  // The -o option writes a stripped copy and leaves the firmware file, which other tests use, as
  // it is.
  ASSERT_EQ(std::system(("strip -o " + stripped + " " + kFirmware + "/v4.elf").c_str()), 0);
  const std::string text = TempPath("notes.txt");
  WriteFile(text, std::vector<char>(100, 'x'));
  const std::string empty = TempPath("empty.elf");
  WriteFile(empty, {});
  const Case cases[] = {
      {stripped, TLKSYM_E_NO_DEBUG_INFO, "stripped"},
      {text, TLKSYM_E_NOT_ELF, "not an ELF"},
      {empty, TLKSYM_E_NOT_ELF, "not an ELF"},
      {"/nonexistent/firmware.elf", TLKSYM_E_OPEN, "No such file"},
      {"/tmp", TLKSYM_E_OPEN, "not a regular file"},
  };
  for (const Case& c : cases) {
    // Starts from a bogus value that is not null, so the check below proves that a failed open
    // clears the handle itself.
    TlkSymbols* s = reinterpret_cast<TlkSymbols*>(1);
    EXPECT_EQ(TlkSymOpen(c.path.c_str(), &s), c.code) << c.path;
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(LastError(nullptr).find(c.inDetail), std::string::npos) << LastError(nullptr);
  }
  EXPECT_EQ(TlkSymOpen(nullptr, nullptr), TLK_E_POINTER);
  std::remove(stripped.c_str());
  std::remove(text.c_str());
  std::remove(empty.c_str());
}

// Mutated copies of a real file: every outcome is a result code, never a
// crash or a sanitizer report.
TEST(SymbolsFile, MalformedFilesNeverCrash) {
  const std::vector<char> original = ReadFile(kFirmware + "/legacy32.elf");
  ASSERT_GT(original.size(), 256u);
  const std::string path = TempPath("mutated.elf");
  // The fixed seed gives the same mutations on each run, so a failing round can be repeated.
  std::mt19937 rng(18);
  int opened = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<char> bytes = original;
    if (round % 10 == 9) {
      // One round in ten cuts the file to a random length, from empty up to one byte short of the
      // original.
      bytes.resize(rng() % bytes.size());  // truncated
    } else {
      // The ELF header, the section and program headers, or anywhere.
      int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits; ++e) {
        // The round number picks the target: the first 64 bytes, which hold the ELF header, the
        // last 1024 bytes, or any place in the file. Aiming at the two ends matters because random
        // positions in a large file would seldom hit the headers.
        size_t at = round % 3 == 0 ? rng() % 64 : round % 3 == 1 ? bytes.size() - 1 - rng() % 1024 : rng() % bytes.size();
        // About a third of the edits write 0xFF, which turns offsets, sizes and counts into very
        // large numbers; the others write a random byte.
        bytes[at] = static_cast<char>(rng() % 3 == 0 ? 0xFF : rng());
      }
    }
    WriteFile(path, bytes);
    TlkSymbols* s = nullptr;
    TlkResult hr = TlkSymOpen(path.c_str(), &s);
    // A refused file is a good outcome as long as no handle is handed out; there is then nothing
    // to close.
    if (TLK_FAILED(hr)) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ++opened;
    uint32_t count = 0;
    TlkSymGetVariableCount(s, &count);
    for (uint32_t i = 0; i < count; ++i) {
      TlkSymNode n;
      // A single damaged variable may be refused while the others are still tried.
      if (TLK_FAILED(TlkSymGetVariable(s, i, &n))) continue;
      // The result is ignored, because only getting through the walk matters. The depth limit of 4
      // bounds the work when damaged type data describes deep nesting.
      TlkSymWalk(s, n.name, 4, [](void*, const TlkSymNode*) { return 0; }, nullptr);
    }
    TlkSymNode n;
    // Covers a plain member, a bit-field, an array element and the search for similar names on
    // damaged data; any result code will do.
    for (const char* e : {"signal.mode", "status.fault", "gains[1][2]", "motr"}) TlkSymResolve(s, e, &n);
    TlkSymClose(s);
  }
  // Without one opened file the loop would have tested nothing but the open call.
  EXPECT_GT(opened, 0) << "some mutations leave a usable file";
  std::remove(path.c_str());
}

}  // namespace
