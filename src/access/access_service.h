// AccessService: authentication of a V4 target by SHA-1 challenge and
// response, and the feature locks of a connection shared through a plug-in.
// It owns the session's hash object.
//
// Threads: AuthenticateV4 runs in the core's record frame (session lock
// held), which also serialises the one hash object. The feature locks run
// without the session lock: they reach the transport, which passes them to
// a plug-in that each client thread reaches on its own.
#ifndef TLKCOM_ACCESS_ACCESS_SERVICE_H
#define TLKCOM_ACCESS_ACCESS_SERVICE_H

#include <cstdint>

#include "platform/hash.h"
#include "session/session_core.h"
#include "tlkcom.h"

namespace tlk {

class AccessService {
 public:
  explicit AccessService(SessionCore& core) : m_core(core) {}

  AccessService(const AccessService&) = delete;
  AccessService& operator=(const AccessService&) = delete;

  TlkResult AuthenticateV4(const char* password, uint8_t require, uint8_t* response);
  TlkResult LockFeature(int feature);
  TlkResult UnlockFeature(int feature);

  // Characters of the password that count.
  static constexpr size_t kMaxPasswordChars = 128;

 private:
  // The challenge-response steps after the challenge arrived; `answer`
  // receives `require` and the 20-byte digest. Wipes what it derived.
  TlkResult ComputeAnswer(const char* password, const uint8_t* challenge, size_t challengeLength,
                          uint8_t answer[21]);
  TlkResult ChangeFeatureLock(const char* name, int feature, bool lock);

  SessionCore& m_core;
  platform::CHashSHA1 m_hash;
};

}  // namespace tlk

#endif  // TLKCOM_ACCESS_ACCESS_SERVICE_H
