// Authentication: command 0x2C asks for a challenge at an access level, 0x2D
// answers it. Algorithm 0 asks for no proof; algorithm 1 is SHA-1 over the
// challenge (16 bytes), SHA-1(password) and the challenge again. Neither the
// password nor its digest (which alone answers any challenge) is logged, and
// both are wiped from memory on every way out. The packet dumps show the
// challenge and the answer digest as "xx" bytes: together they would let
// anyone who reads the log try passwords offline.
#include "access/access_service.h"

#include <cstring>

#include "log/tlk_log.h"
#include "session/v4_encoding.h"

namespace tlk {

namespace {

constexpr uint8_t kCmdChallenge = 0x2C;
constexpr uint8_t kCmdAnswer = 0x2D;
// The answer to 0x2C: the algorithm number, then the challenge.
constexpr uint16_t kChallengeResponseSize = 256;
constexpr uint64_t kAlgorithmNone = 0;
constexpr uint64_t kAlgorithmSha1 = 1;
constexpr size_t kSha1ChallengeLength = 16;
constexpr size_t kDigestSize = platform::CHashSHA1::kDigestSize;
constexpr size_t kAnswerSize = 1 + kDigestSize;

// The secret bytes of the two exchanges: everything after the algorithm
// number in the answer to 0x2C (the number takes one byte for both known
// algorithms; a longer encoding only hides more), the digest after the
// `require` byte of 0x2D.
const SessionCore::SecretDumps kChallengeDumps{{}, {1, DumpSecret::kToEnd}};
const SessionCore::SecretDumps kAnswerDumps{{1, kDigestSize}, {}};

// Wipes a buffer when the scope ends, whichever way it ends.
class WipeOnExit {
 public:
  WipeOnExit(void* data, size_t length) : m_data(data), m_length(length) {}
  ~WipeOnExit() { platform::SecureWipe(m_data, m_length); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  void* m_data;
  size_t m_length;
};

}  // namespace

TlkResult AccessService::AuthenticateV4(const char* password, uint8_t require,
                                        uint8_t* response) {
  return m_core.Run(
      TLK_LOGSVC_SESSION, TLK_LOGLVL_BASIC, Preamble::kNone,
      [&]() -> TlkResult {
        if (password == nullptr) return TLK_E_BUFFER_POINTER;
        TlkResult hr = m_core.EnsureDetected();
        if (hr < 0) return hr;
        hr = m_core.EnsureV4();
        if (hr < 0) return hr;
        if (!m_hash.IsOpen()) return TLK_E_CRYPTO_INIT;

        // Cleared first, so that a short answer is never read from stale bytes.
        uint8_t challenge[kChallengeResponseSize] = {};
        WipeOnExit wipeChallenge(challenge, sizeof challenge);
        uint16_t received = 0;
        const TlkResult asked = m_core.SendRecvPacketV4(kCmdChallenge, &require, 1, challenge,
                                                        sizeof challenge, &received,
                                                        TLK_FEATURE_MEMORY, kChallengeDumps);
        if (asked < 0) return asked;

        const uint8_t* cursor = challenge;
        const uint8_t* end = challenge + received;
        bool truncated = false;
        const uint64_t algorithm = ULEBRead(&cursor, end, 1, &truncated);
        if (truncated) return TLK_E_AUTH_ALGORITHM;
        if (algorithm == kAlgorithmNone) return asked;
        if (algorithm != kAlgorithmSha1) return TLK_E_AUTH_ALGORITHM;
        const size_t challengeLength = static_cast<size_t>(end - cursor);
        if (challengeLength != kSha1ChallengeLength) return TLK_E_AUTH_ALGORITHM;

        uint8_t answer[kAnswerSize];
        WipeOnExit wipeAnswer(answer, sizeof answer);
        answer[0] = require;
        hr = ComputeAnswer(password, cursor, challengeLength, answer);
        if (hr < 0) return hr;
        // A NULL response byte makes the exchange refuse to start (E_POINTER).
        return m_core.SendRecvPacketV4(kCmdAnswer, answer, sizeof answer, response, 1, nullptr,
                                       TLK_FEATURE_MEMORY, kAnswerDumps);
      },
      "AuthenticateV4(require:0x%02x)", static_cast<unsigned>(require));
}

TlkResult AccessService::ComputeAnswer(const char* password, const uint8_t* challenge,
                                       size_t challengeLength, uint8_t answer[21]) {
  char copy[kMaxPasswordChars];
  uint8_t digest[kDigestSize];
  WipeOnExit wipeCopy(copy, sizeof copy);
  WipeOnExit wipeDigest(digest, sizeof digest);
  const size_t length = strnlen(password, kMaxPasswordChars);
  std::memcpy(copy, password, length);

  if (!m_hash.HashBuffer(digest, sizeof digest, copy, length) || !m_hash.CreateHash() ||
      !m_hash.HashData(challenge, challengeLength) || !m_hash.HashData(digest, sizeof digest) ||
      !m_hash.HashData(challenge, challengeLength) ||
      !m_hash.FinishHash(answer + 1, kDigestSize)) {
    return TLK_E_CRYPTO_INIT;
  }
  return TLK_S_OK;
}

TlkResult AccessService::LockFeature(int feature) {
  return ChangeFeatureLock("LockFeature", feature, true);
}

TlkResult AccessService::UnlockFeature(int feature) {
  return ChangeFeatureLock("UnlockFeature", feature, false);
}

TlkResult AccessService::ChangeFeatureLock(const char* name, int feature, bool lock) {
  // No session lock: the plug-in behind the transport serves each client
  // thread on its own.
  long result = TLK_E_FAIL;
  CTlkLogger record(m_core.Handle(), TLK_LOGSVC_SESSION, TLK_LOGLVL_DETAIL, &result, "%s", name);
  Transport* transport = m_core.GetTransport();
  result = transport != nullptr ? transport->LockFeature(feature, lock) : TLK_E_PORT_NOT_OPENED;
  return static_cast<TlkResult>(result);
}

}  // namespace tlk
