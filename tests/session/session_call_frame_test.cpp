// The call frame of the exports: the NULL-handle rule of every session
// export, its documented exceptions, and a check that every export of the
// public header that takes a handle has a row in the table below.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tlkcom.h"

namespace {

// Arguments of the NULL-handle calls: every pointer the export receives
// points into this block, which must stay untouched.
struct Sentinel {
  unsigned char bytes[512];
  Sentinel() { std::memset(bytes, 0xA5, sizeof bytes); }
  void* p() { return bytes; }
  bool Untouched() const {
    for (unsigned char b : bytes) {
      if (b != 0xA5) return false;
    }
    return true;
  }
};

struct NullHandleCase {
  const char* name;
  std::function<TlkResult(Sentinel&)> call;
};

// One row per export that takes a session handle and follows the frame.
const NullHandleCase kSessionExports[] = {
    {"TlkSendRecvPacket",
     [](Sentinel& s) { return TlkSendRecvPacket(nullptr, 0x01, s.p(), 4, s.p(), 16, 0); }},
};

// Handle-taking exports with their own rules (tested below).
const std::set<std::string> kFrameExceptions = {
    "TlkCloseCom", "TlkDetachThread", "TlkSendPacket", "TlkRecvResponse",
    "TlkGetErrorMessage2", "TlkLogEndRecordResult",
};

TEST(SessionCallFrame, NullHandleGivesNotOpenAndWritesNothing) {
  for (const NullHandleCase& c : kSessionExports) {
    Sentinel s;
    EXPECT_EQ(c.call(s), TLK_E_NOT_OPEN) << c.name;
    EXPECT_TRUE(s.Untouched()) << c.name;
  }
}

// The names of the header's TLK_API functions whose first parameter is a
// TlkHandle (or CTlkCom*).
std::set<std::string> HandleTakingExports() {
  std::string path = __FILE__;
  path = path.substr(0, path.rfind("/tests/")) + "/include/tlkcom.h";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string header = text.str();
  header = std::regex_replace(header, std::regex(R"(/\*[^*]*\*+(?:[^/*][^*]*\*+)*/)"), " ");
  std::set<std::string> names;
  const std::regex decl(R"(TLK_API[^;(]*\b(Tlk\w+)\s*\(\s*(?:TlkHandle|CTlkCom\s*\*)\s*\w*\s*[,)])");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), decl);
       it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

TEST(SessionCallFrame, EveryHandleTakingExportIsCovered) {
  const std::set<std::string> exports = HandleTakingExports();
  ASSERT_FALSE(exports.empty()) << "public header not found next to the tests";
  std::set<std::string> covered(kFrameExceptions);
  for (const NullHandleCase& c : kSessionExports) covered.insert(c.name);
  for (const std::string& name : exports) {
    EXPECT_TRUE(covered.count(name)) << name << " takes a handle but has no NULL-handle row";
  }
}

TEST(SessionCallFrame, ObsoleteExportsIgnoreTheirArguments) {
  Sentinel s;
  EXPECT_EQ(TlkSendPacket(nullptr), TLK_E_OBSOLETE);
  EXPECT_EQ(TlkRecvResponse(nullptr), TLK_E_OBSOLETE);
  // With a handle-shaped pointer and arguments they neither touch it nor the buffers.
  TlkHandle bogus = reinterpret_cast<TlkHandle>(s.p());
  EXPECT_EQ(TlkSendPacket(bogus, 0x01, s.p(), 4), TLK_E_OBSOLETE);
  EXPECT_EQ(TlkRecvResponse(bogus, s.p(), 16), TLK_E_OBSOLETE);
  EXPECT_TRUE(s.Untouched());
}

TEST(SessionCallFrame, CloseNullHandleDoesNothing) {
  TlkCloseCom(nullptr);
}

TEST(SessionCallFrame, ErrorMessage2WithoutSessionMatchesErrorMessage) {
  const uint32_t codes[] = {0x8000FFFB, 0x80000101, 0x80004005, 0x12345678};
  for (uint32_t code : codes) {
    char a[128] = {};
    char b[128] = {};
    EXPECT_EQ(TlkGetErrorMessage2(nullptr, code, a, sizeof a),
              TlkGetErrorMessage(code, b, sizeof b))
        << std::hex << code;
    EXPECT_STREQ(a, b);
  }
}

TEST(SessionCallFrame, OpenWithNullOutputPointer) {
  EXPECT_EQ(TlkOpenComEx(nullptr, L"RS232;port=COM1"), TLK_E_POINTER);
  EXPECT_EQ(TlkOpenCom(nullptr, 0, 9600, nullptr), TLK_E_POINTER);
}

}  // namespace
