// Every holder of the database lock respects a copy of the log under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "db/app.hpp"
#include "db/lock_holds.hpp"
#include "lib/router.hpp"
#include "support/signed_in_desk.hpp"
#include "support/wait.hpp"
#include "sync/locked.hpp"

namespace {

using db::Json;

constexpr std::string_view kDeskRows = R"sql(
  INSERT INTO users (username, password_hash, full_name, created_at, active) VALUES
    ('ali', 'x', 'Ali', '2026-01-01T00:00:00Z', 1);
  INSERT INTO stages (key, name, position, kind, probability) VALUES
    ('new', 'New', 0, 'open', 10), ('contacted', 'Contacted', 1, 'open', 30);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)
  INSERT INTO leads (full_name, phone, stage_id, created_at, updated_at, stage_changed_at)
    SELECT 'Lead ' || i, '+99890' || (1000000 + i), 1, '2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z',
           '2026-01-02T00:00:00Z' FROM n;)sql";

// How a holder respects a copy under way.
enum class Respects {
  by_reading_only,      // goes through meanwhile: a read meets no sync
  at_its_commit,        // its write waits for the copy, the lock held
  before_it_takes_lock  // long background work: waits with the lock let go
};

// A kind of holder of the database lock, run on a thread of its own; true
// when its work went through.
struct Holder {
  const char* name;
  Respects respects;
  std::function<bool(const std::shared_ptr<db::App>&)> hold;
};

bool call(const std::shared_ptr<db::App>& app, const std::string& op, const Json& args) {
  return lib::dispatch_op(app, op, args, std::string("tok")).ok();
}

// One step of the sync under the lock: a count of the leads, or a change of
// one when `rename` is given.
bool sync_step(const std::shared_ptr<db::App>& app, std::optional<std::int64_t> rename = std::nullopt) {
  const auto step = [rename](db::Connection& conn) -> db::Result<bool> {
    if (!rename) return CRM_TRY(db::query_i64(conn, "SELECT count(*) FROM leads")) > 0;
    CRM_TRY(db::execute_sql(conn, "UPDATE leads SET full_name = 'Renamed' WHERE id = ?1", {*rename}));
    return true;
  };
  return crm_sync::with_database(*app, step).ok();
}

const Holder kHolders[] = {
    {"a window's read", Respects::by_reading_only,
     [](const std::shared_ptr<db::App>& app) { return call(app, "users.list", Json::object()); }},
    {"a sync's step that reads", Respects::by_reading_only,
     [](const std::shared_ptr<db::App>& app) { return sync_step(app); }},
    {"a window's write", Respects::at_its_commit,
     [](const std::shared_ptr<db::App>& app) {
       return call(app, "leads.update", {{"id", 1}, {"patch", {{"stage_key", "contacted"}}}});
     }},
    {"a bulk change's slice", Respects::at_its_commit,
     [](const std::shared_ptr<db::App>& app) {
       return call(app, "leads.bulk_move", {{"ids", Json::array({1, 2, 3})}, {"stage_key", "contacted"}});
     }},
    {"a sync's step that writes", Respects::at_its_commit,
     [](const std::shared_ptr<db::App>& app) { return sync_step(app, 2); }},
    {"a long job's holds given way", Respects::before_it_takes_lock,
     [](const std::shared_ptr<db::App>& app) {
       db::LockHolds holds(*app);
       db::Connection* conn = holds.give_way();
       return conn && db::execute_sql(*conn, "UPDATE leads SET full_name = 'Renamed' WHERE id = 3").ok();
     }},
};

// While a copy of the log syncs the disk, a page any holder writes waits for
// the file system with the lock held and every window behind it. Each kind of
// holder meets a copy under way: a read goes through, a write waits for the
// copy at its commit, long background work waits without the lock; every one
// goes on once the copy is over. A copy that fences the holds off (the last of
// a long log, so that it starts again from the top) holds every holder before
// its first statement, a read as well: a write whose snapshot began during the
// copy appended to the log though it waited at its commit.
TEST(LogTurn, EveryKindOfHolderRespectsACopyUnderWay) {
  enum class Copy { plain, fenced };
  for (const Copy kind : {Copy::plain, Copy::fenced}) {
    for (const Holder& holder : kHolders) {
      SCOPED_TRACE(std::string(kind == Copy::fenced ? "fenced: " : "plain: ") + holder.name);
      const auto app = test::signed_in_desk(kDeskRows, {{"tok", 1}});
      // Long enough that only the copy's end lets a waiting holder go on.
      app->log_keeper.bound_write_waits(std::chrono::hours(1));
      std::atomic<bool> done{false};
      bool went_through = false;
      std::optional<db::LogCopyTurn> copying(
          kind == Copy::fenced ? app->log_keeper.fenced_copy_turn(app->db, db::LogPolicy::fence_wait(0))
                               : app->log_keeper.copy_turn(app->db));
      ASSERT_TRUE(*copying);
      std::thread holding([&] {
        went_through = holder.hold(app);
        done = true;
      });
      const bool waits = kind == Copy::fenced || holder.respects != Respects::by_reading_only;
      if (!waits) {
        EXPECT_TRUE(test::wait_until([&] { return done.load(); })) << "goes through during the copy";
      } else {
        EXPECT_TRUE(test::wait_until([&] { return app->log_keeper.holders_waiting() == 1; })) << "waits for the copy";
        EXPECT_FALSE(done);
        EXPECT_EQ(app->db.held_now(), holder.respects != Respects::before_it_takes_lock)
            << "whether it waits with the lock";
      }
      if (kind == Copy::fenced) {
        EXPECT_TRUE(copying->nothing_committed_since()) << "no write began during the copy";
      }
      copying.reset();
      holding.join();
      EXPECT_TRUE(went_through);
      EXPECT_EQ(app->log_keeper.holders_waiting(), 0);
      const bool waits_at_commit = kind == Copy::plain && holder.respects == Respects::at_its_commit;
      const bool waits_as_it_begins = kind == Copy::fenced && holder.respects != Respects::before_it_takes_lock;
      EXPECT_EQ(app->log_keeper.writes_that_waited(), waits_at_commit ? 1 : 0);
      EXPECT_EQ(app->log_keeper.holds_that_waited(), waits_as_it_begins ? 1 : 0);
    }
  }
}

// A long copy (a long log, a busy disk) is waited for only for a short while
// from its start: the write then goes on though the copy is still under way,
// and the windows behind its lock with it. A fenced copy so outlasted knows a
// write came during it (the log will not start again from the top).
TEST(LogTurn, AWriteGoesOnWhenACopyOutlastsTheBound) {
  for (const bool fenced : {false, true}) {
    SCOPED_TRACE(fenced ? "fenced" : "plain");
    const auto app = test::signed_in_desk(kDeskRows, {{"tok", 1}});
    const auto copying = fenced ? app->log_keeper.fenced_copy_turn(app->db, db::LogPolicy::fence_wait(0))
                                : app->log_keeper.copy_turn(app->db);
    ASSERT_TRUE(copying);
    const auto waited = [&app] { return app->log_keeper.writes_that_waited() + app->log_keeper.holds_that_waited(); };
    // The writes come from another thread, as a window's do: the copy's own
    // thread never writes while it copies.
    std::thread([&] {
      EXPECT_TRUE(call(app, "leads.update", {{"id", 1}, {"patch", {{"stage_key", "contacted"}}}}));
      EXPECT_TRUE(app->log_keeper.copy_under_way());
      // The first write waited out the bound, or came after it.
      const std::int64_t first = waited();
      EXPECT_LE(first, 1);
      EXPECT_TRUE(call(app, "leads.update", {{"id", 2}, {"patch", {{"stage_key", "contacted"}}}}));
      EXPECT_EQ(waited(), first) << "the bound runs from the copy's start";
    }).join();
    EXPECT_FALSE(copying.nothing_committed_since());
  }
}

// A copy begins only in a gap between holds, and one at a time.
TEST(LogTurn, ACopyBeginsOnlyWhenNobodyHoldsTheLockNorCopies) {
  const auto app = test::signed_in_desk(kDeskRows, {{"tok", 1}});
  const auto copy_turn_free = [&app] {
    bool free = false;
    std::thread([&] { free = static_cast<bool>(app->log_keeper.copy_turn(app->db)); }).join();
    return free;
  };
  {
    auto held = app->db.lock();
    EXPECT_FALSE(copy_turn_free()) << "a hold runs";
  }
  {
    const auto copying = app->log_keeper.copy_turn(app->db);
    ASSERT_TRUE(copying);
    EXPECT_FALSE(copy_turn_free()) << "another copy runs";
  }
  EXPECT_TRUE(copy_turn_free());
  EXPECT_FALSE(app->db.held_now());
}

}  // namespace
