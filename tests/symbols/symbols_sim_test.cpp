// Names against the virtual target: the firmware ELF's addresses are the
// ones tlk-sim serves, and reads, writes, bit fields and pointers by name go
// through the library on a pseudo-terminal to the board and back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "tlkcom.h"
#include "tlksim.h"
#include "tlksym.h"

namespace {

// Runs a simulated board on a pseudo-terminal and checks symbol lookup by name against it. Board
// brings up the simulator, opens a session to it over COM61 and opens the symbols of the matching
// firmware ELF; Ready must then succeed before names are used, since it attaches the session to
// the symbols. From there a name goes through Resolve to an address, and the address goes to
// TlkReadVar or TlkWriteVar. Nm takes a second path, listing the ELF with the nm program so that
// its addresses can be compared with the simulator's tables. The number here is repeated in the
// connect string, so both must change together.
constexpr int kCom = 61;
const std::string kFirmware = TLK_FIRMWARE_DIR;

std::string LastError(const TlkSymbols* s) {
  char text[1024];
  // A null handle is accepted here: Ready passes one when opening the symbols failed.
  TlkSymGetLastError(s, text, sizeof text);
  return text;
}

// A board on a pty, a session on it, and the board's firmware ELF attached.
class Board {
 public:
  // The results of both open calls are stored, not asserted, because gtest's ASSERT macros return
  // from the function and cannot be used in a constructor. Ready checks them later.
  explicit Board(const std::string& preset) : m_config(tlksim::BoardPreset(preset)), m_sim(m_config) {
    // Set before the open call, so that the port number already leads to the simulator's device
    // path when COM61 is opened.
    setenv(("TLK_COM" + std::to_string(kCom)).c_str(), m_sim.DevicePath().c_str(), 1);
    m_open = TlkOpenComEx(&m_handle, L"RS232;port=COM61;speed=115200;tmoRI=20;tmoRTM=2;tmoRTC=40");
    std::string elf = kFirmware + "/" + tlksim::FirmwareFileName(m_config);
    m_symOpen = TlkSymOpen(elf.c_str(), &m_symbols);
  }
  ~Board() {
    // The symbols go first because they may still be attached to the session. The simulator is a
    // member, so it outlives this body and is still there while the session closes.
    TlkSymClose(m_symbols);
    if (m_handle) TlkCloseCom(m_handle);
    unsetenv(("TLK_COM" + std::to_string(kCom)).c_str());
  }

  void Ready() {
    ASSERT_EQ(m_open, TLK_S_OK);
    ASSERT_EQ(m_symOpen, TLK_S_OK) << LastError(nullptr);
    ASSERT_EQ(TlkSymAttach(m_symbols, m_handle), TLK_S_OK);
  }
  TlkSymNode Resolve(const std::string& e) {
    TlkSymNode n;
    // Zeroed so that a failed lookup hands back an empty node; EXPECT_EQ records the failure but
    // lets the test go on and use it.
    std::memset(&n, 0, sizeof n);
    EXPECT_EQ(TlkSymResolve(m_symbols, e.c_str(), &n), TLK_S_OK) << e << ": " << LastError(m_symbols);
    return n;
  }
  // The scalar at `e` as the library reads it (host order), as an integer.
  uint64_t ReadRaw(const std::string& e) {
    TlkSymNode n = Resolve(e);
    // Variables shorter than 8 bytes fill only the start of v, so the rest must be zero
    // beforehand. Nothing is sign-extended: an int16_t of -300 comes back as 0xFED4, and callers
    // cast it to int16_t to get -300.
    uint64_t v = 0;
    EXPECT_EQ(TlkReadVar(m_handle, &v, n.address, static_cast<uint16_t>(n.size)), TLK_S_OK) << e;
    // For a bit field, address and size describe the unit that holds it, so the field is cut out
    // here. With offset 8 and width 8, 0xAB06 gives 0xAB. Width 0 marks an ordinary variable,
    // which is returned whole.
    if (n.bitWidth) v = (v >> n.bitOffset) & ((uint64_t{1} << n.bitWidth) - 1);
    return v;
  }
  float ReadF32(const std::string& e) {
    // The bits are copied, not converted: 0x40000000 becomes 2.0f, whereas a cast would give
    // 1073741824.
    uint32_t bits = static_cast<uint32_t>(ReadRaw(e));
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }

  const tlksim::BoardConfig& config() const { return m_config; }
  tlksim::Target& target() { return m_sim.target(); }
  TlkHandle handle() const { return m_handle; }
  TlkSymbols* symbols() const { return m_symbols; }

 private:
  // Must stay declared before m_sim, which is constructed from it; members are initialized in
  // declaration order.
  tlksim::BoardConfig m_config;
  tlksim::PtyTarget m_sim;
  TlkHandle m_handle = nullptr;
  TlkResult m_open = TLK_E_FAIL;
  TlkSymbols* m_symbols = nullptr;
  TlkResult m_symOpen = TLK_E_FAIL;
};

// nm's addresses of the data symbols: name -> addresses.
std::multimap<std::string, uint64_t> Nm(const std::string& elf) {
  // A multimap, because file-local variables may share a name: scale exists in both board_vars.c
  // and board_motor.c, at separate addresses.
  std::multimap<std::string, uint64_t> out;
  FILE* p = popen(("nm " + elf).c_str(), "r");
  char line[512];
  while (p && fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string addr, kind, name;
    // Only lines with all three fields count. An undefined symbol has no address, so its line
    // yields two fields and is skipped. nm prints addresses in hex, hence base 16.
    if (in >> addr >> kind >> name) out.emplace(name, std::stoull(addr, nullptr, 16));
  }
  if (p) pclose(p);
  return out;
}

// Looks at each entry with this name, since the wanted address may belong to the second variable
// of that name.
bool NmHas(const std::multimap<std::string, uint64_t>& nm, const std::string& name, uint64_t address) {
  auto range = nm.equal_range(name);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == address) return true;
  return false;
}

TEST(SymbolsSim, TheElfAddressesAreTheOnesTheBoardServes) {
  for (const char* preset : {"legacy16", "legacy32", "v4", "v4-be"}) {
    SCOPED_TRACE(preset);
    tlksim::BoardConfig c = tlksim::BoardPreset(preset);
    auto nm = Nm(kFirmware + "/" + tlksim::FirmwareFileName(c));
    // Counts what the board serves. The loops show that each of these is in the ELF; the size
    // comparison at the end shows that the ELF holds nothing more.
    size_t expected = 0;
    for (const tlksim::VariableInfo& v : tlksim::BoardVariables(c)) {
      EXPECT_TRUE(NmHas(nm, v.name, v.byteAddress)) << v.name;
      ++expected;
    }
    auto objects = tlksim::FirmwareObjects(c);
    ASSERT_EQ(objects.size(), 9u);
    for (const tlksim::FirmwareObject& o : objects) {
      EXPECT_TRUE(NmHas(nm, o.name, o.byteAddress)) << o.name << " in " << o.file;
      ++expected;
    }
    EXPECT_EQ(nm.size(), expected) << "every variable of the ELF is one the board serves";
  }
}

TEST(SymbolsSim, ReadsByNameSeeTheBoardsValues) {
  for (const char* preset : {"legacy16", "legacy32", "v4", "v4-be"}) {
    SCOPED_TRACE(preset);
    Board b(preset);
    b.Ready();
    const bool small = b.config().smallVariables;
    // The address unit follows the board.
    TlkSymNode counter = b.Resolve("counter");
    // Bytes per address step: 1 from protocol version 4 on, the bus width before that. With a
    // width of 2, address 0x800 means byte 0x1000.
    const uint64_t unit = b.config().protocolVersion >= 4 ? 1 : b.config().busWidth;
    EXPECT_EQ(counter.address * unit, counter.byteAddress);
    if (small) {
      EXPECT_EQ(counter.address, 0x800u);
    }
    // The file prefix chooses between the two variables called scale; the differing values 10 and
    // 100 prove the right one was read.
    EXPECT_EQ(b.ReadRaw("board_vars.c:scale"), 10u);
    EXPECT_EQ(b.ReadRaw("board_motor.c:scale"), 100u);
    EXPECT_EQ(b.ReadRaw("motor.pole_pairs"), 4u);
    EXPECT_EQ(b.ReadRaw("board_id.word"), 0x12345678u);
    // half[0] is the first two bytes of memory: the word's high half on a
    // big-endian board.
    EXPECT_EQ(b.ReadRaw("board_id.half[0]"), b.config().bigEndian ? 0x1234u : 0x5678u);
    EXPECT_EQ(static_cast<int16_t>(b.ReadRaw("gains[1][2]")), -300);
    EXPECT_EQ(static_cast<int16_t>(b.ReadRaw("gains[0][1]")), 200);
    EXPECT_EQ(b.ReadRaw("signal.mode"), 0u);
    EXPECT_EQ(b.ReadRaw("status.ready"), 1u);
    EXPECT_EQ(b.ReadRaw("status.running"), 1u);
    EXPECT_EQ(b.ReadRaw("status.fault"), 0u);
    if (!small) {
      // Exact comparison works because 2.0, 0.5 and 1.0 have exact binary representations.
      EXPECT_EQ(b.ReadF32("signal.amplitude"), 2.0f);
      EXPECT_EQ(b.ReadF32("signal.frequency"), 0.5f);
      EXPECT_EQ(b.ReadF32("amplitude"), 1.0f);
      EXPECT_EQ(b.ReadRaw("motor.enabled"), 1u);
    } else {
      // Boards with small variables keep these as integers, so the expected numbers differ from
      // the float ones.
      EXPECT_EQ(static_cast<int16_t>(b.ReadRaw("signal.amplitude")), 500);
      EXPECT_EQ(b.ReadRaw("signal.frequency"), 50u);
      EXPECT_EQ(static_cast<int16_t>(b.ReadRaw("amplitude")), 1000);
    }
    // Through the pointer, read from the board.
    EXPECT_EQ(b.Resolve("active_signal->amplitude").byteAddress, b.Resolve("signal.amplitude").byteAddress);
    EXPECT_EQ(b.Resolve("*active_signal").byteAddress, b.Resolve("signal").byteAddress);
  }
}

TEST(SymbolsSim, WritesByNameReachTheBoard) {
  for (const char* preset : {"legacy16", "legacy32", "v4-be"}) {
    SCOPED_TRACE(preset);
    Board b(preset);
    b.Ready();
    const bool small = b.config().smallVariables;
    // A member through the pointer.
    TlkSymNode amp = b.Resolve("active_signal->amplitude");
    // The type and byte count must match the variable: 2 bytes here, 4 for the float. Reading back
    // through signal instead of the pointer shows that both names reach the same memory.
    if (small) {
      int16_t v = -1234;
      ASSERT_EQ(TlkWriteVar(b.handle(), &v, amp.address, 2), TLK_S_OK);
      EXPECT_EQ(static_cast<int16_t>(b.ReadRaw("signal.amplitude")), -1234);
    } else {
      float v = 7.5f;
      ASSERT_EQ(TlkWriteVar(b.handle(), &v, amp.address, 4), TLK_S_OK);
      EXPECT_EQ(b.ReadF32("signal.amplitude"), 7.5f);
    }
    // An enum by its enumerator: the motor model stops.
    TlkSymNode mode = b.Resolve("signal.mode");
    int64_t off = 0;
    // The enumerator's value comes from the type information in the ELF, so the test doesn't
    // hard-code it. It arrives as 64 bits and is narrowed to the 4 that are written.
    ASSERT_EQ(TlkSymEnumValue(b.symbols(), mode.typeId, "WAVE_OFF", &off), TLK_S_OK);
    uint32_t m = static_cast<uint32_t>(off);
    ASSERT_EQ(TlkWriteVar(b.handle(), &m, mode.address, 4), TLK_S_OK);
    EXPECT_EQ(b.ReadRaw("status.running"), 0u);
    EXPECT_EQ(b.ReadRaw("status.shape"), 3u);
    EXPECT_EQ(b.ReadRaw("motor.speed"), 0u);
    // A bit field with TlkWriteVarBits: only its bits change, and the board
    // keeps them while it moves the others.
    TlkSymNode fault = b.Resolve("status.fault");
    // The value and mask below are 32 bits wide, so the unit holding the field must be 4 bytes.
    ASSERT_EQ(fault.size, 4u);
    // Both are shifted to the field's place in the unit. At offset 2 each would be 0x4: change
    // that bit, and set it to one.
    uint32_t value = 1u << fault.bitOffset, mask = 1u << fault.bitOffset;
    ASSERT_EQ(TlkWriteVarBits(b.handle(), &value, &mask, fault.address, 4), TLK_S_OK);
    EXPECT_EQ(b.ReadRaw("status.fault"), 1u);
    EXPECT_EQ(b.ReadRaw("status.ready"), 1u);
    TlkSymNode errors = b.Resolve("status.errors");
    uint32_t ev = 0xABu << errors.bitOffset, em = 0xFFu << errors.bitOffset;
    ASSERT_EQ(TlkWriteVarBits(b.handle(), &ev, &em, errors.address, 4), TLK_S_OK);
    EXPECT_EQ(b.ReadRaw("status.errors"), 0xABu);
    // Still set after the write to errors, so the second mask left its neighbour alone.
    EXPECT_EQ(b.ReadRaw("status.fault"), 1u);
    // The table, as the board's memory holds it.
    TlkSymNode g = b.Resolve("gains[0][2]");
    int16_t gv = 4321;
    ASSERT_EQ(TlkWriteVar(b.handle(), &gv, g.address, 2), TLK_S_OK);
    // Reads the simulator's memory directly, bypassing the library, and therefore takes the byte
    // address. 4321 is 0x10E1, stored as 10 E1 on a big-endian board and E1 10 otherwise.
    std::vector<uint8_t> raw = b.target().ReadMemory(g.byteAddress, 2);
    uint16_t stored = b.config().bigEndian ? (raw[0] << 8 | raw[1]) : (raw[1] << 8 | raw[0]);
    EXPECT_EQ(stored, 4321);
  }
}

TEST(SymbolsSim, TheMotorModelFollowsTheSignalParameters) {
  Board b("v4");
  b.Ready();
  TlkSymNode mode = b.Resolve("signal.mode");
  int64_t square = 0;
  ASSERT_EQ(TlkSymEnumValue(b.symbols(), mode.typeId, "WAVE_SQUARE", &square), TLK_S_OK);
  uint32_t m = static_cast<uint32_t>(square);
  ASSERT_EQ(TlkWriteVar(b.handle(), &m, mode.address, 4), TLK_S_OK);
  float speed = b.ReadF32("motor.speed");
  // The sign depends on which half of the wave the board is in, so only the size is checked. The
  // current is then compared with this same reading: 2 gives 0.5, -2 gives -0.5.
  EXPECT_EQ(std::fabs(speed), 2.0f) << "a square wave of amplitude 2";
  EXPECT_EQ(b.ReadF32("motor.current"), speed / 4);
  EXPECT_EQ(b.ReadRaw("status.level"), 15u);
  EXPECT_EQ(b.ReadRaw("status.shape"), 1u);
}

TEST(SymbolsSim, WithoutAnAttachedSessionPointersAreRefused) {
  Board b("legacy32");
  b.Ready();
  // Attaching null detaches the session. Following active_signal needs its value from the board,
  // while counter has a fixed address and still resolves.
  ASSERT_EQ(TlkSymAttach(b.symbols(), nullptr), TLK_S_OK);
  TlkSymNode n;
  EXPECT_EQ(TlkSymResolve(b.symbols(), "active_signal->mode", &n), TLKSYM_E_NO_TARGET);
  // The address unit can be set by hand; attaching again takes the board's.
  ASSERT_EQ(TlkSymSetAddressUnit(b.symbols(), 4), TLK_S_OK);
  EXPECT_EQ(b.Resolve("counter").address, 0x400u);
  // Clears the unit set by hand before attaching again. The address then returns from 0x400 to
  // 0x1000, which is 0x400 times 4.
  ASSERT_EQ(TlkSymSetAddressUnit(b.symbols(), 0), TLK_S_OK);
  ASSERT_EQ(TlkSymAttach(b.symbols(), b.handle()), TLK_S_OK);
  EXPECT_EQ(b.Resolve("counter").address, 0x1000u);
}

}  // namespace
