// The App's database lock: the workspace's one writing connection behind a
// Guarded mutex. Every commit on the connection waits first for a copy of the
// log under way (see LogKeeper::copy_turn), whoever holds the lock.
#pragma once

#include <memory>
#include <utility>

#include "db/connection.hpp"
#include "db/guarded.hpp"
#include "db/lock_order.hpp"
#include "db/log_keeper.hpp"

namespace db {

// One hold of the App's database lock (DatabaseLock::Lock): as Guarded's,
// and in builds that check the lock order, the rank it holds. While it is
// held, every commit on the connection waits for the keeper's copy under way
// first; the connection waits for nothing once it is let go, so that one taken
// out of the App (a test's) never asks a keeper that has ended.
class DatabaseHold {
  using Held = Guarded<std::unique_ptr<Connection>>;

 public:
  DatabaseHold(DatabaseHold&& other) noexcept
      : m_rank(std::move(other.m_rank)),
        m_lock(std::move(other.m_lock)),
        m_watched(std::exchange(other.m_watched, nullptr)) {}
  ~DatabaseHold() { stop_watching(); }
  bool poisoned() const { return m_lock.poisoned(); }
  std::unique_ptr<Connection>& operator*() { return *m_lock; }
  std::unique_ptr<Connection>* operator->() { return &*m_lock; }
  void unlock() {
    stop_watching();
    m_lock.unlock();
    m_rank.release();
  }

 private:
  friend class DatabaseLock;
  DatabaseHold(Held::Lock lock, RankHeld rank, LogKeeper& keeper) : m_rank(std::move(rank)), m_lock(std::move(lock)) {
    if (!*m_lock) return;
    m_watched = m_lock->get();
    wait_for_copies_before_commits(*m_watched, keeper);
  }
  void stop_watching() {
    if (m_watched) stop_waiting_for_copies(*std::exchange(m_watched, nullptr));
  }

  RankHeld m_rank;
  Held::Lock m_lock;  // let go before the rank
  // The connection held, which its holder may take out of the lock.
  Connection* m_watched = nullptr;
};

// What LogKeeper::stop_and_empty_log keeps until the process ends.
struct LogKeeper::Stopped {
  WriteTurn turn;
  DatabaseHold hold;
};

class DatabaseLock {
  using Held = Guarded<std::unique_ptr<Connection>>;

 public:
  using Lock = DatabaseHold;

  DatabaseLock(std::unique_ptr<Connection> conn, LogKeeper& keeper) : m_keeper(keeper), m_held(std::move(conn)) {}

  // Blocks until the lock is free. Check poisoned() before using the value.
  Lock lock() {
    // Turn before lock: a copier holds its turn, never the lock, or its
    // writes under the lock would wait for its own copy.
    RankHeld::check(&m_keeper, LockRank::log_turn);
    return Lock(m_held.lock(), RankHeld(&m_keeper, LockRank::database), m_keeper);
  }
  // As lock(), for long background work that waits for a copy of the log
  // under way to its end with the lock let go (see LogKeeper::copy_turn).
  Lock lock_after_copy() {
    RankHeld::check(&m_keeper, LockRank::log_turn);
    for (;;) {
      m_keeper.wait_until_copy_ends();
      Held::Lock held = m_held.lock();
      // A copy that began after the wait found the lock free before this
      // hold took it: let it go until the copy is over.
      if (!m_keeper.copy_under_way()) return Lock(std::move(held), RankHeld(&m_keeper, LockRank::database), m_keeper);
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
