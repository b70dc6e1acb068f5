// Authentication by challenge and response: byte for byte against a scripted
// V4 peer (the answer digest checked against one computed independently with
// Python's hashlib), and end to end against a password-protected tlk-sim
// board over a pty.
#include <gtest/gtest.h>

#include <string>

#include "memory/memory_support.h"

namespace tlk::test {
namespace {

// SHA-1(challenge 10..1F, SHA-1("Open Sesame"), challenge), from hashlib.
const Bytes kOpenSesameAnswer = {0x6B, 0x2C, 0x50, 0x68, 0x05, 0x64, 0x48, 0x7E, 0xAC, 0x41,
                                 0x67, 0x04, 0x5E, 0x54, 0x60, 0x16, 0xB9, 0xD5, 0x21, 0x4B};
// The same with the password 'x' * 128 (a longer one counts as its first 128).
const Bytes kLongPasswordAnswer = {0x6F, 0x06, 0x42, 0x1E, 0xED, 0x75, 0xCE, 0x41, 0x14, 0x81,
                                   0xB1, 0xBC, 0x9C, 0x19, 0xC5, 0x64, 0x4B, 0x1B, 0x0F, 0x5B};
// SHA-1("Open Sesame"): alone it answers any challenge.
const Bytes kOpenSesameDigest = {0xF9, 0x47, 0xA3, 0xDD, 0x1C, 0x00, 0xB4, 0xB2, 0xB6, 0x6E,
                                 0x05, 0xFC, 0x14, 0xD2, 0xD8, 0xE2, 0x8E, 0x29, 0x46, 0xFE};

// Both expected answers above were computed over these 16 bytes, so changing them means computing
// both constants again.
Bytes Challenge16() {
  Bytes c;
  for (uint8_t b = 0x10; b < 0x20; ++b) c.push_back(b);
  return c;
}

class AuthenticationExact : public ScriptedSession {
 protected:
  // Detection is scripted first, so what a test adds to the script comes after it on the wire.
  void SetUp() override { ScriptV4Detection(m_peer, 256, 0); }
};

// The bytes as the log's dumps write them: "%02X " each.
std::string DumpText(const Bytes& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) text += {kHex[b >> 4], kHex[b & 0x0F], ' '};
  return text;
}

std::string Hidden(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += "xx ";
  return text;
}

TEST_F(AuthenticationExact, AnswerIsTheDigestOverChallengePasswordDigestChallenge) {
  m_peer.Expect(V4Request(0x2C, {0x02})).Reply(V4Reply(Concat({Uleb(1), Challenge16()})));
  m_peer.Expect(V4Request(0x2D, Concat({{0x02}, kOpenSesameAnswer}))).Reply(V4FixedReply({0x02}));
  m_peer.Start();
  Open();
  uint8_t answer = 0xEE;
  EXPECT_EQ(TlkAuthenticate(m_handle, "Open Sesame", 0x02, &answer), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
  EXPECT_EQ(answer, 0x02);
}

// At every verbosity the log keeps the challenge, the answer digest, the
// password and its digest to itself; at the dump level the packets are
// there with those bytes as "xx" (their lengths kept) and everything else
// (the level asked for, the algorithm number, the target's answer) shown.
TEST_F(AuthenticationExact, LogHidesChallengeAndAnswerAtEveryVerbosity) {
  const int levels[] = {TLK_LOGLVL_BASIC, TLK_LOGLVL_NORMAL, TLK_LOGLVL_VERBOSE, TLK_LOGLVL_DETAIL,
                        TLK_LOGLVL_DUMP};
  for (size_t i = 0; i < std::size(levels); ++i) {
    m_peer.Expect(V4Request(0x2C, {0x02})).Reply(V4Reply(Concat({Uleb(1), Challenge16()})));
    m_peer.Expect(V4Request(0x2D, Concat({{0x02}, kOpenSesameAnswer}))).Reply(V4FixedReply({0x07}));
  }
  m_peer.Start();
  Open();
  PacketLog log;
  for (int level : levels) {
    TlkSetLogVerbosity(level);
    uint8_t answer = 0;
    EXPECT_EQ(TlkAuthenticate(m_handle, "Open Sesame", 0x02, &answer), TLK_S_OK) << level;
    const std::string text = log.Text();
    EXPECT_NE(text.find("AuthenticateV4(require:0x02)"), std::string::npos) << text;
    const Bytes challenge = Challenge16();
    // No three bytes in a row of any of them.
    for (const Bytes* secret : {&challenge, &kOpenSesameAnswer, &kOpenSesameDigest})
      for (size_t at = 0; at + 3 <= secret->size(); ++at)
        EXPECT_EQ(text.find(DumpText(Bytes(secret->begin() + at, secret->begin() + at + 3))),
                  std::string::npos)
            << "level " << level << ": " << text;
    EXPECT_EQ(text.find("Open Sesame"), std::string::npos) << text;
    if (level == TLK_LOGLVL_DUMP) {
      EXPECT_NE(text.find("Rx:01 " + Hidden(16) + "\n"), std::string::npos) << text;
      EXPECT_NE(text.find("Tx:02 " + Hidden(20) + "\n"), std::string::npos) << text;
      EXPECT_NE(text.find("Tx:02 \n"), std::string::npos) << text;
      EXPECT_NE(text.find("Rx:07 \n"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("xx"), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(AuthenticationExact, LongPasswordCountsAsItsFirst128Characters) {
  m_peer.Expect(V4Request(0x2C, {0x01})).Reply(V4Reply(Concat({Uleb(1), Challenge16()})));
  m_peer.Expect(V4Request(0x2D, Concat({{0x01}, kLongPasswordAnswer}))).Reply(V4FixedReply({0x01}));
  m_peer.Start();
  Open();
  uint8_t answer = 0;
  // 200 characters go in, but the scripted answer belongs to 128 of them. Hashing all 200 would
  // send a different 0x2D request and miss the script.
  EXPECT_EQ(TlkAuthenticate(m_handle, std::string(200, 'x').c_str(), 0x01, &answer), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());
}

TEST_F(AuthenticationExact, AlgorithmZeroNeedsNoAnswer) {
  // Algorithm 0 comes without a challenge, and the script ends here, so a 0x2D request would have
  // nothing to match.
  m_peer.Expect(V4Request(0x2C, {0x05})).Reply(V4Reply(Uleb(0)));
  m_peer.Start();
  Open();
  uint8_t answer = 0xEE;
  // The challenge request's own result: a success with the answer's status.
  EXPECT_EQ(TlkAuthenticate(m_handle, "", 0x05, &answer), TLK_RESULT(0x40));
  EXPECT_TRUE(m_peer.Finish());  // no 0x2D went out
  // No second reply arrived to supply a value, so the caller's byte keeps its preset.
  EXPECT_EQ(answer, 0xEE);
}

TEST_F(AuthenticationExact, ChallengesThisLibraryCannotAnswerSendNothingMore) {
  struct Case {
    const char* what;
    Bytes reply;
  };
  // The two lengths sit on either side of the only accepted one, 16, to catch a check that tests
  // just a minimum or a maximum.
  Bytes c15 = Challenge16();
  c15.pop_back();
  Bytes c17 = Challenge16();
  c17.push_back(0x20);
  // In the last case 0x81 has the ULEB128 continuation bit set but no byte follows, so the number
  // never ends.
  const Case cases[] = {
      {"15-byte challenge", Concat({Uleb(1), c15})},
      {"17-byte challenge", Concat({Uleb(1), c17})},
      {"unknown algorithm", Concat({Uleb(2), Challenge16()})},
      {"algorithm number cut short", {0x81}},
  };
  // Only challenge requests are scripted. All cases share one session, which also shows that a
  // refusal leaves it usable for the next call.
  for (const Case& c : cases) m_peer.Expect(V4Request(0x2C, {0x01})).Reply(V4Reply(c.reply));
  m_peer.Start();
  Open();
  for (const Case& c : cases) {
    uint8_t answer = 0;
    EXPECT_EQ(TlkAuthenticate(m_handle, "pw", 0x01, &answer), TLK_E_AUTH_ALGORITHM) << c.what;
  }
  EXPECT_TRUE(m_peer.Finish());
}

using AuthenticationNoTraffic = ScriptedSession;

// This fixture scripts no detection, so the peer expects no request at all.
TEST_F(AuthenticationNoTraffic, RefusalsBeforeAnyTraffic) {
  m_peer.Start();
  Open();
  uint8_t answer = 0;
  // A null password is an error, unlike the empty string, which other tests here pass as a real
  // password.
  EXPECT_EQ(TlkAuthenticate(m_handle, nullptr, 1, &answer), TLK_E_BUFFER_POINTER);
  // Locking and unlocking a feature succeed without asking the target.
  EXPECT_EQ(TlkLockFeature(m_handle, TLK_FEATURE_RECORDER), TLK_S_OK);
  EXPECT_EQ(TlkUnlockFeature(m_handle, TLK_FEATURE_RECORDER), TLK_S_OK);
  EXPECT_TRUE(m_peer.Finish());  // not even detection
}

TEST_F(AuthenticationExact, ShortChallengeAnswerIsNotReadFromStaleBytes) {
  // A first call leaves a full challenge in the library's buffer; the second
  // answer has only the algorithm number.
  m_peer.Expect(V4Request(0x2C, {0x01})).Reply(V4Reply(Concat({Uleb(1), Challenge16()})));
  // The board rejects this answer, which ends the first call with the 0x92 status but only after a
  // full challenge was received.
  m_peer.Expect(V4Request(0x2D, Concat({{0x01}, kOpenSesameAnswer}))).Reply(V4Error(0x92));
  // If the length of this reply were ignored, the 16 bytes of the first challenge would pass for a
  // new one and a second 0x2D request would go out.
  m_peer.Expect(V4Request(0x2C, {0x01})).Reply(V4Reply(Uleb(1)));
  m_peer.Start();
  Open();
  uint8_t answer = 0;
  EXPECT_EQ(TlkAuthenticate(m_handle, "Open Sesame", 0x01, &answer), TLK_RESULT(0x80000092));
  EXPECT_EQ(TlkAuthenticate(m_handle, "Open Sesame", 0x01, &answer), TLK_E_AUTH_ALGORITHM);
  EXPECT_TRUE(m_peer.Finish());
}

TEST(AuthenticationLegacy, LegacyTargetIsRefusedBeforeSending) {
  SimSession s(Board("legacy32"));
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  // Detection runs first so that its own requests are not counted in the comparison below.
  ASSERT_EQ(TlkDetect(s.handle(), nullptr), TLK_S_OK);
  const uint64_t before = s.target().RequestCount();
  uint8_t answer = 0;
  EXPECT_EQ(TlkAuthenticate(s.handle(), "pw", 1, &answer), TLK_E_V4_ONLY);
  EXPECT_EQ(s.target().RequestCount(), before);
}

tlksim::BoardConfig Protected(const std::string& password) {
  tlksim::BoardConfig c = Board("v4-protected");
  // The board is given only the digest of the password, not its text.
  c.passwordDigest = tlksim::PasswordDigest(password);
  return c;
}

TEST(AuthenticationSim, ServicesStayLockedUntilTheRightPasswordIsGiven) {
  SimSession s(Protected("correct horse"));
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  uint32_t value = 0;
  // The board answers 0x91 to a service that still needs authentication, and 0x92 to a proof it
  // refuses.
  const TlkResult needed = TLK_RESULT(0x80000091);
  EXPECT_EQ(TlkReadVar(s.handle(), &value, 0x20000100, 4), needed);

  uint8_t answer = 0xEE;
  EXPECT_EQ(TlkAuthenticate(s.handle(), "wrong horse", 1, &answer), TLK_RESULT(0x80000092));
  EXPECT_FALSE(s.target().Authenticated());
  EXPECT_EQ(TlkReadVar(s.handle(), &value, 0x20000100, 4), needed);

  // The same session recovers after a wrong password; no reopening is needed.
  EXPECT_EQ(TlkAuthenticate(s.handle(), "correct horse", 1, &answer), TLK_S_OK);
  EXPECT_EQ(answer, 1);
  EXPECT_TRUE(s.target().Authenticated());
  EXPECT_EQ(TlkReadVar(s.handle(), &value, 0x20000100, 4), TLK_S_OK);

  // An access level above what the password grants is refused.
  EXPECT_EQ(TlkAuthenticate(s.handle(), "correct horse", 9, &answer), TLK_RESULT(0x80000092));
}

TEST(AuthenticationSim, DumpsShowTheRandomChallengeAndTheAnswerAsHiddenBytes) {
  SimSession s(Protected("correct horse"));
  ASSERT_EQ(s.openResult(), TLK_S_OK);
  ASSERT_EQ(TlkDetect(s.handle(), nullptr), TLK_S_OK);
  PacketLog log;
  TlkSetLogVerbosity(TLK_LOGLVL_DUMP);
  uint8_t answer = 0;
  ASSERT_EQ(TlkAuthenticate(s.handle(), "correct horse", 3, &answer), TLK_S_OK);
  uint32_t value = 0;
  EXPECT_EQ(TlkReadVar(s.handle(), &value, 0x20000100, 4), TLK_S_OK);
  const std::string text = log.Text();
  // Each packet whole, the board's challenge and the answer hidden; the
  // read after it (base-relative address, size) is dumped as always.
  EXPECT_NE(text.find("Rx:01 " + Hidden(16) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Tx:03 " + Hidden(20) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Rx:03 \n"), std::string::npos) << text;
  EXPECT_NE(text.find("Tx:80 02 04 \n"), std::string::npos) << text;
}

TEST(AuthenticationSim, EmptyPasswordAndBoardsThatAskForNoProof) {
  {
    SimSession s(Protected(""));
    uint8_t answer = 0;
    // An empty password still goes through the challenge, because the board holds the digest of an
    // empty string.
    EXPECT_EQ(TlkAuthenticate(s.handle(), "", 2, &answer), TLK_S_OK);
    EXPECT_EQ(answer, 2);
  }
  {
    tlksim::BoardConfig c = Protected("pw");
    c.authAlgorithm = 0;
    SimSession s(c);
    uint8_t answer = 0xEE;
    // The password differs from the board's and is still accepted, as algorithm 0 asks for no
    // proof. The check is for success in general because the result carries the challenge reply's
    // own status.
    EXPECT_TRUE(TLK_SUCCEEDED(TlkAuthenticate(s.handle(), "anything", 1, &answer)));
    EXPECT_EQ(answer, 0xEE);
    uint32_t value = 0;
    EXPECT_EQ(TlkReadVar(s.handle(), &value, 0x20000100, 4), TLK_S_OK);
  }
  {
    tlksim::BoardConfig c = Protected("pw");
    // The password is right here, so the refusal comes from the challenge length alone.
    c.challengeLength = 20;
    SimSession s(c);
    uint8_t answer = 0;
    EXPECT_EQ(TlkAuthenticate(s.handle(), "pw", 1, &answer), TLK_E_AUTH_ALGORITHM);
  }
}

}  // namespace
}  // namespace tlk::test
