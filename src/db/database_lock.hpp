// The App's database lock: the workspace's one writing connection behind a
// Guarded mutex. Every commit on the connection waits first for a copy of the
// log under way (see LogKeeper::copy_turn), whoever holds the lock, and every
// hold as it begins for a fenced one (LogKeeper::fenced_copy_turn).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "db/connection.hpp"
#include "db/failed_allocation.hpp"
#include "db/guarded.hpp"
#include "db/lock_order.hpp"
#include "db/log_keeper.hpp"

namespace db {

// One hold of the App's database lock (DatabaseLock::Lock): as Guarded's,
// and in builds that check the lock order, the rank it holds. While it is
// held, every commit on the connection waits for the keeper's copy under way
// first; the connection waits for nothing once it is let go, so that one taken
// out of the App (a test's) never asks a keeper that has ended.
//
// A failure that unwinds through a hold leaves the lock poisoned (see
// Guarded), but for one kind: an allocation that failed on the holder's
// thread during the hold. That is a shortage of the machine, not a fault of
// the holder's work, and every change of the holder's is in the connection's
// transaction: the hold rolls it back as it is let go, and the lock stays
// sound once the connection is back in autocommit with nothing half-written.
// A rollback that fails leaves the lock poisoned as any other failure does.
class DatabaseHold {
  using Held = Guarded<std::unique_ptr<Connection>>;

 public:
  DatabaseHold(DatabaseHold&& other) noexcept
      : m_rank(std::move(other.m_rank)),
        m_lock(std::move(other.m_lock)),
        m_watched(std::exchange(other.m_watched, nullptr)),
        m_exceptions(other.m_exceptions),
        m_failed_allocations(other.m_failed_allocations) {}
  ~DatabaseHold() {
    stop_watching();
    if (std::uncaught_exceptions() > m_exceptions) let_go_after_failed_allocation();
  }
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
    keeper.before_hold();
  }
  void stop_watching() {
    if (m_watched) stop_waiting_for_copies(*std::exchange(m_watched, nullptr));
  }
  // While a failure unwinds: lets the lock go unpoisoned when the failure is
  // an allocation's and nothing of the holder's is left open.
  void let_go_after_failed_allocation() noexcept {
    if (!m_lock.holds() || m_lock.poisoned() || failed_allocations_on_this_thread() == m_failed_allocations) return;
    Connection* conn = m_lock->get();
    if (!conn || roll_back_open_transaction(*conn)) m_lock.unlock();
  }

  RankHeld m_rank;
  Held::Lock m_lock;  // let go before the rank
  // The connection held, which its holder may take out of the lock.
  Connection* m_watched = nullptr;
  // Failures in flight and the thread's failed allocations as the hold began.
  int m_exceptions = std::uncaught_exceptions();
  std::uint64_t m_failed_allocations = failed_allocations_on_this_thread();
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

  DatabaseLock(std::unique_ptr<Connection> conn, LogKeeper& keeper) : m_keeper(keeper), m_held(std::move(conn)) {
    count_failed_allocations();
  }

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
