// The plans of the message reads that run on every open thread and every second:
// each must find its rows through an index, never by walking a whole table.
#include <gmock/gmock.h>

#include <sqlite3.h>
#include "flow/automations.hpp"
#include "flow/campaigns.hpp"

#include <set>

#include "flow/jobs_statements.hpp"
#include "flow_desk.hpp"
#include "insight/centre_statistics.hpp"
#include "support/statement_plans.hpp"

namespace {

using db::Json;
using test::FlowDesk;
using test::must;

// The message and job tables as a busy desk has them: statements that read
// either whole, or sort many of their rows, are faults.
const std::set<std::string> kLargeMessageTables = {"messages", "jobs", "leads", "users"};

TEST(MessagePlans, HotReadsUseTheirIndexes) {
  FlowDesk desk;
  struct Case {
    const char* name;
    std::string sql;
    test::PlanIntent intent;
  };
  const Case cases[] = {
      {"a thread", flow::thread_sql(), {{"messages_lead"}, {}, test::Sorting::found_rows}},
      // Each family's newest message is found through its own messages.
      {"the families a sample reply may come from",
       std::string(flow::REPLY_CANDIDATES),
       {{"messages_lead"}, {}, test::Sorting::found_rows}},
      // The few due messages found in the index are put in id order.
      {"due queued messages",
       std::string(flow::DUE_QUEUED_MESSAGES),
       {{"messages_queued_due"}, {}, test::Sorting::found_rows}},
      {"whether a queued message is due", std::string(flow::ANY_QUEUED_MESSAGE_DUE), {{"messages_queued_due"}}},
      {"whether a job is due", flow::any_job_due_sql("400"), {{"jobs_due"}}},
      {"due jobs", flow::due_jobs_sql("id, kind, payload_json", "?2"), {{"jobs_due"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<test::StatementPlan> plans{{c.sql, test::bound_plan(*desk.conn, c.sql)}};
    EXPECT_EQ(test::plan_faults(plans, c.intent, kLargeMessageTables), std::vector<std::string>());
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
    std::vector<const char*> uses;
  };
  const Case cases[] = {
      {"no reply",
       flow::NO_REPLY_LEADS,
       {"SEARCH c USING COVERING INDEX messages_out_created_lead (created_at>? AND created_at<?)",
        "SEARCH m USING COVERING INDEX messages_lead (lead_id=?)", "USING INDEX messages_queued_lead (lead_id=?)",
        "USING COVERING INDEX automation_runs_automation_lead (automation_id=? AND lead_id=?)",
        "USING COVERING INDEX automation_runs_automation_lead (automation_id=? AND lead_id=? AND started_at>?)",
        "SEARCH l USING COVERING INDEX leads_id_stage_score (id=?)"}},
      {"inactive",
       flow::INACTIVE_LEADS,
       {"USING COVERING INDEX leads_last_contact (<expr>=? AND last_contact_at>? AND last_contact_at<?)",
        "USING COVERING INDEX automation_runs_automation_lead (automation_id=? AND lead_id=?)"}},
      {"overdue follow-up",
       flow::TASK_OVERDUE_LEADS,
       {"SEARCH t USING COVERING INDEX tasks_open_due_lead (due_at>? AND due_at<?)",
        "USING COVERING INDEX automation_runs_automation_lead (automation_id=? AND lead_id=? AND started_at>?)",
        "SEARCH l USING COVERING INDEX leads_id_stage_score (id=?)"}},
      {"trial lesson", flow::TRIAL_REMINDER_LEADS, {"USING INDEX tasks_open_due (due_at>? AND due_at<?)"}},
      // Asked again about the leads found: one lookup per lead, from the list.
      {"no reply, its leads again",
       flow::NO_REPLY_AGAIN,
       {"SCAN j VIRTUAL TABLE INDEX", "SEARCH l USING COVERING INDEX leads_id_stage_score (id=?)",
        "SEARCH c USING INTEGER PRIMARY KEY (rowid=?)", "SEARCH m USING COVERING INDEX messages_lead (lead_id=?)",
        "USING INDEX messages_queued_lead (lead_id=?)",
        "USING COVERING INDEX automation_runs_automation_lead (automation_id=? AND lead_id=?)"}},
      {"inactive, its leads again",
       flow::INACTIVE_AGAIN,
       {"SCAN j VIRTUAL TABLE INDEX", "SEARCH l USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH st USING INTEGER PRIMARY KEY (rowid=?)",
        "USING COVERING INDEX automation_runs_automation_lead (automation_id=? AND lead_id=?)"}},
      {"overdue follow-up, its leads again",
       flow::TASK_OVERDUE_AGAIN,
       {"SCAN j VIRTUAL TABLE INDEX", "SEARCH l USING COVERING INDEX leads_id_stage_score (id=?)",
        "SEARCH t USING INDEX tasks_open_lead (lead_id=?)"}},
      {"trial lesson, its leads again",
       flow::TRIAL_REMINDER_AGAIN,
       {"SCAN j VIRTUAL TABLE INDEX", "SEARCH l USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH t USING INDEX tasks_open_lead (lead_id=?)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plan = test::bound_plan(*desk.conn, std::string(c.sql));
    for (const char* use : c.uses) EXPECT_THAT(plan, ::testing::HasSubstr(use));
    EXPECT_THAT(plan, ::testing::Not(::testing::ContainsRegex("SCAN (l|r|t|st|leads|messages)( \\||$)")));
  }
}

// While the clock's reads find nothing, these tell when they may find a lead
// again: each is one seek at the edge of an index, already in its order. A
// sort would read every instant past the edge (every lead contacted lately).
TEST(AutomationPlans, TheNextInstantPastAnEdgeIsOneSeek) {
  FlowDesk desk;
  struct Case {
    const char* name;
    std::string_view sql;
    const char* use;
  };
  const Case cases[] = {
      {"an outgoing message", flow::NO_REPLY_NEXT, "SEARCH messages USING INDEX messages_out_created (created_at>?)"},
      {"a last contact", flow::INACTIVE_NEXT,
       "SEARCH leads USING COVERING INDEX leads_last_contact (<expr>=? AND last_contact_at>?)"},
      {"an open follow-up", flow::OPEN_TASK_NEXT, "SEARCH tasks USING INDEX tasks_open_due (due_at>?)"},
      {"a run in the no-repeat window", flow::RUN_IN_WINDOW_NEXT,
       "SEARCH automation_runs USING COVERING INDEX automation_runs_automation_started (automation_id=? AND "
       "started_at>?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plan = test::bound_plan(*desk.conn, std::string(c.sql));
    EXPECT_EQ(plan, c.use);
  }
}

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
  std::vector<std::string> texts;
  {
    const test::StatementTrace trace(*desk.conn);
    must(flow::reachable_counts(*desk.conn, asks));
    texts = trace.texts();
  }
  ASSERT_EQ(texts.size(), 1u);
  const std::string plan = test::plan_of(*desk.conn, texts[0]);
  EXPECT_THAT(plan, ::testing::HasSubstr("SCAN l USING COVERING INDEX leads_audience"));
  EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
}

// A campaign's audience of a few stages reads their leads through the stage's
// own index, which gives them in id order, the table's own: their rows are
// read walking the table forward, then ordered by score. A longer index that
// starts with the stage gives them in its other columns' order, and the same
// read jumped about the table (90 ms instead of 55 ms on 100,000 leads).
TEST(CampaignPlans, AnAudienceOfAFewStagesReadsTheirLeadsInIdOrder) {
  FlowDesk desk;
  test::use_statistics(*desk.conn, test::kCentre100kSampled);
  std::vector<std::string> texts;
  {
    const test::StatementTrace trace(*desk.conn);
    must(flow::segment_audience(*desk.conn, {{"stage_keys", {"new", "contacted"}}, {"course_ids", {2}}}, "sms"));
    texts = trace.texts();
  }
  std::vector<test::StatementPlan> plans;
  for (const std::string& text : texts)
    if (text.find("s.key IN") != std::string::npos) plans.push_back({text, test::plan_of(*desk.conn, text)});
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_THAT(plans[0].plan, ::testing::HasSubstr("SEARCH l USING INDEX leads_stage (stage_id=?)"));
  const test::PlanIntent intent{{"leads_stage"}, {}, test::Sorting::found_rows};
  EXPECT_THAT(test::plan_faults(plans, intent, test::large_tables(test::kCentre100kSampled)), ::testing::IsEmpty());
}

// Every statement of one conversation list, in order, with its plan.
std::vector<test::StatementPlan> conversation_plans(FlowDesk& desk, const Json& args) {
  std::vector<std::string> texts;
  {
    const test::StatementTrace trace(*desk.conn);
    EXPECT_TRUE(desk.call("messages.conversations", args).ok());
    texts = trace.texts();
  }
  std::vector<test::StatementPlan> plans;
  for (const std::string& text : texts) plans.push_back({text, test::plan_of(*desk.conn, text)});
  return plans;
}

// The walk down the newest messages reads an index in list order, never the
// whole table, and orders only each run of messages of one instant; a filter
// that an index narrows to few leads ranks them by id. Each lead's last
// messages and unseen replies are probed by lead. Under the statistics of a
// 10,000- and a 100,000-lead centre alike.
TEST(MessagePlans, TheConversationListReadsThroughIndexes) {
  FlowDesk desk;
  const std::int64_t lead = desk.add_lead("Aziza Karimova", {{"owner_id", 2}});
  desk.add_message(lead, {{"direction", "in"}, {"status", "received"}});
  const struct {
    const char* name;
    Json args;
    test::PlanIntent intent;
  } cases[] = {
      {"every conversation",
       Json::object(),
       {{"messages_created", "messages_lead", "messages_unseen_lead"}, {}, test::Sorting::runs_of_equal_values}},
      {"unread only", {{"unread_only", true}}, {{"messages_unseen_lead", "messages_lead"}}},
      {"one owner", {{"owner_id", 2}}, {{"leads_owner", "messages_lead", "messages_unseen_lead"}}},
      {"a name",
       {{"q", "Karimov"}},
       {{"messages_created", "messages_lead_body", "messages_lead"}, {}, test::Sorting::runs_of_equal_values}},
  };
  // The caller, the page of leads, their figures, their details and the last message.
  constexpr std::size_t kStatements = 5;
  for (const auto* statistics : {&test::kCentre10k, &test::kCentre100kSampled}) {
    test::use_statistics(*desk.conn, *statistics);
    const std::set<std::string> large = test::large_tables(*statistics);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto plans = conversation_plans(desk, c.args);
      EXPECT_EQ(plans.size(), kStatements);
      EXPECT_EQ(test::plan_faults(plans, c.intent, large), std::vector<std::string>());
    }
    SCOPED_TRACE("a later chunk of the walk");
    const std::string chunk =
        "SELECT m.lead_id, m.id, m.created_at FROM messages m WHERE 1 AND (m.created_at, m.id) < (?, ?) "
        "ORDER BY m.created_at DESC, m.id DESC LIMIT ?";
    EXPECT_EQ(test::plan_faults({{chunk, test::bound_plan(*desk.conn, chunk)}},
                                {{"messages_created"}, {}, test::Sorting::runs_of_equal_values}, large),
              std::vector<std::string>());
  }
}

}  // namespace

// The lists of runs, of one lead, of one automation and the newest of all,
// read through the index that gives their order.
TEST(AutomationPlans, RunsAreListedThroughTheirIndexes) {
  FlowDesk desk;
  const struct {
    const char* name;
    Json args;
    test::PlanIntent intent;
  } cases[] = {
      {"runs of one lead", {{"lead_id", 1}}, {{"automation_runs_lead"}, {}, test::Sorting::runs_of_equal_values}},
      {"runs of one automation",
       {{"automation_id", 1}},
       {{"automation_runs_automation_started"}, {}, test::Sorting::runs_of_equal_values}},
      {"newest runs", Json::object(), {{"automation_runs_started"}, {}, test::Sorting::runs_of_equal_values}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plans = test::plans_while(*desk.conn, "FROM automation_runs r",
                                         [&] { EXPECT_TRUE(desk.call("automations.runs", c.args).ok()); });
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(test::plan_faults(plans, c.intent, {"automation_runs", "leads"}), std::vector<std::string>());
  }
}

// The clock's first pass finishes the runs an earlier process left cut short
// under the lock: by the ids read ahead, never by reading every run there.
TEST(AutomationPlans, CutShortRunsAreFinishedByTheirIds) {
  FlowDesk desk;
  must(db::execute_batch(*desk.conn, R"sql(
    INSERT INTO automation_runs (automation_id, lead_id, status, steps_json, started_at) VALUES
      (1, 1, 'running', '[]', '2026-12-01T10:00:00Z');)sql"));
  const std::vector<std::int64_t> found = must(flow::find_cut_short_runs(*desk.conn));
  const auto plans =
      test::plans_while(*desk.conn, "automation_runs", [&] { must(flow::finish_cut_short_runs(*desk.conn, found)); });
  ASSERT_FALSE(plans.empty());
  EXPECT_EQ(test::plan_faults(plans, {}, {"automation_runs"}), std::vector<std::string>());
}

// A new lead's owner is picked while the lock is held, from every active
// agent: each agent's open leads are counted in the stage and owner index,
// or read from the kept figure by its key, never read row by row.
TEST(AutomationPlans, AgentsOpenLeadsAreCountedFromAnIndexOrTheirKeptFigure) {
  FlowDesk desk;
  const std::set<std::string> large = {"leads", "users", "owner_open_leads"};
  const struct {
    const char* name;
    std::string_view sql;
    test::PlanIntent intent;
  } cases[] = {
      {"counted", flow::AGENT_OPEN_LEADS, {{"leads_stage_owner"}, {"u"}}},
      {"kept", flow::AGENT_KEPT_OPEN_LEADS, {{}, {"u"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql(c.sql);
    EXPECT_EQ(test::plan_faults({{sql, test::bound_plan(*desk.conn, sql)}}, c.intent, large),
              std::vector<std::string>());
  }
}
