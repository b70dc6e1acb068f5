// Authentication on V4 boards: 0x2C hands out a fresh random challenge for
// an access level (single use), 0x2D checks SHA-1(challenge, digest,
// challenge) against the board's password digest. A board without a
// password asks for no proof (algorithm 0).
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

#include "access.h"
#include "board.h"

namespace tlksim {

namespace {

constexpr uint8_t kCmdChallenge = 0x2C;
constexpr uint8_t kCmdAnswer = 0x2D;
constexpr uint8_t kStatusAuthNeeded = 0x91;
constexpr uint8_t kStatusPasswordInvalid = 0x92;
constexpr size_t kDigestSize = SHA_DIGEST_LENGTH;

// Only a digest of exactly 20 bytes counts as a password; Challenge, Answer and AccessAllows all
// decide by this test.
bool Protected(const BoardConfig& c) { return c.passwordDigest.size() == kDigestSize; }

// The one payload byte is the access level wanted. The reply holds the algorithm number, followed
// by the challenge bytes when a proof is required.
Reply Challenge(Board& board, const Request& r) {
  if (r.payload.size() != 1) return Reply::Error(status::kInvalidSize);
  const BoardConfig& c = board.config();
  AccessState& access = board.access();
  std::vector<uint8_t> out;
  if (!Protected(c)) {
    AppendUleb(out, 0);
    return Reply::Variable(out);
  }
  // A new challenge starts a new login.
  access.authenticated = false;
  access.level = 0;
  AppendUleb(out, c.authAlgorithm);
  if (c.authAlgorithm == 0) {
    access.authenticated = true;
    access.level = r.payload[0];
    access.challengePending = false;
    return Reply::Variable(out);
  }
  access.challenge.assign(c.challengeLength, 0);
  if (!access.challenge.empty() &&
      RAND_bytes(access.challenge.data(), static_cast<int>(access.challenge.size())) != 1) {
    return Reply::Error(status::kInvalidOperation);
  }
  access.challengePending = true;
  // Remembered because Answer must name the same level as the challenge it responds to.
  access.challengeRequire = r.payload[0];
  out.insert(out.end(), access.challenge.begin(), access.challenge.end());
  return Reply::Variable(out);
}

Reply Answer(Board& board, const Request& r) {
  // One level byte and the 20-byte SHA-1 result, 21 bytes in all.
  if (r.payload.size() != 1 + kDigestSize) return Reply::Error(status::kInvalidSize);
  const BoardConfig& c = board.config();
  AccessState& access = board.access();
  // These refusals come before the challenge is spent, so an answer naming the wrong level leaves
  // it pending.
  if (!Protected(c) || !access.challengePending || r.payload[0] != access.challengeRequire) {
    return Reply::Error(status::kInvalidOperation);
  }
  // The challenge is spent whatever the answer.
  access.challengePending = false;
  // The challenge goes on both sides of the digest. With 16 challenge bytes the hash covers 16 +
  // 20 + 16 = 52 bytes.
  std::vector<uint8_t> input(access.challenge);
  input.insert(input.end(), c.passwordDigest.begin(), c.passwordDigest.end());
  input.insert(input.end(), access.challenge.begin(), access.challenge.end());
  uint8_t expected[kDigestSize];
  SHA1(input.data(), input.size(), expected);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, and the + 1 skips the level byte.
  const bool match = CRYPTO_memcmp(expected, r.payload.data() + 1, kDigestSize) == 0;
  // A level above the board's maximum gets the same status as a wrong proof, even when the digest
  // matches.
  if (!match || access.challengeRequire > c.maxAccessLevel) {
    return Reply::Error(kStatusPasswordInvalid);
  }
  // This login lasts until the next accepted 0x2C, where Challenge clears both fields.
  access.authenticated = true;
  access.level = access.challengeRequire;
  return Reply::Fixed({access.level});
}

}  // namespace

bool AccessAllows(const Board& board, const Request& r) {
  const BoardConfig& c = board.config();
  // An unprotected board or a logged-in host passes for every command; the level is not consulted
  // here. Before login, Legacy commands are all refused, including those that V4 boards also
  // serve.
  if (!Protected(c) || board.access().authenticated) return true;
  if (r.generation != Generation::V4) return false;
  switch (r.command) {
    case 0x20:  // configuration parameters: detection
    case kCmdChallenge:
    case kCmdAnswer:
      return true;
    case 0x25:  // the recorder limits that detection asks for
      return r.payload.size() == 2 && r.payload[1] == 0x82;
    default:
      return false;
  }
}

uint8_t AuthenticationNeededStatus() { return kStatusAuthNeeded; }

void AddAccessCommands(CommandTable& table) {
  // Registered for V4 only, so Find returns null for both on older boards.
  table.Add(Generation::V4, kCmdChallenge, Challenge);
  table.Add(Generation::V4, kCmdAnswer, Answer);
}

std::vector<uint8_t> PasswordDigest(const std::string& password) {
  // The result is always kDigestSize bytes, the length Protected requires.
  std::vector<uint8_t> digest(kDigestSize);
  SHA1(reinterpret_cast<const uint8_t*>(password.data()), password.size(), digest.data());
  return digest;
}

}  // namespace tlksim
