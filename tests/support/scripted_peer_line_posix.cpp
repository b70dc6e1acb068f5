// The line of ScriptedPeer on POSIX: the pty master's non-blocking
// descriptor, polled with a wake-up pipe that Finish writes to.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "support/scripted_peer.h"

namespace tlk::test {

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

}  // namespace

ScriptedPeer::ScriptedPeer(const PtyPair& pty) : ScriptedPeer(pty.MasterFd()) {}

ScriptedPeer::ScriptedPeer(int masterFd) : m_fd(masterFd) {
  if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "ScriptedPeer: pipe2 failed";
  ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
}

ScriptedPeer::~ScriptedPeer() {
  if (m_started && !m_finished) Finish();
  for (int fd : m_wake) {
    if (fd >= 0) ::close(fd);
  }
}

void ScriptedPeer::Wake() {
  const char wake = 1;
  [[maybe_unused]] ssize_t ignored = ::write(m_wake[1], &wake, 1);
}

void ScriptedPeer::ReadUntil(size_t count, Clock::time_point deadline, Bytes* out) {
  uint8_t chunk[512];
  while (out->size() < count) {
    const size_t want = std::min(sizeof chunk, count - out->size());
    const ssize_t n = ::read(m_fd, chunk, want);
    if (n > 0) {
      out->insert(out->end(), chunk, chunk + n);
      std::lock_guard<std::mutex> guard(m_receivedLock);
      m_received.insert(m_received.end(), chunk, chunk + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return;  // the line is gone
    const int wait = MsLeft(deadline);
    if (wait == 0) return;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0 && Clock::now() >= deadline) return;
  }
}

bool ScriptedPeer::WriteAll(const uint8_t* bytes, size_t count, bool stoppable) {
  size_t sent = 0;
  while (sent < count) {
    if (stoppable && m_finishing.load()) return false;
    const ssize_t n = ::write(m_fd, bytes + sent, count - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // The line is full: wait until it drains (or, for a flood, Finish).
    pollfd p[2] = {{m_fd, POLLOUT, 0}, {m_wake[0], POLLIN, 0}};
    ::poll(p, stoppable ? 2 : 1, stoppable ? -1 : static_cast<int>(kDefaultTimeout.count()));
    if (!stoppable && (p[0].revents & POLLOUT) == 0) return false;
  }
  return true;
}

void ScriptedPeer::Pause(Clock::time_point deadline) {
  while (!m_finishing.load()) {
    const int wait = MsLeft(deadline);
    if (wait == 0) return;
    pollfd p{m_wake[0], POLLIN, 0};
    ::poll(&p, 1, wait);
  }
}

}  // namespace tlk::test
