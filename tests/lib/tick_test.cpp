#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "db/app.hpp"
#include "db/background_error.hpp"
#include "db/beside.hpp"
#include "db/clock.hpp"
#include "db/hold_watch.hpp"
#include "db/lock_holds.hpp"
#include "db/rows.hpp"
#include "lib/tick.hpp"
#include "support/disk_workspace.hpp"
#include "support/pages_asked.hpp"
#include "support/wait.hpp"
#include "support/workspace_log.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/sync.hpp"

namespace {

TEST(Tick, RunsAPassUntilTheLockIsPoisoned) {
  db::App app("", test::fresh_workspace());
  EXPECT_TRUE(lib::tick_once(app));
  try {
    auto held = app.db.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(app.db.poisoned());
  EXPECT_FALSE(lib::tick_once(app));
}

// Whether the runs an earlier process left cut short were finished is a fact
// of each workspace: a second workspace opened by the same process (a test
// binary, a desk that switches workspaces) still has its own finished.
TEST(Tick, FinishesTheRunsCutShortOfEveryWorkspaceItOpens) {
  for (const char* workspace : {"the first", "the second"}) {
    SCOPED_TRACE(workspace);
    db::App app("", test::fresh_workspace());
    {
      auto conn = app.db.lock();
      test::must(db::execute_batch(**conn, R"sql(
        INSERT INTO stages (key, name, position, kind) VALUES ('new', 'New', 0, 'open');
        INSERT INTO leads (full_name, phone, stage_id, created_at, updated_at, stage_changed_at) VALUES
          ('Aziza', '+998901234567', 1, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z');
        INSERT INTO automations (name, trigger_json, actions_json, created_at) VALUES
          ('Welcome', '{"type":"lead_created"}', '[]', '2026-12-01T00:00:00Z');
        INSERT INTO automation_runs (automation_id, lead_id, status, steps_json, started_at) VALUES
          (1, 1, 'running', '[]', '2026-12-01T10:00:00Z');)sql"));
    }
    EXPECT_TRUE(lib::tick_once(app));
    EXPECT_EQ(test::must(db::query_text(**app.db.lock(), "SELECT status FROM automation_runs")), "failed");
  }
}

// A job due now: each pass that runs marks it done (and keeps it for an hour).
std::int64_t due_job(db::App& app) {
  return test::must(db::insert_row(**app.db.lock(), "jobs",
                                   db::Json{{"kind", "message_step"},
                                            {"run_at", db::now_iso()},
                                            {"payload", {{"message_id", 999}}},
                                            {"created_at", db::now_iso()}}));
}

std::int64_t job_done(db::App& app, std::int64_t job) {
  return test::must(db::query_i64(**app.db.lock(), "SELECT done FROM jobs WHERE id = ?1", {job}));
}

// The clock's work that throws outside any hold of the lock (here its
// upkeep) ended the clock's thread for good, without a word: messages,
// automations and campaigns stopped while every page looked healthy.
TEST(ClockRounds, AThrowingUpkeepIsShownWhileItLastsAndThePassesGoOn) {
  auto app = std::make_shared<db::App>("", test::fresh_workspace());
  db::clock_error().clear();
  int throws_left = 3;
  lib::ClockRounds rounds(app, nullptr, [&throws_left] {
    if (throws_left-- > 0) throw std::runtime_error("disk on fire");
  });
  const auto due_job = [&] { return ::due_job(*app); };
  const auto done = [&](std::int64_t job) { return job_done(*app, job); };
  const auto shown = [&] { return test::must(crm_sync::workspace_status(*app))["background_error"]; };
  const std::string kShown =
      "Messages, automations and campaigns may be held up: the desk's background work keeps failing (the upkeep "
      "failed: disk on fire). It is tried again every second.";
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t job = due_job();
    rounds.run();
    EXPECT_EQ(done(job), 1);
    // One failure is only logged; rounds that keep failing are shown.
    EXPECT_EQ(shown(), round < 3 ? db::Json() : db::Json(kShown));
  }
  const std::int64_t job = due_job();
  rounds.run();
  EXPECT_EQ(done(job), 1);
  EXPECT_EQ(shown(), db::Json());
  EXPECT_FALSE(app->db.poisoned());
}

// A workspace file with the program's schema, its connection behind the lock
// leaving checkpoints to the upkeep, as the tick worker sets it up.
struct UpkeptWorkspace {
  UpkeptWorkspace()
      : folder(test::disk_workspace("crm-upkeep", "", {})),
        app(folder.string(), test::must(db::open_connection((folder / "crm.db").string()))),
        upkeep(test::must(db::open_checkpointer(app)), app) {}
  ~UpkeptWorkspace() { std::filesystem::remove_all(folder); }

  void write(const std::string& sql) { test::must(db::execute_batch(**app.db.lock(), sql)); }
  std::int64_t number(const std::string& sql) { return test::must(db::query_i64(**app.db.lock(), sql)); }
  std::uintmax_t log_size() const { return std::filesystem::file_size(folder / "crm.db-wal"); }
  // Rows of 2,000 random bytes in `bulk`, about `mib` MiB of pages.
  void write_mib(int mib) {
    test::must(db::execute_sql(**app.db.lock(), R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
      INSERT INTO bulk SELECT randomblob(2000) FROM n)sql",
                               {mib * 500}));
  }
  // The frames the log holds since it last started from the top (a passive
  // checkpoint on a connection of the test's own finds them).
  std::int64_t frames() {
    auto checkpointer = test::must(db::open_checkpointer(app));
    return test::frames_in_log(*checkpointer);
  }
  // The holds "emptying the log" that `work` takes.
  template <class Work>
  int holds_emptying_the_log(Work&& work) {
    int holds = 0;
    db::watch_lock_holds(std::chrono::microseconds(0), [&](const std::string& line) {
      if (line.find("by emptying the log") != std::string::npos) ++holds;
    });
    work();
    db::watch_lock_holds(std::nullopt);
    return holds;
  }

  const std::filesystem::path folder;
  db::App app;
  lib::Upkeep upkeep;
};

// A long run of writes grows the log far beyond the file's own size; the log
// keeps that size while writes go on, and once a round finds no write since
// the one before, everything is in the file and the log file is empty.
TEST(Upkeep, EmptiesTheLogOnceWritingHasGoneQuiet) {
  UpkeptWorkspace desk;
  desk.upkeep.run();
  desk.write("CREATE TABLE bulk (x)");
  for (int i = 0; i < 40; ++i)
    desk.write(R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
      INSERT INTO bulk SELECT randomblob(2000) FROM n)sql");
  EXPECT_GT(desk.log_size(), 8'000'000u);

  desk.upkeep.run();  // written since the last round: a checkpoint only
  EXPECT_GT(desk.log_size(), 8'000'000u);
  desk.upkeep.run();
  EXPECT_EQ(desk.log_size(), 0u);
  EXPECT_EQ(desk.number("SELECT COUNT(*) FROM bulk"), 4000);

  // Idle rounds write nothing the workspace's connection would see (it would
  // drop its page cache each time).
  const std::int64_t seen = desk.number("PRAGMA data_version");
  for (int round = 0; round < 3; ++round) desk.upkeep.run();
  EXPECT_EQ(desk.number("PRAGMA data_version"), seen);

  // The log grows again from nothing with the next write.
  desk.write("INSERT INTO bulk VALUES (1)");
  EXPECT_GT(desk.log_size(), 0u);
  EXPECT_LT(desk.log_size(), 100'000u);
}

// A first pull commits every few milliseconds, so no round is ever quiet. A
// log past its cap was cut beside the lock then, and the cut held SQLite's
// write lock through a disk sync and the cut itself: a write under the
// database lock waited for both. Once wholly copied, the log starts again
// from the top at the next write instead, over its file's old pages.
TEST(Upkeep, StartsALongLogAgainFromTheTopWhileWritesGoOn) {
  UpkeptWorkspace desk;
  desk.upkeep.run();
  desk.write("CREATE TABLE bulk (x)");
  for (int i = 0; i < 40; ++i) desk.write_mib(2);
  desk.write("INSERT INTO bulk VALUES (1)");
  const std::uintmax_t long_log = desk.log_size();
  ASSERT_GT(long_log, static_cast<std::uintmax_t>(db::LogPolicy::kLogCapFrames) * 4096);
  desk.upkeep.run();  // written since the last round
  EXPECT_EQ(desk.log_size(), long_log) << "not cut while writes go on";
  for (int i = 0; i < 20; ++i) desk.write_mib(2);
  EXPECT_EQ(desk.log_size(), long_log) << "written again from the top";
  EXPECT_EQ(desk.number("SELECT COUNT(*) FROM bulk"), 60001);
}

// While the lead search or the statistics were written beside the lock
// (seconds on a large workspace), each write of the clock's pass waited for
// SQLite's write lock with the database lock held, and every window waited
// behind the pass. The pass now waits for a later round instead.
TEST(ClockRounds, LeavesThePassToALaterRoundWhileALargeWriteRunsBesideTheLock) {
  auto app = std::make_shared<db::App>("", test::fresh_workspace());
  lib::ClockRounds rounds(app, nullptr, {});
  const std::int64_t job = due_job(*app);
  // The large write holds its turn on a thread of its own, as the build does:
  // one thread never asks for a turn it holds.
  std::promise<void> taken;
  std::promise<void> written;
  std::thread writer([&] {
    const auto writing = app->log_keeper.large_write_turn();
    taken.set_value();
    written.get_future().wait();
  });
  taken.get_future().wait();
  rounds.run();
  EXPECT_EQ(job_done(*app, job), 0);
  written.set_value();
  writer.join();
  rounds.run();
  EXPECT_EQ(job_done(*app, job), 1);
}

// While the figures' build copied the log and synced the disk, a page the
// pass wrote to the log waited up to 120 ms for the file system with the
// lock held. The pass's holds and the log's copies now take turns: a hold
// waits for a copy under way before it takes the lock, and no copy begins
// while a hold runs (it is left to a later gap).
TEST(ClockRounds, ThePassAndTheBuildsCopiesOfTheLogTakeTurns) {
  auto app = std::make_shared<db::App>("", test::fresh_workspace());
  lib::ClockRounds rounds(app, nullptr, {});
  const std::int64_t job = due_job(*app);
  const auto copy_turn_free = [&app] {
    return std::async(std::launch::async, [&app] { return static_cast<bool>(app->log_keeper.copy_turn(app->db)); })
        .get();
  };

  std::thread pass;
  {
    const auto copying = app->log_keeper.copy_turn(app->db);
    ASSERT_TRUE(copying);
    pass = std::thread([&] { rounds.run(); });
    EXPECT_TRUE(test::wait_until([&] { return app->log_keeper.holders_waiting() == 1; }))
        << "the pass waits for the copy";
    EXPECT_FALSE(app->db.held_now()) << "without the lock";
  }
  pass.join();
  EXPECT_EQ(app->log_keeper.holders_waiting(), 0);
  EXPECT_EQ(job_done(*app, job), 1) << "the pass runs once the copy is over";

  {
    db::LockHolds hold(*app);
    EXPECT_FALSE(copy_turn_free()) << "no copy while a hold runs";
    hold.give_way();
    EXPECT_FALSE(copy_turn_free());
  }
  EXPECT_TRUE(copy_turn_free());
}

// A log grown past the cap while writes go on was emptied under the lock at
// every round, and each try copied all that was left of it and synced the
// disk before it could find a reader in the way: while a large workspace
// built its figures, 48 holds of 50 ms and more, up to 1.3 s. Nobody in the
// way, the copy beside the lock takes it all and the next write starts the
// log again; a reader of an older moment holds the log back, and the upkeep
// leaves it to a later round without the lock.
TEST(Upkeep, CopiesALongLogBesideTheLockAndUnderItOnlyWhenLittleIsLeft) {
  struct Case {
    const char* name;
    bool reader_of_an_older_moment;
    bool starts_again;
  };
  const Case cases[] = {{"nobody in the way", false, true},
                        {"a reader of an older moment holds the log back", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpkeptWorkspace desk;
    desk.upkeep.run();
    desk.write("CREATE TABLE bulk (x)");
    auto reader = test::must(db::open_reader(desk.app));
    if (c.reader_of_an_older_moment) test::must(db::begin_read(*reader));
    for (int i = 0; i < 40; ++i) desk.write_mib(2);
    ASSERT_GT(desk.log_size(), static_cast<std::uintmax_t>(db::LogPolicy::kLogCapFrames) * 4096);

    const int holds = desk.holds_emptying_the_log([&] { desk.upkeep.run(); });
    EXPECT_EQ(holds, 0);
    desk.write("INSERT INTO bulk VALUES (1)");
    EXPECT_EQ(desk.frames() < 100, c.starts_again);

    reader.reset();
    desk.upkeep.run();
    desk.write("INSERT INTO bulk VALUES (2)");
    EXPECT_LT(desk.frames(), 100);
    EXPECT_EQ(desk.number("SELECT COUNT(*) FROM bulk"), 40002);
  }
}

// While a long run of work copies the log itself between its holds (a first
// pull, the figures' build), the upkeep took the lock to copy what the
// work's holds left, and a window waited through that copy and its syncs
// though every hold of the work was short. The work's own copies keep the
// log short; without such work the upkeep still copies it under the lock.
TEST(Upkeep, LeavesTheLogToALongRunOfWorkThatKeepsItShort) {
  struct Case {
    const char* name;
    bool work_keeps_the_log_short;
    int holds;
  };
  const Case cases[] = {{"a long run of work keeps the log short", true, 0}, {"no such work", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpkeptWorkspace desk;
    desk.upkeep.run();
    desk.write("CREATE TABLE bulk (x)");
    std::optional<db::ShortLog> work;
    if (c.work_keeps_the_log_short) work.emplace(desk.app);
    for (int i = 0; i < 40; ++i) desk.write_mib(2);
    // A reader of an older moment keeps the last few pages from the copy
    // beside the lock.
    auto reader = test::must(db::open_reader(desk.app));
    test::must(db::begin_read(*reader));
    desk.write_mib(1);
    EXPECT_EQ(desk.holds_emptying_the_log([&] { desk.upkeep.run(); }), c.holds);
  }
}

// Nor does the upkeep copy the log beside the lock while such work lives: its
// copy synced the disk under one of the work's holds, and a page the work
// wrote meanwhile waited for the file system.
TEST(Upkeep, CopiesNothingWhileALongRunOfWorkCopiesTheLogItself) {
  for (const bool work_keeps_the_log_short : {true, false}) {
    SCOPED_TRACE(work_keeps_the_log_short ? "a long run of work keeps the log short" : "no such work");
    UpkeptWorkspace desk;
    desk.upkeep.run();
    desk.write("CREATE TABLE bulk (x)");
    std::optional<db::ShortLog> work;
    if (work_keeps_the_log_short) work.emplace(desk.app);
    for (int i = 0; i < 4; ++i) desk.write_mib(2);
    const std::uintmax_t file_before = std::filesystem::file_size(desk.folder / "crm.db");
    desk.upkeep.run();
    const std::uintmax_t file_after = std::filesystem::file_size(desk.folder / "crm.db");
    EXPECT_EQ(file_after == file_before, work_keeps_the_log_short) << "the log's pages copied into the file";
  }
}

// A copy beside a hold that began before it synced the disk under that hold,
// and a page the hold wrote meanwhile waited for the file system with every
// window behind it; the upkeep copied so every round, whoever held the lock.
// Its copy takes the keeper's turn like every other: while a hold runs the
// round copies nothing until the hold is over (it waits for its gap in line),
// while another copy is under way it copies nothing, and a later round copies
// in a gap.
TEST(Upkeep, CopiesTheLogOnlyOnTheKeepersTurn) {
  enum class InTheWay { a_hold, another_copy };
  struct Case {
    const char* name;
    InTheWay in_the_way;
  };
  const Case cases[] = {{"a hold of the lock runs", InTheWay::a_hold},
                        {"another copy is under way", InTheWay::another_copy}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpkeptWorkspace desk;
    desk.upkeep.run();
    desk.write("CREATE TABLE bulk (x)");
    for (int i = 0; i < 4; ++i) desk.write_mib(2);
    const auto file_size = [&desk] { return std::filesystem::file_size(desk.folder / "crm.db"); };
    const std::uintmax_t before = file_size();
    {
      std::optional<db::DatabaseLock::Lock> hold;
      std::optional<db::LogCopyTurn> copying;
      if (c.in_the_way == InTheWay::a_hold)
        hold.emplace(desk.app.db.lock());
      else
        copying.emplace(desk.app.log_keeper.copy_turn(desk.app.db));
      ASSERT_TRUE(hold || *copying);
      std::thread round([&desk] { desk.upkeep.run(); });
      if (hold) {
        EXPECT_TRUE(test::wait_until([&desk] { return desk.app.db.others_waiting(); }));
        EXPECT_EQ(file_size(), before) << "the log's pages copied during the hold";
        hold.reset();
        round.join();
        EXPECT_GT(file_size(), before) << "nothing copied in the gap after the hold";
        continue;
      }
      round.join();
      EXPECT_EQ(file_size(), before) << "the log's pages copied into the file";
    }
    desk.upkeep.run();
    EXPECT_GT(file_size(), before) << "nothing copied in the next round's gap";
  }
}

// Writes that come back to back leave no round without one, and a copy that
// took all the log held when it began left the writes that came meanwhile:
// the log never started again from the top, and one window writing without
// a pause grew it to gigabytes. Past its cap the upkeep copies the rest
// between two writes, so the log's file stays bounded however long the
// writes go on (here twice the bound's worth written, in short holds).
TEST(Upkeep, KeepsTheLogBoundedUnderWritesThatNeverPause) {
  constexpr std::uintmax_t kBound = 256u << 20;
  UpkeptWorkspace desk;
  // As the program's connection: a write that meets the upkeep's cut waits for it.
  test::must(db::set_busy_timeout(**desk.app.db.lock(), 5000));
  desk.upkeep.run();
  desk.write("CREATE TABLE bulk (x)");
  desk.write_mib(4);  // 2,000 rows, rewritten a tenth at a time
  // The writer goes on through the upkeep's rounds, but never more than
  // kHoldsPerRound holds (16 MB) ahead of them: on a starved machine the
  // upkeep's thread may get no time for seconds, which is not what this proves.
  constexpr std::uintmax_t kEachHold = 200 * 2000;
  constexpr std::uintmax_t kHoldsPerRound = 40;
  std::atomic<std::uintmax_t> rounds{0};
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (std::uintmax_t bytes = 0, hold = 0; bytes < 2 * kBound; bytes += kEachHold, ++hold) {
      for (std::uintmax_t seen = rounds.load(); seen < hold / kHoldsPerRound; seen = rounds.load()) rounds.wait(seen);
      auto conn = desk.app.db.lock();
      test::must(db::execute_sql(**conn, "UPDATE bulk SET x = randomblob(2000) WHERE rowid % 10 = ?1",
                                 {static_cast<std::int64_t>(hold % 10)}));
    }
    written = true;
  });
  std::uintmax_t longest = 0;
  while (!written) {
    desk.upkeep.run();
    longest = std::max(longest, desk.log_size());
    ++rounds;
    rounds.notify_all();
  }
  writer.join();
  longest = std::max(longest, desk.log_size());
  EXPECT_LT(longest, kBound);
  EXPECT_EQ(desk.number("SELECT COUNT(*) FROM bulk"), 2000);
}

// Holds back to back (windows writing at once, an import's slices) leave the
// upkeep no gap for its copy's turn, and it copied all the log under the lock
// then: every window waited through a copy of 64 MiB and more and its disk
// syncs (0.2 to 0.9 s). It makes a gap of its own instead, after a hold, and
// copies the log beside the lock in steps, and the little the last step left
// with the holds fenced off: nothing under the lock.
TEST(Upkeep, CopiesNothingUnderTheLockWhenHoldsLeaveNoGap) {
  UpkeptWorkspace desk;
  desk.upkeep.run();
  desk.write("CREATE TABLE bulk (x)");
  for (int i = 0; i < 40; ++i) desk.write_mib(2);
  ASSERT_GT(desk.log_size(), static_cast<std::uintmax_t>(db::LogPolicy::kLogCapFrames) * 4096);
  const auto file_size = [&desk] { return std::filesystem::file_size(desk.folder / "crm.db"); };
  const std::uintmax_t before = file_size();
  std::atomic<bool> holding{false};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      auto conn = desk.app.db.lock();
      test::must(db::execute_sql(**conn, "INSERT INTO bulk VALUES (randomblob(2000))"));
      holding = true;
      // Longer than the upkeep tries for a gap, and taken again at once.
      std::this_thread::sleep_for(db::LogPolicy::kTurnTrying * 2);
      conn.unlock();
      db::hand_over_lock(desk.app);
    }
  });
  ASSERT_TRUE(test::wait_until([&] { return holding.load(); }));
  desk.upkeep.run();
  done = true;
  writer.join();
  EXPECT_GT(file_size(), before) << "the log's pages copied into the file";
  EXPECT_EQ(desk.app.log_keeper.most_copied_under_lock(), 0);
}

// Under writes back to back the upkeep took the lock to copy the little its
// last step beside the lock had left, so that no write came before the log
// was wholly copied: a window waited through that copy's two disk syncs (100
// to 400 ms on a disk shared with other work). The holds are fenced off for
// the copy instead, each before its first statement; the log starts again
// from the top at the next write, and nothing is copied under the lock.
TEST(Upkeep, StartsALongLogAgainUnderWritesBackToBackCopyingNothingUnderTheLock) {
  UpkeptWorkspace desk;
  // Fenced holds wait for the copy to its end: on a slow disk a copy that
  // outlasts the usual bound lets the writes go on, and this proves the fence.
  desk.app.log_keeper.bound_write_waits(std::chrono::hours(1));
  desk.upkeep.run();
  desk.write("CREATE TABLE bulk (x)");
  for (int i = 0; i < 40; ++i) desk.write_mib(2);
  ASSERT_GT(desk.app.log_keeper.log_frames(), db::LogPolicy::kLogCapFrames);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      auto conn = desk.app.db.lock();
      test::must(db::execute_sql(**conn, "INSERT INTO bulk VALUES (randomblob(2000))"));
    }
  });
  const bool started_again = test::wait_until(
      [&] {
        desk.upkeep.run();
        return desk.app.log_keeper.log_frames() < db::LogPolicy::kLogCapFrames / 2;
      },
      std::chrono::seconds(120));
  done = true;
  writer.join();
  EXPECT_TRUE(started_again);
  EXPECT_EQ(desk.app.log_keeper.most_copied_under_lock(), 0);
  EXPECT_GT(desk.app.log_keeper.holds_that_waited(), 0) << "the writes were fenced off";
}

// The clock's automations give the lock up between their runs: a window that
// asks for the lock while the pass runs gets it before the pass has run every
// lead, and each run is a hold of its own.
TEST(Tick, AWindowGetsTheLockBetweenTheClocksAutomationRuns) {
  const auto folder = test::disk_workspace("crm-tick-holds", R"sql(
    INSERT INTO stages (key, name, color, position, kind) VALUES ('new', 'New', '#111111', 0, 'open');
    INSERT INTO users (username, password_hash, full_name, role, created_at)
      VALUES ('ali', 'x', 'Ali Aliyev', 'agent', '2026-12-01T00:00:00Z');
    INSERT INTO automations (name, trigger_json, actions_json, enabled, created_at)
      VALUES ('Overdue', '{"type":"task_overdue"}', '[]', 1, '2026-12-01T00:00:00Z');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6)
    INSERT INTO leads (full_name, stage_id, created_at, updated_at, stage_changed_at)
      SELECT 'Lead ' || i, 1, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z' FROM n;
    INSERT INTO tasks (lead_id, assignee_id, title, kind, due_at, created_at)
      SELECT id, 1, 'Call', 'call', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-2 hours'), '2026-12-01T00:00:00Z' FROM leads;)sql",
                                           {});
  {
    db::App app(folder.string(), test::must(db::open_connection((folder / "crm.db").string())));
    const auto reader = test::must(db::open_reader(app));
    std::atomic<int> holds{0};
    std::optional<std::thread> window;
    std::atomic<std::int64_t> runs_seen_by_window{-1};
    db::watch_lock_holds(std::chrono::microseconds(0), [&](const std::string&) {
      if (holds.fetch_add(1) != 0) return;
      // Asked while the pass's first hold ends, as a window's call would be.
      window.emplace([&] {
        auto conn = app.db.lock();
        runs_seen_by_window = test::must(db::query_i64(**conn, "SELECT COUNT(*) FROM automation_runs"));
      });
      while (!app.db.others_waiting()) std::this_thread::yield();
    });
    EXPECT_TRUE(lib::tick_once(app, reader.get()));
    db::watch_lock_holds(std::nullopt);
    ASSERT_TRUE(window);
    window->join();
    EXPECT_EQ(test::must(db::query_i64(**app.db.lock(), "SELECT COUNT(*) FROM automation_runs")), 6);
    EXPECT_GE(runs_seen_by_window.load(), 1);
    EXPECT_LT(runs_seen_by_window.load(), 6);
    EXPECT_GE(holds.load(), 6);  // a hold per run at least
  }
  std::filesystem::remove_all(folder);
}

// A desk left open all day with nothing due: the clock's automation found no
// lead among 2,000 written to inside its window (each run twice already), so
// the rounds after the first read ahead in a handful of pages instead of
// walking them all again. A lead whose wait ends half a minute later is still
// run in the round that comes then.
TEST(ClockRounds, IdleRoundsReadAHandfulOfPagesAndALeadThatComesDueIsStillRun) {
  const std::int64_t now = db::parse_instant("2026-12-08T12:00:00Z").value();
  db::fix_clock(now);
  const auto folder = test::disk_workspace("crm-idle-rounds", R"sql(
    INSERT INTO stages (key, name, color, position, kind) VALUES ('new', 'New', '#111111', 0, 'open');
    INSERT INTO automations (name, trigger_json, actions_json, enabled, created_at)
      VALUES ('No reply', '{"type":"no_reply","hours":72}', '[]', 1, '2026-12-01T00:00:00Z');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2001)
    INSERT INTO leads (full_name, stage_id, created_at, updated_at, stage_changed_at)
      SELECT 'Lead ' || i, 1, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z' FROM n;
    INSERT INTO messages (lead_id, channel, direction, body, status, created_at)
      SELECT id, 'sms', 'out', 'Hello', 'delivered', '2026-12-03T12:00:00Z' FROM leads WHERE id <= 2000;
    INSERT INTO automation_runs (automation_id, lead_id, status, steps_json, started_at)
      SELECT 1, id, 'done', '[]', '2026-12-05T12:00:00Z' FROM leads, (SELECT 1 UNION ALL SELECT 2) WHERE id <= 2000;
    INSERT INTO messages (lead_id, channel, direction, body, status, created_at)
      VALUES (2001, 'sms', 'out', 'Hello', 'delivered', '2026-12-05T12:00:30Z');)sql",
                                           {});
  {
    auto app =
        std::make_shared<db::App>(folder.string(), test::must(db::open_connection((folder / "crm.db").string())));
    const auto reader = test::must(db::open_reader(*app));
    lib::ClockRounds rounds(app, reader.get(), {});
    const auto runs_of_the_late_lead = [&] {
      return test::must(db::query_i64(**app->db.lock(), "SELECT COUNT(*) FROM automation_runs WHERE lead_id = 2001"));
    };
    rounds.run();
    for (int round = 0; round < 3; ++round) {
      db::fix_clock(now + 1 + round);
      const std::int64_t before = test::pages_asked(*reader);
      rounds.run();
      EXPECT_LE(test::pages_asked(*reader) - before, 12) << "round " << round;
    }
    EXPECT_EQ(runs_of_the_late_lead(), 0);
    db::fix_clock(now + 30);
    rounds.run();
    EXPECT_EQ(runs_of_the_late_lead(), 1);
  }
  db::fix_clock(std::nullopt);
  std::filesystem::remove_all(folder);
}

}  // namespace

namespace {

// A window polls every two seconds, and two polls that meet need a second
// reader: opened afresh it parses the whole schema and reads every page of
// the poll again. So a round closes a report's reader unused for seconds, but
// keeps the polls' readers for minutes.
TEST(Tick, KeepsThePollsReadersLongerThanTheReports) {
  const auto folder = test::disk_workspace("crm-idle-readers", "", {});
  {
    db::App app(folder.string(), test::must(db::open_connection((folder / "crm.db").string())));
    const auto give_back_one = [](db::ReaderPool& pool) { pool.give_back(test::must(pool.take())); };
    give_back_one(*app.readers);
    give_back_one(*app.poll_readers);
    const auto given_back = std::chrono::steady_clock::now();
    struct Case {
      std::chrono::seconds idle;
      std::size_t reports_kept;
      std::size_t polls_kept;
    };
    for (const Case& c : {Case{std::chrono::seconds(0), 1, 1}, Case{std::chrono::seconds(11), 0, 1},
                          Case{std::chrono::seconds(120), 0, 1}, Case{std::chrono::seconds(600), 0, 0}}) {
      lib::close_idle_readers(app, given_back + c.idle);
      EXPECT_EQ(app.readers->kept(), c.reports_kept) << c.idle.count() << " s idle";
      EXPECT_EQ(app.poll_readers->kept(), c.polls_kept) << c.idle.count() << " s idle";
    }
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
