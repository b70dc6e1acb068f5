// Lock annotations for clang's thread-safety analysis (-Wthread-safety,
// CMake option TLK_THREAD_SAFETY): which lock guards which member, which
// functions need a lock held, which take or release one. Other compilers
// see nothing of them.
//
//   TLK_CAPABILITY("mutex")   a class that is a lock
//   TLK_SCOPED_CAPABILITY     a class whose objects hold a lock for their scope
//   TLK_GUARDED_BY(lock)      a member read and written only under `lock`
//   TLK_REQUIRES(lock)        a function called only with `lock` held
//   TLK_EXCLUDES(lock)        a function called only without `lock` (it takes it)
//   TLK_ACQUIRE(...) / TLK_RELEASE(...)   a function that takes / releases
//   TLK_NO_THREAD_SAFETY_ANALYSIS         a function the analysis cannot follow
//
// Mutex and RecursiveMutex are the standard locks with annotations, and
// ScopedLock is std::lock_guard for any annotated lock, annotated itself
// (libstdc++ annotates neither its locks nor its guards).
//
// Threads: annotations only; no state.
#ifndef TLK_PLATFORM_THREAD_ANNOTATIONS_H
#define TLK_PLATFORM_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define TLK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TLK_THREAD_ANNOTATION(x)
#endif

#define TLK_CAPABILITY(x) TLK_THREAD_ANNOTATION(capability(x))
#define TLK_SCOPED_CAPABILITY TLK_THREAD_ANNOTATION(scoped_lockable)
#define TLK_GUARDED_BY(x) TLK_THREAD_ANNOTATION(guarded_by(x))
#define TLK_PT_GUARDED_BY(x) TLK_THREAD_ANNOTATION(pt_guarded_by(x))
#define TLK_REQUIRES(...) TLK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TLK_EXCLUDES(...) TLK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TLK_ACQUIRE(...) TLK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TLK_RELEASE(...) TLK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TLK_RETURN_CAPABILITY(x) TLK_THREAD_ANNOTATION(lock_returned(x))
#define TLK_NO_THREAD_SAFETY_ANALYSIS TLK_THREAD_ANNOTATION(no_thread_safety_analysis)

#include <mutex>

namespace tlk::platform {

// std::mutex and std::recursive_mutex as annotated locks (same behaviour).
class TLK_CAPABILITY("mutex") Mutex final {
 public:
  void lock() TLK_ACQUIRE() { m_mutex.lock(); }
  void unlock() TLK_RELEASE() { m_mutex.unlock(); }

 private:
  std::mutex m_mutex;
};

class TLK_CAPABILITY("mutex") RecursiveMutex final {
 public:
  void lock() TLK_ACQUIRE() { m_mutex.lock(); }
  void unlock() TLK_RELEASE() { m_mutex.unlock(); }

 private:
  std::recursive_mutex m_mutex;
};

template <class Lockable>
class TLK_SCOPED_CAPABILITY ScopedLock final {
 public:
  explicit ScopedLock(Lockable& lock) TLK_ACQUIRE(lock) : m_lock(lock) { m_lock.lock(); }
  ~ScopedLock() TLK_RELEASE() {
    if (m_held) m_lock.unlock();
  }
  // Lets go for a while (work outside the lock) and takes it again.
  void Unlock() TLK_RELEASE() {
    m_lock.unlock();
    m_held = false;
  }
  void Relock() TLK_ACQUIRE() {
    m_lock.lock();
    m_held = true;
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Lockable& m_lock;
  bool m_held = true;
};

}  // namespace tlk::platform

#endif  // TLK_PLATFORM_THREAD_ANNOTATIONS_H
