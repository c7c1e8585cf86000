// The holds of the database lock that one long run of work takes in turn:
// the lock is held from the start, and given up for a moment between two
// pieces of the work so that whoever waits for it (a window's call) gets in.
#pragma once

#include <memory>
#include <optional>

#include "db/app.hpp"
#include "db/hold_watch.hpp"

namespace db {

// Takes the lock when made and lets it go when it ends; each stretch between
// two breaks is a hold of its own in the hold report. Being long background
// work, each hold waits first for a copy of the log under way to its end, with
// the lock let go (see LogKeeper::copy_turn). One thread's.
class LockHolds {
 public:
  explicit LockHolds(App& app) : m_app(app) { take(); }
  LockHolds(const LockHolds&) = delete;
  LockHolds& operator=(const LockHolds&) = delete;

  // The workspace's connection, none when the lock is poisoned.
  Connection* conn() { return m_lock->poisoned() ? nullptr : (**m_lock).get(); }

  // Lets the lock go, hands it over to whoever waits (see `hand_over_lock`)
  // and takes it back: the connection to go on with, none when it came back
  // poisoned.
  Connection* give_way() {
    m_timed.reset();
    m_lock.reset();
    hand_over_lock(m_app);
    take();
    return conn();
  }

 private:
  void take() {
    m_lock.emplace(m_app.db.lock_after_copy());
    m_timed.emplace();
  }

  App& m_app;
  // The lock first: the timed hold ends before the lock is let go.
  std::optional<DatabaseLock::Lock> m_lock;
  std::optional<TimedHold> m_timed;
};

}  // namespace db
