// Faults on the line, table-driven: the virtual target misbehaves (answers
// late, drops a byte, sends a wrong check value, echoes, sends noise below
// and above the host's bound, dies in the middle of a transfer, disappears)
// while the host makes each kind of call through the public C API on a
// pseudo-terminal (detection, a variable read, a block read, a block write),
// on a legacy and a V4 board. For every case: the result code, the time
// taken within what the configured timeouts allow, the next call after the
// fault working, and no call reporting success with data that were not the
// answer to it.
//
// Times are bounds only (a fault ends a call within the read budgets of the
// exchanges it made plus a wide margin for loaded machines), never exact
// figures. Each case prints one line of the fault table:
//   fault | board | call | result | ms | next call
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "serial/tlk_rs232.h"
#include "support/pty_pair.h"
#include "tlkcom.h"
#include "tlksim.h"

namespace tlk::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCom = 47;
// Read budgets: no per-byte share, so that every exchange has the same
// budget whatever it reads (the board answers at pty speed).
constexpr int kBudgetMs = 100;
const wchar_t kTimeouts[] = L";speed=115200;tmoRI=20;tmoRTM=0;tmoRTC=100";
// The cases where the board dies while the host waits: a budget long
// enough that the board surely dies inside it.
constexpr int kLongBudgetMs = 1500;
const wchar_t kLongTimeouts[] = L";speed=115200;tmoRI=200;tmoRTM=0;tmoRTC=1500";
// Slack on every upper bound, for loaded machines.
constexpr int kMarginMs = 5000;
constexpr uint16_t kBlock = 2048;

enum class Call { Detect, ReadVar, ReadBlock, WriteBlock };
const Call kCalls[] = {Call::Detect, Call::ReadVar, Call::ReadBlock, Call::WriteBlock};

const char* CallName(Call c) {
  switch (c) {
    case Call::Detect: return "detection";
    case Call::ReadVar: return "variable read";
    case Call::ReadBlock: return "block read";
    case Call::WriteBlock: return "block write";
  }
  return "?";
}

// Exchanges a call makes at most on these boards: detection of a V4 board
// asks up to ten parameters after the probe; 2 KiB go in 9 exchanges of
// at most 255 bytes. Each exchange may also wait out a drain of the line
// after a failure.
int MaxExchanges(Call c) {
  switch (c) {
    case Call::Detect: return 14;
    case Call::ReadVar: return 1;
    case Call::ReadBlock:
    case Call::WriteBlock: return 9;
  }
  return 1;
}

std::string Code(TlkResult hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// A board on a pty and one session on it, mapped as COM47. The test area
// (four slots of 2 KiB) holds a pattern in which no two slots agree.
class Bench {
 public:
  Bench(const char* preset, const wchar_t* timeouts)
      : m_config(tlksim::BoardPreset(preset)),
        m_target(std::make_unique<tlksim::PtyTarget>(m_config)),
        m_com(kCom, m_target->DevicePath()),
        m_pattern(4 * kBlock) {
    for (size_t i = 0; i < m_pattern.size(); ++i) m_pattern[i] = static_cast<uint8_t>(i * 7 + i / 251 + 1);
    m_target->target().WriteMemory(ByteAddress(0), m_pattern);
    const std::wstring cs = L"RS232;port=COM47" + std::wstring(timeouts);
    m_openResult = TlkOpenComEx(&m_handle, cs.c_str());
  }
  ~Bench() {
    if (m_handle != nullptr) TlkCloseCom(m_handle);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  TlkResult openResult() const { return m_openResult; }
  TlkHandle handle() const { return m_handle; }
  const tlksim::BoardConfig& config() const { return m_config; }
  bool alive() const { return m_target != nullptr; }
  tlksim::Target& target() { return m_target->target(); }
  // Closes the board's side of the pty: a target that dies, a device that
  // is pulled out.
  void Kill() { m_target.reset(); }

  uint64_t ByteAddress(int slot) const { return m_config.memoryBase + 0x4000 + static_cast<uint64_t>(slot) * kBlock; }
  uint64_t Address(int slot) const {
    const uint64_t b = ByteAddress(slot);
    return m_config.protocolVersion == 4 ? b : b / m_config.busWidth;
  }
  std::vector<uint8_t> Pattern(int slot, size_t n) const {
    const auto from = m_pattern.begin() + static_cast<ptrdiff_t>(slot) * kBlock;
    return std::vector<uint8_t>(from, from + static_cast<ptrdiff_t>(n));
  }

 private:
  tlksim::BoardConfig m_config;
  std::unique_ptr<tlksim::PtyTarget> m_target;
  ScopedComMapping m_com;
  std::vector<uint8_t> m_pattern;
  TlkHandle m_handle = nullptr;
  TlkResult m_openResult = TLK_E_FAIL;
};

// One call and what it handed back.
struct Outcome {
  TlkResult hr = TLK_E_FAIL;
  int ms = 0;
  TlkBoardInfo info{};
  std::vector<uint8_t> bytes;  // read, or written
};

std::vector<uint8_t> WriteData(int slot) {
  std::vector<uint8_t> data(kBlock);
  std::iota(data.begin(), data.end(), static_cast<uint8_t>(0x40 + slot * 13));
  return data;
}

Outcome MakeCall(Bench& bench, Call c, int slot) {
  Outcome o;
  const auto start = Clock::now();
  switch (c) {
    case Call::Detect:
      std::memset(&o.info, 0xEE, sizeof o.info);
      o.hr = TlkDetect(bench.handle(), &o.info);
      break;
    case Call::ReadVar:
      o.bytes.assign(4, 0xEE);
      o.hr = TlkReadVar(bench.handle(), o.bytes.data(), bench.Address(slot), 4);
      break;
    case Call::ReadBlock:
      o.bytes.assign(kBlock, 0xEE);
      o.hr = TlkReadDataMem(bench.handle(), o.bytes.data(), bench.Address(slot), kBlock);
      break;
    case Call::WriteBlock:
      o.bytes = WriteData(slot);
      o.hr = TlkWriteDataMem(bench.handle(), o.bytes.data(), bench.Address(slot), kBlock);
      break;
  }
  o.ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return o;
}

// A call that reports success handed over (or wrote) exactly the right data.
// Call only while the board is alive when `c` writes.
void ExpectRightData(Bench& bench, Call c, int slot, const Outcome& o) {
  if (o.hr < 0) return;
  switch (c) {
    case Call::Detect:
      EXPECT_EQ(o.info.protocolVersion, bench.config().protocolVersion);
      EXPECT_EQ(std::string(o.info.boardName, strnlen(o.info.boardName, sizeof o.info.boardName)),
                bench.config().boardName.substr(0, sizeof o.info.boardName));
      break;
    case Call::ReadVar: {
      std::vector<uint8_t> want = bench.Pattern(slot, 4);
      if (bench.config().bigEndian) std::reverse(want.begin(), want.end());  // handed over in host order
      EXPECT_EQ(o.bytes, want) << "a successful read returned another request's data";
      break;
    }
    case Call::ReadBlock:
      EXPECT_TRUE(o.bytes == bench.Pattern(slot, kBlock)) << "a successful read returned another request's data";
      break;
    case Call::WriteBlock:
      ASSERT_TRUE(bench.alive());
      EXPECT_TRUE(bench.target().ReadMemory(bench.ByteAddress(slot), kBlock) == o.bytes)
          << "a successful write did not land";
      break;
  }
}

void PrintRow(const char* fault, const char* board, Call c, const Outcome& o, const std::string& next) {
  std::printf("fault table | %-30s | %-8s | %-13s | %s | %5d ms | next call %s\n", fault, board, CallName(c),
              Code(o.hr).c_str(), o.ms, next.c_str());
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Faults of the line: the board misbehaves on the replies of one call, then
// behaves again for the next.

struct LineFault {
  const char* name;
  tlksim::Faults (*faults)();
  // Results the faulted call may give besides success; empty: it must
  // succeed. A call may succeed under a fault the host can get past (a
  // detection that falls back to the other generation); its data must then
  // be right.
  std::vector<TlkResult> failures;
  // The faulted call, when it fails, waited at least one read budget.
  bool waitsBudget;
};


const char* const kBoards[] = {"legacy32", "v4"};

tlksim::Faults LateAnswer() {
  tlksim::Faults f;
  // Between one and two budgets late: the host has given up, and the answer
  // arrives while it would be waiting for the answer to its next request.
  f.replyDelay = std::chrono::milliseconds(kBudgetMs * 3 / 2);
  f.faultyReplies = 1;
  return f;
}
tlksim::Faults DroppedByte() {
  tlksim::Faults f;
  f.dropByte = 2;  // the first byte behind the status
  f.faultyReplies = 1;
  return f;
}
tlksim::Faults WrongCheck() {
  tlksim::Faults f;
  f.corruptCheck = true;
  f.faultyReplies = 1;
  return f;
}
tlksim::Faults Echo() {
  tlksim::Faults f;
  f.echo = true;
  return f;
}
tlksim::Faults NoiseBelow() {
  tlksim::Faults f;
  f.garbage.assign(CTlkRS232::kMaxNoiseBytes - 96, 0x55);  // every reply of the call
  return f;
}
tlksim::Faults NoiseAbove() {
  tlksim::Faults f;
  f.garbage.assign(CTlkRS232::kMaxNoiseBytes + 904, 0x33);
  f.faultyReplies = 1;
  return f;
}

// A detection that loses the V4 probe's answer asks in the legacy framing,
// which a V4 board refuses ("Invalid command."); a late V4 answer read in the
// legacy framing fails its check.
const LineFault kLineFaults[] = {
    {"answer later than the budget", LateAnswer,
     {TLK_E_RESPONSE_TIMEOUT, TLK_E_RESPONSE_CHECKSUM, TLK_E_INVALID_COMMAND, TLK_E_CANT_DETECT}, true},
    {"dropped byte", DroppedByte,
     {TLK_E_RESPONSE_TIMEOUT, TLK_E_RESPONSE_CHECKSUM, TLK_E_INVALID_COMMAND, TLK_E_CANT_DETECT}, false},
    {"wrong check value", WrongCheck, {TLK_E_RESPONSE_CHECKSUM, TLK_E_INVALID_COMMAND, TLK_E_CANT_DETECT}, false},
    {"echo", Echo, {}, false},
    {"noise below the bound", NoiseBelow, {}, false},
    {"noise above the bound", NoiseAbove, {TLK_E_RESPONSE_TIMEOUT, TLK_E_INVALID_COMMAND, TLK_E_CANT_DETECT}, false},
};

void PrintTo(const LineFault& fault, std::ostream* os) { *os << fault.name; }

class LineFaults : public ::testing::TestWithParam<LineFault> {};

TEST_P(LineFaults, EndWithinTheBudgetsAndTheNextCallWorks) {
  const LineFault& fault = GetParam();
  for (const char* board : kBoards) {
    for (Call c : kCalls) {
      SCOPED_TRACE(std::string(board) + ", " + CallName(c));
      Bench bench(board, kTimeouts);
      ASSERT_EQ(bench.openResult(), TLK_S_OK);
      // Detected first, so that the faulted call is the call itself (a
      // detection is faulted on a fresh session).
      if (c != Call::Detect) {
        ASSERT_GE(TlkDetect(bench.handle(), nullptr), 0);
      }

      bench.target().SetFaults(fault.faults());
      const Outcome faulted = MakeCall(bench, c, 0);
      bench.target().SetFaults({});
      ExpectRightData(bench, c, 0, faulted);
      if (fault.failures.empty()) {
        EXPECT_GE(faulted.hr, 0) << Code(faulted.hr);
      } else if (faulted.hr < 0) {
        EXPECT_NE(std::find(fault.failures.begin(), fault.failures.end(), faulted.hr), fault.failures.end())
            << Code(faulted.hr);
        if (fault.waitsBudget) {
          EXPECT_GE(faulted.ms, kBudgetMs - 5);
        }
      }
      EXPECT_LE(faulted.ms, MaxExchanges(c) * 2 * kBudgetMs + kMarginMs);

      const Outcome next = MakeCall(bench, c, 1);
      EXPECT_GE(next.hr, 0) << "the call after the fault: " << Code(next.hr);
      ExpectRightData(bench, c, 1, next);
      PrintRow(fault.name, board, c, faulted, Code(next.hr));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LineFaults, ::testing::ValuesIn(kLineFaults),
                         [](const ::testing::TestParamInfo<LineFault>& p) {
                           std::string name = p.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// ---------------------------------------------------------------------------
// The board goes away: killed while the host waits for the answer to a
// request in the middle of the call, or gone before the call starts (the
// device removed). The call fails within its budgets, the next call on the
// same session fails as well (never a success from nothing), and a new
// session on a board that is back works.

// The request of the call during which the board dies: the first of a
// detection or a variable read, the fourth of a block transfer.
uint64_t DyingRequest(Call c) { return c == Call::ReadBlock || c == Call::WriteBlock ? 4 : 1; }

void ExpectGoneAndBack(const char* fault, const char* board, Call c, Bench& bench, const Outcome& o,
                       int budgetMs) {
  EXPECT_LT(o.hr, 0) << "a call succeeded while its board died: " << Code(o.hr);
  EXPECT_LE(o.ms, MaxExchanges(c) * 2 * budgetMs + kMarginMs);
  const Outcome after = MakeCall(bench, c, 1);
  EXPECT_LT(after.hr, 0) << "a call succeeded with no board: " << Code(after.hr);
  EXPECT_LE(after.ms, MaxExchanges(c) * 2 * budgetMs + kMarginMs);

  Bench again(board, kTimeouts);
  ASSERT_EQ(again.openResult(), TLK_S_OK);
  if (c != Call::Detect) {
        ASSERT_GE(TlkDetect(again.handle(), nullptr), 0);
      }
  const Outcome next = MakeCall(again, c, 1);
  EXPECT_GE(next.hr, 0) << "a new session on a board that is back: " << Code(next.hr);
  ExpectRightData(again, c, 1, next);
  PrintRow(fault, board, c, o, Code(after.hr) + " (same session), " + Code(next.hr) + " (new session)");
}

TEST(BoardGone, KilledInTheMiddleOfATransfer) {
  for (const char* board : kBoards) {
    for (Call c : kCalls) {
      SCOPED_TRACE(std::string(board) + ", " + CallName(c));
      Bench bench(board, kLongTimeouts);
      ASSERT_EQ(bench.openResult(), TLK_S_OK);
      if (c != Call::Detect) {
        ASSERT_GE(TlkDetect(bench.handle(), nullptr), 0);
      }
      // The dying request is held far longer than the budget; the board
      // dies as soon as it has it, while the host waits.
      tlksim::Faults hold;
      hold.replyDelay = std::chrono::milliseconds(60 * 1000);
      hold.skipReplies = DyingRequest(c) - 1;
      hold.faultyReplies = 1;
      const uint64_t servedBefore = bench.target().RequestCount();
      bench.target().SetFaults(hold);
      tlksim::Target* target = &bench.target();
      std::thread killer([&bench, target, servedBefore, c] {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kLongBudgetMs * MaxExchanges(c));
        while (target->RequestCount() < servedBefore + DyingRequest(c) && Clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bench.Kill();
      });
      const Outcome o = MakeCall(bench, c, 0);
      killer.join();
      ExpectGoneAndBack("board killed mid-transfer", board, c, bench, o, kLongBudgetMs);
    }
  }
}

TEST(BoardGone, DeviceRemovedBeforeTheCall) {
  for (const char* board : kBoards) {
    for (Call c : kCalls) {
      SCOPED_TRACE(std::string(board) + ", " + CallName(c));
      Bench bench(board, kTimeouts);
      ASSERT_EQ(bench.openResult(), TLK_S_OK);
      if (c != Call::Detect) {
        ASSERT_GE(TlkDetect(bench.handle(), nullptr), 0);
      }
      bench.Kill();
      const Outcome o = MakeCall(bench, c, 0);
      ExpectGoneAndBack("device removed", board, c, bench, o, kBudgetMs);
    }
  }
}

}  // namespace
}  // namespace tlk::test
