// Every holder of the database lock waits for a copy of the log under way.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "db/app.hpp"
#include "db/lock_holds.hpp"
#include "lib/router.hpp"
#include "lib/tick.hpp"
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

// A kind of holder of the database lock, run on a thread of its own; true
// when its work went through.
struct Holder {
  const char* name;
  std::function<bool(const std::shared_ptr<db::App>&)> hold;
};

const Holder kHolders[] = {
    {"a window's call under the lock",
     [](const std::shared_ptr<db::App>& app) {
       return lib::dispatch_op(app, "users.list", Json::object(), std::string("tok")).ok();
     }},
    {"a bulk change of leads",
     [](const std::shared_ptr<db::App>& app) {
       const Json args{{"ids", Json::array({1, 2, 3})}, {"stage_key", "contacted"}};
       return lib::dispatch_op(app, "leads.bulk_move", args, std::string("tok")).ok();
     }},
    {"the clock's pass in holds", [](const std::shared_ptr<db::App>& app) { return lib::tick_once(*app); }},
    {"a long job's holds given way",
     [](const std::shared_ptr<db::App>& app) {
       db::LockHolds holds(*app);
       return holds.give_way() != nullptr;
     }},
    {"a sync's step",
     [](const std::shared_ptr<db::App>& app) {
       return crm_sync::with_database(*app, [](db::Connection&) -> db::Result<bool> { return true; }).ok();
     }},
};

// While a copy of the log syncs the disk, a page any holder writes waits for
// the file system with the lock held and every window behind it: each kind of
// holder waits for the copy, without the lock, and goes on once it is over.
TEST(LogTurn, EveryKindOfHolderWaitsForACopyUnderWay) {
  for (const Holder& holder : kHolders) {
    SCOPED_TRACE(holder.name);
    const auto app = test::signed_in_desk(kDeskRows, {{"tok", 1}});
    std::atomic<bool> done{false};
    bool went_through = false;
    std::thread holding;
    {
      const auto copying = app->log_keeper.copy_turn(app->db);
      ASSERT_TRUE(copying);
      holding = std::thread([&] {
        went_through = holder.hold(app);
        done = true;
      });
      EXPECT_TRUE(test::wait_until([&] { return app->log_keeper.holders_waiting() == 1; })) << "waits for the copy";
      EXPECT_FALSE(done);
      EXPECT_FALSE(app->db.held_now()) << "without the lock";
    }
    holding.join();
    EXPECT_TRUE(went_through);
    EXPECT_EQ(app->log_keeper.holders_waiting(), 0);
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
