// The plans of every statement the report cards run (`ai.team` and `ai.agent`
// over a year) under the statistics of a 10,000-lead centre and of a year of a
// 30-agent team's 300,000 calls as the start-up's sampled analysis leaves
// them. The statistics are written, not generated, so the tables stay empty and
// the test stays quick; a statement that turns into a scan of a large table
// fails here instead of making the cards slow.
#include <iostream>

#include "core/leads_desk.hpp"
#include "insight/centre_statistics.hpp"
#include "lumoai/card_plans.hpp"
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

  std::vector<std::string> plans_of(const std::string& op, const Json& args, const std::string& token) {
    std::vector<std::string> texts;
    {
      test::StatementTrace trace(*desk.conn);
      const auto reply = run(op, args, token);
      EXPECT_TRUE(reply.ok()) << op << ": " << test::error_of(reply);
      texts = trace.texts();
    }
    std::vector<std::string> plans;
    for (const std::string& text : texts) plans.push_back(test::plan_of(*desk.conn, text));
    return plans;
  }
};

struct Case {
  const char* name;
  const char* op;
  const char* args;  // a "user_id" of 0 stands for the fixture's agent
};

const Case kCardReads[] = {
    {"team report, a year", "ai.team", R"({"days":365})"},
    {"agent's card, a year", "ai.agent", R"({"user_id":0,"days":365})"},
};

void print_for_update(const std::string& name, const std::vector<std::string>& plans) {
  std::string text = "    // " + name + "\n    {\n";
  for (const std::string& plan : plans) text += "        \"" + plan + "\",\n";
  std::cout << text << "    },\n";
}

TEST_F(CardPlans, EveryStatementOfTheCardsKeepsItsPlanOnLargeCentres) {
  const struct {
    const char* name;
    const std::vector<test::StatRow>& statistics;
    const std::vector<std::vector<std::string>>& plans;
  } centres[] = {{"10,000 leads", test::kCentre10k, test::kCardPlansAt10k},
                 {"30 agents, 300,000 calls, sampled", test::kCardCentreSampled, test::kCardPlansAtCardCentre}};
  constexpr std::size_t kReads = std::size(kCardReads);
  for (const auto& centre : centres) {
    ASSERT_EQ(centre.plans.size(), kReads) << centre.name;
    test::use_statistics(*desk.conn, centre.statistics);
    for (std::size_t i = 0; i < kReads; ++i) {
      const Case& c = kCardReads[i];
      SCOPED_TRACE(std::string(centre.name) + ": " + c.name);
      Json args = Json::parse(c.args);
      if (args.contains("user_id")) args["user_id"] = ali_id;
      const auto plans = plans_of(c.op, args, boss);
      EXPECT_EQ(plans, centre.plans[i]);
      if (plans != centre.plans[i]) print_for_update(c.name, plans);
    }
  }
}

}  // namespace
