// The keeper of the workspace's write-ahead log: one object of the App that
// every long run of work and the clock ask. It holds the one policy of when
// the log is copied into the workspace file or its file cut, counts the long
// runs that keep the log short themselves, and gives the turns: the clock's
// pass against the large writes beside the lock, and a copy of the log against
// every write on the workspace's connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "db/lock_order.hpp"
#include "db/result.hpp"
#include "db/thread_safety.hpp"

namespace db {

class Connection;
class DatabaseHold;
class DatabaseLock;
class LogKeeper;

// What a copy of the log beside the lock found: the frames the log holds since
// it last started from the top, and those it could not copy yet (a reader
// still reads an older moment, or another checkpoint was running: then all).
struct LogCopy {
  std::int64_t frames = 0;
  std::int64_t left = 0;
  bool copied_all() const { return frames > 0 && left == 0; }
};

// How often a long run of work copies the log between its holds.
enum class LogPace {
  // Past kShortLogBytes, at most once every kShortLogEvery, and whenever when_grown would.
  timed,
  // For work of a second or two that rewrites the same pages in every hold
  // (a bulk change of leads writes four times the log of one hold, and its
  // copies twice a second were most of what it took beyond one hold): once
  // the file has grown past kGrownLogBytes and past its size at the last
  // copy. After a copy the log starts again from the top of the file and the
  // file grows only once the log holds more than it already does, so the log
  // is copied once for every file's worth written. Past kNearCapBytes (a log
  // that could not start again, or a file an earlier writer left long) it
  // also copies as `timed` does.
  when_grown,
};

// What the clock's upkeep does after its copy beside the lock.
enum class UpkeepStep {
  leave,      // nothing more this round
  empty_log,  // cut the log's file to nothing beside the lock
  // Copy again beside the lock what came during the copy, then, if writes
  // came meanwhile (the log would not start again from the top by itself),
  // the little left in a short hold of the lock: see LogPolicy::lock_for_the_rest.
  copy_under_lock,
};

// Every threshold that decides when the log is copied or cut, and the
// decisions made from them.
struct LogPolicy {
  // A long run of work copies the log between its holds once its file is past
  // this, and at most once every kShortLogEvery (LogPace::timed).
  static constexpr std::uintmax_t kShortLogBytes = 24u << 20;
  static constexpr auto kShortLogEvery = std::chrono::milliseconds(500);
  // See LogPace::when_grown.
  static constexpr std::uintmax_t kGrownLogBytes = 48u << 20;
  static constexpr std::uintmax_t kNearCapBytes = 56u << 20;
  // A log's file past this (twice the upkeep's cap) after a copy that took
  // the whole log is cut to nothing at once, beside the lock: only a reader
  // of an older moment or a large write makes it that long, and a file left
  // so long while writes go on never shrinks by itself. The cut holds SQLite's
  // write lock, and a write of the clock's pass that came meanwhile waited 50
  // to 150 ms for it: with the cap itself the figures' build cut the file
  // every few seconds, since its slices fill the file past the copies' pace by
  // a slice or two.
  static constexpr std::uintmax_t kCutLogBytes = 128u << 20;
  // The upkeep starts a log past this (about 64 MiB of 4 KiB pages) again
  // from the top while writes go on, once the copies beside the lock have
  // left at most kFramesLeftUnderLock pages (about 2 MiB: copied and synced
  // in a few milliseconds on a quiet disk): it copies them with the holds of
  // the lock fenced off (LogKeeper::fenced_copy_turn), so that no write comes
  // during the copy and the next one starts the log again.
  static constexpr std::int64_t kLogCapFrames = 16384;
  static constexpr std::int64_t kFramesLeftUnderLock = 512;
  // A fenced copy that outlasts the holds' wait for it (its syncs took
  // longer: on a disk shared with other work, 100 to 400 ms now and then) lets
  // them go on, and the log goes on growing: the next fenced copy has them
  // wait twice as long, up to kLongestFenceWait. Once a fenced copy failed so
  // at the longest wait too and the log is past kLogLastResortFrames (three
  // caps), the rest is copied under the lock whatever the disk, so that the
  // log never grows without end: every window then waits through the copy's
  // syncs. Writes back to back grow the log by a cap or two between two
  // rounds (four windows writing notes: 140 MiB a second), so its size alone
  // does not say the fences fail.
  static constexpr auto kLongestFenceWait = std::chrono::milliseconds(90);
  static constexpr std::int64_t kLogLastResortFrames = 3 * kLogCapFrames;
  // After a large write, how long its cut of the log is tried while someone
  // is in the way, and the pause between two tries: a poll's read that began
  // before the write committed ends within milliseconds, but the upkeep may
  // be copying the same long log (seconds on a busy disk).
  static constexpr auto kCutTrying = std::chrono::seconds(10);
  static constexpr auto kBetweenCutTries = std::chrono::milliseconds(25);
  // How long after a copy began a write on the workspace's connection waits
  // for it to end. A copy of a few megabytes ends within this, and the write
  // then meets none of its syncs. A longer copy (a long log, a busy disk:
  // up to 430 ms) is not waited for to its end: the database lock is held
  // while the write waits, and every window waited behind it. After the bound
  // the write goes on as it would with no turn at all, so a copy costs a write
  // at most this more than its sync cost it before.
  static constexpr auto kWriteWaitsForCopy = std::chrono::milliseconds(15);

  // Whether a long run of work copies the log now, its file holding `bytes`,
  // `since_copy` after its last copy (none yet: any time), when the file held
  // `copied_bytes`.
  static bool copy_due(LogPace pace, std::uintmax_t bytes, std::chrono::steady_clock::duration since_copy,
                       std::uintmax_t copied_bytes);
  // Whether a long run's copy that took the whole log also cuts its file.
  static bool cut_after_copy(std::uintmax_t bytes) { return bytes > kCutLogBytes; }
  // Whether a large write beside the lock copies and cuts the log it grew.
  static bool copy_after_large_write(std::uintmax_t bytes) { return bytes > kShortLogBytes; }
  // The upkeep's step after its copy beside the lock found `copy`, `quiet`
  // when nobody wrote since its last round.
  static UpkeepStep upkeep_step(const LogCopy& copy, bool quiet);
  // Whether the upkeep takes the lock to copy the rest of a long log, after
  // its first copy beside the lock found `first` and a second one, right
  // after it, `again`: writes came meanwhile and little is left.
  static bool lock_for_the_rest(const LogCopy& first, const LogCopy& again);
  // Whether the upkeep copies the `left` frames no copy has taken (none: not
  // known) fenced off or under the lock: only a few milliseconds' worth.
  static bool copy_the_rest(std::optional<std::int64_t> left) { return left && *left <= kFramesLeftUnderLock; }
  // How long the holds wait for a fenced copy after `failed_fences` fenced
  // copies in a row that writes came through.
  static std::chrono::steady_clock::duration fence_wait(int failed_fences);
  // Whether the rest of a log of `frames` is copied under the lock rather
  // than fenced off, after `failed_fences` such fenced copies.
  static bool copy_the_rest_under_lock(std::int64_t frames, int failed_fences);
  // How many steps of a copy beside the lock the upkeep makes in a round,
  // while each leaves too much for a short hold.
  static constexpr int kStepsARound = 4;

  // How long the upkeep tries for its copy's turn while holds keep the lock
  // (windows writing back to back leave only short gaps between their holds),
  // and the pause between two tries.
  static constexpr auto kTurnTrying = std::chrono::milliseconds(250);
  static constexpr auto kBetweenTurnTries = std::chrono::milliseconds(1);
  // At the engine's stop, how long the cut of the log waits for readers still
  // reading an older moment.
  static constexpr auto kStopTrying = std::chrono::seconds(5);
};

// A copy of the log beside the lock while every write on the workspace's
// connection waits: see LogKeeper::copy_turn. None when the turn was not free.
// The log is copied or cut only through a turn or a hold of the lock
// (LogKeeper::copy_under_lock), never beside both.
class LogCopyTurn {
 public:
  LogCopyTurn() = default;
  LogCopyTurn(LogCopyTurn&& other) noexcept;
  LogCopyTurn& operator=(LogCopyTurn&&) = delete;
  ~LogCopyTurn();
  explicit operator bool() const { return m_keeper != nullptr; }

  // Copies what the log holds beyond every reader's snapshot into the
  // workspace file, on `checkpointer` (a connection of the caller's own, see
  // open_checkpointer), and tells what it found. A passive copy: it waits for
  // no writer or reader, nor makes one wait. Call only on a turn that was free.
  // Errors: "error: The write-ahead log could not be copied into the
  // workspace file: " and the database's description (kDiskFull for a full disk).
  Result<LogCopy> copy(Connection& checkpointer) const;
  // Cuts the log's file to nothing once a copy has taken everything. The
  // log's pages otherwise stay in its file when it starts again from the top,
  // so a long run of writes (a first pull of 40,000 leads: half a gigabyte)
  // left that much on disk for good. With a reader or a writer in the way it
  // does nothing and waits for no one. While it syncs and cuts the file it
  // holds SQLite's write lock (100 to 500 ms for a long log on a busy disk),
  // so a write under the database lock that comes meanwhile waits for it:
  // call it once writing is quiet, or only after a log outgrew its file.
  // Errors: "error: The write-ahead log could not be emptied: " and the
  // database's description.
  Result<void> empty(Connection& checkpointer) const;
  // Whether nothing was committed on the workspace's connection since the
  // turn began: a fenced copy's holds waited it out (LogKeeper::fenced_copy_turn).
  bool nothing_committed_since() const;

 private:
  friend class LogKeeper;
  LogCopyTurn(LogKeeper& keeper, RankHeld rank, std::int64_t commits)
      : m_keeper(&keeper), m_rank(std::move(rank)), m_commits(commits) {}

  LogKeeper* m_keeper = nullptr;
  RankHeld m_rank;
  std::int64_t m_commits = 0;  // the keeper's commits as the turn began
};

// The turn of the clock's pass or of a large write beside the lock: see
// LogKeeper::pass_turn. None when the turn was not free.
class WriteTurn {
 public:
  WriteTurn(WriteTurn&&) noexcept = default;
  explicit operator bool() const { return m_hold.owns_lock(); }

 private:
  friend class LogKeeper;
  WriteTurn(std::unique_lock<Mutex> hold, RankHeld rank) : m_rank(std::move(rank)), m_hold(std::move(hold)) {}

  RankHeld m_rank;
  std::unique_lock<Mutex> m_hold;  // let go before the rank
};

class LogKeeper {
 public:
  LogKeeper() = default;
  LogKeeper(const LogKeeper&) = delete;
  LogKeeper& operator=(const LogKeeper&) = delete;

  // ---- Who keeps the log short -------------------------------------------
  // A long run of writes in holds keeps the log short itself between its
  // holds (ShortLog), counted from its start to its end: meanwhile the
  // clock's upkeep leaves the log to it. A copy there as well synced the disk
  // under one of the work's holds: a single page of its write then waited for
  // the file system (a hold of the figures' build of 58 ms, against 12 ms for
  // the others).
  void keeper_started() { m_keepers.fetch_add(1); }
  void keeper_ended() { m_keepers.fetch_sub(1); }
  bool upkeep_copies() const { return m_keepers.load() == 0; }

  // ---- The clock's pass and the large writes beside the lock ---------------
  // The clock's pass and the figures' large writes beside the lock (the lead
  // search, the statistics: seconds each on a large workspace) take turns.
  // Every write of the pass waited for SQLite's write lock while the pass
  // held the database lock, and every window waited behind the pass (holds
  // of up to 600 ms). The pass's turn is none while a large write runs: the
  // clock then leaves its pass to a later round rather than wait. A large
  // write's turn waits for a pass (or the upkeep's hold) already running.
  // Taken before the database lock. Thread-safe.
  WriteTurn pass_turn();
  WriteTurn large_write_turn();

  // ---- A copy of the log against the holds of the database lock ------------
  // While a copy syncs the disk, a single page written to the log by another
  // thread waited 10 to 120 ms for the file system, with the database lock
  // held and every window behind it. So a copy and the holds take turns:
  // - A copy's turn is none while anyone holds the lock (the copy is left to
  //   a later gap: a hold that began before it may be writing already), or
  //   while another copy runs.
  // - Every commit on the workspace's connection, whoever holds the lock (a
  //   window's call, a bulk change's slice, a pull's chunk, the figures'
  //   build), first waits for a copy under way, for at most
  //   LogPolicy::kWriteWaitsForCopy from the copy's start (see
  //   wait_for_copies_before_commits). A hold that only reads waits for
  //   nothing: reading meets no sync, and when every hold waited for every
  //   copy before it took the lock, a window's poll waited up to 433 ms
  //   during the figures' build.
  // - Long background work in holds (LockHolds: the clock's pass, a campaign
  //   started by hand) waits for a copy under way to its end before each
  //   hold, with the lock let go (DatabaseLock::lock_after_copy): nobody
  //   waits behind it meanwhile.
  // Taken with neither the database lock nor another turn of this rank held
  // (a copier's writes under the lock would wait for its own copy).
  // Thread-safe.
  LogCopyTurn copy_turn(DatabaseLock& db);
  // As copy_turn, tried again while the turn is not free, until `trying` has
  // passed (LogPolicy::kBetweenTurnTries apart); none when it never was.
  LogCopyTurn copy_turn_within(DatabaseLock& db, std::chrono::steady_clock::duration trying);
  // A turn made in a gap of its own, for holds that leave none (windows and
  // writes back to back): waits for the lock in line as a window's call does,
  // begins the copy while it holds it, and lets it go at once, so that the
  // holds after it meet the copy as they meet any other. None only while
  // another copy is under way.
  LogCopyTurn copy_turn_after_hold(DatabaseLock& db);
  // As copy_turn_after_hold, and every hold of the lock that begins while the
  // copy runs waits for it before its first statement, a read as well as a
  // write, for at most `holds_wait` from the copy's start, or the bound of
  // every write (bound_write_waits) when that is longer (see before_hold; the
  // upkeep's is LogPolicy::fence_wait). A write's snapshot then begins after the copy: SQLite
  // starts the log again from the top only for a write whose snapshot found
  // it wholly copied, so a write that waited at its commit alone appended to
  // the log it had begun on. A copy that took all the log with nothing
  // committed meanwhile (LogCopyTurn::nothing_committed_since) leaves it to
  // start again at the next write, and the lock was held only for a moment,
  // never through the copy's disk syncs.
  LogCopyTurn fenced_copy_turn(DatabaseLock& db, std::chrono::steady_clock::duration holds_wait);

  // ---- Copies under the database lock --------------------------------------
  // With the lock held (`held`, of this keeper's App) no write on the
  // workspace's connection comes meanwhile, so a copy that takes the whole
  // log leaves it to start again from the top at the next write. A window
  // waits through the copy and its syncs: copy only what little is left
  // (frames_left), and only when a fenced copy cannot take it.
  // Errors: as LogCopyTurn::copy.
  Result<LogCopy> copy_under_lock(DatabaseHold& held, Connection& checkpointer);
  // The frames the log holds that no copy has taken yet, from the log's
  // length at the last commit on the workspace's connection and what the
  // last copy took. Exact under the lock once the workspace's connection
  // wrote last; none when another connection wrote after it (the log is then
  // longer than its last commit says) or no copy was made of this log yet.
  std::optional<std::int64_t> frames_left() const;
  // The most frames one copy under the lock has taken, for tests.
  std::int64_t most_copied_under_lock() const { return m_most_copied_under_lock.load(); }
  // For the workspace's connection as it commits (wait_for_copies_before_commits):
  // the frames its log holds now.
  void note_log_frames(std::int64_t frames) { m_log_frames.store(frames); }
  // The log's frames at the last commit on the workspace's connection.
  std::int64_t log_frames() const { return m_log_frames.load(); }
  // The workspace's connection copies its log inside its own commits (no
  // checkpointer could be opened, see checkpoint_inside_commits).
  void copy_inside_commits() { m_inside_commits.store(true); }
  bool copies_inside_commits() const { return m_inside_commits.load(); }

  // ---- The engine's stop ---------------------------------------------------
  // Once nothing is left to answer: waits for the clock's pass or a large
  // write beside the lock under way, takes the database lock of `db` for the
  // rest of the process (nothing is written after it), copies the whole log
  // into the file and cuts its file to nothing on `checkpointer`, waiting up
  // to LogPolicy::kStopTrying for readers still in it. Gives the turn and the
  // hold, to be kept until the process ends. Errors: as LogCopyTurn::copy and
  // LogCopyTurn::empty, and "error: The write-ahead log could not be emptied:
  // readers kept reading." when readers stayed in the way.
  struct Stopped;
  Result<Stopped> stop_and_empty_log(DatabaseLock& db, Connection& checkpointer);

  // For a commit on the workspace's connection: waits while a copy is under
  // way, until it ends or the bound from its start has passed. With no copy
  // under way this is one atomic read.
  void before_write() {
    m_commits.fetch_add(1);
    if (m_copying.load()) wait_for_copy(Waiter::write);
  }
  // For a hold of the database lock as it begins, before its first
  // statement: waits while a fenced copy is under way (fenced_copy_turn),
  // until it ends or its bound from its start has passed. With no copy
  // fenced off this is one atomic read.
  void before_hold() {
    if (m_fenced.load()) wait_for_fenced_copy();
  }
  // For DatabaseLock::lock_after_copy: waits while a copy is under way (at
  // once when none), and tells whether one began since.
  void wait_until_copy_ends() {
    if (m_copying.load()) wait_until_copied();
  }
  bool copy_under_way() const { return m_copying.load(); }
  // How many holders (or their writes) wait for a copy under way right now,
  // how many writes ever waited for one at their commit, and how many holds
  // for a fenced copy before their first statement.
  int holders_waiting() const;
  std::int64_t writes_that_waited() const;
  std::int64_t holds_that_waited() const;
  // Tests that watch a write while it waits lengthen the bound, so that the
  // wait outlasts a busy machine's pauses.
  void bound_write_waits(std::chrono::steady_clock::duration bound);

 private:
  friend class LogCopyTurn;
  enum class Waiter { write, hold };
  // Whether the holds that begin during the copy wait for it too.
  enum class Fence { none, holds };
  void wait_for_copy(Waiter waiter) CRM_EXCLUDES(m_waits);
  void wait_for_fenced_copy() CRM_EXCLUDES(m_waits);
  void wait_until_copied() CRM_EXCLUDES(m_waits);
  // The copier's hold of m_copier goes with the turn made here, which lets it
  // go as it ends (end_copy).
  LogCopyTurn hand_out_copy_turn() CRM_RELEASE(m_copier) CRM_NO_THREAD_SAFETY_ANALYSIS;
  void end_copy() CRM_RELEASE(m_copier) CRM_EXCLUDES(m_waits);
  void begin_copy(Fence fence, std::chrono::steady_clock::duration holds_wait = {}) CRM_EXCLUDES(m_waits);
  LogCopyTurn copy_turn_after_hold(DatabaseLock& db, Fence fence, std::chrono::steady_clock::duration holds_wait);
  // Every copy's finding, whatever it was made through.
  Result<LogCopy> noted(Result<LogCopy> copy);

  std::atomic<int> m_keepers{0};
  // The log's frames at the last commit on the workspace's connection, and
  // at the last copy with what that copy had taken of them.
  std::atomic<std::int64_t> m_log_frames{0};
  // Commits begun on the workspace's connection.
  std::atomic<std::int64_t> m_commits{0};
  std::atomic<std::int64_t> m_copied_log_frames{0};
  std::atomic<std::int64_t> m_copied_frames{-1};
  std::atomic<std::int64_t> m_most_copied_under_lock{0};
  std::atomic<bool> m_inside_commits{false};
  // The ranks' order (lock_order.hpp): the pass's turn before a copy's.
  Mutex m_write_turn CRM_ACQUIRED_BEFORE(m_copier);
  // One copier at a time; m_copying is set while it copies.
  Mutex m_copier CRM_ACQUIRED_BEFORE(m_waits);
  std::atomic<bool> m_copying{false};
  std::atomic<bool> m_fenced{false};  // while a fenced copy runs
  mutable Mutex m_waits;
  std::condition_variable_any m_copied;
  std::chrono::steady_clock::time_point m_copy_began CRM_GUARDED_BY(m_waits);
  std::chrono::steady_clock::duration m_write_wait CRM_GUARDED_BY(m_waits) = LogPolicy::kWriteWaitsForCopy;
  std::chrono::steady_clock::duration m_fence_wait CRM_GUARDED_BY(m_waits){};  // the fenced copy's, for holds
  int m_waiting CRM_GUARDED_BY(m_waits) = 0;
  std::int64_t m_writes_waited CRM_GUARDED_BY(m_waits) = 0;
  std::int64_t m_holds_waited CRM_GUARDED_BY(m_waits) = 0;
};

// Makes every commit on `conn` (the workspace's one writing connection) wait
// for `keeper`'s copy under way first (see LogKeeper::before_write), and tell
// it the log's length once committed (LogKeeper::note_log_frames), until
// stop_waiting_for_copies; DatabaseLock does both around each hold. The wait
// comes before the commit writes its pages to the log; a transaction larger
// than the connection's page cache writes some earlier, which meet a copy as
// they did before the turn.
void wait_for_copies_before_commits(Connection& conn, LogKeeper& keeper);
void stop_waiting_for_copies(Connection& conn);

}  // namespace db
