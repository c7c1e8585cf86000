// Clang's thread-safety annotations, and a mutex that carries them, so that
// the compiler checks that a member marked CRM_GUARDED_BY(m) is touched only
// with `m` held. Other compilers read the annotations as nothing.
#pragma once

#include <mutex>

#if defined(__clang__)
#define CRM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CRM_THREAD_ANNOTATION(x)
#endif

#define CRM_CAPABILITY(name) CRM_THREAD_ANNOTATION(capability(name))
#define CRM_SCOPED_CAPABILITY CRM_THREAD_ANNOTATION(scoped_lockable)
#define CRM_GUARDED_BY(m) CRM_THREAD_ANNOTATION(guarded_by(m))
#define CRM_REQUIRES(...) CRM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CRM_ACQUIRE(...) CRM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CRM_RELEASE(...) CRM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CRM_TRY_ACQUIRE(...) CRM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define CRM_EXCLUDES(...) CRM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace db {

// A std::mutex the compiler knows as a capability. Waits on it go through a
// std::condition_variable_any.
class CRM_CAPABILITY("mutex") Mutex {
 public:
  void lock() CRM_ACQUIRE() { m_mutex.lock(); }
  void unlock() CRM_RELEASE() { m_mutex.unlock(); }
  bool try_lock() CRM_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

 private:
  std::mutex m_mutex;
};

// Holds `mutex` from its making to its end.
class CRM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) CRM_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~MutexLock() CRM_RELEASE() { m_mutex.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For a condition_variable_any's wait, which lets the mutex go and takes
  // it back before it returns: the holder holds it again when the wait ends.
  Mutex& mutex() { return m_mutex; }

 private:
  Mutex& m_mutex;
};

}  // namespace db
