// Late answers, table-driven, through the public C API: tlk-sim on a
// pseudo-terminal answers 1 to 5 requests in a row 1.1 to 10 answer budgets
// late (it serves one request at a time, so a late answer holds back the
// requests behind it, as a busy target does). For single variable reads,
// block reads (which ask for a chunk again within their budget) and a flash
// verify and read, every call returns its own data or a code, never the
// answer to another request, and calls work again once the board is on
// time. The cases of one call kind run side by side, a board and a session
// each.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_pair.h"
#include "tlkcom.h"
#include "tlksim.h"

namespace {

using tlk::test::ScopedComMapping;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The answer budget: 3 x 0 + 100 ms for an answer's first bytes.
constexpr milliseconds kBudget{100};
const wchar_t* const kTimeouts = L";speed=115200;tmoRI=20;tmoRTM=0;tmoRTC=100";
// How long one case may keep trying for a call that works after the faults.
constexpr milliseconds kRecoveryLimit{60000};

const int kLateRuns[] = {1, 2, 3, 5};
const double kLateness[] = {1.1, 2.0, 5.0, 10.0};  // in answer budgets

enum class Kind { kReadVar, kReadBlock, kFlash };

uint8_t Pattern(uint32_t offset) { return static_cast<uint8_t>(offset * 37 + (offset >> 8) * 11 + 5); }

// One board, one session and one row of the table.
class Bench {
 public:
  Bench(const char* preset, Kind kind, int late, double lateness, int com)
      : m_config(Config(preset, kind)),
        m_target(m_config),
        m_com(com, m_target.DevicePath()),
        m_kind(kind),
        m_late(late),
        m_lateness(lateness) {
    m_name = std::string(preset) + ", " + std::to_string(late) + " late by " + std::to_string(lateness) + " budgets";
    std::vector<uint8_t> image(0x2000);
    for (uint32_t i = 0; i < image.size(); ++i) image[i] = Pattern(i);
    m_target.target().WriteMemory(Base(), image);
    const std::wstring cs = L"RS232;port=COM" + std::to_wstring(com) + kTimeouts;
    m_open = TlkOpenComEx(&m_handle, cs.c_str());
  }
  ~Bench() {
    if (m_handle != nullptr) TlkCloseCom(m_handle);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // Runs on a thread of its own: detection, the faults, calls until one
  // works after the faults are spent. Findings go to m_errors.
  void Run() {
    if (m_open != TLK_S_OK) return Fail("open failed");
    if (TlkDetect(m_handle, nullptr) < 0) return Fail("detection failed");
    if (m_kind == Kind::kFlash && !SetUpFlash()) return;
    tlksim::Faults faults;
    faults.replyDelay = milliseconds(static_cast<int64_t>(kBudget.count() * m_lateness));
    faults.faultyReplies = m_late;
    const uint64_t before = m_target.target().RequestCount();
    m_target.target().SetFaults(faults);

    const auto limit = Clock::now() + kRecoveryLimit;
    for (uint32_t call = 0; Clock::now() < limit; ++call) {
      const bool spent = m_target.target().RequestCount() - before > static_cast<uint64_t>(m_late);
      const TlkResult hr = Call(call);
      if (hr >= 0) {
        ++m_good;
        if (spent) return;  // on time again, and it works
      } else {
        ++m_failed;
      }
    }
    Fail("no call worked after the late answers");
  }

  const std::string& name() const { return m_name; }
  const std::vector<std::string>& errors() const { return m_errors; }
  int good() const { return m_good; }
  int failed() const { return m_failed; }

 private:
  static tlksim::BoardConfig Config(const char* preset, Kind kind) {
    tlksim::BoardConfig c = tlksim::BoardPreset(preset);
    if (kind == Kind::kFlash) c.flashProgrammer = true;
    return c;
  }
  uint64_t Base() const { return m_config.memoryBase + 0x800; }
  uint64_t Address(uint32_t offset) const {
    const uint64_t b = Base() + offset;
    return m_config.protocolVersion == 4 ? b : b / m_config.busWidth;
  }
  void Fail(const std::string& what) { m_errors.push_back(what); }

  bool SetUpFlash() {
    m_layout = tlksim::FlashLayoutOf(m_config);
    TlkFlashProgConfig c{};
    c.validMask = TLK_FPCFG_CMDSTATUS | TLK_FPCFG_IOBUFFER | TLK_FPCFG_TIMEOUT;
    c.cmdStatusAddress = static_cast<uint32_t>(m_layout.cmdStatusAddress);
    c.cmdStatusSize = m_layout.cmdStatusSize;
    c.ioBufferAddress = static_cast<uint32_t>(m_layout.ioBufferAddress);
    c.ioBufferSize = m_layout.ioBufferSize;
    c.addr32 = m_layout.addr32 ? 1 : 0;
    c.timeoutMs = 20000;
    if (TlkFlashProgSetup(m_handle, &c) < 0) {
      Fail("flash programmer setup failed");
      return false;
    }
    m_flashImage.resize(1024);
    for (size_t i = 0; i < m_flashImage.size(); ++i) m_flashImage[i] = static_cast<uint8_t>(i * 13 + 7);
    m_target.target().WriteFlash(0, m_flashImage);
    return true;
  }

  TlkResult Call(uint32_t call) {
    switch (m_kind) {
      case Kind::kReadVar: {
        const uint32_t offset = (call * 0x46) % 0x1F00;
        std::vector<uint8_t> data(4, 0xEE);
        const TlkResult hr = TlkReadVar(m_handle, data.data(), Address(offset), 4);
        if (hr >= 0) {
          std::vector<uint8_t> want{Pattern(offset), Pattern(offset + 1), Pattern(offset + 2), Pattern(offset + 3)};
          if (m_config.bigEndian) std::swap(want[0], want[3]), std::swap(want[1], want[2]);
          if (data != want) Fail("read " + std::to_string(call) + " returned another request's data");
        }
        return hr;
      }
      case Kind::kReadBlock: {
        const uint32_t offset = (call * 0x130) % 0x1800;
        std::vector<uint8_t> data(0x400, 0xEE);
        const TlkResult hr = TlkReadDataMem(m_handle, data.data(), Address(offset), 0x400);
        if (hr >= 0) {
          for (uint32_t i = 0; i < data.size(); ++i) {
            if (data[i] != Pattern(offset + i)) {
              Fail("block read " + std::to_string(call) + " holds another request's data at " + std::to_string(i));
              break;
            }
          }
        }
        return hr;
      }
      case Kind::kFlash: {
        // Verify alternately against the flash's image and against other
        // bytes: a verify that passes must have compared the right ones.
        const uint32_t n = static_cast<uint32_t>(m_flashImage.size());
        const uint32_t at = static_cast<uint32_t>(m_layout.flashAddress);
        if (call % 3 == 2) {
          std::vector<uint8_t> back(n, 0xEE);
          TlkFlashProgOp op{tlksim::FlashLayout::kRead, at, n, nullptr, back.data()};
          const TlkResult hr = TlkFlashProgOperation(m_handle, &op);
          if (hr >= 0 && back != m_flashImage) Fail("flash read " + std::to_string(call) + " returned wrong bytes");
          return hr;
        }
        std::vector<uint8_t> against = m_flashImage;
        const bool differs = call % 3 == 1;
        if (differs) against[n / 2] ^= 0x5A;
        TlkFlashProgOp op{tlksim::FlashLayout::kVerify, at, n, against.data(), nullptr};
        const TlkResult hr = TlkFlashProgOperation(m_handle, &op);
        if (hr >= 0 && differs) Fail("verify " + std::to_string(call) + " passed against other bytes");
        return differs && hr == TLK_E_FLASH_FAILED ? TLK_S_OK : hr;
      }
    }
    return TLK_E_FAIL;
  }

  tlksim::BoardConfig m_config;
  tlksim::PtyTarget m_target;
  ScopedComMapping m_com;
  Kind m_kind;
  int m_late;
  double m_lateness;
  std::string m_name;
  TlkHandle m_handle = nullptr;
  TlkResult m_open = TLK_E_FAIL;
  tlksim::FlashLayout m_layout;
  std::vector<uint8_t> m_flashImage;
  std::vector<std::string> m_errors;
  int m_good = 0;
  int m_failed = 0;
};

void RunTable(Kind kind, const std::vector<const char*>& presets, int firstCom) {
  // The COM mappings live in the environment: all are made here, before any
  // thread opens a port.
  std::vector<std::unique_ptr<Bench>> benches;
  int com = firstCom;
  for (const char* preset : presets)
    for (int late : kLateRuns)
      for (double lateness : kLateness) benches.push_back(std::make_unique<Bench>(preset, kind, late, lateness, com++));
  std::vector<std::thread> threads;
  for (auto& b : benches) threads.emplace_back([&b] { b->Run(); });
  for (auto& t : threads) t.join();
  for (const auto& b : benches) {
    SCOPED_TRACE(b->name());
    std::printf("late answers | %-40s | %2d good | %2d failed with a code\n", b->name().c_str(), b->good(),
                b->failed());
    for (const std::string& e : b->errors()) ADD_FAILURE() << e;
  }
}

TEST(LateAnswerTable, VariableReads) { RunTable(Kind::kReadVar, {"legacy32", "v4"}, 120); }

TEST(LateAnswerTable, BlockReadsWithRetries) { RunTable(Kind::kReadBlock, {"legacy32", "v4"}, 160); }

TEST(LateAnswerTable, FlashVerifyAndRead) { RunTable(Kind::kFlash, {"v4"}, 200); }

}  // namespace
