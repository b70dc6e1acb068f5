// The tool's protected memory for passwords (tools/secret.h): the text
// survives growing whole, what is cut off is wiped, the bytes sit in a
// mapping that core dumps leave out, and the process is undumpable exactly
// while some secret holds memory.
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "secret.h"

namespace tlk {
namespace {

// The VmFlags of the mapping that holds `address`, from /proc/self/smaps.
std::string mappingFlags(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2 && line.find(':') > line.find(' '))
      inside = at >= begin && at < end;
    else if (inside && line.rfind("VmFlags:", 0) == 0)
      return line + " ";
  }
  return "";
}

TEST(ToolSecret, GrowsWholeAndStaysOutOfDumps) {
  const int dumpable = prctl(PR_GET_DUMPABLE);
  std::string expected;
  {
    Secret s;
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), dumpable) << "nothing held yet";
    // Pieces read into the tail, across several pages.
    for (int i = 0; i < 30; ++i) {
      const std::string piece(700, static_cast<char>('a' + i % 26));
      std::copy(piece.begin(), piece.end(), s.tail(piece.size()));
      s.commit(piece.size());
      expected += piece;
    }
    s.append("!", 1);
    expected += "!";
    ASSERT_EQ(s.size(), expected.size());
    EXPECT_EQ(std::string(s.c_str()), expected);  // and NUL-terminated
    EXPECT_NE(mappingFlags(s.c_str()).find(" dd "), std::string::npos) << mappingFlags(s.c_str());
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0);

    // A cut wipes what it cuts off.
    const char* text = s.c_str();
    s.truncate(10);
    EXPECT_EQ(std::string(s.c_str()), expected.substr(0, 10));
    EXPECT_TRUE(std::all_of(text + 10, text + expected.size(), [](char c) { return c == '\0'; }));

    // Undumpable until the last holder lets go.
    {
      Secret other;
      other.append("x", 1);
      EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0);
    }
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0);
    s.release();
    EXPECT_EQ(s.size(), 0u);
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), dumpable);
  }
  EXPECT_EQ(prctl(PR_GET_DUMPABLE), dumpable);

  // An empty secret (an empty password) holds memory like any other.
  Secret empty;
  empty.append("", 0);
  EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0);
  empty.release();
  EXPECT_EQ(prctl(PR_GET_DUMPABLE), dumpable);
}

}  // namespace
}  // namespace tlk
