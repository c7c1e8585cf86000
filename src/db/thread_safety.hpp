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
// Of two capabilities one thread may hold together, which it takes first.
// Clang checks the order where both are taken in one function's body.
#define CRM_ACQUIRED_BEFORE(...) CRM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define CRM_ACQUIRED_AFTER(...) CRM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define CRM_ASSERT_CAPABILITY(x) CRM_THREAD_ANNOTATION(assert_capability(x))
// Leaves one function's body unchecked. Each use says why the check cannot
// follow it.
#define CRM_NO_THREAD_SAFETY_ANALYSIS CRM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace db {

// A std::mutex the compiler knows as a capability. Waits on it go through a
// std::condition_variable_any (MutexLock::mutex), or a std::condition_variable
// (MutexLock::native) where a wait is frequent enough for its cost to show.
class CRM_CAPABILITY("mutex") Mutex {
 public:
  void lock() CRM_ACQUIRE() { m_mutex.lock(); }
  void unlock() CRM_RELEASE() { m_mutex.unlock(); }
  bool try_lock() CRM_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
  // Tells the check that this thread holds the mutex; checks nothing at run
  // time. Only for a holder whose type keeps the hold, where the check cannot
  // follow it (a hold handed out by value).
  void assume_held() const CRM_ASSERT_CAPABILITY(this) {}
  std::mutex& native() { return m_mutex; }

 private:
  std::mutex m_mutex;
};

// Holds `mutex` from its making to its end.
class CRM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) CRM_ACQUIRE(mutex) : m_mutex(mutex), m_native(mutex.native()) {}
  ~MutexLock() CRM_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For a condition's wait, which lets the mutex go and takes it back before
  // it returns: the holder holds it again when the wait ends. mutex() for a
  // condition_variable_any, native() for a condition_variable.
  Mutex& mutex() { return m_mutex; }
  std::unique_lock<std::mutex>& native() { return m_native; }
  // Lets the mutex go for a while, and takes it back.
  void unlock() CRM_RELEASE() { m_native.unlock(); }
  void lock() CRM_ACQUIRE() { m_native.lock(); }

 private:
  Mutex& m_mutex;
  std::unique_lock<std::mutex> m_native;
};

}  // namespace db
