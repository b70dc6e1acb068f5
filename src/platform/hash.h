// CHash: a message digest of the platform's cryptography library, opened by
// algorithm name; CHashSHA1 is the SHA-1 form that authentication uses. One
// hash runs at a time per object: CreateHash, HashData (any number of
// times), FinishHash; HashBuffer does all three over one buffer.
//
// Threads: an object is used by one thread at a time (the session lock
// serialises authentication); distinct objects are independent.
#ifndef TLK_PLATFORM_HASH_H
#define TLK_PLATFORM_HASH_H

#include <cstddef>
#include <cstdint>

namespace tlk::platform {

// Status of OpenAlgorithm: 0 on success, else an NTSTATUS-shaped failure.
constexpr int32_t kHashStatusSuccess = 0;
constexpr int32_t kHashStatusNotFound = static_cast<int32_t>(0xC0000225);
constexpr int32_t kHashStatusInvalidParameter = static_cast<int32_t>(0xC000000D);

class CHash {
 public:
  // Opens `algorithmId` (e.g. L"SHA1") when it is not NULL.
  CHash(const wchar_t* algorithmId, const wchar_t* implementation, uint32_t flags);
  virtual ~CHash();

  CHash(const CHash&) = delete;
  CHash& operator=(const CHash&) = delete;

  // Closes first, then opens the algorithm; `implementation` and `flags`
  // choose nothing on this platform. Returns kHashStatusSuccess, or a
  // failure with the object closed.
  virtual int32_t OpenAlgorithm(const wchar_t* algorithmId, const wchar_t* implementation,
                                uint32_t flags);
  // Ends a hash in progress and closes the algorithm; idempotent.
  virtual void CloseAlgorithm();
  virtual bool IsOpen() const;
  // Starts a hash (dropping one in progress). Needs the algorithm.
  virtual bool CreateHash();
  virtual bool HashData(const void* data, size_t length);
  // Writes the digest (`length` must be the digest size, 20 for SHA-1) and
  // always ends the hash.
  virtual bool FinishHash(void* output, size_t length);
  virtual bool HashBuffer(void* output, size_t outputLength, const void* input,
                          size_t inputLength);

 private:
  void DestroyHash();

  const void* m_provider = nullptr;  // the library's algorithm object
  void* m_hash = nullptr;            // the library's digest context
};

class CHashSHA1 final : public CHash {
 public:
  CHashSHA1();
  static constexpr size_t kDigestSize = 20;
};

// Overwrites `length` bytes at `data` in a way the compiler cannot drop:
// for passwords and digests that must not outlive their use.
void SecureWipe(void* data, size_t length);

}  // namespace tlk::platform

#endif  // TLK_PLATFORM_HASH_H
