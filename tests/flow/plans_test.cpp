// The plans of the message reads that run on every open thread and every second:
// each must find its rows through an index, never by walking a whole table.
#include <gmock/gmock.h>

#include <sqlite3.h>
#include "flow/automations.hpp"
#include "flow/campaigns.hpp"

#include <iostream>

#include "flow_desk.hpp"
#include "insight/centre_statistics.hpp"

namespace {

using db::Json;
using test::FlowDesk;
using test::must;

std::string plan_of(db::Connection& conn, const std::string& sql, db::Params params = {1}) {
  const Json rows = must(db::query_json(conn, "EXPLAIN QUERY PLAN " + sql, params));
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
       "SELECT id FROM messages INDEXED BY messages_queued_due WHERE direction = 'out' AND status = 'queued' "
       "AND COALESCE(send_at, '') <= ?1 ORDER BY id LIMIT 300",
       "SEARCH messages USING INDEX messages_queued_due (<expr><?) | USE TEMP B-TREE FOR ORDER BY"},
      {"whether a queued message is due",
       "SELECT EXISTS (SELECT 1 FROM messages INDEXED BY messages_queued_due WHERE direction = 'out' "
       "AND status = 'queued' AND COALESCE(send_at, '') <= ?1)",
       "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH messages USING INDEX messages_queued_due (<expr><?)"},
      {"whether a job is due",
       "SELECT EXISTS (SELECT 1 FROM jobs WHERE done = 0 AND run_at <= ?1 AND kind IN (" +
           std::string(flow::JOB_KINDS) + ") ORDER BY run_at, id LIMIT 400)",
       "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH jobs USING INDEX jobs_due (done=? AND run_at<?)"},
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
       {"SEARCH c USING COVERING INDEX messages_out_created_lead (created_at>? AND created_at<?)",
        "SEARCH m USING COVERING INDEX messages_lead (lead_id=?)", "USING INDEX messages_queued_lead (lead_id=?)",
        "USING COVERING INDEX automation_runs_automation_lead (automation_id=? AND lead_id=?)",
        "USING COVERING INDEX automation_runs_automation_lead (automation_id=? AND lead_id=? AND started_at>?)",
        "SEARCH l USING COVERING INDEX leads_id_stage_score (id=?)"}},
      {"inactive",
       flow::INACTIVE_LEADS,
       5,
       {"USING COVERING INDEX leads_last_contact (<expr>=? AND last_contact_at>? AND last_contact_at<?)",
        "USING COVERING INDEX automation_runs_automation_lead (automation_id=? AND lead_id=?)"}},
      {"overdue follow-up",
       flow::TASK_OVERDUE_LEADS,
       5,
       {"SEARCH t USING COVERING INDEX tasks_open_due_lead (due_at>? AND due_at<?)",
        "USING COVERING INDEX automation_runs_automation_lead (automation_id=? AND lead_id=? AND started_at>?)",
        "SEARCH l USING COVERING INDEX leads_id_stage_score (id=?)"}},
      {"trial lesson", flow::TRIAL_REMINDER_LEADS, 5, {"USING INDEX tasks_open_due (due_at>? AND due_at<?)"}},
      // Asked again about the leads found: one lookup per lead, from the list.
      {"no reply, its leads again",
       flow::NO_REPLY_AGAIN,
       6,
       {"SCAN j VIRTUAL TABLE INDEX", "SEARCH l USING COVERING INDEX leads_id_stage_score (id=?)",
        "SEARCH c USING INTEGER PRIMARY KEY (rowid=?)", "SEARCH m USING COVERING INDEX messages_lead (lead_id=?)",
        "USING INDEX messages_queued_lead (lead_id=?)",
        "USING COVERING INDEX automation_runs_automation_lead (automation_id=? AND lead_id=?)"}},
      {"inactive, its leads again",
       flow::INACTIVE_AGAIN,
       6,
       {"SCAN j VIRTUAL TABLE INDEX", "SEARCH l USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH st USING INTEGER PRIMARY KEY (rowid=?)",
        "USING COVERING INDEX automation_runs_automation_lead (automation_id=? AND lead_id=?)"}},
      {"overdue follow-up, its leads again",
       flow::TASK_OVERDUE_AGAIN,
       6,
       {"SCAN j VIRTUAL TABLE INDEX", "SEARCH l USING COVERING INDEX leads_id_stage_score (id=?)",
        "SEARCH t USING INDEX tasks_open_lead (lead_id=?)"}},
      {"trial lesson, its leads again",
       flow::TRIAL_REMINDER_AGAIN,
       6,
       {"SCAN j VIRTUAL TABLE INDEX", "SEARCH l USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH t USING INDEX tasks_open_lead (lead_id=?)"}},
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

// Every statement a call runs, as SQLite expands it with its values.
struct StatementTrace {
  std::vector<std::string> texts;

  static int record(unsigned, void* self, void* stmt, void*) {
    char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (text) static_cast<StatementTrace*>(self)->texts.push_back(text);
    sqlite3_free(text);
    return 0;
  }
};

// The campaigns list counts the audiences of twenty drafts, ten of them
// addressed to everyone, in one walk over the audience index alone: no sort,
// no visit of the lead rows, not one walk per draft.
TEST(CampaignPlans, DraftAudiencesAreCountedInOneWalkOfTheAudienceIndex) {
  FlowDesk desk;
  std::vector<flow::AudienceAsk> asks;
  for (int i = 0; i < 10; ++i) {
    asks.push_back({Json::object(), i % 2 == 0 ? "sms" : "app"});
    asks.push_back({{{"stage_keys", {"trial"}}, {"owner_ids", {i}}, {"inactive_days", 30}}, "email"});
  }
  StatementTrace trace;
  sqlite3_trace_v2(desk.conn->handle(), SQLITE_TRACE_STMT, &StatementTrace::record, &trace);
  must(flow::reachable_counts(*desk.conn, asks));
  sqlite3_trace_v2(desk.conn->handle(), 0, nullptr, nullptr);
  ASSERT_EQ(trace.texts.size(), 1u);
  const std::string plan = plan_of(*desk.conn, trace.texts[0], {});
  EXPECT_THAT(plan, ::testing::HasSubstr("SCAN l USING COVERING INDEX leads_audience"));
  EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
}

void use_statistics(db::Connection& conn, const std::vector<test::StatRow>& rows) {
  must(db::execute_batch(conn, "DELETE FROM sqlite_stat1"));
  for (const auto& row : rows)
    must(db::execute_sql(conn, "INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES (?1, ?2, ?3)",
                         {row.table, row.index ? db::SqlValue(row.index) : db::SqlValue(), row.stat}));
  must(db::execute_batch(conn, "ANALYZE sqlite_schema"));
}

// The plan of every statement of one conversation list, in order.
std::vector<std::string> conversation_plans(FlowDesk& desk, const Json& args) {
  StatementTrace trace;
  sqlite3_trace_v2(desk.conn->handle(), SQLITE_TRACE_STMT, &StatementTrace::record, &trace);
  const auto reply = desk.call("messages.conversations", args);
  sqlite3_trace_v2(desk.conn->handle(), 0, nullptr, nullptr);
  EXPECT_TRUE(reply.ok());
  std::vector<std::string> plans;
  for (const std::string& text : trace.texts) plans.push_back(plan_of(*desk.conn, text, {}));
  return plans;
}

// The walk down the newest messages reads an index in list order, never the
// whole table; a filter that an index narrows to few leads ranks them by id.
// Under the statistics of a 10,000- and a 100,000-lead centre alike.
TEST(MessagePlans, TheConversationListReadsThroughIndexes) {
  FlowDesk desk;
  const std::int64_t lead = desk.add_lead("Aziza Karimova", {{"owner_id", 2}});
  desk.add_message(lead, {{"direction", "in"}, {"status", "received"}});
  const std::string caller = "SEARCH users USING INTEGER PRIMARY KEY (rowid=?)";
  const std::string walk = "SCAN m USING COVERING INDEX messages_created | USE TEMP B-TREE FOR RIGHT PART OF ORDER BY";
  const std::string passing =
      "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)";
  const std::string passing_search =
      "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 1 | "
      "SEARCH mq USING COVERING INDEX messages_lead_body (lead_id=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?)";
  const std::string ranked_by_id =
      "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 3 | "
      "SEARCH m USING COVERING INDEX messages_lead (lead_id=?) | ";
  const std::string last_two =
      "SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | CORRELATED SCALAR SUBQUERY 1 | "
      "SEARCH m2 USING COVERING INDEX messages_lead (lead_id=?) | CORRELATED SCALAR SUBQUERY 2 | "
      "SEARCH m2 USING COVERING INDEX messages_lead (lead_id=?)";
  const std::string unseen =
      "SEARCH m5 USING COVERING INDEX messages_unseen_lead (lead_id=? AND direction=? AND seen=?)";
  const std::string details =
      "SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | SEARCH s USING INTEGER PRIMARY KEY (rowid=?) | "
      "SEARCH u USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | CORRELATED SCALAR SUBQUERY 1 | "
      "SEARCH m3 USING COVERING INDEX messages_unseen_lead (lead_id=? AND direction=? AND seen=?) | "
      "CORRELATED SCALAR SUBQUERY 2 | USE TEMP B-TREE FOR group_concat(DISTINCT) | "
      "SEARCH m4 USING INDEX messages_lead (lead_id=?)";
  const std::string last =
      "SEARCH m USING INTEGER PRIMARY KEY (rowid=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | "
      "SEARCH u USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN";
  const struct {
    const char* name;
    Json args;
    std::vector<std::string> expect;
  } cases[] = {
      {"every conversation", Json::object(), {caller, walk, passing, details, last}},
      {"unread only",
       {{"unread_only", true}},
       {caller, "SCAN messages USING COVERING INDEX messages_unseen_lead",
        ranked_by_id + "CORRELATED SCALAR SUBQUERY 4 | " + unseen + " | " + last_two, details, last}},
      {"one owner",
       {{"owner_id", 2}},
       {caller, "SEARCH leads USING COVERING INDEX leads_owner (owner_id=?)", ranked_by_id + last_two, details, last}},
      {"a name", {{"q", "Karimov"}}, {caller, walk, passing_search, details, last}},
  };
  for (const auto* statistics : {&test::kCentre10k, &test::kCentre100kSampled}) {
    use_statistics(*desk.conn, *statistics);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto plans = conversation_plans(desk, c.args);
      EXPECT_EQ(plans, c.expect);
      if (plans != c.expect)
        for (const auto& plan : plans) std::cout << "        \"" << plan << "\",\n";
    }
    SCOPED_TRACE("a later chunk of the walk");
    EXPECT_EQ(
        plan_of(*desk.conn,
                "SELECT m.lead_id, m.id, m.created_at FROM messages m WHERE 1 AND (m.created_at, m.id) < (?, ?) "
                "ORDER BY m.created_at DESC, m.id DESC LIMIT ?",
                {"2026-12-01T10:00:00Z", 1, 1000}),
        "SEARCH m USING COVERING INDEX messages_created (created_at<?) | USE TEMP B-TREE FOR RIGHT PART OF ORDER BY");
  }
}

}  // namespace

// A new lead's owner is picked while the lock is held: each agent's open
// leads are counted in the index, never read row by row.
TEST(AutomationPlans, AgentsOpenLeadsAreCountedInTheStageOwnerIndex) {
  FlowDesk desk;
  EXPECT_EQ(plan_with(*desk.conn, flow::AGENT_OPEN_LEADS, 0),
            "SCAN u | CORRELATED SCALAR SUBQUERY 1 | SCAN st | "
            "SEARCH l USING COVERING INDEX leads_stage_owner (stage_id=? AND owner_id=?)");
}

// The pick of a new lead's owner reads each agent's kept figure by its key.
TEST(AutomationPlans, AgentsKeptOpenLeadsAreReadByOwner) {
  FlowDesk desk;
  EXPECT_EQ(plan_with(*desk.conn, flow::AGENT_KEPT_OPEN_LEADS, 0),
            "SCAN u | CORRELATED SCALAR SUBQUERY 1 | SEARCH o USING INTEGER PRIMARY KEY (rowid=?)");
}
