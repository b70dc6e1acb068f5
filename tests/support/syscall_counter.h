// Test support: records the system calls the calling thread makes through
// the C library while recording is on, by defining the library's read,
// write, poll and ioctl wrappers in the program itself (they forward to the
// next definition, the C library's or a sanitizer's). Calls of other
// threads, and calls while recording is off, pass through unrecorded.
//
// Include this header in exactly one source file of a program: it defines
// the wrappers. Each recorded call is one line: "read", "write", "poll",
// "ppoll", "select" or "ioctl 0x540b" (the request in hex); the bytes
// written and the count of bytes read are kept as well.
//
// Threads: each thread records into its own list.
#ifndef TLK_TESTS_SUPPORT_SYSCALL_COUNTER_H
#define TLK_TESTS_SUPPORT_SYSCALL_COUNTER_H

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tlk::test {

struct SyscallLog {
  bool on = false;
  std::vector<std::string> calls;
  std::vector<uint8_t> written;  // the bytes of every write recorded
  size_t readBytes = 0;          // the bytes every recorded read returned
};

inline SyscallLog& ThreadSyscalls() {
  static thread_local SyscallLog log;
  return log;
}

// Records the calls of this thread from construction to destruction.
class SyscallRecording {
 public:
  SyscallRecording() {
    ThreadSyscalls().calls.clear();
    ThreadSyscalls().written.clear();
    ThreadSyscalls().readBytes = 0;
    ThreadSyscalls().on = true;
  }
  ~SyscallRecording() { ThreadSyscalls().on = false; }
  SyscallRecording(const SyscallRecording&) = delete;
  SyscallRecording& operator=(const SyscallRecording&) = delete;
  const std::vector<std::string>& Calls() const { return ThreadSyscalls().calls; }
  const std::vector<uint8_t>& Written() const { return ThreadSyscalls().written; }
  size_t ReadBytes() const { return ThreadSyscalls().readBytes; }
};

namespace syscall_detail {

inline void Note(const char* name) {
  SyscallLog& log = ThreadSyscalls();
  if (!log.on) return;
  log.on = false;  // the list may allocate; nothing below is recorded
  log.calls.emplace_back(name);
  log.on = true;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace syscall_detail
}  // namespace tlk::test

extern "C" {

ssize_t read(int fd, void* buffer, size_t count) {
  using Fn = ssize_t (*)(int, void*, size_t);
  static const Fn next = tlk::test::syscall_detail::Next<Fn>("read");
  tlk::test::syscall_detail::Note("read");
  const ssize_t n = next(fd, buffer, count);
  if (n > 0 && tlk::test::ThreadSyscalls().on) tlk::test::ThreadSyscalls().readBytes += static_cast<size_t>(n);
  return n;
}

ssize_t write(int fd, const void* buffer, size_t count) {
  using Fn = ssize_t (*)(int, const void*, size_t);
  static const Fn next = tlk::test::syscall_detail::Next<Fn>("write");
  tlk::test::syscall_detail::Note("write");
  const ssize_t n = next(fd, buffer, count);
  tlk::test::SyscallLog& log = tlk::test::ThreadSyscalls();
  if (n > 0 && log.on) {
    log.on = false;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    log.written.insert(log.written.end(), bytes, bytes + n);
    log.on = true;
  }
  return n;
}

int poll(struct pollfd* fds, nfds_t n, int timeout) {
  using Fn = int (*)(struct pollfd*, nfds_t, int);
  static const Fn next = tlk::test::syscall_detail::Next<Fn>("poll");
  tlk::test::syscall_detail::Note("poll");
  return next(fds, n, timeout);
}

int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
  using Fn = int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
  static const Fn next = tlk::test::syscall_detail::Next<Fn>("ppoll");
  tlk::test::syscall_detail::Note("ppoll");
  return next(fds, n, timeout, mask);
}

int select(int n, fd_set* in, fd_set* out, fd_set* error, struct timeval* timeout) {
  using Fn = int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*);
  static const Fn next = tlk::test::syscall_detail::Next<Fn>("select");
  tlk::test::syscall_detail::Note("select");
  return next(n, in, out, error, timeout);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
  using Fn = int (*)(int, unsigned long, void*);
  static const Fn next = tlk::test::syscall_detail::Next<Fn>("ioctl");
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (tlk::test::ThreadSyscalls().on) {
    char name[32];
    std::snprintf(name, sizeof name, "ioctl 0x%lx", request);
    tlk::test::syscall_detail::Note(name);
  }
  return next(fd, request, argument);
}

}  // extern "C"

#endif  // TLK_TESTS_SUPPORT_SYSCALL_COUNTER_H
