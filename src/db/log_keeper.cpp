#include "db/log_keeper.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <thread>

#include "db/connection.hpp"
#include "db/database_lock.hpp"
#include "db/hold_watch.hpp"
#include "db/os_files.hpp"

namespace db {
namespace {

// SQLite's own length of a log it copies inside a commit.
constexpr int kFramesCopiedInsideCommits = 1000;

AppError log_failure(std::string_view what, Connection& conn) {
  sqlite3* handle = conn.handle();
  return app_error(ErrorCode::error,
                   std::string(what) + database_failure(sqlite3_errcode(handle) & 0xFF, sqlite3_system_errno(handle),
                                                        sqlite3_errmsg(handle)));
}

// The only copy of the log into the file the engine makes: called through a
// turn or a hold of the lock alone.
Result<LogCopy> copy_log(Connection& checkpointer) {
  int in_log = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(checkpointer.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied);
  // Busy: another checkpoint is running, which does the same work.
  if (rc == SQLITE_BUSY) return LogCopy{in_log, in_log};
  if (rc != SQLITE_OK)
    return log_failure("The write-ahead log could not be copied into the workspace file: ", checkpointer);
  return LogCopy{in_log, std::max(0, in_log - copied)};
}

// Gives whether the log's file is cut (false: someone was in the way).
Result<bool> cut_log(Connection& checkpointer) {
  // The checkpointer waits for nobody (its busy timeout is SQLite's default,
  // none): with a reader or a writer in the log this gives busy at once, and
  // the log is emptied at a later quiet moment.
  const int rc = sqlite3_wal_checkpoint_v2(checkpointer.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  if (rc == SQLITE_BUSY) return false;
  return log_failure("The write-ahead log could not be emptied: ", checkpointer);
}

}  // namespace

bool LogPolicy::copy_due(LogPace pace, std::uintmax_t bytes, std::chrono::steady_clock::duration since_copy,
                         std::uintmax_t copied_bytes) {
  const bool timed_due = bytes > kShortLogBytes && since_copy >= kShortLogEvery;
  // The log has outgrown its file since the last copy: it did not start again
  // from the top (a reader held it back, or the clock's copy was running and
  // this one gave way), or work that writes hundreds of megabytes a second
  // (the figures' build) filled the file between two timed copies. Left to
  // the timed copies alone, the log's file grew past a gigabyte during the
  // figures' build.
  const bool grown = bytes > kGrownLogBytes && bytes > copied_bytes;
  if (pace == LogPace::timed) return timed_due || grown;
  return grown || (bytes > kNearCapBytes && timed_due);
}

UpkeepStep LogPolicy::upkeep_step(const LogCopy& copy, bool quiet) {
  if (quiet && copy.copied_all()) return UpkeepStep::empty_log;
  // While writes go on the log's file is never cut beside the lock: the cut
  // holds SQLite's write lock through a disk sync and the cut itself, and a
  // write under the database lock waited for both. A log wholly copied starts
  // again from the top at the next write, over the file's old pages, if no
  // write came during the copy; under writes back to back one always does,
  // and the log grew by every write for as long as they went on (3 GB beside
  // a 95 MB workspace). Past its cap, the rest is copied between two writes.
  if (copy.frames <= kLogCapFrames) return UpkeepStep::leave;
  // Under the lock a window waits through the copy of all that is left and
  // its disk syncs: with much left (a reader holds it back, or a long write
  // beside the lock grows it) the copies beside the lock go on first.
  return copy.left <= kFramesLeftUnderLock ? UpkeepStep::copy_under_lock : UpkeepStep::leave;
}

std::chrono::steady_clock::duration LogPolicy::fence_wait(int failed_fences) {
  const auto wait = std::chrono::steady_clock::duration(kWriteWaitsForCopy) * (1 << std::min(failed_fences, 8));
  return std::min<std::chrono::steady_clock::duration>(wait, kLongestFenceWait);
}

bool LogPolicy::copy_the_rest_under_lock(std::int64_t frames, int failed_fences) {
  // The fence failed at its longest wait as well.
  const bool failed_at_longest = failed_fences > 0 && fence_wait(failed_fences - 1) >= kLongestFenceWait;
  return frames > kLogLastResortFrames && failed_at_longest;
}

bool LogPolicy::lock_for_the_rest(const LogCopy& first, const LogCopy& again) {
  // The same log wholly copied twice: nobody wrote in between, and the next
  // write starts the log again by itself.
  const bool nothing_came = again.copied_all() && again.frames == first.frames;
  return !nothing_came && again.left <= kFramesLeftUnderLock;
}

Result<LogCopy> LogCopyTurn::copy(Connection& checkpointer) const { return m_keeper->noted(copy_log(checkpointer)); }

Result<void> LogCopyTurn::empty(Connection& checkpointer) const {
  CRM_TRY(cut_log(checkpointer));
  return {};
}

bool LogCopyTurn::nothing_committed_since() const { return m_keeper->m_commits.load() == m_commits; }

LogCopyTurn::LogCopyTurn(LogCopyTurn&& other) noexcept
    : m_keeper(std::exchange(other.m_keeper, nullptr)), m_rank(std::move(other.m_rank)), m_commits(other.m_commits) {}

LogCopyTurn::~LogCopyTurn() {
  if (m_keeper) m_keeper->end_copy();
}

WriteTurn LogKeeper::pass_turn() {
  RankHeld::check(this, LockRank::write_turn);
  std::unique_lock hold(m_write_turn, std::try_to_lock);
  if (!hold.owns_lock()) return WriteTurn(std::move(hold), RankHeld());
  return WriteTurn(std::move(hold), RankHeld(this, LockRank::write_turn));
}

WriteTurn LogKeeper::large_write_turn() {
  RankHeld::check(this, LockRank::write_turn);
  std::unique_lock hold(m_write_turn);
  return WriteTurn(std::move(hold), RankHeld(this, LockRank::write_turn));
}

void LogKeeper::begin_copy(Fence fence, std::chrono::steady_clock::duration holds_wait) {
  MutexLock hold(m_waits);
  m_copy_began = std::chrono::steady_clock::now();
  m_fence_wait = holds_wait;
  m_copying.store(true);
  m_fenced.store(fence == Fence::holds);
}

LogCopyTurn LogKeeper::copy_turn(DatabaseLock& db) {
  RankHeld::check(this, LockRank::log_turn);
  if (!m_copier.try_lock()) return {};
  // Writes that commit from now on wait; a hold that took the lock before
  // this store is found below (its transaction may be past its wait), and a
  // hold that takes it after the probe commits after the store.
  begin_copy(Fence::none);
  if (db.held_now()) {
    end_copy();
    return {};
  }
  return hand_out_copy_turn();
}

LogCopyTurn LogKeeper::copy_turn_after_hold(DatabaseLock& db) { return copy_turn_after_hold(db, Fence::none, {}); }

LogCopyTurn LogKeeper::fenced_copy_turn(DatabaseLock& db, std::chrono::steady_clock::duration holds_wait) {
  return copy_turn_after_hold(db, Fence::holds, holds_wait);
}

LogCopyTurn LogKeeper::copy_turn_after_hold(DatabaseLock& db, Fence fence,
                                            std::chrono::steady_clock::duration holds_wait) {
  RankHeld::check(this, LockRank::log_turn);
  if (!m_copier.try_lock()) return {};
  {
    // Holding the lock, nobody writes: every hold after this one meets the
    // copy at its commit, or fenced off as it begins.
    auto hold = db.lock();
    const TimedHold timed;
    begin_copy(fence, holds_wait);
  }
  return hand_out_copy_turn();
}

// The check cannot follow a hold handed out by value: the turn keeps it, and
// its end lets it go.
LogCopyTurn LogKeeper::hand_out_copy_turn() {
  return LogCopyTurn(*this, RankHeld(this, LockRank::log_turn), m_commits.load());
}

LogCopyTurn LogKeeper::copy_turn_within(DatabaseLock& db, std::chrono::steady_clock::duration trying) {
  const auto give_up = std::chrono::steady_clock::now() + trying;
  for (;;) {
    if (auto turn = copy_turn(db)) return turn;
    if (std::chrono::steady_clock::now() >= give_up) return {};
    std::this_thread::sleep_for(LogPolicy::kBetweenTurnTries);
  }
}

Result<LogCopy> LogKeeper::noted(Result<LogCopy> copy) {
  if (!copy.ok()) return copy;
  m_copied_log_frames.store(copy.value().frames);
  m_copied_frames.store(copy.value().frames - copy.value().left);
  return copy;
}

std::optional<std::int64_t> LogKeeper::frames_left() const {
  const std::int64_t copied = m_copied_frames.load();
  const std::int64_t now = m_log_frames.load();
  if (copied < 0 || now < m_copied_log_frames.load()) return std::nullopt;
  return now - copied;
}

Result<LogCopy> LogKeeper::copy_under_lock(DatabaseHold&, Connection& checkpointer) {
  const std::int64_t before = m_copied_frames.load();
  auto copy = noted(copy_log(checkpointer));
  if (!copy.ok()) return copy;
  const std::int64_t after = copy.value().frames - copy.value().left;
  // A log started again from the top since the last copy: all it took is new.
  const std::int64_t took = after >= before && before >= 0 ? after - before : after;
  if (took > m_most_copied_under_lock.load()) m_most_copied_under_lock.store(took);
  return copy;
}

Result<LogKeeper::Stopped> LogKeeper::stop_and_empty_log(DatabaseLock& db, Connection& checkpointer) {
  Stopped stopped{large_write_turn(), db.lock()};
  // Readers of the windows' last polls or of a report may still be in the
  // log: the cut waits for them, a little at a time.
  const auto give_up = std::chrono::steady_clock::now() + LogPolicy::kStopTrying;
  for (;;) {
    CRM_TRY(copy_log(checkpointer));
    if (CRM_TRY(cut_log(checkpointer))) return stopped;
    if (std::chrono::steady_clock::now() >= give_up)
      return app_error(ErrorCode::error, "The write-ahead log could not be emptied: readers kept reading.");
    std::this_thread::sleep_for(LogPolicy::kBetweenCutTries);
  }
}

void LogKeeper::wait_until_copied() {
  MutexLock hold(m_waits);
  ++m_waiting;
  m_copied.wait(hold.mutex(), [this] { return !m_copying.load(); });
  --m_waiting;
}

void LogKeeper::end_copy() {
  {
    MutexLock hold(m_waits);
    m_copying.store(false);
    m_fenced.store(false);
  }
  m_copied.notify_all();
  m_copier.unlock();
}

void LogKeeper::wait_for_copy(Waiter waiter) {
  MutexLock hold(m_waits);
  if (!m_copying.load()) return;
  // From the copy's start, not the write's: however many writes come during
  // one long copy, the lock is held up by it for the bound at most in all.
  const auto until = m_copy_began + (waiter == Waiter::hold ? std::max(m_write_wait, m_fence_wait) : m_write_wait);
  if (std::chrono::steady_clock::now() >= until) return;
  ++m_waiting;
  ++(waiter == Waiter::write ? m_writes_waited : m_holds_waited);
  m_copied.wait_until(hold.mutex(), until, [this] { return !m_copying.load(); });
  --m_waiting;
}

void LogKeeper::wait_for_fenced_copy() {
  // A hold waits through this with the lock held, and every window behind
  // it: in the hold report as the keeper's own.
  const HoldingOperation holding("emptying the log");
  const TimedHold timed;
  wait_for_copy(Waiter::hold);
}

int LogKeeper::holders_waiting() const {
  MutexLock hold(m_waits);
  return m_waiting;
}

std::int64_t LogKeeper::writes_that_waited() const {
  MutexLock hold(m_waits);
  return m_writes_waited;
}

std::int64_t LogKeeper::holds_that_waited() const {
  MutexLock hold(m_waits);
  return m_holds_waited;
}

void LogKeeper::bound_write_waits(std::chrono::steady_clock::duration bound) {
  MutexLock hold(m_waits);
  m_write_wait = bound;
}

void wait_for_copies_before_commits(Connection& conn, LogKeeper& keeper) {
  // SQLite calls this as a write transaction commits, before its pages go to
  // the log; nonzero would turn the commit into a rollback.
  const auto before_commit = [](void* keeper) {
    static_cast<LogKeeper*>(keeper)->before_write();
    return 0;
  };
  // And this once the commit is in the log, with the log's frames. It takes
  // the place of SQLite's own copy inside commits, which it makes as that
  // would, when the keeper says the connection copies so.
  const auto committed = [](void* keeper, sqlite3* handle, const char* name, int frames) {
    auto& log_keeper = *static_cast<LogKeeper*>(keeper);
    log_keeper.note_log_frames(frames);
    if (log_keeper.copies_inside_commits() && frames >= kFramesCopiedInsideCommits)
      (void)sqlite3_wal_checkpoint(handle, name);
    return SQLITE_OK;
  };
  sqlite3_commit_hook(conn.handle(), before_commit, &keeper);
  sqlite3_wal_hook(conn.handle(), committed, &keeper);
}

void stop_waiting_for_copies(Connection& conn) {
  sqlite3_commit_hook(conn.handle(), nullptr, nullptr);
  void* keeper = sqlite3_wal_hook(conn.handle(), nullptr, nullptr);
  if (keeper && static_cast<LogKeeper*>(keeper)->copies_inside_commits())
    sqlite3_wal_autocheckpoint(conn.handle(), kFramesCopiedInsideCommits);
}

}  // namespace db
