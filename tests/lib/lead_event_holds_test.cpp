// Many automations on one lead event: how many run, and that the lock is let
// go between them, through the router as a window's call goes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "support/watched_desk.hpp"

namespace {

using db::Json;
using test::WatchedDesk;

// The watched desk with one stage and `count` automations switched on for new
// leads, each of the steps `step` gives for 0..steps-1: written as another
// desk of the centre may have stored them, past what a save here allows.
template <class Step>
std::unique_ptr<WatchedDesk> desk_with_automations(int count, int steps, Step&& step) {
  auto desk = std::make_unique<WatchedDesk>();
  auto conn = desk->app->db.lock();
  test::must(db::execute_batch(
      **conn, "INSERT INTO stages (key, name, position, kind, probability) VALUES ('new', 'New', 0, 'open', 10)"));
  Json actions = Json::array();
  for (int i = 0; i < steps; ++i) actions.push_back(step(i));
  for (int i = 0; i < count; ++i)
    test::must(db::execute_sql(**conn, R"sql(
      INSERT INTO automations (name, trigger_json, actions_json, created_at)
      VALUES ('Tagger ' || ?1, '{"type":"lead_created"}', ?2, '2026-01-01T00:00:00Z'))sql",
                               {i, actions.dump()}));
  return desk;
}

std::int64_t count_of(db::App& app, const char* sql) {
  auto conn = app.db.lock();
  return test::must(db::query_i64(**conn, sql));
}

// A new lead starts only the first twenty automations of its trigger, whatever
// is stored, and they run one hold at a time: the first in the creation's
// hold, each of the others in a hold of its own after it.
TEST(LeadEventHolds, ANewLeadRunsTheFirstTwentyAutomationsEachInAHoldOfItsOwn) {
  auto desk = desk_with_automations(30, 50, [](int) { return Json{{"type", "wait"}}; });
  const int holds = WatchedDesk::holds_by("leads.create", [&] {
    test::must(desk->call("leads.create", {{"lead", {{"full_name", "Aziza"}}}}));
  });
  EXPECT_EQ(count_of(*desk->app, "SELECT COUNT(*) FROM automation_runs"), 20);
  EXPECT_EQ(count_of(*desk->app, "SELECT MAX(automation_id) FROM automation_runs"), 20);
  EXPECT_GE(holds, 20);
}

// Small automations still run inside the creation's hold, so that its reply
// shows the lead as they left it.
TEST(LeadEventHolds, SmallAutomationsRunInTheCreationsHold) {
  auto desk = desk_with_automations(5, 2, [](int i) {
    return Json{{"type", "add_tag"}, {"tag", "t" + std::to_string(i)}};
  });
  Json created;
  const int holds = WatchedDesk::holds_by("leads.create", [&] {
    created = test::must(desk->call("leads.create", {{"lead", {{"full_name", "Aziza"}}}}));
  });
  EXPECT_EQ(count_of(*desk->app, "SELECT COUNT(*) FROM automation_runs"), 5);
  EXPECT_EQ(created["lead"]["tags"], Json::parse(R"(["t0","t1"])"));
  EXPECT_LE(holds, 2);
}

}  // namespace
