#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/app.hpp"
#include "db/beside.hpp"
#include "db/hold_watch.hpp"
#include "db/page_cache.hpp"
#include "db/reader_pool.hpp"
#include "support/full_disk.hpp"
#include "support/process.hpp"
#include "support/workspace.hpp"
#include "support/workspace_log.hpp"

namespace {

using test::temp_folder;

std::int64_t count_rows(db::Connection& conn) { return test::must(db::query_i64(conn, "SELECT COUNT(*) FROM t")); }

// A workspace file with one row in `t`, as the program keeps it (WAL).
std::unique_ptr<db::App> file_app(const std::filesystem::path& folder) {
  auto conn = test::must(db::open_connection((folder / "crm.db").string()));
  test::must(db::execute_batch(*conn, "PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
  return std::make_unique<db::App>(folder.string(), std::move(conn));
}

// Writes `mib` mebibytes into `t` in one statement: a thousand rows of 1000
// random bytes each.
void write_mib(db::Connection& conn, int mib) {
  test::must(db::execute_sql(conn, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
    INSERT INTO t SELECT randomblob(1000) FROM n)sql",
                             {mib * 1000}));
}

void add_row(db::App& app, int x) {
  auto conn = app.db.lock();
  test::must(db::execute_sql(**conn, "INSERT INTO t VALUES (?1)", {x}));
}

// Opening reads nothing: the moment is the pin's, kept whatever is written
// after it, by readers taken before or after that write.
TEST(Snapshot, EveryPinnedReaderKeepsTheMomentItWasPinnedAt) {
  const auto folder = temp_folder("crm-snapshot");
  auto app = file_app(folder);
  auto snapshot = test::must(db::open_snapshot(*app, 2));
  add_row(*app, 2);
  {
    auto conn = app->db.lock();
    test::must(snapshot->pin());
  }
  auto first = snapshot->beside.take();
  add_row(*app, 3);
  auto second = snapshot->beside.take();
  ASSERT_TRUE(first && second);
  const struct {
    const char* name;
    db::Connection* conn;
  } pinned[] = {{"own", snapshot->own.get()}, {"first beside", first.get()}, {"second beside", second.get()}};
  for (const auto& p : pinned) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(count_rows(*p.conn), 2);
  }
  EXPECT_FALSE(snapshot->beside.may_give());
  EXPECT_EQ(snapshot->beside.take(), nullptr);
  EXPECT_EQ(count_rows(*test::must(db::open_reader(*app))), 3);
  snapshot.reset();
  first.reset();
  second.reset();
  app.reset();
  std::filesystem::remove_all(folder);
}

TEST(Snapshot, ReadersCannotWrite) {
  const auto folder = temp_folder("crm-snapshot-write");
  auto app = file_app(folder);
  auto snapshot = test::must(db::open_snapshot(*app, 0));
  test::must(snapshot->pin());
  EXPECT_FALSE(db::execute_sql(*snapshot->own, "INSERT INTO t VALUES (3)").ok());
  snapshot.reset();
  app.reset();
  std::filesystem::remove_all(folder);
}

TEST(Snapshot, AWorkspaceWithoutAFileHasNoSnapshot) {
  const auto folder = temp_folder("crm-snapshot-none");
  const db::App app(folder.string(), test::fresh_workspace_without_outbox());
  EXPECT_FALSE(db::open_snapshot(app, 1).ok());
  std::filesystem::remove_all(folder);
}

TEST(BesideReaders, OpenOnDemandOnlyWithAWorkspace) {
  db::BesideReaders none;
  EXPECT_FALSE(none.may_give());
  EXPECT_EQ(none.take(), nullptr);
  db::BesideReaders without_app(nullptr);
  EXPECT_FALSE(without_app.may_give());
}

// A reader given back is the next one taken, and a read begun on it sees every
// write committed meanwhile, whatever read it was in when given back: a
// pinned snapshot's transaction, a statement left stepping, or none.
TEST(ReaderPool, AKeptReaderSeesWhatWasWrittenSinceItsLastRead) {
  const auto folder = temp_folder("crm-pool");
  auto app = file_app(folder);
  db::ReaderPool& pool = *app->readers;
  sqlite3_stmt* stepping = nullptr;
  const struct {
    const char* name;
    std::function<void(db::Connection&)> leave;
  } reads[] = {
      {"a finished read", [](db::Connection&) {}},
      {"a pinned read", [](db::Connection& reader) { test::must(db::begin_read(reader)); }},
      {"a statement left stepping",
       [&stepping](db::Connection& reader) {
         ASSERT_EQ(sqlite3_prepare_v2(reader.handle(), "SELECT * FROM t", -1, &stepping, nullptr), SQLITE_OK);
         ASSERT_EQ(sqlite3_step(stepping), SQLITE_ROW);
       }},
  };
  int rows = 1;
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    auto reader = test::must(pool.take());
    const db::Connection* kept = reader.get();
    EXPECT_EQ(count_rows(*reader), rows);
    r.leave(*reader);
    pool.give_back(std::move(reader));
    EXPECT_EQ(pool.kept(), 1u);
    add_row(*app, ++rows);
    reader = test::must(pool.take());
    EXPECT_EQ(reader.get(), kept);
    EXPECT_EQ(count_rows(*reader), rows);
    pool.give_back(std::move(reader));
  }
  sqlite3_finalize(stepping);
  app.reset();
  std::filesystem::remove_all(folder);
}

// Every reader of a snapshot, taken or not, goes back when the report is done,
// and the next snapshot pinned after a write sees that write on each of them.
TEST(ReaderPool, ASnapshotsReadersGoBackAndPinTheNextMomentAfresh) {
  const auto folder = temp_folder("crm-pool-snapshot");
  auto app = file_app(folder);
  const auto pinned = [&] {
    auto snapshot = test::must(db::open_snapshot(*app, 2));
    auto conn = app->db.lock();
    test::must(snapshot->pin());
    return snapshot;
  };
  {
    auto snapshot = pinned();
    db::ReadBeside<std::int64_t> beside(&snapshot->beside,
                                        [](db::Connection& c) { return db::query_i64(c, "SELECT COUNT(*) FROM t"); });
    EXPECT_EQ(test::must(beside.get(*snapshot->own)), 1);
  }
  EXPECT_EQ(app->readers->kept(), 3u);
  add_row(*app, 2);
  auto snapshot = pinned();
  EXPECT_EQ(app->readers->kept(), 0u);
  auto first = snapshot->beside.take();
  auto second = snapshot->beside.take();
  ASSERT_TRUE(first && second);
  for (db::Connection* reader : {snapshot->own.get(), first.get(), second.get()}) EXPECT_EQ(count_rows(*reader), 2);
  snapshot->beside.give_back(std::move(first));
  snapshot->beside.give_back(std::move(second));
  snapshot.reset();
  app.reset();
  std::filesystem::remove_all(folder);
}

TEST(ReaderPool, KeepsAtMostItsCapAndClosesTheIdle) {
  const auto folder = temp_folder("crm-pool-cap");
  auto app = file_app(folder);
  db::ReaderPool& pool = *app->readers;
  std::vector<std::unique_ptr<db::Connection>> taken;
  for (std::size_t i = 0; i < db::ReaderPool::kMostKept + 2; ++i) taken.push_back(test::must(pool.take()));
  for (auto& reader : taken) pool.give_back(std::move(reader));
  EXPECT_EQ(pool.kept(), db::ReaderPool::kMostKept);
  EXPECT_GT(pool.kept_bytes(), 0u);
  pool.close_idle(std::chrono::hours(1));
  EXPECT_EQ(pool.kept(), db::ReaderPool::kMostKept);
  pool.close_idle(std::chrono::seconds(0));
  EXPECT_EQ(pool.kept(), 0u);
  EXPECT_EQ(pool.kept_bytes(), 0u);
  pool.give_back(nullptr);
  EXPECT_EQ(pool.kept(), 0u);
  app.reset();
  std::filesystem::remove_all(folder);
}

// The polls' readers keep the pages the call queue behind their badge reads;
// the reports' keep SQLite's default.
TEST(ReaderPool, ThePollsReadersKeepAsManyPagesAsTheWorkspacesConnection) {
  const auto folder = temp_folder("crm-pool-pages");
  auto app = file_app(folder);
  const auto cache_of = [](db::ReaderPool& pool) {
    auto reader = test::must(pool.take());
    const std::int64_t kib = test::must(db::query_i64(*reader, "PRAGMA cache_size"));
    pool.give_back(std::move(reader));
    return kib;
  };
  EXPECT_EQ(cache_of(*app->poll_readers), -db::kPageCacheKiB);
  EXPECT_EQ(cache_of(*app->readers), -2000);
  app.reset();
  std::filesystem::remove_all(folder);
}

// A long read alone (the follow-ups list, the conversations) runs on its
// snapshot's own reader, which keeps as many pages as the workspace's
// connection; the readers beside it, and that same reader when it is next
// taken to read beside, keep SQLite's default.
TEST(ReaderPool, ASnapshotsOwnReaderKeepsAsManyPagesAsTheWorkspacesConnection) {
  const auto folder = temp_folder("crm-own-pages");
  auto app = file_app(folder);
  const auto cache_of = [](db::Connection& reader) { return test::must(db::query_i64(reader, "PRAGMA cache_size")); };
  {
    auto snapshot = test::must(db::open_snapshot(*app, 1));
    EXPECT_EQ(cache_of(*snapshot->own), -db::kPageCacheKiB);
    auto beside = snapshot->beside.take();
    ASSERT_TRUE(beside);
    EXPECT_EQ(cache_of(*beside), -db::kDefaultPageCacheKiB);
    snapshot->beside.give_back(std::move(beside));
  }
  auto again = test::must(app->readers->take());  // the own reader, given back last
  EXPECT_EQ(cache_of(*again), -db::kDefaultPageCacheKiB);
  again.reset();
  app.reset();
  std::filesystem::remove_all(folder);
}

// The rows of `t` in a copy of the workspace file alone (no log beside it),
// or -1 when the copy has no such table.
std::int64_t rows_in_file_alone(const std::filesystem::path& folder) {
  const auto copy = temp_folder("crm-file-alone");
  std::filesystem::copy_file(folder / "crm.db", copy / "crm.db");
  auto conn = test::must(db::open_read_only((copy / "crm.db").string()));
  const auto counted = db::query_i64(*conn, "SELECT COUNT(*) FROM t");
  conn.reset();
  std::filesystem::remove_all(copy);
  return counted.ok() ? counted.value() : -1;
}

// No connection the program makes copies the log inside its own commits: the
// log keeper's turn is the only copy. A connection left at SQLite's default
// (a thousand pages) copied inside a commit of the kept figures' build, on
// its own thread, outside the keeper's turn.
TEST(Checkpointer, NoConnectionCopiesTheLogInsideItsCommits) {
  const auto folder = temp_folder("crm-autocheckpoint");
  auto app = file_app(folder);
  const std::string path = (folder / "crm.db").string();
  using Opened = std::unique_ptr<db::Connection>;
  const std::vector<std::pair<const char*, std::function<Opened()>>> makers = {
      {"the workspace's own", [&] { return test::must(db::open_connection(path)); }},
      {"in memory", [] { return test::must(db::open_memory()); }},
      {"read-only", [&] { return test::must(db::open_read_only(path)); }},
      {"a reader beside the lock", [&] { return test::must(db::open_reader(*app)); }},
      {"a warm reader", [&] { return test::must(db::open_warm_reader(path)); }},
      {"from the reader pool", [&] { return test::must(app->readers->take()); }},
      {"the checkpointer", [&] { return test::must(db::open_checkpointer(*app)); }},
  };
  for (const auto& [name, open] : makers) {
    SCOPED_TRACE(name);
    auto conn = open();
    EXPECT_EQ(test::must(db::query_i64(*conn, "PRAGMA wal_autocheckpoint")), 0);
  }
  EXPECT_EQ(test::must(db::query_i64(**app->db.lock(), "PRAGMA wal_autocheckpoint")), 0);
  app.reset();
  std::filesystem::remove_all(folder);
}

// Commits that grow the log far past the point where SQLite would copy it into
// the file inside a commit stay in the log until the checkpointer copies them.
TEST(Checkpointer, CopiesTheLogIntoTheFileBesideTheLock) {
  const auto folder = temp_folder("crm-checkpoint");
  auto app = file_app(folder);
  auto checkpointer = test::must(db::open_checkpointer(*app));
  {
    auto conn = app->db.lock();
    for (int i = 0; i < 30; ++i)
      test::must(db::execute_sql(**conn, R"sql(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
        INSERT INTO t SELECT randomblob(2000) FROM n)sql"));
  }
  EXPECT_EQ(rows_in_file_alone(folder), -1);
  {
    const auto turn = app->log_keeper.copy_turn(app->db);
    ASSERT_TRUE(turn);
    EXPECT_TRUE(test::must(turn.copy(*checkpointer)).copied_all());
  }
  EXPECT_EQ(rows_in_file_alone(folder), 3001);
  checkpointer.reset();
  app.reset();
  std::filesystem::remove_all(folder);
}

// A copy of the log that found the disk full said only "database or disk is
// full", and nothing of what was being done: the copy says what failed and
// what the person can do. The log keeps what the file could not take.
TEST(Checkpointer, ACopyOfTheLogThatFindsTheDiskFullSaysSo) {
  const auto folder = temp_folder("crm-full-copy");
  auto app = file_app(folder);
  test::FullDisk disk;
  auto checkpointer = test::must(db::open_checkpointer(*app));
  for (int i = 0; i < 10; ++i) add_row(*app, i);
  disk.fill();
  {
    const auto turn = app->log_keeper.copy_turn(app->db);
    ASSERT_TRUE(turn);
    EXPECT_EQ(test::error_of(turn.copy(*checkpointer)),
              "error: The write-ahead log could not be copied into the workspace file: The disk is full. Free some "
              "space on it and try again.");
  }
  EXPECT_EQ(count_rows(**app->db.lock()), 11);
  checkpointer.reset();
  app.reset();
  std::filesystem::remove_all(folder);
}

// A first pull commits every few milliseconds, so the clock's copy beside the
// lock never caught up with the log: it grew until the clock emptied it under
// the lock, and a window waited through that copy. Between its holds the
// work copies the log itself once it is long, and the next write starts the
// log again from the top.
TEST(Checkpointer, ALongRunOfWritesStartsTheLogAgainBetweenItsHolds) {
  const auto folder = temp_folder("crm-short-log");
  auto app = file_app(folder);
  const auto write_mib_under_lock = [&](int mib) { write_mib(**app->db.lock(), mib); };
  auto log = std::make_unique<db::ShortLog>(*app);
  write_mib_under_lock(1);
  log->between_holds();
  EXPECT_EQ(rows_in_file_alone(folder), -1) << "a short log is left to the clock";

  write_mib_under_lock(static_cast<int>(db::LogPolicy::kShortLogBytes >> 20) + 2);
  log->between_holds();
  write_mib_under_lock(1);
  auto checkpointer = test::must(db::open_checkpointer(*app));
  EXPECT_LT(test::frames_in_log(*checkpointer), 1000) << "the log began again after the long one was copied";
  checkpointer.reset();
  log.reset();  // the log keeper it counts lives in the app
  app.reset();
  std::filesystem::remove_all(folder);
}

// While a reader keeps an older moment the log cannot start again from the
// top and its file grows; the work's copies went on at their timed pace once
// the reader let go, but the file kept the size of the longest log for as
// long as writes went on (past a gigabyte during the figures' build). Once a
// copy takes the whole log, a file grown past twice the upkeep's cap is cut,
// so each reader's hold leaves no lasting mark on the file.
TEST(Checkpointer, ALongRunOfWritesKeepsTheLogsFileBoundedThoughAReaderHoldsItBackNowAndThen) {
  const auto folder = temp_folder("crm-bounded-log");
  auto app = file_app(folder);
  constexpr int kHoldMib = 4;
  auto log = std::make_unique<db::ShortLog>(*app);
  const auto hold_and_copy = [&] {
    write_mib(**app->db.lock(), kHoldMib);
    log->between_holds();
  };
  std::int64_t holds = 0;
  for (int reader_holds = 0; reader_holds < 2; ++reader_holds) {
    SCOPED_TRACE(reader_holds);
    auto reader = test::must(db::open_reader(*app));
    test::must(db::begin_read(*reader));
    for (int i = 0; i < 36; ++i, ++holds) hold_and_copy();
    ASSERT_GT(db::log_file_bytes(*app), std::uintmax_t{128} << 20) << "the reader held the log back";
    reader.reset();
    for (int i = 0; i < 4; ++i, ++holds) hold_and_copy();
    EXPECT_LE(db::log_file_bytes(*app), db::LogPolicy::kGrownLogBytes);
  }
  EXPECT_EQ(count_rows(**app->db.lock()), 1 + holds * kHoldMib * 1000);
  log.reset();  // the log keeper it counts lives in the app
  app.reset();
  std::filesystem::remove_all(folder);
}

// An index built beside the lock is one statement that grows the log by
// hundreds of megabytes before it commits. Once it has, the build copies the
// log and cuts its file itself, beside the lock: otherwise the clock emptied
// it under the lock while the build's slices went on writing, and the first
// write after a copy cut the file back in its commit, with the lock held.
TEST(Checkpointer, ALargeWriteBesideTheLockLeavesNoLogAfterItCommits) {
  const auto folder = temp_folder("crm-large-write");
  auto app = file_app(folder);
  auto beside = test::must(db::open_checkpointer(*app));
  // A poll's reader that has read before, idle between two polls.
  auto poll = test::must(db::open_reader(*app));
  EXPECT_EQ(count_rows(*poll), 1);
  auto log = std::make_unique<db::ShortLog>(*app);

  write_mib(*beside, 1);
  log->after_large_write();
  EXPECT_GT(db::log_file_bytes(*app), 0u) << "a short log is left to the clock";

  const int large_mib = static_cast<int>(db::LogPolicy::kShortLogBytes >> 20) + 8;
  write_mib(*beside, large_mib);
  ASSERT_GT(db::log_file_bytes(*app), db::LogPolicy::kShortLogBytes);
  log->after_large_write();
  EXPECT_EQ(db::log_file_bytes(*app), 0u);
  EXPECT_EQ(rows_in_file_alone(folder), 1 + (1 + large_mib) * 1000);
  EXPECT_EQ(count_rows(*poll), 1 + (1 + large_mib) * 1000);
  add_row(*app, 2);
  EXPECT_EQ(count_rows(**app->db.lock()), 2 + (1 + large_mib) * 1000);
  poll.reset();
  beside.reset();
  log.reset();  // the log keeper it counts lives in the app
  app.reset();
  std::filesystem::remove_all(folder);
}

// A write under the database lock that meets a checkpoint holding SQLite's
// write lock waits for it in the busy handler; the hold report says how long
// of the hold went to that wait, so a hold made long by a checkpoint beside
// the lock is told from one made long by its own work. The handler gives up
// at its time-out.
TEST(BusyWait, AHoldThatWaitedForTheFileSaysSoAndGivesUpAtItsTimeOut) {
  const auto folder = temp_folder("crm-busy-wait");
  auto app = file_app(folder);
  test::must(db::set_busy_timeout(**app->db.lock(), 20));
  auto other = test::must(db::open_checkpointer(*app));
  std::vector<std::string> lines;
  db::watch_lock_holds(std::chrono::microseconds(0), [&](const std::string& line) { lines.push_back(line); });
  const auto write_in_a_hold = [&] {
    const db::HoldingOperation holding("leads.note");
    auto conn = app->db.lock();
    const db::TimedHold timed;
    return db::execute_sql(**conn, "INSERT INTO t VALUES (2)").ok();
  };

  EXPECT_TRUE(write_in_a_hold());
  test::must(db::execute_batch(*other, "BEGIN IMMEDIATE"));
  EXPECT_FALSE(write_in_a_hold()) << "the other connection keeps the write lock past the time-out";
  test::must(db::execute_batch(*other, "COMMIT"));
  db::watch_lock_holds(std::nullopt);

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("[crm] lock held ") && lines[0].ends_with(" ms by leads.note")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[crm] lock held ")) << lines[1];
  const std::string waited = "[crm] waited ";
  ASSERT_TRUE(lines[2].starts_with(waited)) << lines[2];
  EXPECT_GT(std::stod(lines[2].substr(waited.size())), 0.0);
  EXPECT_TRUE(lines[2].ends_with(" ms for the file in a hold by leads.note")) << lines[2];
  EXPECT_EQ(count_rows(**app->db.lock()), 2);
  other.reset();
  app.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
