// The log when its ring buffer cannot be allocated: logging goes off and the
// caller carries on. This binary replaces the nothrow array allocation so
// that one chosen size fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "log/tlk_log.h"
#include "tlkcom.h"

namespace {
constexpr uint32_t kFailingCapacity = 0x3FF000;
bool g_failRing = false;
}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (g_failRing && size == kFailingCapacity + 1) {
    return nullptr;
  }
  return std::malloc(size != 0 ? size : 1);
}

void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(LogAllocationTest, FailedRingAllocationSwitchesLoggingOff) {
  g_failRing = true;
  ASSERT_EQ(TlkEnableLogging(kFailingCapacity), TLK_S_OK);
  TlkSetLogVerbosity(2);
  long hr = 0;
  {
    CTlkLogger log(nullptr, TLK_LOGSVC_READ, 2, &hr, "ReadVar(addr:0x%x)", 0x1000);
    EXPECT_EQ(log.IsLogging(), 0);  // the first write found no buffer
    TlkLogText(1, "more\n");
  }
  EXPECT_EQ(CTlkLog::Instance().Depth(), 0u);
  char line[64];
  EXPECT_EQ(TlkReadLogLine(line, sizeof line, nullptr), TLK_E_LOG_EMPTY);

  // Enabling again with a size that can be allocated works as ever.
  g_failRing = false;
  ASSERT_EQ(TlkEnableLogging(kFailingCapacity), TLK_S_OK);
  TlkLogBeginRecord(TLK_LOGSVC_READ, 1, "Again");
  TlkLogEndRecordResult(nullptr, 0);
  ASSERT_EQ(TlkReadLogLine(line, sizeof line, nullptr), TLK_S_OK);
  EXPECT_STREQ(line, "@s00000001$Again done [OK code=0]\n");
  TlkEnableLogging(0);
  TlkSetLogVerbosity(0);
}

}  // namespace
