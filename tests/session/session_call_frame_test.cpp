// The call frame of the exports: the NULL-handle rule of every session
// export (and of every handle that names no live session: closed, or never
// handed out), its documented exceptions, and a check that every export of
// the public header that takes a handle has a row in the table below.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/pty_pair.h"
#include "tlkcom.h"

namespace {

// Arguments of the NULL-handle calls: every pointer the export receives
// points into this block, which must stay untouched.
struct Sentinel {
  // Several arguments of one call may point here at once. That is harmless while the call fails on
  // its handle, because nothing is read as a real structure.
  unsigned char bytes[512];
  // The pattern is neither zero nor text, so clearing a buffer or storing an empty string counts
  // as a write.
  Sentinel() { std::memset(bytes, 0xA5, sizeof bytes); }
  // Returned as void pointer so that it passes directly as a data argument and converts with
  // static_cast to the record types.
  void* p() { return bytes; }
  // Scans the whole block, so a write is found wherever it lands, not just in the first bytes an
  // argument names.
  bool Untouched() const {
    for (unsigned char b : bytes) {
      if (b != 0xA5) return false;
    }
    return true;
  }
};

// These short helpers give the block the pointer type an export expects and keep the table rows to
// one line. They only convert the address; the block never holds a valid object of these types.
TlkBoardInfo* B(Sentinel& s) { return static_cast<TlkBoardInfo*>(s.p()); }
char* C(Sentinel& s) { return static_cast<char*>(s.p()); }
uint8_t* U8(Sentinel& s) { return static_cast<uint8_t*>(s.p()); }
uint64_t* U64(Sentinel& s) { return static_cast<uint64_t*>(s.p()); }
uint32_t* U32(Sentinel& s) { return static_cast<uint32_t*>(s.p()); }

struct NullHandleCase {
  const char* name;
  std::function<TlkResult(TlkHandle, Sentinel&)> call;
};

// One row per export that takes a session handle and follows the frame,
// called with the handle given.
const NullHandleCase kSessionExports[] = {
    {"TlkSendRecvPacket",
     [](TlkHandle h, Sentinel& s) { return TlkSendRecvPacket(h, 0x01, s.p(), 4, s.p(), 16, 0); }},
    {"TlkSendRecvPacketV4",
     [](TlkHandle h, Sentinel& s) {
       return TlkSendRecvPacketV4(h, 0x21, s.p(), 4, s.p(), 16, reinterpret_cast<uint16_t*>(s.p()), 0);
     }},
    {"TlkDetect", [](TlkHandle h, Sentinel& s) { return TlkDetect(h, B(s)); }},
    {"TlkAttachThread", [](TlkHandle h, Sentinel&) { return TlkAttachThread(h); }},
    {"TlkLinSyncAndDetect", [](TlkHandle h, Sentinel& s) { return TlkLinSyncAndDetect(h, B(s)); }},
    {"TlkGetInfo", [](TlkHandle h, Sentinel& s) { return TlkGetInfo(h, B(s)); }},
    {"TlkGetConfigParameterString",
     [](TlkHandle h, Sentinel& s) { return TlkGetConfigParameterString(h, "NM", C(s), 64); }},
    {"TlkGetConfigParameterU8",
     [](TlkHandle h, Sentinel& s) { return TlkGetConfigParameterU8(h, "F1", U8(s)); }},
    {"TlkGetConfigParameterULEB",
     [](TlkHandle h, Sentinel& s) { return TlkGetConfigParameterULEB(h, "MTU", U64(s)); }},
    {"TlkGetRecorderLimits",
     [](TlkHandle h, Sentinel& s) {
       return TlkGetRecorderLimits(h, 0, static_cast<TlkRecorderLimits*>(s.p()));
     }},
    {"TlkReadDataMem", [](TlkHandle h, Sentinel& s) { return TlkReadDataMem(h, s.p(), 0x1000, 16); }},
    {"TlkReadVar", [](TlkHandle h, Sentinel& s) { return TlkReadVar(h, s.p(), 0x1000, 4); }},
    {"TlkReadVar8", [](TlkHandle h, Sentinel& s) { return TlkReadVar8(h, s.p(), 0x1000); }},
    {"TlkReadVar16", [](TlkHandle h, Sentinel& s) { return TlkReadVar16(h, s.p(), 0x1000); }},
    {"TlkReadVar32", [](TlkHandle h, Sentinel& s) { return TlkReadVar32(h, s.p(), 0x1000); }},
    {"TlkWriteDataMem", [](TlkHandle h, Sentinel& s) { return TlkWriteDataMem(h, s.p(), 0x1000, 16); }},
    {"TlkWriteDataMemMask",
     [](TlkHandle h, Sentinel& s) { return TlkWriteDataMemMask(h, s.p(), s.p(), 0x1000, 16); }},
    {"TlkWriteVar", [](TlkHandle h, Sentinel& s) { return TlkWriteVar(h, s.p(), 0x1000, 4); }},
    {"TlkWriteVarBits",
     [](TlkHandle h, Sentinel& s) { return TlkWriteVarBits(h, s.p(), s.p(), 0x1000, 2); }},
    {"TlkMtoH", [](TlkHandle h, Sentinel& s) { return TlkMtoH(h, s.p(), 8); }},
    {"TlkHtoM", [](TlkHandle h, Sentinel& s) { return TlkHtoM(h, s.p(), 8); }},
    // Scope, oscilloscope and recorder.
    {"TlkSetupScope", [](TlkHandle h, Sentinel& s) { return TlkSetupScope(h, 1, static_cast<TlkScopeVar*>(s.p())); }},
    {"TlkReadScope", [](TlkHandle h, Sentinel&) { return TlkReadScope(h); }},
    {"TlkSetupOscilloscope",
     [](TlkHandle h, Sentinel& s) {
       return TlkSetupOscilloscope(h, 0, static_cast<TlkOscSetup*>(s.p()), static_cast<TlkOscVar*>(s.p()));
     }},
    {"TlkReadOscilloscopeData", [](TlkHandle h, Sentinel& s) { return TlkReadOscilloscopeData(h, 0, s.p(), 64, 1); }},
    {"TlkSetupRecorder",
     [](TlkHandle h, Sentinel& s) {
       return TlkSetupRecorder(h, 0, static_cast<TlkRecorderSetup*>(s.p()),
                               static_cast<TlkRecorderVar*>(s.p()));
     }},
    {"TlkControlRecorder", [](TlkHandle h, Sentinel&) { return TlkControlRecorder(h, 0, TLK_RECCTL_START); }},
    {"TlkGetRecorderStatus", [](TlkHandle h, Sentinel& s) { return TlkGetRecorderStatus(h, 0, U8(s)); }},
    {"TlkGetRecorderInfo",
     [](TlkHandle h, Sentinel& s) { return TlkGetRecorderInfo(h, 0, static_cast<TlkRecorderInfo*>(s.p())); }},
    {"TlkGetRecorderName", [](TlkHandle h, Sentinel& s) { return TlkGetRecorderName(h, 0, C(s), 64); }},
    {"TlkReadRecorderData",
     [](TlkHandle h, Sentinel& s) {
       return TlkReadRecorderData(h, 0, static_cast<TlkRecorderInfo*>(s.p()), s.p(), 64, 1);
     }},
    // Authentication, feature locks and the flash programmer.
    {"TlkAuthenticate", [](TlkHandle h, Sentinel& s) { return TlkAuthenticate(h, "pw", 1, U8(s)); }},
    {"TlkLockFeature", [](TlkHandle h, Sentinel&) { return TlkLockFeature(h, TLK_FEATURE_SCOPE); }},
    {"TlkUnlockFeature", [](TlkHandle h, Sentinel&) { return TlkUnlockFeature(h, TLK_FEATURE_SCOPE); }},
    {"TlkFlashProgSetup",
     [](TlkHandle h, Sentinel& s) {
       return TlkFlashProgSetup(h, static_cast<TlkFlashProgConfig*>(s.p()));
     }},
    {"TlkFlashProgGetConfig",
     [](TlkHandle h, Sentinel& s) {
       return TlkFlashProgGetConfig(h, static_cast<TlkFlashProgConfig*>(s.p()));
     }},
    {"TlkFlashProgOperation",
     [](TlkHandle h, Sentinel& s) {
       return TlkFlashProgOperation(h, static_cast<TlkFlashProgOp*>(s.p()));
     }},
    // Pipes, application commands, symbol information, SFIO.
    {"TlkPipeOpen", [](TlkHandle h, Sentinel&) { return TlkPipeOpen(h, 0, 64, 64); }},
    {"TlkPipeClose", [](TlkHandle h, Sentinel&) { return TlkPipeClose(h, 0); }},
    {"TlkPipeWrite", [](TlkHandle h, Sentinel& s) { return TlkPipeWrite(h, 0, s.p(), 8, 1, U32(s)); }},
    {"TlkPipeRead", [](TlkHandle h, Sentinel& s) { return TlkPipeRead(h, 0, s.p(), 8, 1, 0, U32(s)); }},
    {"TlkPipeFlush", [](TlkHandle h, Sentinel& s) { return TlkPipeFlush(h, 0, 0, U32(s)); }},
    {"TlkPipeGetBufferSizes",
     [](TlkHandle h, Sentinel& s) { return TlkPipeGetBufferSizes(h, 0, U32(s), U32(s)); }},
    {"TlkGetPipeInfo",
     [](TlkHandle h, Sentinel& s) { return TlkGetPipeInfo(h, 0, 0, static_cast<TlkPipeInfo*>(s.p())); }},
    {"TlkGetPipeName", [](TlkHandle h, Sentinel& s) { return TlkGetPipeName(h, 0, 0, C(s), 64); }},
    {"TlkSendAppCmd", [](TlkHandle h, Sentinel& s) { return TlkSendAppCmd(h, 1, 4, s.p()); }},
    {"TlkGetAppCmdStatus", [](TlkHandle h, Sentinel& s) { return TlkGetAppCmdStatus(h, U8(s)); }},
    {"TlkGetAppCmdData", [](TlkHandle h, Sentinel& s) { return TlkGetAppCmdData(h, s.p(), 8, 0); }},
    {"TlkCancelAppCmd", [](TlkHandle h, Sentinel&) { return TlkCancelAppCmd(h); }},
    {"TlkGetTargetSideSymbolInfo",
     [](TlkHandle h, Sentinel& s) {
       return TlkGetTargetSideSymbolInfo(h, 0, static_cast<TlkSymbolTableInfo*>(s.p()));
     }},
    {"TlkGetStringLength", [](TlkHandle h, Sentinel& s) { return TlkGetStringLength(h, 0x1000, U32(s)); }},
    {"TlkSendSfioFrame", [](TlkHandle h, Sentinel& s) { return TlkSendSfioFrame(h, s.p(), 4); }},
    {"TlkReadSfioResponse",
     [](TlkHandle h, Sentinel& s) { return TlkReadSfioResponse(h, static_cast<TlkSfioResponse*>(s.p()), 0); }},
};

// Handle-taking exports with their own rules (tested below).
const std::set<std::string> kFrameExceptions = {
    "TlkCloseCom", "TlkDetachThread", "TlkSendPacket", "TlkRecvResponse",
    "TlkGetErrorMessage2", "TlkLogEndRecordResult",
};

TEST(SessionCallFrame, NullHandleGivesNotOpenAndWritesNothing) {
  for (const NullHandleCase& c : kSessionExports) {
    Sentinel s;
    EXPECT_EQ(c.call(nullptr, s), TLK_E_NOT_OPEN) << c.name;
    EXPECT_TRUE(s.Untouched()) << c.name;
  }
}

// A closed handle is a NULL handle to every export, and so is a value that
// was never a handle; closing either again does nothing. A session opened
// afterwards does not answer to the old handle.
TEST(SessionCallFrame, HandlesOfNoLiveSessionFollowTheNullHandleRule) {
  tlk::test::PtyPair pty;
  tlk::test::ScopedComMapping com(45, pty.SlavePath());
  TlkHandle closed = nullptr;
  ASSERT_EQ(TlkOpenComEx(&closed, L"RS232;port=COM45;speed=115200"), TLK_S_OK);
  TlkCloseCom(closed);
  TlkHandle next = nullptr;
  ASSERT_EQ(TlkOpenComEx(&next, L"RS232;port=COM45;speed=115200"), TLK_S_OK);
  EXPECT_NE(next, closed);
  Sentinel other;
  const TlkHandle neverHanded = reinterpret_cast<TlkHandle>(other.p());
  for (TlkHandle h : {closed, neverHanded}) {
    for (const NullHandleCase& c : kSessionExports) {
      Sentinel s;
      EXPECT_EQ(c.call(h, s), TLK_E_NOT_OPEN) << c.name;
      EXPECT_TRUE(s.Untouched()) << c.name;
    }
    TlkDetachThread(h);
    TlkCloseCom(h);
    char a[128] = {};
    char b[128] = {};
    EXPECT_EQ(TlkGetErrorMessage2(h, 0x80000101, a, sizeof a), TlkGetErrorMessage(0x80000101, b, sizeof b));
    EXPECT_STREQ(a, b);
  }
  EXPECT_TRUE(other.Untouched());
  // The session opened after the close still works (a raw exchange fails on
  // the silent line, with the line's code, not the closed-handle one).
  uint8_t answer[2];
  EXPECT_NE(TlkSendRecvPacket(next, 0xC0, nullptr, 0, answer, sizeof answer, 0), TLK_E_NOT_OPEN);
  TlkCloseCom(next);
}

// The names of the header's TLK_API functions whose first parameter is a
// TlkHandle (or CTlkCom*).
std::set<std::string> HandleTakingExports() {
  // The header is found from the path of this source: everything from the last "/tests/" on is
  // replaced, so /work/tests/session/a.cpp leads to /work/include/tlkcom.h. Taking the last match
  // keeps this right when a parent directory is also called tests. The path compiled in must
  // therefore still exist when the test runs.
  std::string path = __FILE__;
  path = path.substr(0, path.rfind("/tests/")) + "/include/tlkcom.h";
  // If the file cannot be opened the text stays empty and so does the returned set; the caller
  // checks for that.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string header = text.str();
  // Block comments go first, so that a declaration quoted in one is not counted and one between
  // two tokens does not prevent a match. The space put in their place keeps neighbouring words
  // apart.
  header = std::regex_replace(header, std::regex(R"(/\*[^*]*\*+(?:[^/*][^*]*\*+)*/)"), " ");
  std::set<std::string> names;
  // Excluding ';' and '(' before the name keeps a match inside one declaration. After the handle
  // type only an optional parameter name and then ',' or ')' may follow. A first parameter of type
  // TlkHandle*, as for an output, therefore does not match, because the '*' fits neither.
  const std::regex decl(R"(TLK_API[^;(]*\b(Tlk\w+)\s*\(\s*(?:TlkHandle|CTlkCom\s*\*)\s*\w*\s*[,)])");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), decl);
       it != std::sregex_iterator(); ++it) {
    // Group 1 is the function name alone; a name declared twice is stored once.
    names.insert((*it)[1]);
  }
  return names;
}

// The check runs in one direction, from the header to the table. A new export with a handle fails
// here until it gets a row above or is listed as an exception with a test of its own; a row whose
// name is not in the header is not reported.
TEST(SessionCallFrame, EveryHandleTakingExportIsCovered) {
  const std::set<std::string> exports = HandleTakingExports();
  // Without this stop an unreadable header would give an empty loop, and the test would pass
  // having compared nothing.
  ASSERT_FALSE(exports.empty()) << "public header not found next to the tests";
  std::set<std::string> covered(kFrameExceptions);
  for (const NullHandleCase& c : kSessionExports) covered.insert(c.name);
  for (const std::string& name : exports) {
    EXPECT_TRUE(covered.count(name)) << name << " takes a handle but has no NULL-handle row";
  }
}

TEST(SessionCallFrame, ObsoleteExportsIgnoreTheirArguments) {
  Sentinel s;
  // The result is the same with a NULL handle and no further arguments as with a full argument
  // list, so it does not depend on the handle rule of the table.
  EXPECT_EQ(TlkSendPacket(nullptr), TLK_E_OBSOLETE);
  EXPECT_EQ(TlkRecvResponse(nullptr), TLK_E_OBSOLETE);
  // With a handle-shaped pointer and arguments they neither touch it nor the buffers.
  TlkHandle bogus = reinterpret_cast<TlkHandle>(s.p());
  // The handle points into the block itself. An export that used it as a session would work on
  // 0xA5 bytes, and anything it stored there would be seen below.
  EXPECT_EQ(TlkSendPacket(bogus, 0x01, s.p(), 4), TLK_E_OBSOLETE);
  EXPECT_EQ(TlkRecvResponse(bogus, s.p(), 16), TLK_E_OBSOLETE);
  EXPECT_TRUE(s.Untouched());
}

TEST(SessionCallFrame, CloseNullHandleDoesNothing) {
  // Nothing is compared: the test passes when the call returns without crashing. Callers can thus
  // close a handle that a failed open has set to NULL.
  TlkCloseCom(nullptr);
}

TEST(SessionCallFrame, ErrorMessage2WithoutSessionMatchesErrorMessage) {
  // The last code has bit 31 clear, so the two functions are also compared for a value that is not
  // a failure.
  const uint32_t codes[] = {0x8000FFFB, 0x80000101, 0x80004005, 0x12345678};
  for (uint32_t code : codes) {
    // Both buffers start zeroed, so the string comparison is well defined even for a code that
    // stores no text.
    char a[128] = {};
    char b[128] = {};
    // The return values must agree as well as the texts, so a caller can use this function before
    // a session exists and handle its result in the same way.
    EXPECT_EQ(TlkGetErrorMessage2(nullptr, code, a, sizeof a),
              TlkGetErrorMessage(code, b, sizeof b))
        << std::hex << code;
    EXPECT_STREQ(a, b);
  }
}

TEST(SessionCallFrame, OpenWithNullOutputPointer) {
  // The connect string is well formed, so the error can only come from the missing place for the
  // handle.
  EXPECT_EQ(TlkOpenComEx(nullptr, L"RS232;port=COM1"), TLK_E_POINTER);
  EXPECT_EQ(TlkOpenCom(nullptr, 0, 9600, nullptr), TLK_E_POINTER);
}

}  // namespace
