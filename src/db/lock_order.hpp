// The order in which one thread may take the App's turns and its database
// lock, checked in builds that check it (debug builds, or any build made with
// CORVANTIS_CHECK_LOCK_ORDER): a thread takes a rank only above every rank it
// already holds of the same App. Taken out of order, two threads can wait for
// each other for good (a copier of the log that takes the database lock waits
// for its own copy), so a check that fails ends the program at once, naming
// both ranks.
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

#if !defined(NDEBUG) || defined(CORVANTIS_CHECK_LOCK_ORDER)
inline constexpr bool kLockOrderChecked = true;
#else
inline constexpr bool kLockOrderChecked = false;
#endif

// The highest rank this thread holds of `owner`'s, none when it holds none.
LockRank highest_rank_held(const void* owner);

// A rank held by this thread from its making until it ends or is let go. In
// builds that do not check the order it records nothing.
class RankHeld {
 public:
  RankHeld() = default;
  RankHeld(const void* owner, LockRank rank) {
    if constexpr (kLockOrderChecked) take(owner, rank);
  }
  RankHeld(RankHeld&& other) noexcept : m_owner(other.m_owner), m_rank(other.m_rank) { other.m_owner = nullptr; }
  RankHeld& operator=(RankHeld&& other) noexcept;
  RankHeld(const RankHeld&) = delete;
  RankHeld& operator=(const RankHeld&) = delete;
  ~RankHeld() { release(); }

  void release() {
    if (m_owner) let_go();
  }
  // A rank recorded and checked in every build, for work that checks its own
  // order (and for the order's tests).
  static RankHeld always(const void* owner, LockRank rank) {
    RankHeld held;
    held.take(owner, rank);
    return held;
  }

  // Ends the program when this thread, holding `owner`'s ranks, may not take
  // `rank` now. Called before waiting for it, so a wrong order fails even
  // where it would not deadlock this time.
  static void check(const void* owner, LockRank rank) {
    if constexpr (kLockOrderChecked) check_order(owner, rank);
  }

 private:
  static void check_order(const void* owner, LockRank rank);
  void take(const void* owner, LockRank rank);
  void let_go();

  const void* m_owner = nullptr;
  LockRank m_rank = LockRank::none;
};

}  // namespace db
