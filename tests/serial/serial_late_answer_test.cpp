// Late answers through the public C API: tlk-sim on a pseudo-terminal
// answers some requests between one and two answer budgets late. Every call
// must then fail with a code or return its own data, never the answer to
// another request, and the calls after the late ones work again. Also the
// refusal of a request that cannot fit the request buffer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/pty_pair.h"
#include "tlkcom.h"
#include "tlksim.h"

namespace {

using tlk::test::ScopedComMapping;
using std::chrono::milliseconds;

constexpr int kCom = 64;
// The answer budget is what the read timeouts allow for an answer's first
// bytes: 3 x 0 + 100 ms.
constexpr milliseconds kBudget{100};
const wchar_t* const kTimeouts = L";speed=115200;tmoRI=20;tmoRTM=0;tmoRTC=100";

// A distinct byte for every offset, so that data from another address
// never passes for the right data.
uint8_t Pattern(uint32_t offset) { return static_cast<uint8_t>(offset * 37 + (offset >> 8) * 11 + 5); }

struct Session {
  tlksim::PtyTarget target;
  ScopedComMapping com;
  TlkHandle handle = nullptr;

  explicit Session(const tlksim::BoardConfig& config) : target(config), com(kCom, target.DevicePath()) {
    const std::wstring cs = L"RS232;port=COM" + std::to_wstring(kCom) + kTimeouts;
    EXPECT_EQ(TLK_S_OK, TlkOpenComEx(&handle, cs.c_str()));
  }
  ~Session() {
    if (handle != nullptr) TlkCloseCom(handle);
  }
};

TEST(SerialLateAnswer, EveryCallFailsOrReturnsItsOwnData) {
  // Raw exchanges are never repeated; the legacy memory services repeat a
  // block read that failed, so the late answers meet their repeats as well.
  const struct {
    const char* preset;
    milliseconds delay;
    bool raw;
  } cases[] = {
      {"legacy32", kBudget * 11 / 10, true},
      {"legacy32", kBudget * 3 / 2, true},
      {"legacy32", kBudget * 3 / 2, false},
      {"v4", kBudget * 3 / 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + ", " + std::to_string(c.delay.count()) + " ms late" +
                 (c.raw ? ", raw exchanges" : ""));
    const tlksim::BoardConfig config = tlksim::BoardPreset(c.preset);
    Session s(config);
    ASSERT_NE(nullptr, s.handle);
    const uint64_t base = config.memoryBase + 0x400;  // byte address; bus width 1 in both presets
    std::vector<uint8_t> image(0x400);
    for (uint32_t i = 0; i < image.size(); ++i) image[i] = Pattern(i);
    s.target.target().WriteMemory(base, image);
    ASSERT_EQ(TLK_S_OK, TlkDetect(s.handle, nullptr));

    // One answer on time, four late, then on time again.
    tlksim::Faults faults;
    faults.replyDelay = c.delay;
    faults.skipReplies = 1;  // counted from here
    faults.faultyReplies = 4;
    s.target.target().SetFaults(faults);

    const uint64_t requestsBefore = s.target.target().RequestCount();
    constexpr uint32_t kCalls = 10;
    int failed = 0;
    int good = 0;
    for (uint32_t call = 0; call < kCalls; ++call) {
      SCOPED_TRACE("call " + std::to_string(call));
      const uint32_t offset = 0x20 + call * 0x52;
      const uint16_t size = c.raw || call % 2 == 0 ? 2 : 64;
      const uint64_t address = base + offset;
      std::vector<uint8_t> data(size, 0xEE);
      TlkResult hr = TLK_E_FAIL;
      if (c.raw) {
        // The legacy 16-bit variable read: 0xD1 and the address, low byte first.
        const uint8_t request[] = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8)};
        hr = TlkSendRecvPacket(s.handle, 0xD1, request, 2, data.data(), size, 0);
      } else if (size == 2) {
        hr = TlkReadVar(s.handle, data.data(), address, size);
      } else {
        hr = TlkReadDataMem(s.handle, data.data(), address, size);
      }
      if (hr < 0) {
        ++failed;
        continue;
      }
      ++good;
      const std::vector<uint8_t> expected(image.begin() + offset, image.begin() + offset + size);
      EXPECT_EQ(expected, data) << "a call returned data that are not the answer to it";
    }
    const uint64_t requests = s.target.target().RequestCount() - requestsBefore;
    EXPECT_TRUE(failed > 0 || requests > kCalls) << "no call met a late answer";
    EXPECT_GE(good, 5) << "the calls after the late answers must work";
  }
}

TEST(SerialLateAnswer, ARequestLongerThanTheRequestBufferIsRefusedUnsent) {
  const tlksim::BoardConfig config = tlksim::BoardPreset("legacy32");
  Session s(config);
  ASSERT_NE(nullptr, s.handle);
  ASSERT_EQ(TLK_S_OK, TlkDetect(s.handle, nullptr));
  const uint64_t before = s.target.target().RequestCount();
  std::vector<uint8_t> data(65535, 0x11);
  uint8_t response[4];
  EXPECT_EQ(TLK_E_COMMAND_TOO_LONG,
            TlkSendRecvPacket(s.handle, 0xC5, data.data(), 65535, response, sizeof response, 0));
  EXPECT_EQ(TLK_E_COMMAND_TOO_LONG, TlkSendRecvPacket(s.handle, 0xFF, data.data(), 513, response, 0, 0));
  EXPECT_EQ(before, s.target.target().RequestCount()) << "nothing reached the target";
  // The line stays usable.
  EXPECT_EQ(TLK_S_OK, TlkDetect(s.handle, nullptr));
}

}  // namespace
