// The analyst's pipeline answers word for word: the funnel for leadership and
// for an agent, the sources of the last 90 days with the best, dearest and
// weakest named, and the month's forecast against the team's goal.
#include <gtest/gtest.h>

#include "lead_desk.hpp"
#include "lumoai/analyst.hpp"

namespace {

using db::Json;
using lumoai::AskerScope;
using test::kDay;

// Each test builds its own leads and compares the complete Markdown answer, so a change of
// wording, order or rounding in the analyst shows up here.
struct FigureAnswers : test::LeadDesk {
  std::int64_t lead(const char* stage_key, Json extra = Json::object()) {
    Json fields = {{"stage_id", stage(stage_key)}};
    // Extra fields are written last, so they can also replace the stage set above.
    for (auto& [key, value] : extra.items()) fields[key] = value;
    return put_lead(fields);
  }
  void set(const std::string& sql) { test::must(db::execute_sql(*desk.conn, sql)); }
  std::int64_t add_source(const char* name, std::int64_t cost) {
    return test::must(
        db::insert_row(*desk.conn, "sources", Json{{"key", name}, {"name", name}, {"monthly_cost", cost}}));
  }
  // The first `won` leads are enrolled and the rest contacted: 10 leads with 4 won gives 4 and 6.
  // All are created 10 days ago, well inside the 90-day window.
  void source_leads(std::int64_t source, int leads, int won) {
    for (int i = 0; i < leads; ++i)
      lead(i < won ? "enrolled" : "contacted", {{"source_id", source}, {"created_at", at(-10 * kDay)}});
  }
  // The flag widens the scope to the whole team. With false, only the asker's own leads are
  // counted.
  AskerScope leadership() const { return {boss_id, true}; }
  AskerScope agent_ali() const { return {ali_id, false}; }
};

TEST_F(FigureAnswers, TheFunnelShowsEveryStageAndTheNarrowPlaceInScope) {
  set("UPDATE stages SET sla_hours = 48 WHERE key IN ('contacted', 'qualified')");
  // Three days are 72 hours, past the 48 allowed, while the next lead has been in the stage for
  // one hour and is on time.
  lead("contacted", {{"owner_id", ali_id}, {"value", 600000}, {"stage_changed_at", at(-3 * kDay)}});
  lead("contacted", {{"owner_id", vali_id}, {"value", 400000}, {"stage_changed_at", at(-3600)}});
  lead("qualified", {{"owner_id", ali_id}, {"stage_changed_at", at(-3 * kDay)}});
  lead("qualified", {{"owner_id", vali_id}, {"stage_changed_at", at(-3 * kDay)}});
  lead("enrolled", {{"owner_id", ali_id}, {"stage_changed_at", at(-5 * kDay)}});
  lead("lost", {{"owner_id", vali_id}, {"stage_changed_at", at(-10 * kDay)}});
  // Created 50 days ago and lost 40 days ago: it counts in the Lost line but falls outside the
  // 30-day sentence.
  lead("lost", {{"owner_id", ali_id}, {"stage_changed_at", at(-40 * kDay)}, {"created_at", at(-50 * kDay)}});

  // Seven leads less the old one make 6 that came in. One enrolled and one lost in that time give
  // 1 / 2 = 50%. Qualified has two late leads against one in Contacted, so it is named as the
  // narrow place.
  EXPECT_EQ(test::must(lumoai::answer_funnel(*desk.conn, leadership())),
            "## The funnel now\n\n- **New**: 0 leads, 0 so'm a month\n"
            "- **Contacted**: 2 leads, 1 000 000 so'm a month · 1 past the time allowed\n"
            "- **Qualified**: 2 leads, 0 so'm a month · 2 past the time allowed\n- **Enrolled**: 1 lead\n"
            "- **Lost**: 2 leads\n- **Trial lesson**: 0 leads, 0 so'm a month\n"
            "- **Negotiation**: 0 leads, 0 so'm a month\n\n"
            "In the last 30 days 6 leads came in, 1 enrolled and 1 were lost: 50% of what was decided went our way."
            "\n\nThe narrow place is **Qualified**: 2 leads have been there longer than the 48 hours allowed. [Open "
            "the pipeline](/pipeline) and move them or close them.");
  // Ali owns four leads, three of them recent, and his only loss is the old one, so 1 of 1 decided
  // gives 100%. Contacted and Qualified tie at one late lead each, and the earlier stage is named.
  EXPECT_EQ(test::must(lumoai::answer_funnel(*desk.conn, agent_ali())),
            "## The funnel now\n\n- **New**: 0 leads, 0 so'm a month\n"
            "- **Contacted**: 1 lead, 600 000 so'm a month · 1 past the time allowed\n"
            "- **Qualified**: 1 lead, 0 so'm a month · 1 past the time allowed\n- **Enrolled**: 1 lead\n"
            "- **Lost**: 1 lead\n- **Trial lesson**: 0 leads, 0 so'm a month\n"
            "- **Negotiation**: 0 leads, 0 so'm a month\n\n"
            "In the last 30 days 3 leads came in, 1 enrolled and 0 were lost: 100% of what was decided went our way."
            "\n\nThe narrow place is **Contacted**: 1 lead has been there longer than the 48 hours allowed. [Open "
            "the pipeline](/pipeline) and move them or close them.");
}

TEST_F(FigureAnswers, AFunnelWithoutLateLeadsHasNoNarrowPlace) {
  lead("contacted", {{"stage_changed_at", at(-3 * kDay)}});  // no time allowed on the stage
  const std::string answer = test::must(lumoai::answer_funnel(*desk.conn, leadership()));
  // Matching the end of the answer proves that no narrow-place paragraph follows. With nothing
  // decided the share is 0%, not a division by zero.
  EXPECT_TRUE(
      answer.ends_with("In the last 30 days 1 lead came in, 0 enrolled and 0 were lost: 0% of what was "
                       "decided went our way."))
      << answer;
}

TEST_F(FigureAnswers, SourcesAreRankedWithTheBestTheDearestAndTheWeakestNamed) {
  set("UPDATE sources SET monthly_cost = 1000000 WHERE id = " + std::to_string(instagram));
  // Three months at 1 000 000 are 3 000 000, and over 4 enrolments that makes 750 000 each.
  source_leads(instagram, 10, 4);
  source_leads(telegram, 25, 10);
  source_leads(add_source("Referral", 0), 2, 1);
  // The highest monthly cost of all, but with no enrolment there is no cost for each one, so
  // Instagram is named the dearest instead.
  source_leads(add_source("Billboard", 2000000), 6, 0);
  lead("enrolled", {{"source_id", telegram}, {"created_at", at(-100 * kDay)}});  // before the 90 days
  // Referral tops the list with 50% of 2 leads, yet the text names Telegram, 10 of 25, as the
  // best. Telegram and Instagram tie at 40%, and the one with more leads comes first. The old
  // Telegram lead would have made it 11 of 26.
  EXPECT_EQ(test::must(lumoai::answer_sources(*desk.conn)),
            "## Sources, last 90 days\n\n- **Referral**: 2 leads, 1 enrolled (50%)\n"
            "- **Telegram**: 25 leads, 10 enrolled (40%)\n"
            "- **Instagram**: 10 leads, 4 enrolled (40%) · 750 000 so'm for each enrolment\n"
            "- **Billboard**: 6 leads, 0 enrolled (0%)\n\n"
            "**Telegram** brings the families who enrol: 40% of its leads did. **Instagram** costs the most, 750 000 "
            "so'm for each enrolment: look at it before the next budget. **Billboard** sends leads that rarely enrol "
            "(0%): check how fast they are called.\n\n[Open the sources report](/reports/sources).");
}

TEST_F(FigureAnswers, WithoutSourcedLeadsThereIsNothingToCompare) {
  // The workspace is not empty, so the answer has to depend on leads with a source and not on
  // leads as such.
  lead("new");  // no source
  EXPECT_EQ(test::must(lumoai::answer_sources(*desk.conn)),
            "## Sources\n\nNo lead has a source in the last 90 days, so there is nothing to compare yet.");
}

TEST(SourceStat, CostPerEnrolmentIsThreeMonthsDownToThousands) {
  struct Case {
    std::int64_t cost, leads, enrolled;
    std::optional<std::int64_t> per_enrolment;
    std::int64_t conversion;
  };
  // The second case shows the rounding: 3 000 000 / 7 is 428 571, cut down to 428 000. In the
  // third, 300 falls to 0, which is still a cost; no enrolments or no monthly cost gives no value
  // at all. Conversion is enrolled over leads, such as 7 / 20 = 35%.
  const Case cases[] = {{1000000, 8, 4, 750000, 50},
                        {1000000, 20, 7, 428000, 35},
                        {100, 1, 1, 0, 100},
                        {500000, 3, 0, std::nullopt, 0},
                        {0, 5, 2, std::nullopt, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cost) + " / " + std::to_string(c.enrolled));
    const lumoai::SourceCost source =
        lumoai::source_stat(Json{{"name", "S"}, {"cost", c.cost}, {"leads", c.leads}, {"enrolled", c.enrolled}});
    EXPECT_EQ(source.cost_per_enrolment, c.per_enrolment);
    EXPECT_EQ(source.conversion, c.conversion);
  }
  // A null cost is treated like a cost of 0.
  EXPECT_EQ(
      lumoai::source_stat(Json{{"name", "S"}, {"cost", nullptr}, {"leads", 2}, {"enrolled", 1}}).cost_per_enrolment,
      std::nullopt);
}

TEST_F(FigureAnswers, TheForecastCountsTheMonthOnTheCentresCalendar) {
  set("UPDATE stages SET probability = 20 WHERE key = 'contacted'");
  set("UPDATE stages SET probability = 60 WHERE key = 'trial'");
  set("UPDATE stages SET probability = 80 WHERE key = 'negotiation'");
  // The open leads weigh 2 × 0.2 + 0.6 + 0.8 = 1.8, shown as about 2. The fees are weighted the
  // same way: 200 000 + 600 000 + 640 000 = 1 440 000.
  lead("contacted", {{"value", 500000}});
  lead("contacted", {{"value", 500000}});
  lead("trial", {{"value", 1000000}});
  lead("negotiation", {{"value", 800000}});
  // Both times fall on 30 November in UTC, on either side of the centre's midnight, so counting by
  // UTC dates would treat them alike. Only this one belongs to the month in the answer.
  lead("enrolled", {{"stage_changed_at", "2026-11-30T20:00:00Z"}});  // 1 December on the centre's clock
  lead("enrolled", {{"stage_changed_at", "2026-11-30T18:00:00Z"}});  // still November there
  // Shared by the first two answers, since the goal changes neither the fees nor the stages, which
  // are listed from the highest probability down.
  const std::string tail =
      "\n\nExpected first-month fees from the pipeline: **1 440 000 so'm**.\n\n"
      "- **Negotiation**: 1 lead at 80% · 800 000 so'm a month\n- **Trial lesson**: 1 lead at 60% · 1 000 000 so'm a "
      "month\n- **Contacted**: 2 leads at 20% · 1 000 000 so'm a month\n\n[Open the forecast](/reports/forecast).";
  // One enrolled plus 2 expected makes 3, and 36 - 3 leaves 33 short.
  EXPECT_EQ(test::must(lumoai::answer_forecast(*desk.conn)),
            "## The month's forecast\n\n1 enrolled so far this month, and about 2 more expected from the open "
            "pipeline: **3 enrolments**. The team's goal is 36: 33 enrolments short. The nearest are the leads in the "
            "last two stages below." +
                tail);
  set("UPDATE users SET monthly_enrol_goal = 1 WHERE role = 'agent'");
  // A goal of 1 for each agent adds up to 2, which the 3 enrolments pass, so the shortfall and its
  // advice disappear.
  EXPECT_EQ(test::must(lumoai::answer_forecast(*desk.conn)),
            "## The month's forecast\n\n1 enrolled so far this month, and about 2 more expected from the open "
            "pipeline: **3 enrolments**. That meets the team's goal of 2." +
                tail);
  set("UPDATE users SET monthly_enrol_goal = 0");
  // With every goal at 0 the sentence about the goal is dropped, and the blank line follows the
  // forecast directly.
  EXPECT_TRUE(test::must(lumoai::answer_forecast(*desk.conn)).find("**3 enrolments**.\n\n") != std::string::npos);
}

}  // namespace
