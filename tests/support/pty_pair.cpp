// PtyPair and ScopedComMapping. See pty_pair.h.
#include "support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tlk::test {

// Opens a raw pseudo-terminal pair and points a COM variable of the environment at a path for a
// limited time. After a failed open both descriptors are -1, which the destructor, Flush and
// WaitSlaveReadable check before using them. The mapping saves the old value first and puts it
// back when destroyed.
PtyPair::PtyPair() {
  char name[256] = {};
  termios raw{};
  cfmakeraw(&raw);
  if (::openpty(&m_master, &m_slave, name, &raw, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
    m_master = m_slave = -1;
    return;
  }
  m_slavePath = name;
  ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
  ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
  ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
}

PtyPair::~PtyPair() {
  if (m_slave >= 0) ::close(m_slave);
  if (m_master >= 0) ::close(m_master);
}

void PtyPair::Flush() {
  if (m_slave >= 0) ::tcflush(m_slave, TCIOFLUSH);
}

bool PtyPair::WaitSlaveReadable(int timeoutMs) {
  if (m_slave < 0) return false;
  pollfd p{m_slave, POLLIN, 0};
  // poll also returns 1 for a hang-up or error alone, hence the POLLIN test.
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

ScopedComMapping::ScopedComMapping(int comNumber, const std::string& path)
    : m_comNumber(comNumber), m_name("TLK_COM" + std::to_string(comNumber)) {
  if (const char* old = std::getenv(m_name.c_str())) {
    // Tells a variable set to an empty string from an unset one.
    m_hadValue = true;
    m_oldValue = old;
  }
  ::setenv(m_name.c_str(), path.c_str(), 1);
}

ScopedComMapping::~ScopedComMapping() {
  if (m_hadValue) {
    ::setenv(m_name.c_str(), m_oldValue.c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

}  // namespace tlk::test
