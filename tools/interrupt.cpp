// Stop flag set by SIGINT/SIGTERM. The handler only writes the flag.
#include "interrupt.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace tlk {
namespace {

volatile sig_atomic_t g_stop = 0;
int g_depth = 0;  // StopSignals alive; only the outermost clears the flag

// Set while a StopSignals that ends the process on a second signal is the
// innermost one.
volatile sig_atomic_t g_secondSignalKills = 0;

// Paths of removeOnAbruptExit: a slot is used once its text is complete.
constexpr int kRemovalSlots = 8;
char g_removals[kRemovalSlots][PATH_MAX];
volatile sig_atomic_t g_removalUsed[kRemovalSlots] = {};

void removeRegisteredFiles() {
  for (int i = 0; i < kRemovalSlots; ++i)
    if (g_removalUsed[i]) ::unlink(g_removals[i]);
}

void onStopSignal(int sig) {
  if (g_stop && g_secondSignalKills) {
    removeRegisteredFiles();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  g_stop = 1;
}

// What ExitOnSignal's handler uses; set before the handler is installed.
int g_exitFd = -1;
std::string g_exitStderr;
std::string g_exitStdout;

// Continues after a short write from where it stopped. An error ends the output silently, since
// the caller is about to exit and has nowhere to report it.
void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void onExitSignal(int) {
  if (g_exitFd >= 0) ::ioctl(g_exitFd, TIOCNXCL);
  writeAll(STDOUT_FILENO, g_exitStdout);
  writeAll(STDERR_FILENO, g_exitStderr);
  removeRegisteredFiles();
  _exit(130);
}

}  // namespace

StopSignals::StopSignals(bool secondSignalKills) : m_oldSecondSignalKills(g_secondSignalKills != 0) {
  if (g_depth++ == 0) g_stop = 0;
  g_secondSignalKills = secondSignalKills ? 1 : 0;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a sleep ends at once
  sigaction(SIGINT, &sa, &m_oldInt);
  sigaction(SIGTERM, &sa, &m_oldTerm);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &m_oldInt, nullptr);
  sigaction(SIGTERM, &m_oldTerm, nullptr);
  g_secondSignalKills = m_oldSecondSignalKills ? 1 : 0;
  --g_depth;
}

bool stopRequested() { return g_stop != 0; }

ExitOnSignal::ExitOnSignal(int deviceFd, const std::string& stderrText, const std::string& stdoutText) {
  g_exitFd = deviceFd;
  g_exitStderr = stderrText;
  g_exitStdout = stdoutText;
  struct sigaction sa {};
  sa.sa_handler = onExitSignal;
  // Blocks other signals while the handler runs, so a SIGTERM during a SIGINT cannot start it
  // again and repeat the messages.
  sigfillset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &m_oldInt);
  sigaction(SIGTERM, &sa, &m_oldTerm);
}

ExitOnSignal::~ExitOnSignal() {
  sigaction(SIGINT, &m_oldInt, nullptr);
  sigaction(SIGTERM, &m_oldTerm, nullptr);
}

int removeOnAbruptExit(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kRemovalSlots; ++i) {
    if (g_removalUsed[i]) continue;
    std::memcpy(g_removals[i], path.c_str(), path.size() + 1);
    g_removalUsed[i] = 1;
    return i;
  }
  return -1;
}

void forgetOnAbruptExit(int slot) {
  if (slot >= 0 && slot < kRemovalSlots) g_removalUsed[slot] = 0;
}

// Compares device numbers instead of names, so a path that is a symbolic link to the device also
// matches.
int findOwnDescriptor(const std::string& path) {
  struct stat device {};
  if (path.empty() || ::stat(path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return -1;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (const dirent* e = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this directory scan
    // itself has open.
    if (end == e->d_name || *end != '\0' || fd == dirfd(fds)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device.st_rdev) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace tlk
