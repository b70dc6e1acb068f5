// The serial device service on Linux: termios2 (so that any baud rate can be
// set, with BOTHER where no B constant exists), exclusive open with O_NOCTTY,
// flock and TIOCEXCL, modem lines and break by ioctl, and reads and writes on
// a non-blocking descriptor bounded by the comm timeouts through poll(): no
// busy waiting and no fixed sleeps. The first wait of a read, while nothing
// has arrived, is instead a read on a second, blocking descriptor of the
// same device, which the line's read time (VTIME) bounds (see Receive).
// Drain watches the output queue at the pace of the line, then lets the
// driver finish the last byte. One thread at a time per device.
#include "platform/serial_port.h"
#include "platform/settings_store.h"

#include <asm/termbits.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tlk::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Owns one file descriptor.
class UniqueFd final {
 public:
  explicit UniqueFd(int fd = -1) : m_fd(fd) {}
  ~UniqueFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int Get() const { return m_fd; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// Errors by which a device says it has no such line or control.
bool IsUnsupportedControl(int error) {
  return error == ENOTTY || error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP ||
         error == ENOSYS || error == EIO;
}

struct BaudConstant {
  uint32_t rate;
  tcflag_t constant;
};

constexpr BaudConstant kBaudConstants[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// A budget beyond this (about 35 years) is no limit in practice; capping it
// keeps the deadline arithmetic inside the clock's range.
constexpr uint64_t kLongestBudgetMs = uint64_t{1} << 40;

// The line's read time (VTIME, in tenths of a second): a blocking read that
// finds nothing returns after it, empty.
constexpr cc_t kReadTimeTenths = 1;
constexpr int64_t kReadTimeMs = 100 * kReadTimeTenths;
// A blocking read is used only while this much of the budget is left beyond
// the read time: the kernel's timer may end it a few milliseconds late.
constexpr int64_t kReadTimeSlackMs = 25;

SteadyClock::time_point DeadlineAfter(uint64_t ms) {
  return SteadyClock::now() + std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kLongestBudgetMs)));
}

// Milliseconds from now until `deadline`, rounded up, at least 0.
int64_t MsUntil(SteadyClock::time_point deadline) {
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::microseconds(999)).count();
}

// Waits for `events` on `fd` for at most `timeoutMs` (-1: no limit).
// Returns the reported events, 0 on timeout; EINTR counts as a timeout of 0
// so that the caller recomputes its budget.
short WaitFor(int fd, short events, int64_t timeoutMs) {
  pollfd p{fd, events, 0};
  const int wait = timeoutMs < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeoutMs, 1 << 30));
  const int rc = ::poll(&p, 1, wait);
  return rc > 0 ? p.revents : 0;
}

class PosixSerialDevice final : public SerialDevice {
 public:
  // `readFd` (-1: none) is a blocking descriptor of the same device, for
  // the first wait of a read.
  PosixSerialDevice(int fd, int readFd) : m_fd(fd), m_readFd(readFd) {}
  ~PosixSerialDevice() override {
    // The exclusive flag belongs to the tty, not to this descriptor: clear it
    // so that the next opener is not refused once this one is gone.
    ::ioctl(m_fd.Get(), TIOCNXCL);
  }
  PosixSerialDevice(const PosixSerialDevice&) = delete;
  PosixSerialDevice& operator=(const PosixSerialDevice&) = delete;

  bool SetLineSettings(const SerialLineSettings& s) override {
    if (s.baudRate == 0 || s.dataBits < 5 || s.dataBits > 8 || s.parity > 4 || s.stopBits > 2) return false;
    termios2 tio{};
    if (::ioctl(m_fd.Get(), TCGETS2, &tio) != 0) return false;

    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXOFF | IXANY | INPCK | IGNPAR | IUCLC | IMAXBEL);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
    tio.c_cflag |= CREAD | CLOCAL;
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag |= kSizes[s.dataBits - 5];
    switch (s.parity) {
      case 1: tio.c_cflag |= PARENB | PARODD; break;
      case 2: tio.c_cflag |= PARENB; break;
      case 3: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
      case 4: tio.c_cflag |= PARENB | CMSPAR; break;
      default: break;
    }
    if (s.parity != 0 && s.parityCheck) tio.c_iflag |= INPCK;
    if (s.stopBits != 0) tio.c_cflag |= CSTOPB;
    if (s.ctsFlow) tio.c_cflag |= CRTSCTS;
    if (s.xonXoffOut) tio.c_iflag |= IXON;
    if (s.xonXoffIn) tio.c_iflag |= IXOFF;
    tio.c_cc[VSTART] = s.xonChar;
    tio.c_cc[VSTOP] = s.xoffChar;
    // A blocking read returns as soon as a byte is there, or empty after the
    // read time; the descriptor used for everything else is non-blocking
    // and returns at once either way.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = kReadTimeTenths;

    tcflag_t speed = BOTHER;
    for (const auto& b : kBaudConstants) {
      if (b.rate == s.baudRate) speed = b.constant;
    }
    tio.c_cflag |= speed;
    tio.c_ispeed = s.baudRate;
    tio.c_ospeed = s.baudRate;
    if (::ioctl(m_fd.Get(), TCSETS2, &tio) != 0) return false;

    // A driver may keep another rate than the one asked for: refuse that.
    termios2 now{};
    if (::ioctl(m_fd.Get(), TCGETS2, &now) != 0) return false;
    const double ratio = static_cast<double>(now.c_ospeed) / static_cast<double>(s.baudRate);
    if (ratio <= 0.97 || ratio >= 1.03) return false;
    m_baudRate = s.baudRate;
    m_readTimeSet = true;
    return true;
  }

  void SetTimeouts(const SerialTimeouts& timeouts) override { m_timeouts = timeouts; }

  bool SetDtr(bool on) override {
    int bits = TIOCM_DTR;
    if (::ioctl(m_fd.Get(), on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
    return IsUnsupportedControl(errno);
  }

  bool SetRts(bool on) override {
    int bits = TIOCM_RTS;
    if (::ioctl(m_fd.Get(), on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
    return IsUnsupportedControl(errno);
  }

  bool SetBreak(bool on) override {
    if (::ioctl(m_fd.Get(), on ? TIOCSBRK : TIOCCBRK) == 0) return true;
    return IsUnsupportedControl(errno);
  }

  bool Purge(bool input, bool output) override {
    if (!input && !output) return true;
    // Input alone is purged before every request: one look at the input
    // queue is cheaper than a flush, and mostly finds it empty.
    int waiting = 0;
    if (input && !output && ::ioctl(m_fd.Get(), FIONREAD, &waiting) == 0 && waiting == 0) return true;
    const int which = input && output ? TCIOFLUSH : (input ? TCIFLUSH : TCOFLUSH);
    return ::ioctl(m_fd.Get(), TCFLSH, which) == 0;
  }

  uint32_t Write(const void* data, uint32_t count) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    const SerialTimeouts t = m_timeouts;
    const bool limited = t.writeTotalMultiplier != 0 || t.writeTotalConstant != 0;
    const auto deadline =
        DeadlineAfter(static_cast<uint64_t>(t.writeTotalMultiplier) * count + t.writeTotalConstant);
    uint32_t sent = 0;
    while (sent < count) {
      const ssize_t n = ::write(m_fd.Get(), bytes + sent, count - sent);
      if (n > 0) {
        sent += static_cast<uint32_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return sent;
      const int64_t wait = limited ? MsUntil(deadline) : -1;
      if (wait == 0) return sent;
      const short ev = WaitFor(m_fd.Get(), POLLOUT, wait);
      if ((ev & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (ev & POLLOUT) == 0) return sent;
    }
    return sent;
  }

  bool Drain() override {
    uint32_t queued = 0;
    if (!OutputQueued(&queued)) return false;
    const SerialTimeouts t = m_timeouts;
    const bool limited = t.writeTotalMultiplier != 0 || t.writeTotalConstant != 0;
    const auto deadline =
        DeadlineAfter(static_cast<uint64_t>(t.writeTotalMultiplier) * queued + t.writeTotalConstant);
    // Twelve bit times per byte cover every framing of 5 to 8 data bits.
    const uint64_t byteUs = std::max<uint64_t>(1, 12000000u / m_baudRate);
    while (queued > 0) {
      int64_t pauseMs = static_cast<int64_t>(std::min<uint64_t>((byteUs * queued + 999) / 1000, 1000));
      if (limited) {
        const int64_t left = MsUntil(deadline);
        if (left == 0) return false;
        pauseMs = std::min(pauseMs, left);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      if (!OutputQueued(&queued)) return false;
    }
    // The queue is empty: wait for the transmitter itself, which the driver
    // bounds by a few character times.
    while (::ioctl(m_fd.Get(), TCSBRK, 1) != 0) {
      if (errno != EINTR) return IsUnsupportedControl(errno);
    }
    return true;
  }

  uint32_t Read(void* buffer, uint32_t count) override { return Receive(buffer, count, count); }

  uint32_t ReadAtLeast(void* buffer, uint32_t count, uint32_t capacity) override {
    return Receive(buffer, count, std::max(count, capacity));
  }

  bool WaitForInput(uint32_t ms) override {
    const auto deadline = DeadlineAfter(ms);
    for (;;) {
      const short ev = WaitFor(m_fd.Get(), POLLIN, MsUntil(deadline));
      // A line that hung up (a pty whose other end closed shows POLLIN as
      // well) or failed brings nothing more: waiting on would spin.
      if ((ev & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        m_gone = true;
        return false;
      }
      if ((ev & POLLIN) != 0) return true;
      if (MsUntil(deadline) == 0) return false;
    }
  }

  bool Gone() const override { return m_gone; }

 private:
  // Waits by the comm timeouts until `count` bytes have arrived. Every wait
  // comes before its read, and each read asks for all the room left
  // (`capacity` - bytes so far), so an answer that is complete when the
  // wait ends costs one wait and one read. While nothing has arrived and
  // the budget left holds the line's read time, the wait and the read are
  // one blocking read, which returns with the first bytes as they come: one
  // system call, and a quicker wake-up than a poll's. Should it come back
  // empty (nothing within the read time, or a line that hung up), the rest
  // of the call polls as before. Returns the bytes stored.
  uint32_t Receive(void* buffer, uint32_t count, uint32_t capacity) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    const SerialTimeouts t = m_timeouts;
    uint32_t got = 0;
    bool failed = false;
    // One read of what is there; false when the device failed or the other
    // end went away.
    auto take = [&]() {
      for (;;) {
        const ssize_t n = ::read(m_fd.Get(), bytes + got, capacity - got);
        if (n > 0) {
          got += static_cast<uint32_t>(n);
          return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        failed = true;  // end of file or a device error
        return false;
      }
    };

    if (count == 0) return 0;
    const bool intervalMax = t.readInterval == kSerialTimeoutMax;
    // Interval "return at once" with no totals: only what was there.
    if (intervalMax && t.readTotalMultiplier == 0 && t.readTotalConstant == 0) {
      take();
      return got;
    }
    // Interval and multiplier "return at once" with a constant: wait up to
    // the constant for the first byte, then return with what is there.
    const bool firstByteOnly = intervalMax && t.readTotalMultiplier == kSerialTimeoutMax &&
                               t.readTotalConstant != 0 && t.readTotalConstant != kSerialTimeoutMax;

    const bool totalLimit = t.readTotalMultiplier != 0 || t.readTotalConstant != 0;
    const uint64_t totalMs =
        firstByteOnly ? t.readTotalConstant
                      : static_cast<uint64_t>(t.readTotalMultiplier) * count + t.readTotalConstant;
    const auto deadline = DeadlineAfter(totalMs);
    const bool intervalLimit = t.readInterval != 0 && !intervalMax;
    auto lastByte = SteadyClock::now();
    bool blockingRead = m_readFd.Get() >= 0 && m_readTimeSet;

    while (got < count && !failed) {
      int64_t wait = -1;
      if (totalLimit) {
        wait = MsUntil(deadline);
        if (wait == 0) break;
      }
      if (blockingRead && got == 0 && (wait < 0 || wait >= kReadTimeMs + kReadTimeSlackMs)) {
        // Only the read time bounds a blocking read: should another opener
        // (root, or the owner of a pseudo-terminal's other end) have changed
        // it, this call polls. In an exchange the look falls in the time the
        // answer is still on its way, so that it does not delay it.
        if (!ReadTimeInEffect()) {
          blockingRead = false;
          continue;
        }
        const ssize_t n = ::read(m_readFd.Get(), bytes, capacity);
        if (n > 0) {
          got = static_cast<uint32_t>(n);
          if (firstByteOnly) break;
          if (intervalLimit) lastByte = SteadyClock::now();
        } else if (n < 0 && errno == EINTR) {
          // a signal: the budget is checked above
        } else if (n < 0 && errno != EAGAIN) {
          failed = true;  // a device error, or a pseudo-terminal whose other end closed
        } else {
          blockingRead = false;  // nothing within the read time, or the line hung up
        }
        continue;
      }
      if (intervalLimit && got > 0) {
        const int64_t gap = MsUntil(lastByte + std::chrono::milliseconds(t.readInterval));
        if (gap == 0) break;
        wait = wait < 0 ? gap : std::min(wait, gap);
      }
      const short ev = WaitFor(m_fd.Get(), POLLIN, wait);
      if (ev == 0) continue;  // timeout or signal: the budget is checked above
      const uint32_t before = got;
      if (!take()) break;
      if (got != before) {
        if (firstByteOnly) break;
        if (intervalLimit) lastByte = SteadyClock::now();
      } else if ((ev & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        break;  // no data and the line is gone: nothing more will come
      }
    }
    return got;
  }

  // True when the line is still in non-canonical mode with the read time
  // of SetLineSettings, which bounds a blocking read.
  bool ReadTimeInEffect() const {
    termios2 tio{};
    return ::ioctl(m_fd.Get(), TCGETS2, &tio) == 0 && (tio.c_lflag & ICANON) == 0 && tio.c_cc[VMIN] == 0 &&
           tio.c_cc[VTIME] == kReadTimeTenths;
  }

  // The bytes written but not yet sent; a device without an output queue
  // of its own has none.
  bool OutputQueued(uint32_t* queued) {
    int n = 0;
    if (::ioctl(m_fd.Get(), TIOCOUTQ, &n) != 0) {
      *queued = 0;
      return IsUnsupportedControl(errno);
    }
    *queued = n > 0 ? static_cast<uint32_t>(n) : 0;
    return true;
  }

  UniqueFd m_fd;
  UniqueFd m_readFd;  // blocking, reads only; -1 when the device could not be opened twice
  bool m_readTimeSet = false;  // the line settings, with the read time, are applied
  SerialTimeouts m_timeouts;
  bool m_gone = false;  // a wait saw the line hang up or fail
  uint32_t m_baudRate = 9600;  // of the last accepted line settings, never 0
};

// The open-failure side of the device service: the system's error of a
// failed open, translated once into a kind and words, with the process that
// holds a busy device and the group that owns a denied one.

// The command name of process `pid` from /proc, empty when unknown.
std::string ProcessName(int pid) {
  char comm[64] = {};
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, comm, sizeof comm - 1);
  ::close(fd);
  std::string text(comm, n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The process that holds the exclusive lock (flock) on the device file
// `st`, found in /proc/locks; 0 when none is listed.
int FindLockHolder(const struct stat& st) {
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0 && text.size() < (1u << 20);)
    text.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF": the device's major
  // and minor in hex, then the inode.
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(from, end - from);
    from = end + 1;
    if (line.find("FLOCK") == std::string::npos || line.find("->") != std::string::npos) continue;
    char type[16] = {}, mode[16] = {}, rw[16] = {}, id[64] = {};
    int pid = 0;
    if (std::sscanf(line.c_str(), "%*s %15s %15s %15s %d %63s", type, mode, rw, &pid, id) != 5) continue;
    if (std::strcmp(type, "FLOCK") == 0 && std::strcmp(id, want) == 0 && pid > 0) return pid;
  }
  return 0;
}

// Every process that has a descriptor on the character device `rdev`,
// found through /proc (a process of another user is not visible unless we
// run as root), in the order /proc lists them.
std::vector<int> FindDeviceHolders(dev_t rdev) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (const dirent* fdEntry = ::readdir(fds)) {
      if (fdEntry->d_name[0] == '.') continue;
      struct stat st {};
      if (::stat((fdDir + "/" + fdEntry->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
        found.push_back(static_cast<int>(pid));
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

// Names who keeps a busy device: the process that holds its lock (the one
// to ask to let go), then every other process that has it open, each on its
// own (the far end of a pseudo-terminal holds the device without owning it).
void DescribeHolders(const struct stat& st, SerialOpenFailure* why) {
  const int locker = FindLockHolder(st);
  std::vector<int> others = FindDeviceHolders(st.st_rdev);
  const auto named = [](int pid) {
    const std::string name = ProcessName(pid);
    return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
  };
  int holder = locker;
  if (holder == 0 && others.size() == 1) holder = others.front();
  others.erase(std::remove(others.begin(), others.end(), holder), others.end());
  if (holder != 0) {
    why->holderPid = holder;
    why->holderName = ProcessName(holder);
    why->detail += " by " + named(holder);
    if (holder == locker) why->detail += ", which holds its lock";
  }
  if (!others.empty()) {
    why->detail += holder != 0 ? "; also open in " : " (open in ";
    for (size_t i = 0; i < others.size() && i < 8; ++i) why->detail += (i > 0 ? ", " : "") + named(others[i]);
    if (others.size() > 8) why->detail += ", ...";
    if (holder == 0) why->detail += ")";
  }
}

// Fills `why` for a failed open() or flock() of `path` with errno `error`.
void DescribeOpenError(const std::string& path, int error, SerialOpenFailure* why) {
  why->osError = error;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
    case ENOTDIR:
      why->error = SerialOpenError::NotFound;
      why->detail = error == ENOENT || error == ENOTDIR ? "no such device" : "no such device (nothing behind the device file)";
      break;
    case EBUSY:
    case EWOULDBLOCK: {
      why->error = SerialOpenError::Busy;
      why->detail = "the device is in use";
      if (exists && S_ISCHR(st.st_mode)) DescribeHolders(st, why);
      break;
    }
    case EACCES:
    case EPERM:
    case EROFS: {
      why->error = SerialOpenError::AccessDenied;
      why->detail = "permission denied";
      if (exists) {
        char buffer[1024];
        group gr {};
        group* result = nullptr;
        if (::getgrgid_r(st.st_gid, &gr, buffer, sizeof buffer, &result) == 0 && result != nullptr) {
          why->group = result->gr_name;
          why->detail += " (the device belongs to group " + why->group + ")";
        }
      }
      break;
    }
    case EISDIR:
      why->error = SerialOpenError::NotATerminal;
      why->detail = "a directory, not a serial port";
      break;
    default:
      why->error = SerialOpenError::Other;
      why->detail = std::strerror(error);
      break;
  }
}

// A blocking, read-only descriptor of the device open as `fd`, reopened
// through /proc so that it is the same device whatever its path names now;
// -1 when that fails.
int OpenBlockingReader(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // Opened non-blocking, so that the open does not wait for a carrier.
  UniqueFd reader(::open(self.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (reader.Get() < 0) return -1;
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0 || ::fstat(reader.Get(), &b) != 0 || a.st_rdev != b.st_rdev) return -1;
  const int flags = ::fcntl(reader.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(reader.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  return reader.Release();
}

class PosixSerialSystem final : public SerialSystem {
 public:
  std::unique_ptr<SerialDevice> Open(const std::string& path) override { return OpenDevice(path, nullptr); }

  std::unique_ptr<SerialDevice> OpenDevice(const std::string& path, SerialOpenFailure* failure) override {
    SerialOpenFailure ignored;
    SerialOpenFailure& why = failure != nullptr ? *failure : ignored;
    why = SerialOpenFailure();
    if (path.empty()) {
      why.error = SerialOpenError::NotFound;
      why.detail = "no device path";
      return nullptr;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      DescribeOpenError(path, errno, &why);
      return nullptr;
    }
    UniqueFd owner(fd);
    if (!::isatty(fd)) {
      const int error = errno;
      why.error = SerialOpenError::NotATerminal;
      why.osError = error;
      why.detail = "not a terminal device (not a serial port)";
      return nullptr;
    }
    // flock is what keeps out a second opener even when it runs as root;
    // TIOCEXCL alone would not. The lock goes with the descriptor.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno == EWOULDBLOCK ? EBUSY : errno;
      // Closed first, so that the holders named are others, never this try.
      ::close(owner.Release());
      DescribeOpenError(path, error, &why);
      return nullptr;
    }
    // The second descriptor, for blocking reads, before TIOCEXCL would
    // refuse it; without one, reads poll.
    UniqueFd reader(OpenBlockingReader(fd));
    ::ioctl(fd, TIOCEXCL);
    return std::make_unique<PosixSerialDevice>(owner.Release(), reader.Release());
  }
};

}  // namespace

SerialSystem& SerialSystem::Default() {
  static PosixSerialSystem* const system = new PosixSerialSystem();  // never destroyed
  return *system;
}

std::string ComPortDevicePath(int comNumber) { return ComPortDevicePath(comNumber, nullptr); }

std::string ComPortDevicePath(int comNumber, ComPortSource* source) {
  ComPortSource ignored;
  ComPortSource& from = source != nullptr ? *source : ignored;
  from = ComPortSource::None;
  if (comNumber < 1) return std::string();
  const std::string number = std::to_string(comNumber);
  const char* mapped = std::getenv(("TLK_COM" + number).c_str());
  if (mapped != nullptr && *mapped != '\0') {
    from = ComPortSource::Environment;
    return mapped;
  }
  std::string stored;
  if (LookupComPortInStore(comNumber, &stored)) {
    from = ComPortSource::SettingsStore;
    return stored;
  }
  from = ComPortSource::Default;
  return "/dev/ttyS" + std::to_string(comNumber - 1);
}

}  // namespace tlk::platform
