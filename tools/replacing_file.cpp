// Write beside, then rename. Single-threaded.
#include "replacing_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "interrupt.h"

namespace tlk {
namespace {

// Temporary names are ".NAME.tlk-XXXXXXXX" in the named file's folder:
// hidden, and recognisably ours should a SIGKILL leave one behind. NAME is
// cut so that the whole stays within a file name's limit.
constexpr size_t kMaxBaseInName = 200;
constexpr int kNameAttempts = 64;

std::string randomSuffix() {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  static unsigned counter = 0;
  unsigned char bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy yet (early at boot): the process and a counter, O_EXCL
    // catches a clash.
    const unsigned long mix = static_cast<unsigned long>(getpid()) * 2654435761u + ++counter;
    std::memcpy(bytes, &mix, sizeof mix < sizeof bytes ? sizeof mix : sizeof bytes);
  }
  std::string s;
  for (unsigned char b : bytes) s += kDigits[b % (sizeof kDigits - 1)];
  return s;
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& target) : m_target(target), m_final(target) {
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) m_inPlace = true;
  if (!exists) {
    // A dangling symbolic link is written through, as opening it would.
    struct stat link {};
    if (::lstat(target.c_str(), &link) == 0) m_inPlace = true;
  }
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") m_inPlace = true;

  if (m_inPlace) {
    m_path = target;
    m_fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0) throw ToolError("cannot write " + target + ": " + std::strerror(errno), errno);
    return;
  }
  std::string folder = dir;
  if (exists) {
    // Replacing needs the same right as writing into it.
    if (::access(target.c_str(), W_OK) != 0) throw ToolError("cannot write " + target + ": " + std::strerror(errno), errno);
    struct stat link {};
    if (::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      char real[PATH_MAX];
      if (::realpath(target.c_str(), real) == nullptr)
        throw ToolError("cannot write " + target + ": " + std::strerror(errno), errno);
      m_final = real;
      folder = m_final.substr(0, m_final.rfind('/'));
      if (folder.empty()) folder = "/";
    }
  }
  const std::string finalBase = m_final.substr(m_final.rfind('/') + 1);
  const std::string prefix =
      (folder == "/" ? "" : folder) + "/." + finalBase.substr(0, kMaxBaseInName) + ".tlk-";
  int error = 0;
  for (int attempt = 0; attempt < kNameAttempts && m_fd < 0; ++attempt) {
    m_path = prefix + randomSuffix();
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    error = errno;
    if (m_fd < 0 && error != EEXIST) break;
  }
  if (m_fd < 0) throw ToolError("cannot write " + target + ": " + std::strerror(error), error);
  m_pending = true;
  m_removalSlot = removeOnAbruptExit(m_path);
  if (exists) ::fchmod(m_fd, st.st_mode & 0777);
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : m_target(std::move(other.m_target)),
      m_final(std::move(other.m_final)),
      m_path(std::move(other.m_path)),
      m_fd(other.m_fd),
      m_inPlace(other.m_inPlace),
      m_pending(other.m_pending),
      m_removalSlot(other.m_removalSlot) {
  other.m_fd = -1;
  other.m_pending = false;
  other.m_removalSlot = -1;
}

ReplacingFile::~ReplacingFile() { discard(); }

int ReplacingFile::releaseDescriptor() {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}

void ReplacingFile::finish() {
  m_pending = false;
  forgetOnAbruptExit(m_removalSlot);
  m_removalSlot = -1;
}

void ReplacingFile::commit() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  if (!m_pending) return;
  // Synced first, so that a crash soon after leaves the old file or the
  // whole new one; a full disk may only show here.
  int error = 0;
  const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) error = errno;
  if (fd >= 0) ::close(fd);
  if (error == 0 && ::rename(m_path.c_str(), m_final.c_str()) != 0) error = errno;
  if (error != 0) {
    discard();
    throw OutputError(m_target, error);
  }
  finish();
}

bool ReplacingFile::commitAs(const std::string& other) {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  if (!m_pending) return false;
  if (::rename(m_path.c_str(), other.c_str()) != 0) {
    discard();
    return false;
  }
  finish();
  return true;
}

void ReplacingFile::discard() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  if (!m_pending) return;
  ::unlink(m_path.c_str());
  finish();
}

}  // namespace tlk
