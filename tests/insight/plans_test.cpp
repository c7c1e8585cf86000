// The plans of the hot reads (the register's list, one lead, the events poll
// with its badges, the call queue, the follow-ups list, the year's overview
// with its leaderboard) under the statistics
// of a 10,000-lead centre and of a 100,000-lead centre as the start-up's
// sampled analysis leaves them. The statistics are written, not generated,
// so the tables stay empty and the test stays quick; a change of plan fails
// here instead of making a large centre slow.
#include <gmock/gmock.h>

#include <iostream>
#include <utility>

#include "insight/calls_desk.hpp"
#include "insight/centre_statistics.hpp"
#include "insight/hot_read_plans.hpp"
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
    if (op.starts_with("calls.")) return calls(op, args, token);
    return desk.call(op, args, token);
  }

  // The plan of each statement the operation runs, in order.
  std::vector<std::string> plans_of(const std::string& op, const Json& args, const std::string& token) {
    std::vector<std::string> texts;
    {
      const test::StatementTrace trace(*desk.conn);
      const auto reply = run(op, args, token);
      EXPECT_TRUE(reply.ok()) << op << ": " << error_of(reply);
      texts = trace.texts();
    }
    std::vector<std::string> plans;
    for (const std::string& text : texts) plans.push_back(plan_of(text));
    return plans;
  }
};

enum class Caller { leadership, agent };
struct Case {
  const char* name;
  const char* op;
  const char* args;  // an "id" member stands for the fixture's lead
  Caller caller;
};

const Case kHotReads[] = {
    {"register's default page", "leads.list", "{}", Caller::leadership},
    {"text search", "leads.list", R"({"q":"Karimov"})", Caller::leadership},
    {"short search", "leads.list", R"({"q":"ka"})", Caller::leadership},
    {"phone search", "leads.list", R"({"q":"90 123"})", Caller::leadership},
    {"stage filter", "leads.list", R"({"stage_keys":["qualified"]})", Caller::leadership},
    {"board's open leads by score", "leads.list", R"({"stage_kind":"open","limit":400,"sort":"-score"})",
     Caller::leadership},
    {"lowest score first", "leads.list", R"({"sort":"score"})", Caller::leadership},
    {"recently updated", "leads.list", R"({"limit":300,"sort":"-updated_at"})", Caller::leadership},
    {"by value", "leads.list", R"({"sort":"-value"})", Caller::leadership},
    {"by name", "leads.list", R"({"sort":"full_name"})", Caller::leadership},
    {"by stage change", "leads.list", R"({"sort":"-stage_changed_at"})", Caller::leadership},
    {"silent for a week", "leads.list", R"({"silent_days":7,"limit":500,"sort":"last_contact_at"})",
     Caller::leadership},
    {"next action first", "leads.list", R"({"sort":"next_action_at"})", Caller::leadership},
    {"one lead", "leads.get", R"({"id":0})", Caller::leadership},
    {"events poll, leadership", "events.since", R"({"seq":0})", Caller::leadership},
    {"events poll, agent", "events.since", R"({"seq":0})", Caller::agent},
    {"call queue, leadership", "calls.queue", "{}", Caller::leadership},
    {"call queue, agent", "calls.queue", "{}", Caller::agent},
    {"open follow-ups", "tasks.list", "{}", Caller::leadership},
    {"one agent's follow-ups", "tasks.list", R"({"scope":"all","assignee_id":2})", Caller::leadership},
    {"year's overview with the team's scores", "reports.overview", R"({"days":366})", Caller::leadership},
};

void print_for_update(const std::string& name, const std::vector<std::string>& plans) {
  std::string text = "    // " + name + "\n    {\n";
  for (const std::string& plan : plans) text += "        \"" + plan + "\",\n";
  std::cout << text << "    },\n";
}

TEST_F(Plans, HotReadsKeepTheirPlansOnLargeCentres) {
  const struct {
    const char* name;
    const std::vector<test::StatRow>& statistics;
    const std::vector<std::vector<std::string>>& plans;
  } centres[] = {{"10,000 leads", test::kCentre10k, test::kPlansAt10k},
                 {"100,000 leads, sampled", test::kCentre100kSampled, test::kPlansAt100kSampled}};
  constexpr std::size_t kReads = std::size(kHotReads);
  for (const auto& centre : centres) {
    ASSERT_EQ(centre.plans.size(), kReads) << centre.name;
    use_statistics(centre.statistics);
    for (std::size_t i = 0; i < kReads; ++i) {
      const Case& c = kHotReads[i];
      SCOPED_TRACE(std::string(centre.name) + ": " + c.name);
      Json args = Json::parse(c.args);
      if (args.contains("id")) args["id"] = lead;
      const auto plans = plans_of(c.op, args, c.caller == Caller::agent ? ali : boss);
      EXPECT_EQ(plans, centre.plans[i]);
      if (plans != centre.plans[i]) print_for_update(c.name, plans);
    }
  }
}

// An agent's overview figures (what the facts brief reads for an agent) walk
// the agent's leads by owner and probe each one's moves and touches by lead:
// a plan that scans every move or touch of the centre, or sorts them, would
// make an agent's brief as slow as the whole centre's.
TEST_F(Plans, AnAgentsFiguresProbeTheirOwnLeadsOnly) {
  const std::vector<std::string> expected = {
      "SEARCH l USING COVERING INDEX leads_owner (owner_id=?) | SEARCH a USING COVERING INDEX "
      "activities_stage_history (kind=? AND lead_id=?)",
      "SEARCH l USING COVERING INDEX leads_owner (owner_id=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH c USING "
      "COVERING INDEX calls_finished_lead (lead_id=?)",
      "SEARCH l USING COVERING INDEX leads_owner (owner_id=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH m USING "
      "INDEX messages_lead_user_out (lead_id=? AND user_id>?)",
      "SEARCH l USING COVERING INDEX leads_owner (owner_id=?) | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING "
      "COVERING INDEX activities_first_line (lead_id=?)",
      "SEARCH l USING INDEX leads_owner (owner_id=?)",
  };
  for (const auto* statistics : {&test::kCentre10k, &test::kCentre100kSampled}) {
    use_statistics(*statistics);
    db::OpContext ctx = must(db::session_user(*desk.conn, nullptr, boss));
    std::vector<std::string> texts;
    {
      const test::StatementTrace trace(*desk.conn);
      must(insight::overview_figures(ctx, Json{{"days", 30}, {"owner_id", ali_id}}));
      texts = trace.texts();
    }
    std::vector<std::string> plans;
    for (const std::string& text : texts)
      if (text.find("WHERE l.owner_id = ") != std::string::npos) plans.push_back(plan_of(text));
    EXPECT_EQ(plans, expected);
    if (plans != expected) print_for_update("an agent's figures", plans);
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
      std::vector<std::string> texts;
      {
        const test::StatementTrace trace(*desk.conn);
        ASSERT_TRUE(calls("calls.queue", Json::object(), token).ok());
        texts = trace.texts();
      }
      std::vector<std::string> plans;
      for (const std::string& text : texts)
        if (text.find("s.key = 'new'") != std::string::npos) plans.push_back(plan_of(text));
      ASSERT_EQ(plans.size(), 1u);
      EXPECT_THAT(plans[0], testing::HasSubstr("SEARCH l USING COVERING INDEX leads_uncalled_by_id (stage_id=?"));
      EXPECT_THAT(plans[0], testing::Not(testing::HasSubstr("calls")));
      EXPECT_THAT(plans[0], testing::Not(testing::HasSubstr("TEMP B-TREE")));
      EXPECT_THAT(plans[0], testing::Not(testing::HasSubstr("SCAN l")));
    }
  }
}

}  // namespace
