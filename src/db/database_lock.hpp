// The App's database lock: the workspace's one writing connection behind a
// Guarded mutex, whose every hold waits first for a copy of the log under way
// (see LogKeeper::copy_turn).
#pragma once

#include <memory>
#include <utility>

#include "db/connection.hpp"
#include "db/guarded.hpp"
#include "db/lock_order.hpp"
#include "db/log_keeper.hpp"

namespace db {

class DatabaseLock {
  using Held = Guarded<std::unique_ptr<Connection>>;

 public:
  // One hold of the lock: as Guarded's, and in builds that check the lock
  // order, the rank it holds.
  class Lock {
   public:
    Lock(Lock&&) noexcept = default;
    bool poisoned() const { return m_lock.poisoned(); }
    std::unique_ptr<Connection>& operator*() { return *m_lock; }
    std::unique_ptr<Connection>* operator->() { return &*m_lock; }
    void unlock() {
      m_lock.unlock();
      m_rank.release();
    }

   private:
    friend class DatabaseLock;
    Lock(Held::Lock lock, RankHeld rank) : m_rank(std::move(rank)), m_lock(std::move(lock)) {}

    RankHeld m_rank;
    Held::Lock m_lock;  // let go before the rank
  };

  DatabaseLock(std::unique_ptr<Connection> conn, LogKeeper& keeper) : m_keeper(keeper), m_held(std::move(conn)) {}

  // Blocks until no copy of the log is under way and the lock is free. Check
  // poisoned() before using the value.
  Lock lock() {
    // Turn before lock: a copier holds its turn, never the lock.
    RankHeld::check(&m_keeper, LockRank::log_turn);
    for (;;) {
      m_keeper.wait_for_copy();
      Held::Lock held = m_held.lock();
      // A copy that began after the wait found the lock free before this
      // hold took it: let it go until the copy is over.
      if (!m_keeper.copy_under_way()) return Lock(std::move(held), RankHeld(&m_keeper, LockRank::database));
      held.unlock();
    }
  }
  bool poisoned() const { return m_held.poisoned(); }
  // Whether another thread has asked for the lock and not yet got it.
  bool others_waiting() const { return m_held.others_waiting(); }
  // Whether some thread holds the lock at this moment (see Guarded::held_now).
  bool held_now() { return m_held.held_now(); }

 private:
  LogKeeper& m_keeper;
  Held m_held;
};

}  // namespace db
