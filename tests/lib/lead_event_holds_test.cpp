// Many automations on one lead event: how many run, and that the lock is let
// go between them, through the router as a window's call goes.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/support.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/hold_watch.hpp"
#include "db/session.hpp"
#include "lib/router.hpp"

namespace {

using db::Json;

// An admin signed in as "tok", one stage, and `count` automations switched on
// for new leads, each of the steps `step` gives for 0..steps-1: written as
// another desk of the centre may have stored them, past what a save here allows.
template <class Step>
std::shared_ptr<db::App> desk_with_automations(int count, int steps, Step&& step) {
  auto app = std::make_shared<db::App>("", test::fresh_workspace());
  auto conn = app->db.lock();
  test::must(db::execute_batch(**conn, R"sql(
    INSERT INTO users (username, password_hash, full_name, role, created_at, active)
      VALUES ('boss', 'x', 'Boss', 'admin', '2026-01-01T00:00:00Z', 1);
    INSERT INTO stages (key, name, position, kind, probability) VALUES ('new', 'New', 0, 'open', 10);)sql"));
  test::must(db::execute_sql(**conn, "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, 1, 'x')",
                             {db::token_digest("tok")}));
  Json actions = Json::array();
  for (int i = 0; i < steps; ++i) actions.push_back(step(i));
  for (int i = 0; i < count; ++i)
    test::must(db::execute_sql(**conn, R"sql(
      INSERT INTO automations (name, trigger_json, actions_json, created_at)
      VALUES ('Tagger ' || ?1, '{"type":"lead_created"}', ?2, '2026-01-01T00:00:00Z'))sql",
                               {i, actions.dump()}));
  return app;
}

std::int64_t count_of(db::App& app, const char* sql) {
  auto conn = app.db.lock();
  return test::must(db::query_i64(**conn, sql));
}

// Every hold of the lock that `work` takes for `op`.
template <class Work>
int holds_by(std::string_view op, Work&& work) {
  std::mutex mutex;
  int holds = 0;
  const std::string by = "by " + std::string(op);
  db::watch_lock_holds(std::chrono::microseconds(0), [&](const std::string& line) {
    const std::lock_guard guard(mutex);
    if (line.ends_with(by)) ++holds;
  });
  work();
  db::watch_lock_holds(std::nullopt);
  return holds;
}

// A new lead starts only the first twenty automations of its trigger, whatever
// is stored, and they run one hold at a time: the first in the creation's
// hold, each of the others in a hold of its own after it.
TEST(LeadEventHolds, ANewLeadRunsTheFirstTwentyAutomationsEachInAHoldOfItsOwn) {
  auto app = desk_with_automations(30, 50, [](int) { return Json{{"type", "wait"}}; });
  const int holds = holds_by("leads.create", [&] {
    test::must(lib::dispatch_op(app, "leads.create", {{"lead", {{"full_name", "Aziza"}}}}, std::string("tok")));
  });
  EXPECT_EQ(count_of(*app, "SELECT COUNT(*) FROM automation_runs"), 20);
  EXPECT_EQ(count_of(*app, "SELECT MAX(automation_id) FROM automation_runs"), 20);
  EXPECT_GE(holds, 20);
}

// Small automations still run inside the creation's hold, so that its reply
// shows the lead as they left it.
TEST(LeadEventHolds, SmallAutomationsRunInTheCreationsHold) {
  auto app = desk_with_automations(5, 2, [](int i) {
    return Json{{"type", "add_tag"}, {"tag", "t" + std::to_string(i)}};
  });
  Json created;
  const int holds = holds_by("leads.create", [&] {
    created = test::must(lib::dispatch_op(app, "leads.create", {{"lead", {{"full_name", "Aziza"}}}}, "tok"));
  });
  EXPECT_EQ(count_of(*app, "SELECT COUNT(*) FROM automation_runs"), 5);
  EXPECT_EQ(created["lead"]["tags"], Json::parse(R"(["t0","t1"])"));
  EXPECT_LE(holds, 2);
}

}  // namespace
