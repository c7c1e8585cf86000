// The plans of every statement the report cards run (`ai.team` and `ai.agent`
// over a year) under the statistics of a 10,000-lead centre and of a year of a
// 30-agent team's 300,000 calls as the start-up's sampled analysis leaves
// them. The statistics are written, not generated, so the tables stay empty and
// the test stays quick; a statement that leaves its index, turns into a scan
// of a large table or sorts its rows fails here instead of making the cards slow.
#include <gmock/gmock.h>

#include "core/leads_desk.hpp"
#include "insight/centre_statistics.hpp"
#include "lumoai/card_centre_statistics.hpp"
#include "lumoai/lumoai.hpp"
#include "support/statement_plans.hpp"

namespace {

using db::Json;
using test::must;

struct CardPlans : test::LeadsDesk {
  // With no workspace folder and no App every read, the team's figures
  // included, runs on the desk's connection, where the trace sees it.
  db::Result<Json> run(const std::string& op, const Json& args, const std::string& token) {
    db::OpContext ctx = must(db::session_user(*desk.conn, nullptr, token));
    return lumoai::assistant_report_ops(ctx, op, args);
  }

  std::vector<test::StatementPlan> plans_of(const std::string& op, const Json& args, const std::string& token) {
    std::vector<std::string> texts;
    {
      test::StatementTrace trace(*desk.conn);
      const auto reply = run(op, args, token);
      EXPECT_TRUE(reply.ok()) << op << ": " << test::error_of(reply);
      texts = trace.texts();
    }
    std::vector<test::StatementPlan> plans;
    for (const std::string& text : texts) plans.push_back({text, test::plan_of(*desk.conn, text)});
    return plans;
  }
};

struct Case {
  const char* name;
  const char* op;
  const char* args;  // a "user_id" of 0 stands for the fixture's agent
  test::PlanIntent intent;
};

// Both cards read each person's calls and messages of the period's whole days
// from those kept per day and person and of the days at its ends by their
// instant, its enrolments and follow-ups by person, and the leads each owner
// worked from each lead's latest touch kept by its owner.
std::vector<std::string> with_people_figures(std::vector<std::string> names) {
  for (const char* index : {"user_day_calls", "user_day_messages", "leads_owned_stage_changed", "tasks_assignee",
                            "lead_owner_touches_at", "calls_finished_talk"})
    names.push_back(index);
  return names;
}

const Case kCardReads[] = {
    {"team report, a year",
     "ai.team",
     R"({"days":365})",
     {with_people_figures({"leads_created", "messages_out_created_lead"})}},
    // An agent's best and weakest calls are the ends of the reviews' score order.
    {"agent's card, a year",
     "ai.agent",
     R"({"user_id":0,"days":365})",
     {with_people_figures({"call_review_figures_best", "call_review_figures_weakest"})}},
};

TEST_F(CardPlans, EveryStatementOfTheCardsKeepsToItsIndexesOnLargeCentres) {
  const struct {
    const char* name;
    const std::vector<test::StatRow>& statistics;
  } centres[] = {{"10,000 leads", test::kCentre10k}, {"30 agents, 300,000 calls, sampled", test::kCardCentreSampled}};
  for (const auto& centre : centres) {
    test::use_statistics(*desk.conn, centre.statistics);
    const std::set<std::string> large = test::large_tables(centre.statistics);
    for (const Case& c : kCardReads) {
      SCOPED_TRACE(std::string(centre.name) + ": " + c.name);
      Json args = Json::parse(c.args);
      if (args.contains("user_id")) args["user_id"] = ali_id;
      const auto plans = plans_of(c.op, args, boss);
      ASSERT_FALSE(plans.empty());
      EXPECT_THAT(test::plan_faults(plans, c.intent, large), ::testing::IsEmpty());
    }
  }
}

}  // namespace
