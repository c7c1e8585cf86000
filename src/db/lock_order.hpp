// The order in which one thread may take the App's turns and its database
// lock, checked in every build: a thread takes a rank only above every rank
// it already holds of the same App. Taken out of order, two threads can wait
// for each other for good (a copier of the log that takes the database lock
// waits for its own copy), so a check that fails ends the program at once,
// naming both ranks. The check is a few instructions on a list of this
// thread's ranks (three at most) beside each hold: no hot read shows it, and
// a build that checked only in debug builds let a wrong order pass every test.
#pragma once

namespace db {

enum class LockRank {
  none = 0,
  // The clock's pass and a large write beside the lock (LogKeeper::pass_turn).
  write_turn = 1,
  // A copy of the log beside the lock; every hold of the database lock takes
  // this rank before it waits for a copy under way, so no thread holds a copy
  // and the lock at once (LogKeeper::copy_turn).
  log_turn = 2,
  database = 3,
};

// The highest rank this thread holds of `owner`'s, none when it holds none.
LockRank highest_rank_held(const void* owner);

// A rank held by this thread from its making until it ends or is let go.
class RankHeld {
 public:
  RankHeld() = default;
  RankHeld(const void* owner, LockRank rank) { take(owner, rank); }
  RankHeld(RankHeld&& other) noexcept : m_owner(other.m_owner), m_rank(other.m_rank) { other.m_owner = nullptr; }
  RankHeld& operator=(RankHeld&& other) noexcept;
  RankHeld(const RankHeld&) = delete;
  RankHeld& operator=(const RankHeld&) = delete;
  ~RankHeld() { release(); }

  void release() {
    if (m_owner) let_go();
  }
  // Ends the program when this thread, holding `owner`'s ranks, may not take
  // `rank` now. Called before waiting for it, so a wrong order fails even
  // where it would not deadlock this time.
  static void check(const void* owner, LockRank rank);

 private:
  void take(const void* owner, LockRank rank);
  void let_go();

  const void* m_owner = nullptr;
  LockRank m_rank = LockRank::none;
};

}  // namespace db
