// The relative stamp of a log line: unit choice at each 0.5 boundary,
// rounding to the thousandth, and counters of other frequencies (the 10 MHz
// performance counter of Windows), all in integer arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "log/relative_stamp.h"

namespace {

struct StampCase {
  uint64_t ticks;
  uint64_t frequency;
  const char* text;
};

TEST(RelativeStamp, UnitAndRoundingAtEveryBoundary) {
  const StampCase cases[] = {
      {0, 1000000000, "[+0.000 ns] "},
      {499, 1000000000, "[+499.000 ns] "},
      {500, 1000000000, "[+0.500 us] "},
      {499999, 1000000000, "[+499.999 us] "},
      {500000, 1000000000, "[+0.500 ms] "},  // x87 once printed "[+500.000 us] " here
      {499999999, 1000000000, "[+500.000 ms] "},
      {500000000, 1000000000, "[+0.500 sec] "},
      {1234567890123, 1000000000, "[+1234.568 sec] "},
      {5000, 10000000, "[+0.500 ms] "},
      {1, 10000000, "[+100.000 ns] "},
      {5, 10000000, "[+0.500 us] "},
      {3, 3, "[+1.000 sec] "},
      {1, 3, "[+333.333 ms] "},
      {2, 3, "[+0.667 sec] "},
  };
  for (const StampCase& c : cases) {
    char text[48];
    const size_t length = tlk::log::FormatRelativeStamp(c.ticks, c.frequency, text, sizeof text);
    EXPECT_EQ(std::string(text), c.text) << c.ticks << " ticks at " << c.frequency << " Hz";
    EXPECT_EQ(length, std::string(c.text).size());
  }
}

TEST(RelativeStamp, LongSpansOfAFastCounterDoNotOverflow) {
  char text[48];
  // A day of a 3 GHz counter.
  tlk::log::FormatRelativeStamp(UINT64_C(3000000000) * 86400, UINT64_C(3000000000), text, sizeof text);
  EXPECT_STREQ(text, "[+86400.000 sec] ");
}

}  // namespace
