// SHA-1 through the system's cryptography API (BCrypt), the digest that
// authentication proves the password with: the standard's test vectors, in
// one piece and in many, a wrong digest size, and an algorithm the system
// does not have.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/hash.h"

namespace {

std::string HexDigest(const unsigned char* digest) {
  std::string text;
  char two[3];
  for (int i = 0; i < 20; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    text += two;
  }
  return text;
}

TEST(BcryptSha1, StandardVectorsWholeAndInPieces) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  tlk::platform::CHashSHA1 hash;
  ASSERT_TRUE(hash.IsOpen());
  for (const Case& c : cases) {
    unsigned char digest[20] = {};
    ASSERT_TRUE(hash.HashBuffer(digest, sizeof digest, c.input.data(), c.input.size()));
    EXPECT_EQ(HexDigest(digest), c.digest) << c.input.size() << " bytes";
    ASSERT_TRUE(hash.CreateHash());
    for (size_t at = 0; at < c.input.size(); at += 7) {
      ASSERT_TRUE(hash.HashData(c.input.data() + at, std::min<size_t>(7, c.input.size() - at)));
    }
    ASSERT_TRUE(hash.FinishHash(digest, sizeof digest));
    EXPECT_EQ(HexDigest(digest), c.digest) << c.input.size() << " bytes in pieces";
  }
}

TEST(BcryptSha1, WrongSizesAndUnknownAlgorithmsFail) {
  tlk::platform::CHashSHA1 hash;
  unsigned char digest[32] = {};
  ASSERT_TRUE(hash.CreateHash());
  EXPECT_FALSE(hash.FinishHash(digest, 16));
  EXPECT_FALSE(hash.HashData("x", 1));  // the failed finish ended the hash
  EXPECT_FALSE(hash.HashData(nullptr, 1));
  tlk::platform::CHash unknown(nullptr, nullptr, 0);
  // The system's own failure: STATUS_NOT_FOUND on Windows, Wine answers
  // STATUS_NOT_IMPLEMENTED.
  EXPECT_LT(unknown.OpenAlgorithm(L"NO-SUCH-DIGEST", nullptr, 0), 0);
  EXPECT_FALSE(unknown.IsOpen());
  EXPECT_FALSE(unknown.CreateHash());
}

}  // namespace
