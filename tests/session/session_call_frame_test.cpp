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

TlkBoardInfo* B(Sentinel& s) { return static_cast<TlkBoardInfo*>(s.p()); }
char* C(Sentinel& s) { return static_cast<char*>(s.p()); }
uint8_t* U8(Sentinel& s) { return static_cast<uint8_t*>(s.p()); }
uint64_t* U64(Sentinel& s) { return static_cast<uint64_t*>(s.p()); }
uint32_t* U32(Sentinel& s) { return static_cast<uint32_t*>(s.p()); }

struct NullHandleCase {
  const char* name;
  std::function<TlkResult(Sentinel&)> call;
};

// One row per export that takes a session handle and follows the frame.
const NullHandleCase kSessionExports[] = {
    {"TlkSendRecvPacket",
     [](Sentinel& s) { return TlkSendRecvPacket(nullptr, 0x01, s.p(), 4, s.p(), 16, 0); }},
    {"TlkSendRecvPacketV4",
     [](Sentinel& s) {
       return TlkSendRecvPacketV4(nullptr, 0x21, s.p(), 4, s.p(), 16, reinterpret_cast<uint16_t*>(s.p()), 0);
     }},
    {"TlkDetect", [](Sentinel& s) { return TlkDetect(nullptr, B(s)); }},
    {"TlkAttachThread", [](Sentinel&) { return TlkAttachThread(nullptr); }},
    {"TlkLinSyncAndDetect", [](Sentinel& s) { return TlkLinSyncAndDetect(nullptr, B(s)); }},
    {"TlkGetInfo", [](Sentinel& s) { return TlkGetInfo(nullptr, B(s)); }},
    {"TlkGetConfigParameterString",
     [](Sentinel& s) { return TlkGetConfigParameterString(nullptr, "NM", C(s), 64); }},
    {"TlkGetConfigParameterU8",
     [](Sentinel& s) { return TlkGetConfigParameterU8(nullptr, "F1", U8(s)); }},
    {"TlkGetConfigParameterULEB",
     [](Sentinel& s) { return TlkGetConfigParameterULEB(nullptr, "MTU", U64(s)); }},
    {"TlkGetRecorderLimits",
     [](Sentinel& s) {
       return TlkGetRecorderLimits(nullptr, 0, static_cast<TlkRecorderLimits*>(s.p()));
     }},
    {"TlkReadDataMem", [](Sentinel& s) { return TlkReadDataMem(nullptr, s.p(), 0x1000, 16); }},
    {"TlkReadVar", [](Sentinel& s) { return TlkReadVar(nullptr, s.p(), 0x1000, 4); }},
    {"TlkReadVar8", [](Sentinel& s) { return TlkReadVar8(nullptr, s.p(), 0x1000); }},
    {"TlkReadVar16", [](Sentinel& s) { return TlkReadVar16(nullptr, s.p(), 0x1000); }},
    {"TlkReadVar32", [](Sentinel& s) { return TlkReadVar32(nullptr, s.p(), 0x1000); }},
    {"TlkWriteDataMem", [](Sentinel& s) { return TlkWriteDataMem(nullptr, s.p(), 0x1000, 16); }},
    {"TlkWriteDataMemMask",
     [](Sentinel& s) { return TlkWriteDataMemMask(nullptr, s.p(), s.p(), 0x1000, 16); }},
    {"TlkWriteVar", [](Sentinel& s) { return TlkWriteVar(nullptr, s.p(), 0x1000, 4); }},
    {"TlkWriteVarBits",
     [](Sentinel& s) { return TlkWriteVarBits(nullptr, s.p(), s.p(), 0x1000, 2); }},
    {"TlkMtoH", [](Sentinel& s) { return TlkMtoH(nullptr, s.p(), 8); }},
    {"TlkHtoM", [](Sentinel& s) { return TlkHtoM(nullptr, s.p(), 8); }},
    // Scope, oscilloscope and recorder.
    {"TlkSetupScope", [](Sentinel& s) { return TlkSetupScope(nullptr, 1, static_cast<TlkScopeVar*>(s.p())); }},
    {"TlkReadScope", [](Sentinel&) { return TlkReadScope(nullptr); }},
    {"TlkSetupOscilloscope",
     [](Sentinel& s) {
       return TlkSetupOscilloscope(nullptr, 0, static_cast<TlkOscSetup*>(s.p()), static_cast<TlkOscVar*>(s.p()));
     }},
    {"TlkReadOscilloscopeData", [](Sentinel& s) { return TlkReadOscilloscopeData(nullptr, 0, s.p(), 64, 1); }},
    {"TlkSetupRecorder",
     [](Sentinel& s) {
       return TlkSetupRecorder(nullptr, 0, static_cast<TlkRecorderSetup*>(s.p()),
                               static_cast<TlkRecorderVar*>(s.p()));
     }},
    {"TlkControlRecorder", [](Sentinel&) { return TlkControlRecorder(nullptr, 0, TLK_RECCTL_START); }},
    {"TlkGetRecorderStatus", [](Sentinel& s) { return TlkGetRecorderStatus(nullptr, 0, U8(s)); }},
    {"TlkGetRecorderInfo",
     [](Sentinel& s) { return TlkGetRecorderInfo(nullptr, 0, static_cast<TlkRecorderInfo*>(s.p())); }},
    {"TlkGetRecorderName", [](Sentinel& s) { return TlkGetRecorderName(nullptr, 0, C(s), 64); }},
    {"TlkReadRecorderData",
     [](Sentinel& s) {
       return TlkReadRecorderData(nullptr, 0, static_cast<TlkRecorderInfo*>(s.p()), s.p(), 64, 1);
     }},
    // Authentication, feature locks and the flash programmer.
    {"TlkAuthenticate", [](Sentinel& s) { return TlkAuthenticate(nullptr, "pw", 1, U8(s)); }},
    {"TlkLockFeature", [](Sentinel&) { return TlkLockFeature(nullptr, TLK_FEATURE_SCOPE); }},
    {"TlkUnlockFeature", [](Sentinel&) { return TlkUnlockFeature(nullptr, TLK_FEATURE_SCOPE); }},
    {"TlkFlashProgSetup",
     [](Sentinel& s) {
       return TlkFlashProgSetup(nullptr, static_cast<TlkFlashProgConfig*>(s.p()));
     }},
    {"TlkFlashProgGetConfig",
     [](Sentinel& s) {
       return TlkFlashProgGetConfig(nullptr, static_cast<TlkFlashProgConfig*>(s.p()));
     }},
    {"TlkFlashProgOperation",
     [](Sentinel& s) {
       return TlkFlashProgOperation(nullptr, static_cast<TlkFlashProgOp*>(s.p()));
     }},
    // Pipes, application commands, symbol information, SFIO.
    {"TlkPipeOpen", [](Sentinel&) { return TlkPipeOpen(nullptr, 0, 64, 64); }},
    {"TlkPipeClose", [](Sentinel&) { return TlkPipeClose(nullptr, 0); }},
    {"TlkPipeWrite", [](Sentinel& s) { return TlkPipeWrite(nullptr, 0, s.p(), 8, 1, U32(s)); }},
    {"TlkPipeRead", [](Sentinel& s) { return TlkPipeRead(nullptr, 0, s.p(), 8, 1, 0, U32(s)); }},
    {"TlkPipeFlush", [](Sentinel& s) { return TlkPipeFlush(nullptr, 0, 0, U32(s)); }},
    {"TlkPipeGetBufferSizes",
     [](Sentinel& s) { return TlkPipeGetBufferSizes(nullptr, 0, U32(s), U32(s)); }},
    {"TlkGetPipeInfo",
     [](Sentinel& s) { return TlkGetPipeInfo(nullptr, 0, 0, static_cast<TlkPipeInfo*>(s.p())); }},
    {"TlkGetPipeName", [](Sentinel& s) { return TlkGetPipeName(nullptr, 0, 0, C(s), 64); }},
    {"TlkSendAppCmd", [](Sentinel& s) { return TlkSendAppCmd(nullptr, 1, 4, s.p()); }},
    {"TlkGetAppCmdStatus", [](Sentinel& s) { return TlkGetAppCmdStatus(nullptr, U8(s)); }},
    {"TlkGetAppCmdData", [](Sentinel& s) { return TlkGetAppCmdData(nullptr, s.p(), 8, 0); }},
    {"TlkCancelAppCmd", [](Sentinel&) { return TlkCancelAppCmd(nullptr); }},
    {"TlkGetTargetSideSymbolInfo",
     [](Sentinel& s) {
       return TlkGetTargetSideSymbolInfo(nullptr, 0, static_cast<TlkSymbolTableInfo*>(s.p()));
     }},
    {"TlkGetStringLength", [](Sentinel& s) { return TlkGetStringLength(nullptr, 0x1000, U32(s)); }},
    {"TlkSendSfioFrame", [](Sentinel& s) { return TlkSendSfioFrame(nullptr, s.p(), 4); }},
    {"TlkReadSfioResponse",
     [](Sentinel& s) { return TlkReadSfioResponse(nullptr, static_cast<TlkSfioResponse*>(s.p()), 0); }},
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
