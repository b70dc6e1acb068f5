// CHash on OpenSSL libcrypto: the algorithm is fetched by name through the
// EVP interface (EVP_MD_fetch), a hash is an EVP_MD_CTX.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/hash.h"

namespace tlk::platform {

namespace {

// EVP_MD_free takes a non-const pointer, while m_provider is stored as const void*, hence the
// const_cast.
EVP_MD* AsDigest(const void* provider) {
  return const_cast<EVP_MD*>(static_cast<const EVP_MD*>(provider));
}

}  // namespace

CHash::CHash(const wchar_t* algorithmId, const wchar_t* implementation, uint32_t flags) {
  // A constructor returns no status, so a failed open shows only through IsOpen().
  if (algorithmId != nullptr) (void)OpenAlgorithm(algorithmId, implementation, flags);
}

CHash::~CHash() { CloseAlgorithm(); }

int32_t CHash::OpenAlgorithm(const wchar_t* algorithmId, const wchar_t* /*implementation*/,
                             uint32_t /*flags*/) {
  // Closing comes before the argument checks, so a rejected name also leaves the object closed and
  // drops a hash in progress.
  CloseAlgorithm();
  if (algorithmId == nullptr) return kHashStatusInvalidParameter;
  // Algorithm names are plain ASCII.
  std::string name;
  for (const wchar_t* p = algorithmId; *p != L'\0'; ++p) {
    // The range check precedes the narrowing cast, so no wide character is cut down to a different
    // ASCII one. A 64-character name passes; a 65th character is refused.
    if (*p < 0x20 || *p > 0x7E || name.size() >= 64) return kHashStatusInvalidParameter;
    name.push_back(static_cast<char>(*p));
  }
  EVP_MD* digest = EVP_MD_fetch(nullptr, name.c_str(), nullptr);
  if (digest == nullptr) return kHashStatusNotFound;
  m_provider = digest;
  return kHashStatusSuccess;
}

void CHash::CloseAlgorithm() {
  DestroyHash();
  if (m_provider != nullptr) {
    EVP_MD_free(AsDigest(m_provider));
    m_provider = nullptr;
  }
}

bool CHash::IsOpen() const { return m_provider != nullptr; }

void CHash::DestroyHash() {
  if (m_hash == nullptr) return;
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_hash));
  m_hash = nullptr;
}

bool CHash::CreateHash() {
  if (m_provider == nullptr) return false;
  DestroyHash();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return false;
  if (EVP_DigestInit_ex(context, AsDigest(m_provider), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    return false;
  }
  // Stored only after a successful init, so a non-null m_hash is always ready for HashData.
  m_hash = context;
  return true;
}

bool CHash::HashData(const void* data, size_t length) {
  if (m_provider == nullptr || m_hash == nullptr) return false;
  // Null data with length 0 is accepted as empty input.
  if (data == nullptr && length > 0) return false;
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_hash), data, length) == 1;
}

bool CHash::FinishHash(void* output, size_t length) {
  if (m_provider == nullptr || m_hash == nullptr) return false;
  // EVP_DigestFinal_ex is not told the buffer's size, so the length must match beforehand: for
  // SHA-1, 20 passes, while 16 or 32 fails with nothing written.
  bool ok = output != nullptr &&
            length == static_cast<size_t>(EVP_MD_get_size(AsDigest(m_provider)));
  if (ok) {
    unsigned int written = 0;
    ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_hash), static_cast<unsigned char*>(output),
                            &written) == 1 &&
         written == length;
  }
  // Also reached after a wrong length, so another try needs CreateHash and all the data again.
  DestroyHash();
  return ok;
}

bool CHash::HashBuffer(void* output, size_t outputLength, const void* input,
                       size_t inputLength) {
  // If HashData fails, FinishHash is skipped and the context stays until the next CreateHash or
  // CloseAlgorithm frees it.
  return CreateHash() && HashData(input, inputLength) && FinishHash(output, outputLength);
}

CHashSHA1::CHashSHA1() : CHash(nullptr, nullptr, 0) { (void)OpenAlgorithm(L"SHA1", nullptr, 0); }

void SecureWipe(void* data, size_t length) {
  if (data != nullptr && length > 0) OPENSSL_cleanse(data, length);
}

}  // namespace tlk::platform
