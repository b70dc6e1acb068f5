// The protected memory of secrets. Single-threaded.
#include "secret.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "errors.h"

namespace tlk {
namespace {

// How many secrets hold memory, and whether the process was dumpable
// before the first of them took some.
int g_holders = 0;
int g_dumpableBefore = 1;

void hold() {
  if (g_holders++ > 0) return;
  const int before = prctl(PR_GET_DUMPABLE);
  g_dumpableBefore = before >= 0 ? before : 1;
  prctl(PR_SET_DUMPABLE, 0);
}

void letGo() {
  if (--g_holders > 0) return;
  prctl(PR_SET_DUMPABLE, g_dumpableBefore);
}

size_t pageRounded(size_t n) {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
  return (n + p - 1) / p * p;
}

void unmap(char* data, size_t length) {
  explicit_bzero(data, length);
  munlock(data, length);
  munmap(data, length);
}

}  // namespace

void Secret::reserve(size_t capacity) {
  if (capacity < m_mapped) return;  // the NUL after `capacity` bytes fits already
  const size_t length = pageRounded(capacity + 1);
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw ToolError(std::string("no memory for the password: ") + std::strerror(errno), errno);
  char* data = static_cast<char*>(p);
  // Memory left out of core dumps is the point of it: without that, none.
  if (madvise(data, length, MADV_DONTDUMP) != 0) {
    const int err = errno;
    munmap(data, length);
    throw ToolError(std::string("cannot keep the password out of core dumps: ") + std::strerror(err), err);
  }
  mlock(data, length);  // never swapped out, where RLIMIT_MEMLOCK allows it
  if (m_data == nullptr) {
    hold();
  } else {
    std::memcpy(data, m_data, m_size);
    unmap(m_data, m_mapped);
  }
  m_data = data;
  m_mapped = length;
  m_data[m_size] = '\0';
}

void Secret::append(const char* bytes, size_t length) {
  std::memcpy(tail(length), bytes, length);
  commit(length);
}

char* Secret::tail(size_t length) {
  if (length > SIZE_MAX / 2 - m_size) throw ToolError("the password is too long");
  if (m_size + length >= m_mapped) reserve(2 * (m_size + length));
  return m_data + m_size;
}

void Secret::commit(size_t n) {
  m_size += n;
  m_data[m_size] = '\0';
}

void Secret::truncate(size_t length) {
  if (length >= m_size) return;
  explicit_bzero(m_data + length, m_size - length);
  m_size = length;
}

void Secret::release() {
  if (m_data == nullptr) return;
  unmap(m_data, m_mapped);
  m_data = nullptr;
  m_size = 0;
  m_mapped = 0;
  letGo();
}

}  // namespace tlk
