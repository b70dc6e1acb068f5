// The pseudo-terminal transport. The board keeps its own descriptor of the
// slave side, so the master never sees a hang-up between host sessions, and
// watches the slave's device node: when a host closes it, the slave's
// exclusive-open flag (which outlives the host's descriptor) is cleared so
// the next host can open the port. Used by one serving thread.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tlksim.h"

namespace tlksim {

namespace {

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

PtyTransport::PtyTransport() {
  m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_master < 0) throw SystemError("posix_openpt");
  char name[128];
  if (grantpt(m_master) != 0 || unlockpt(m_master) != 0 || ptsname_r(m_master, name, sizeof name) != 0) {
    int saved = errno;
    close(m_master);
    errno = saved;
    throw SystemError("pseudo-terminal setup");
  }
  m_path = name;
  m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_slave < 0) {
    int saved = errno;
    close(m_master);
    errno = saved;
    throw SystemError("open " + m_path);
  }
  termios tio{};
  if (tcgetattr(m_slave, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(m_slave, TCSANOW, &tio);
  }
  fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
  m_notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_notify >= 0 && inotify_add_watch(m_notify, name, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    close(m_notify);
    m_notify = -1;
  }
}

PtyTransport::~PtyTransport() {
  if (m_notify >= 0) close(m_notify);
  close(m_slave);
  close(m_master);
}

long PtyTransport::Read(uint8_t* buffer, size_t size, int timeoutMs) {
  pollfd fds[2] = {{m_master, POLLIN, 0}, {m_notify, POLLIN, 0}};
  int r = poll(fds, m_notify >= 0 ? 2 : 1, timeoutMs);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (m_notify >= 0 && (fds[1].revents & POLLIN)) {
    char events[4096];
    while (read(m_notify, events, sizeof events) > 0) {
    }
    ioctl(m_slave, TIOCNXCL);
  }
  if (fds[0].revents & POLLIN) {
    ssize_t n = read(m_master, buffer, size);
    if (n > 0) return n;
    if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return -1;
    return 0;
  }
  if (fds[0].revents & (POLLHUP | POLLERR)) {
    // No slave is open (cannot happen while ours is); do not spin.
    poll(nullptr, 0, timeoutMs);
  }
  return 0;
}

bool PtyTransport::Write(const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(m_master, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd fd{m_master, POLLOUT, 0};
    if (poll(&fd, 1, 200) <= 0) {
      // Nobody reads the line: drop the rest and what piled up unread.
      tcflush(m_slave, TCIFLUSH);
      return true;
    }
  }
  return true;
}

}  // namespace tlksim
