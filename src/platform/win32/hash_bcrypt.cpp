// CHash on Windows: the system's cryptography API (BCrypt), the algorithm
// opened by its name and the digest in a hash object whose buffer the
// object owns. The object's size is asked for with a buffer of its own,
// never with a NULL buffer: the answer to that differs between systems.
// See hash.h.
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <new>

#include "platform/hash.h"

namespace tlk::platform {

namespace {

BCRYPT_ALG_HANDLE AsAlgorithm(const void* provider) {
  return const_cast<void*>(provider);
}

// A hash in progress: the system's handle and the buffer it works in.
struct HashState {
  BCRYPT_HASH_HANDLE handle = nullptr;
  unsigned char* object = nullptr;
  ULONG objectSize = 0;
};

ULONG DwordProperty(BCRYPT_ALG_HANDLE algorithm, const wchar_t* name) {
  DWORD value = 0;
  ULONG written = 0;
  if (!BCRYPT_SUCCESS(BCryptGetProperty(algorithm, name, reinterpret_cast<PUCHAR>(&value),
                                        sizeof value, &written, 0)) ||
      written != sizeof value) {
    return 0;
  }
  return value;
}

}  // namespace

CHash::CHash(const wchar_t* algorithmId, const wchar_t* implementation, uint32_t flags) {
  if (algorithmId != nullptr) (void)OpenAlgorithm(algorithmId, implementation, flags);
}

CHash::~CHash() { CloseAlgorithm(); }

int32_t CHash::OpenAlgorithm(const wchar_t* algorithmId, const wchar_t* implementation,
                             uint32_t flags) {
  CloseAlgorithm();
  if (algorithmId == nullptr) return kHashStatusInvalidParameter;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  const NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, algorithmId, implementation, flags);
  if (!BCRYPT_SUCCESS(status)) return static_cast<int32_t>(status);
  m_provider = algorithm;
  return kHashStatusSuccess;
}

void CHash::CloseAlgorithm() {
  DestroyHash();
  if (m_provider != nullptr) {
    BCryptCloseAlgorithmProvider(AsAlgorithm(m_provider), 0);
    m_provider = nullptr;
  }
}

bool CHash::IsOpen() const { return m_provider != nullptr; }

void CHash::DestroyHash() {
  if (m_hash == nullptr) return;
  HashState* state = static_cast<HashState*>(m_hash);
  if (state->handle != nullptr) BCryptDestroyHash(state->handle);
  if (state->object != nullptr) {
    SecureWipe(state->object, state->objectSize);
    std::free(state->object);
  }
  delete state;
  m_hash = nullptr;
}

bool CHash::CreateHash() {
  if (m_provider == nullptr) return false;
  DestroyHash();
  const ULONG objectSize = DwordProperty(AsAlgorithm(m_provider), BCRYPT_OBJECT_LENGTH);
  if (objectSize == 0) return false;
  HashState* state = new (std::nothrow) HashState();
  if (state == nullptr) return false;
  state->object = static_cast<unsigned char*>(std::malloc(objectSize));
  state->objectSize = objectSize;
  if (state->object == nullptr ||
      !BCRYPT_SUCCESS(BCryptCreateHash(AsAlgorithm(m_provider), &state->handle, state->object,
                                       objectSize, nullptr, 0, 0))) {
    state->handle = nullptr;
    m_hash = state;
    DestroyHash();
    return false;
  }
  m_hash = state;
  return true;
}

bool CHash::HashData(const void* data, size_t length) {
  if (m_provider == nullptr || m_hash == nullptr) return false;
  if (data == nullptr && length > 0) return false;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  HashState* state = static_cast<HashState*>(m_hash);
  while (length > 0) {
    const ULONG piece = length > 0x40000000u ? 0x40000000u : static_cast<ULONG>(length);
    if (!BCRYPT_SUCCESS(BCryptHashData(state->handle, const_cast<PUCHAR>(p), piece, 0))) return false;
    p += piece;
    length -= piece;
  }
  return true;
}

bool CHash::FinishHash(void* output, size_t length) {
  if (m_provider == nullptr || m_hash == nullptr) return false;
  HashState* state = static_cast<HashState*>(m_hash);
  bool ok = output != nullptr && length == DwordProperty(AsAlgorithm(m_provider), BCRYPT_HASH_LENGTH);
  if (ok) {
    ok = BCRYPT_SUCCESS(BCryptFinishHash(state->handle, static_cast<PUCHAR>(output),
                                         static_cast<ULONG>(length), 0));
  }
  DestroyHash();
  return ok;
}

bool CHash::HashBuffer(void* output, size_t outputLength, const void* input, size_t inputLength) {
  return CreateHash() && HashData(input, inputLength) && FinishHash(output, outputLength);
}

CHashSHA1::CHashSHA1() : CHash(nullptr, nullptr, 0) {
  (void)OpenAlgorithm(BCRYPT_SHA1_ALGORITHM, nullptr, 0);
}

void SecureWipe(void* data, size_t length) {
  if (data != nullptr && length > 0) SecureZeroMemory(data, length);
}

}  // namespace tlk::platform
