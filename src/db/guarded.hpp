// A value behind a mutex that remembers when a holder failed abnormally.
//
// When an exception unwinds through a held Lock, the lock is released with the
// poisoned mark set, and the mark stays for the rest of the process: the data
// may have been left half-changed, so later holders must not trust it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "db/thread_safety.hpp"

namespace db {

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : m_value(std::forward<Args>(args)...) {}

  class Lock {
   public:
    explicit Lock(Guarded& owner) : m_owner(&owner), m_hold(take(owner)), m_exceptions(std::uncaught_exceptions()) {}
    Lock(Lock&& other) noexcept = default;
    ~Lock() {
      if (m_hold.owns_lock() && std::uncaught_exceptions() > m_exceptions) m_owner->m_poisoned = true;
    }

    bool poisoned() const { return m_owner->m_poisoned; }
    // Whether this Lock still holds the mutex (not let go, nor moved from).
    bool holds() const { return m_hold.owns_lock(); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    void unlock() { m_hold.unlock(); }

   private:
    // Counted among the waiters from the ask until the mutex is held.
    static std::unique_lock<Mutex> take(Guarded& owner) {
      owner.m_waiting.fetch_add(1, std::memory_order_relaxed);
      std::unique_lock<Mutex> hold(owner.m_mutex);
      owner.m_waiting.fetch_sub(1, std::memory_order_relaxed);
      return hold;
    }
    // A Lock holds the mutex from its making until unlock(), but Guarded::lock
    // hands it out by value, where the check cannot follow the hold: the one
    // way to the value says so for it.
    T& value() {
      m_owner->m_mutex.assume_held();
      return m_owner->m_value;
    }

    Guarded* m_owner;
    std::unique_lock<Mutex> m_hold;
    int m_exceptions;
  };

  // Blocks until the lock is free. Check poisoned() before using the value.
  Lock lock() { return Lock(*this); }
  bool poisoned() const { return m_poisoned; }
  // Whether another thread has asked for the lock and not yet got it.
  bool others_waiting() const { return m_waiting.load(std::memory_order_relaxed) > 0; }
  // Whether some thread holds the lock at this moment. Probing takes the
  // mutex for an instant, so whoever takes it next sees every write this
  // thread made before asking. Never ask while this thread holds it.
  bool held_now() {
    std::unique_lock<Mutex> probe(m_mutex, std::try_to_lock);
    return !probe.owns_lock();
  }

 private:
  Mutex m_mutex;
  std::atomic<int> m_waiting{0};
  std::atomic<bool> m_poisoned{false};
  T m_value CRM_GUARDED_BY(m_mutex);
};

}  // namespace db
