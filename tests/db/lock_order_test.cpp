// The order in which a thread takes an App's turns and its database lock.
#include "db/lock_order.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "db/app.hpp"

namespace {

using db::LockRank;
using db::RankHeld;

// A thread takes a rank only above every rank it holds of the same App: a
// copier of the log that asked for the database lock would wait for its own
// copy, and a holder of the lock that asked for a turn would wait for a copy
// that waits for it.
TEST(LockOrder, ARankIsTakenOnlyAboveEveryRankHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    LockRank held;
    LockRank next;
    bool allowed;
  };
  const Case cases[] = {
      {"the pass's turn, then the lock", LockRank::write_turn, LockRank::database, true},
      {"a large write's turn, then a copy", LockRank::write_turn, LockRank::log_turn, true},
      {"a copy's turn, then the lock", LockRank::log_turn, LockRank::database, true},
      {"the lock, then a copy's turn", LockRank::database, LockRank::log_turn, false},
      {"the lock, then the pass's turn", LockRank::database, LockRank::write_turn, false},
      {"a copy's turn, then another", LockRank::log_turn, LockRank::log_turn, false},
      {"the lock, then the lock again", LockRank::database, LockRank::database, false},
  };
  const int app = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RankHeld held(&app, c.held);
    EXPECT_EQ(db::highest_rank_held(&app), c.held);
    if (c.allowed) {
      const RankHeld next(&app, c.next);
      EXPECT_EQ(db::highest_rank_held(&app), c.next);
    } else {
      EXPECT_DEATH((RankHeld{&app, c.next}), "lock order");
    }
  }
  EXPECT_EQ(db::highest_rank_held(&app), LockRank::none) << "every rank let go";
}

// Each App's ranks are its own (a test holds one workspace's lock while it
// opens another), and each thread's: another thread is free to wait.
TEST(LockOrder, RanksAreKeptPerAppAndPerThread) {
  const int one = 0;
  const int other = 0;
  const RankHeld held(&one, LockRank::database);
  const RankHeld beside(&other, LockRank::write_turn);
  EXPECT_EQ(db::highest_rank_held(&other), LockRank::write_turn);
  LockRank seen_elsewhere = LockRank::database;
  std::thread([&] { seen_elsewhere = db::highest_rank_held(&one); }).join();
  EXPECT_EQ(seen_elsewhere, LockRank::none);
}

// Moving a rank moves who lets it go; letting it go early leaves nothing.
TEST(LockOrder, AMovedRankIsLetGoOnce) {
  const int app = 0;
  {
    RankHeld first(&app, LockRank::log_turn);
    RankHeld second = std::move(first);
    first.release();
    EXPECT_EQ(db::highest_rank_held(&app), LockRank::log_turn);
    second.release();
    EXPECT_EQ(db::highest_rank_held(&app), LockRank::none);
  }
  EXPECT_EQ(db::highest_rank_held(&app), LockRank::none);
}

// The App's own turns and lock, in the build the tests run: a thread that
// takes the copy's turn while it holds the database lock passed every test
// where the order was checked in debug builds only.
TEST(LockOrder, TheAppsTurnsAndLockTakenOutOfOrderEndTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(db::App&)> take;
    const char* says;
  };
  const Case cases[] = {
      {"a copy's turn while holding the lock",
       [](db::App& app) {
         auto held = app.db.lock();
         (void)app.log_keeper.copy_turn(app.db);
       },
       "the turn of the log's copies taken while holding the database lock"},
      {"the pass's turn while holding the lock",
       [](db::App& app) {
         auto held = app.db.lock();
         (void)app.log_keeper.pass_turn();
       },
       "the turn of the pass and large writes taken while holding the database lock"},
      {"the lock while holding a copy's turn",
       [](db::App& app) {
         const auto copying = app.log_keeper.copy_turn(app.db);
         auto held = app.db.lock();
       },
       "the turn of the log's copies taken while holding the turn of the log's copies"},
      {"a large write's turn while holding a copy's turn",
       [](db::App& app) {
         const auto copying = app.log_keeper.copy_turn(app.db);
         (void)app.log_keeper.large_write_turn();
       },
       "the turn of the pass and large writes taken while holding the turn of the log's copies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::App app("", nullptr);
    EXPECT_DEATH(c.take(app), c.says);
  }
}

// Taken in order, the same turns and the lock go through and are let go.
TEST(LockOrder, TheAppsTurnsAndLockTakenInOrderGoThrough) {
  db::App app("", nullptr);
  {
    const auto pass = app.log_keeper.pass_turn();
    ASSERT_TRUE(pass);
    {
      const auto copying = app.log_keeper.copy_turn(app.db);
      EXPECT_TRUE(copying);
      EXPECT_EQ(db::highest_rank_held(&app.log_keeper), LockRank::log_turn);
    }
    auto held = app.db.lock();
    EXPECT_EQ(db::highest_rank_held(&app.log_keeper), LockRank::database);
  }
  EXPECT_EQ(db::highest_rank_held(&app.log_keeper), LockRank::none);
}

}  // namespace
