// The plans of the hot reads (the register's list, one lead, the events poll
// with its badges, the call queue, the follow-ups list, the year's overview
// with its leaderboard) under the statistics
// of a 10,000-lead centre and of a 100,000-lead centre as the start-up's
// sampled analysis leaves them. The statistics are written, not generated,
// so the tables stay empty and the test stays quick; a plan that leaves its
// index, reads a large table whole or sorts its rows fails here instead of
// making a large centre slow.
#include <gmock/gmock.h>

#include <iostream>
#include <utility>

#include "insight/calls_desk.hpp"
#include "insight/centre_statistics.hpp"
#include "support/statement_plans.hpp"

namespace {

using db::Json;
using test::error_of;
using test::must;

struct Plans : test::CallsDesk {
  std::int64_t lead = put_lead({{"full_name", "Aziza Karimova"}, {"phone", "+998 90 123 45 67"}});

  void use_statistics(const std::vector<test::StatRow>& rows) { test::use_statistics(*desk.conn, rows); }

  std::string plan_of(const std::string& sql) { return test::plan_of(*desk.conn, sql); }

  // The overview with no workspace folder: every read, the team's figures
  // included, runs on the desk's connection, where the trace sees it.
  db::Result<Json> overview(const Json& args, const std::string& token) {
    const db::OpContext ctx = must(db::session_user(*desk.conn, nullptr, token));
    return insight::report_overview(ctx.user, *desk.conn, args);
  }

  db::Result<Json> run(const std::string& op, const Json& args, const std::string& token) {
    if (op == "reports.overview") return overview(args, token);
    if (op.starts_with("calls.") || op.starts_with("reports.")) return calls(op, args, token);
    return desk.call(op, args, token);
  }

  // Each statement the operation runs, in order, with its plan.
  std::vector<test::StatementPlan> plans_of(const std::string& op, const Json& args, const std::string& token) {
    std::vector<std::string> texts;
    {
      const test::StatementTrace trace(*desk.conn);
      const auto reply = run(op, args, token);
      EXPECT_TRUE(reply.ok()) << op << ": " << error_of(reply);
      texts = trace.texts();
    }
    std::vector<test::StatementPlan> plans;
    for (const std::string& text : texts) plans.push_back({text, plan_of(text)});
    return plans;
  }
};

enum class Caller { leadership, agent };
struct Case {
  const char* name;
  const char* op;
  const char* args;  // an "id" member stands for the fixture's lead
  Caller caller;
  test::PlanIntent intent;
};

using test::Sorting;
using Names = std::vector<std::string>;

Names concat(Names names, const Names& more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}
// Every lead of a register page (and of the queue) carries its unread replies and open follow-ups.
Names with_badges(const Names& names) { return concat(names, {"messages_unseen_lead", "tasks_open_lead"}); }
// The call queue's sources: new leads never called, follow-ups due, missed and unanswered calls.
Names with_queue(const Names& names) {
  return concat(names, {"leads_uncalled_by_id", "tasks_open_calls", "tasks_open_calls_lead", "calls_finished_lead",
                        "calls_unanswered"});
}

const Case kHotReads[] = {
    {"register's default page", "leads.list", "{}", Caller::leadership, {with_badges({"leads_created"})}},
    // The matches of a search are few, and sorted once found.
    {"text search",
     "leads.list",
     R"({"q":"Karimov"})",
     Caller::leadership,
     {with_badges({"lead_search"}), {}, Sorting::found_rows}},
    // Two letters are too short for the trigram index: every lead is read,
    // in the register's order, until the page is full.
    {"short search", "leads.list", R"({"q":"ka"})", Caller::leadership, {with_badges({"leads_created"}), {"l"}}},
    {"phone search",
     "leads.list",
     R"({"q":"90 123"})",
     Caller::leadership,
     {with_badges({"lead_search"}), {}, Sorting::found_rows}},
    {"stage filter", "leads.list", R"({"stage_keys":["qualified"]})", Caller::leadership, {{"leads_created"}}},
    {"board's open leads by score",
     "leads.list",
     R"({"stage_kind":"open","limit":400,"sort":"-score"})",
     Caller::leadership,
     {with_badges({"leads_score"})}},
    {"lowest score first", "leads.list", R"({"sort":"score"})", Caller::leadership, {with_badges({"leads_audience"})}},
    {"recently updated",
     "leads.list",
     R"({"limit":300,"sort":"-updated_at"})",
     Caller::leadership,
     {with_badges({"leads_updated"})}},
    {"by value", "leads.list", R"({"sort":"-value"})", Caller::leadership, {with_badges({"leads_value"})}},
    // Ascending, the index gives the order and SQLite sorts each run of equal values by id.
    {"by name",
     "leads.list",
     R"({"sort":"full_name"})",
     Caller::leadership,
     {with_badges({"leads_full_name"}), {}, Sorting::runs_of_equal_values}},
    {"by stage change",
     "leads.list",
     R"({"sort":"-stage_changed_at"})",
     Caller::leadership,
     {with_badges({"leads_stage_changed_at"})}},
    {"silent for a week",
     "leads.list",
     R"({"silent_days":7,"limit":500,"sort":"last_contact_at"})",
     Caller::leadership,
     {with_badges({"leads_last_contact"}), {}, Sorting::runs_of_equal_values}},
    {"next action first",
     "leads.list",
     R"({"sort":"next_action_at"})",
     Caller::leadership,
     {with_badges({"leads_next_action"}), {}, Sorting::runs_of_equal_values}},
    // One lead's timeline, follow-ups and messages are found by the lead and sorted.
    {"one lead",
     "leads.get",
     R"({"id":0})",
     Caller::leadership,
     {with_badges({"activities_lead", "messages_lead", "tasks_lead", "calls_finished_lead"}), {}, Sorting::found_rows}},
    {"events poll, leadership",
     "events.since",
     R"({"seq":0})",
     Caller::leadership,
     {with_queue({"notices_unread", "messages_unseen_lead", "open_task_days"})}},
    {"events poll, agent",
     "events.since",
     R"({"seq":0})",
     Caller::agent,
     {with_queue({"notices_unread", "owner_unseen_messages", "open_task_days", "tasks_assignee"})}},
    {"call queue, leadership", "calls.queue", "{}", Caller::leadership, {with_badges(with_queue({}))}},
    {"call queue, agent", "calls.queue", "{}", Caller::agent, {with_badges(with_queue({}))}},
    {"open follow-ups", "tasks.list", "{}", Caller::leadership, {{"tasks_open_due"}}},
    {"one agent's follow-ups",
     "tasks.list",
     R"({"scope":"all","assignee_id":2})",
     Caller::leadership,
     {{"tasks_assignee_open_first"}}},
    // The overview follows every lead's journey, so it reads every lead once;
    // the team's calls and messages come from the days kept per person.
    {"year's overview with the team's scores",
     "reports.overview",
     R"({"days":366})",
     Caller::leadership,
     {{"activities_stage_history", "activities_first_line", "messages_first_touch_at", "calls_finished_started",
       "messages_out_left", "user_day_calls", "user_day_messages", "leads_owned_stage_changed", "lead_owner_touches_at",
       "leads_id_owner"},
      {"l"}}},
};

TEST_F(Plans, HotReadsKeepToTheirIndexesOnLargeCentres) {
  const struct {
    const char* name;
    const std::vector<test::StatRow>& statistics;
  } centres[] = {{"10,000 leads", test::kCentre10k}, {"100,000 leads, sampled", test::kCentre100kSampled}};
  for (const auto& centre : centres) {
    use_statistics(centre.statistics);
    const std::set<std::string> large = test::large_tables(centre.statistics);
    for (const Case& c : kHotReads) {
      SCOPED_TRACE(std::string(centre.name) + ": " + c.name);
      Json args = Json::parse(c.args);
      if (args.contains("id")) args["id"] = lead;
      const auto plans = plans_of(c.op, args, c.caller == Caller::agent ? ali : boss);
      ASSERT_FALSE(plans.empty());
      EXPECT_THAT(test::plan_faults(plans, c.intent, large), ::testing::IsEmpty());
    }
  }
}

// The check itself: each way a plan can go wrong is named, and what a read
// states it may do passes.
TEST(PlanIntent, NamesWhatAPlanDoesAgainstItsRead) {
  const std::set<std::string> large = {"leads", "calls"};
  const struct {
    const char* name;
    test::StatementPlan statement;
    test::PlanIntent intent;
    std::vector<std::string> faults;
  } cases[] = {
      {"its index walked",
       {"SELECT id FROM leads l ORDER BY created_at", "SCAN l USING INDEX leads_created"},
       {{"leads_created"}},
       {}},
      {"another index",
       {"SELECT id FROM leads l", "SCAN l USING INDEX leads_created_source"},
       {{"leads_created"}},
       {"does not use leads_created"}},
      {"a large table read whole", {"SELECT id FROM leads AS l WHERE x = 1", "SCAN l"}, {}, {"reads l whole: SCAN l"}},
      {"read whole on purpose", {"SELECT id FROM leads l WHERE x LIKE '%a%'", "SCAN l"}, {{}, {"l"}}, {}},
      {"a small table read whole",
       {"SELECT id FROM stages s", "SCAN s | SEARCH l USING INTEGER PRIMARY KEY (rowid=?)"},
       {},
       {}},
      {"a large table by its own name",
       {"SELECT id FROM calls WHERE x = 1", "SCAN calls"},
       {},
       {"reads calls whole: SCAN calls"}},
      {"its rows sorted",
       {"SELECT id FROM calls c WHERE lead_id = 1 ORDER BY x",
        "SEARCH c USING INDEX calls_lead (lead_id=?) | USE TEMP B-TREE FOR ORDER BY"},
       {},
       {"sorts rows of c in a temporary B-tree: SEARCH c USING INDEX calls_lead (lead_id=?) | USE TEMP B-TREE FOR "
        "ORDER BY"}},
      {"the found rows sorted on purpose",
       {"SELECT id FROM calls c WHERE lead_id = 1 ORDER BY x",
        "SEARCH c USING INDEX calls_lead (lead_id=?) | USE TEMP B-TREE FOR ORDER BY"},
       {{}, {}, test::Sorting::found_rows},
       {}},
      {"only the runs of ties sorted",
       {"SELECT id FROM leads l ORDER BY name, id",
        "SCAN l USING INDEX leads_full_name | USE TEMP B-TREE FOR RIGHT PART OF ORDER BY"},
       {{}, {}, test::Sorting::runs_of_equal_values},
       {}},
      {"a whole sort where only runs may be",
       {"SELECT id FROM leads l ORDER BY name, id",
        "SCAN l USING INDEX leads_full_name | USE TEMP B-TREE FOR ORDER BY"},
       {{}, {}, test::Sorting::runs_of_equal_values},
       {"sorts rows of l in a temporary B-tree: SCAN l USING INDEX leads_full_name | USE TEMP B-TREE FOR ORDER BY"}},
      {"a small table sorted",
       {"SELECT id FROM stages ORDER BY position", "SCAN stages | USE TEMP B-TREE FOR ORDER BY"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::plan_faults({c.statement}, c.intent, large), c.faults);
  }
}

// An agent's overview figures (what the facts brief reads for an agent) walk
// the agent's leads by owner and probe each one's moves and touches by lead:
// a plan that scans every move or touch of the centre, or sorts them, would
// make an agent's brief as slow as the whole centre's.
TEST_F(Plans, AnAgentsFiguresProbeTheirOwnLeadsOnly) {
  const test::PlanIntent intent = {
      {"activities_stage_history", "calls_finished_lead", "messages_lead_user_out", "activities_first_line"}};
  for (const auto* statistics : {&test::kCentre10k, &test::kCentre100kSampled}) {
    use_statistics(*statistics);
    db::OpContext ctx = must(db::session_user(*desk.conn, nullptr, boss));
    const auto plans = test::plans_while(*desk.conn, "WHERE l.owner_id = ", [&] {
      must(insight::overview_figures(ctx, Json{{"days", 30}, {"owner_id", ali_id}}));
    });
    ASSERT_EQ(plans.size(), 5u);
    for (const test::StatementPlan& statement : plans)
      EXPECT_THAT(statement.plan, ::testing::StartsWith("SEARCH l USING "));
    for (const test::StatementPlan& statement : plans)
      EXPECT_THAT(statement.plan, ::testing::HasSubstr("INDEX leads_owner (owner_id=?)"));
    EXPECT_THAT(test::plan_faults(plans, intent, test::large_tables(*statistics)), ::testing::IsEmpty());
  }
}

// Today's reads of the new stage (the count of its leads, its newest leads
// and the queue's new leads) each search an index that starts with the stage,
// never a walk of every lead. Leadership's count reads the stage's own index:
// the narrowest of them, where the longer ones that start with the stage hold
// three times the pages. Its newest leads are the last entries of their index
// (only each run of equal instants ordered by id); an agent's, theirs and
// nobody's, are found by owner and then ordered.
TEST_F(Plans, TodaysReadsOfTheNewStageSearchAnIndexOfTheStage) {
  const struct {
    const char* caller;
    const std::string& token;
    test::PlanIntent intent;
  } callers[] = {
      {"leadership", boss, {{"leads_stage", "leads_stage_newest"}, {}, test::Sorting::runs_of_equal_values}},
      {"agent", ali, {{}, {}, test::Sorting::found_rows}},
  };
  for (const auto* statistics : {&test::kCentre10k, &test::kCentre100kSampled}) {
    use_statistics(*statistics);
    for (const auto& caller : callers) {
      SCOPED_TRACE(caller.caller);
      std::vector<test::StatementPlan> plans;
      for (test::StatementPlan& statement : plans_of("reports.today", Json::object(), caller.token))
        if (statement.sql.find("s.key = 'new'") != std::string::npos) plans.push_back(std::move(statement));
      ASSERT_EQ(plans.size(), 3u);
      for (const test::StatementPlan& statement : plans)
        EXPECT_THAT(statement.plan, testing::MatchesRegex(".*SEARCH l USING [A-Z ]*INDEX leads_[a-z_]+ "
                                                          "\\(stage_id=.*"))
            << statement.sql;
      EXPECT_THAT(test::plan_faults(plans, caller.intent, test::large_tables(*statistics)), ::testing::IsEmpty());
    }
  }
}

// Today's counts of the hot leads and of the month's enrolments search an
// index whose first columns hold the stage (after the temperature), for
// leadership and for an agent's own, and read no lead's row: joined to the
// stages, an agent's counts walked every lead they own by the owner's index.
TEST_F(Plans, TodaysCountsOfAKindOfStageReadAnIndexOfTheStage) {
  for (const auto* statistics : {&test::kCentre10k, &test::kCentre100kSampled}) {
    use_statistics(*statistics);
    for (const std::string* caller : {&boss, &ali}) {
      SCOPED_TRACE(caller == &boss ? "leadership" : "agent");
      std::vector<test::StatementPlan> plans;
      for (test::StatementPlan& statement : plans_of("reports.today", Json::object(), *caller))
        if (statement.sql.find("WHERE kind = ") != std::string::npos) plans.push_back(std::move(statement));
      ASSERT_EQ(plans.size(), 2u);
      EXPECT_THAT(test::plan_faults(plans, {}, test::large_tables(*statistics)), ::testing::IsEmpty());
      for (const test::StatementPlan& statement : plans)
        EXPECT_THAT(statement.plan, testing::MatchesRegex(test::kStageLedCount)) << statement.sql;
    }
  }
}

// The queue's new leads, asked for by every window's poll, come from the
// index of the leads never called in id order: no walk of the new stage's
// leads probing each one's calls, no look at a lead's row, no sort.
TEST_F(Plans, TheQueuesNewLeadsComeFromTheLeadsNeverCalled) {
  for (const auto* statistics : {&test::kCentre10k, &test::kCentre100kSampled}) {
    use_statistics(*statistics);
    for (const auto& [caller, token] : {std::pair{"leadership", boss}, std::pair{"agent", ali}}) {
      SCOPED_TRACE(caller);
      const auto plans = test::plans_while(*desk.conn, "s.key = 'new'",
                                           [&] { EXPECT_TRUE(calls("calls.queue", Json::object(), token).ok()); });
      ASSERT_EQ(plans.size(), 1u);
      const std::string& plan = plans[0].plan;
      EXPECT_THAT(plan, testing::HasSubstr("SEARCH l USING COVERING INDEX leads_uncalled_by_id (stage_id=?"));
      EXPECT_THAT(plan, testing::Not(testing::HasSubstr("calls")));
      EXPECT_THAT(plan, testing::Not(testing::HasSubstr("TEMP B-TREE")));
      EXPECT_THAT(plan, testing::Not(testing::HasSubstr("SCAN l")));
    }
  }
}

// The queue's forty records are read with their ids bound as one array: each
// lead is found by its row id, neither by walking the leads for the ids in the
// list nor through an index and then its row again.
TEST_F(Plans, TheQueuesRecordsAreFoundByTheirBoundIds) {
  for (const auto* statistics : {&test::kCentre10k, &test::kCentre100kSampled}) {
    use_statistics(*statistics);
    for (const auto& [caller, token] : {std::pair{"leadership", boss}, std::pair{"agent", ali}}) {
      SCOPED_TRACE(caller);
      std::vector<test::StatementPlan> reads;
      for (test::StatementPlan& statement : plans_of("calls.queue", Json::object(), token))
        if (statement.sql.find("json_each") != std::string::npos) reads.push_back(std::move(statement));
      ASSERT_EQ(reads.size(), 1u);
      EXPECT_THAT(reads[0].plan, testing::StartsWith("SEARCH l USING INTEGER PRIMARY KEY (rowid=?) | LIST SUBQUERY"))
          << reads[0].sql;
      EXPECT_THAT(reads[0].plan, testing::Not(testing::HasSubstr("SCAN l")));
    }
  }
}

// A page of new leads that leaves more to read asks the oldest of the rest,
// the most any of them can rank: the index of the leads never called in
// creation order gives it at its first entry, with no sort and no lead's row.
TEST_F(Plans, TheOldestNewLeadLeftComesFromTheLeadsNeverCalledByCreation) {
  for (int i = 0; i < 45; ++i) put_lead({{"full_name", "Imported " + std::to_string(i)}, {"created_at", at(-300)}});
  for (const auto* statistics : {&test::kCentre10k, &test::kCentre100kSampled}) {
    use_statistics(*statistics);
    for (const auto& [caller, token] : {std::pair{"leadership", boss}, std::pair{"agent", ali}}) {
      SCOPED_TRACE(caller);
      auto plans = test::plans_while(*desk.conn, "ORDER BY l.created_at",
                                     [&] { EXPECT_TRUE(calls("calls.queue", Json::object(), token).ok()); });
      std::erase_if(plans,
                    [](const test::StatementPlan& p) { return p.sql.find("s.key = 'new'") == std::string::npos; });
      ASSERT_EQ(plans.size(), 1u);
      const std::string& plan = plans[0].plan;
      EXPECT_THAT(plan, testing::HasSubstr("SEARCH l USING COVERING INDEX leads_uncalled_by_created (stage_id=?"));
      EXPECT_THAT(plan, testing::Not(testing::HasSubstr("TEMP B-TREE")));
      EXPECT_THAT(plan, testing::Not(testing::HasSubstr("calls")));
    }
  }
}

// An agent's follow-ups at the queue's ceiling are read from their own: those
// given to them from the index of each person's follow-ups in lead order, and
// those of their leads through their leads by owner, each half in the walk's
// order and merged, each lead then found by its id and nothing sorted; never
// a walk of every lead's follow-ups that drops those of others.
TEST_F(Plans, AnAgentsFollowUpsAreReadFromTheirOwn) {
  for (const auto* statistics : {&test::kCentre10k, &test::kCentre100kSampled}) {
    use_statistics(*statistics);
    std::vector<std::string> plans;
    for (const test::StatementPlan& statement : plans_of("calls.queue", Json::object(), ali))
      if (statement.sql.find("FROM tasks t") != std::string::npos &&
          statement.sql.find("ORDER BY 2, 4, 1") != std::string::npos)
        plans.push_back(statement.plan);
    ASSERT_EQ(plans.size(), 1u);
    const std::string& plan = plans[0];
    EXPECT_THAT(plan, testing::HasSubstr("MERGE (UNION ALL)"));
    EXPECT_THAT(plan, testing::HasSubstr("SEARCH t USING COVERING INDEX tasks_open_calls_assignee (assignee_id=? AND "
                                         "(lead_id,due_at)>(?,?))"));
    EXPECT_THAT(plan, testing::HasSubstr("SEARCH o USING COVERING INDEX leads_owner (owner_id=? AND rowid>?)"));
    EXPECT_THAT(plan, testing::HasSubstr("SEARCH t USING COVERING INDEX tasks_open_calls_lead (lead_id=?"));
    EXPECT_THAT(plan, testing::Not(testing::HasSubstr("TEMP B-TREE")));
    EXPECT_THAT(plan, testing::Not(testing::HasSubstr("SCAN")));
  }
}

}  // namespace
