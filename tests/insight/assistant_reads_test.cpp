// The assistant's facts brief reads the call queue and the overview through
// what start-up hands it: the queue in the brief is the asker's own, the
// figures those of the asker's scope over the last 30 days.
#include <gtest/gtest.h>

#include "db/session.hpp"
#include "insight/insight.hpp"
#include "lumoai/facts_brief.hpp"
#include "lumoai/facts_brief_desk.hpp"

namespace {

using db::Json;

struct AssistantReads : test::FactsBriefDesk {
  db::OpContext as(const std::string& who) { return test::must(db::session_user(conn(), nullptr, who + "-token")); }

  // The brief's queue rows from the asker's own `calls.queue`, at most ten.
  Json expected_queue(const std::string& who) {
    db::OpContext ctx = as(who);
    const Json items = test::must(insight::calls_ops(ctx, "calls.queue", Json::object()));
    Json rows = Json::array();
    for (std::size_t i = 0; i < items.size() && i < 10; ++i) rows.push_back(lumoai::queue_item_row(items[i]));
    return rows;
  }
  // The brief's new-lead figures from the overview of the asker's scope.
  Json expected_new_leads(const std::string& who, const Json& owner) {
    db::OpContext ctx = as(who);
    const Json overview = test::must(insight::overview_figures(ctx, Json{{"days", 30}, {"owner_id", owner}}));
    return lumoai::kpis_with_previous(overview, "new_leads");
  }
};

TEST_F(AssistantReads, TheBriefCarriesTheAskersQueueAndFigures) {
  struct Case {
    const char* who;
    Json owner;
  };
  const Case cases[] = {{"boss", nullptr}, {"ali", ali_id}};
  Json seen = Json::array();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    const auto [brief, text] = brief_of(c.who, "How are we doing?");
    ASSERT_FALSE(brief["call_queue"].empty());
    EXPECT_EQ(brief["call_queue"], expected_queue(c.who));
    EXPECT_EQ(brief["figures"]["new_leads"], expected_new_leads(c.who, c.owner));
    seen.push_back(brief["figures"]["new_leads"]);
  }
  // The whole centre's figures are not one agent's.
  EXPECT_NE(seen[0], seen[1]);
}

}  // namespace
