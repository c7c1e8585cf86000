// The plans of the message reads that run on every open thread and every second:
// each must find its rows through an index, never by walking a whole table.
#include <gmock/gmock.h>

#include "flow/automations.hpp"
#include "flow_desk.hpp"

namespace {

using db::Json;
using test::FlowDesk;
using test::must;

std::string plan_of(db::Connection& conn, const std::string& sql) {
  const Json rows = must(db::query_json(conn, "EXPLAIN QUERY PLAN " + sql, {1}));
  std::string plan;
  for (const Json& row : rows) plan += (plan.empty() ? "" : " | ") + db::json_text(row["detail"]);
  return plan;
}

// The plan of a statement with `count` placeholders, each bound to a small value.
std::string plan_with(db::Connection& conn, std::string_view sql, std::size_t count) {
  db::Values values;
  for (std::size_t i = 0; i < count; ++i) values.emplace_back(std::int64_t{1});
  const Json rows = must(db::query_json_with(conn, "EXPLAIN QUERY PLAN " + std::string(sql), values));
  std::string plan;
  for (const Json& row : rows) plan += (plan.empty() ? "" : " | ") + db::json_text(row["detail"]);
  return plan;
}

TEST(MessagePlans, HotReadsUseTheirIndexes) {
  FlowDesk desk;
  struct Case {
    const char* name;
    std::string sql;
    const char* expect;
  };
  const Case cases[] = {
      {"a thread", std::string(flow::MESSAGE_SELECT) + " WHERE m.lead_id = ?1 ORDER BY m.created_at, m.id",
       "SEARCH m USING INDEX messages_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | "
       "SEARCH u USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN"},
      {"a lead's last message",
       "SELECT m2.id FROM messages m2 WHERE m2.lead_id = ?1 ORDER BY m2.created_at DESC, m2.id DESC LIMIT 1",
       "SEARCH m2 USING COVERING INDEX messages_lead (lead_id=?)"},
      {"due queued messages",
       "SELECT id FROM messages WHERE direction = 'out' AND status = 'queued' AND (send_at IS NULL OR send_at <= ?1) "
       "ORDER BY id LIMIT 300",
       "SEARCH messages USING INDEX messages_status (status=?) | USE TEMP B-TREE FOR ORDER BY"},
      {"due jobs",
       "SELECT id, kind, payload_json FROM jobs WHERE done = 0 AND run_at <= ?1 AND kind IN (" +
           std::string(flow::JOB_KINDS) + ") ORDER BY run_at, id LIMIT 400",
       "SEARCH jobs USING INDEX jobs_due (done=? AND run_at<?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_of(*desk.conn, c.sql), c.expect);
  }
}

// The clock's pass runs these every second for every timed automation: each
// starts from an index over its window and asks about each lead through
// indexes, never walking every lead or every run.
TEST(AutomationPlans, TheClockReadsStartFromTheirWindow) {
  FlowDesk desk;
  struct Case {
    const char* name;
    std::string_view sql;
    std::size_t placeholders;
    std::vector<const char*> uses;
  };
  const Case cases[] = {
      {"no reply",
       flow::NO_REPLY_LEADS,
       5,
       {"USING COVERING INDEX messages_created (created_at>? AND created_at<?)",
        "USING INDEX messages_queued_lead (lead_id=?)",
        "USING COVERING INDEX automation_runs_automation_lead (automation_id=? AND lead_id=? AND started_at>?)"}},
      {"inactive",
       flow::INACTIVE_LEADS,
       5,
       {"USING COVERING INDEX leads_last_contact (<expr>=? AND last_contact_at>? AND last_contact_at<?)",
        "USING COVERING INDEX automation_runs_automation_lead (automation_id=? AND lead_id=?)"}},
      {"overdue follow-up", flow::TASK_OVERDUE_LEADS, 5, {"USING INDEX tasks_open_due (due_at>? AND due_at<?)"}},
      {"trial lesson", flow::TRIAL_REMINDER_LEADS, 5, {"USING INDEX tasks_open_due (due_at>? AND due_at<?)"}},
      {"runs of one lead",
       std::string_view("SELECT id FROM automation_runs r WHERE 1 = 1 AND r.lead_id = ?1 "
                        "ORDER BY r.started_at DESC, r.id DESC LIMIT 50"),
       1,
       {"INDEX automation_runs_lead (lead_id=?)"}},
      {"runs of one automation",
       std::string_view("SELECT id FROM automation_runs r WHERE 1 = 1 AND r.automation_id = ?1 "
                        "ORDER BY r.started_at DESC, r.id DESC LIMIT 50"),
       1,
       {"INDEX automation_runs_automation_started (automation_id=?)"}},
      {"newest runs",
       std::string_view("SELECT id FROM automation_runs r WHERE 1 = 1 "
                        "ORDER BY r.started_at DESC, r.id DESC LIMIT 50"),
       0,
       {"SCAN r USING COVERING INDEX automation_runs_started"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plan = plan_with(*desk.conn, c.sql, c.placeholders);
    for (const char* use : c.uses) EXPECT_THAT(plan, ::testing::HasSubstr(use));
    EXPECT_THAT(plan, ::testing::Not(::testing::ContainsRegex("SCAN (l|r|t|st|leads|messages)( \\||$)")));
  }
}

}  // namespace
