// The analyst's answers about people word for word: first response with its
// median and waiting count, one agent's figures, the leaderboard lines, and
// which of them each asker reaches through the router.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/settings.hpp"
#include "lead_desk.hpp"
#include "lumoai/analyst.hpp"
#include "support/statement_plans.hpp"

namespace {

using db::Json;
using lumoai::AgentStats;
using lumoai::AskerScope;

// A hand-made card with the fields the first-response answer needs: the agent, the minutes, and
// the number of leads they were measured on. With 0 measured the agent has no figure yet.
AgentStats card(std::int64_t id, const char* name, std::int64_t minutes, std::int64_t measured) {
  AgentStats stats;
  stats.user = Json{{"id", id}, {"full_name", name}, {"role", "agent"}};
  stats.metrics.response_minutes = minutes;
  stats.metrics.response_samples = measured;
  return stats;
}

// Some tests hand ready cards to an answer function, which lets them choose the figures; others
// ask through answer_locally, where the cards are gathered from the desk and the asker's scope
// decides what is shown.
struct PeopleAnswers : test::LeadDesk {
  AskerScope leadership() const { return {boss_id, true}; }
  std::string first_response(const AskerScope& asker, const std::vector<AgentStats>& cards) {
    return test::must(lumoai::answer_first_response(*desk.conn, asker, cards));
  }
};

TEST_F(PeopleAnswers, FirstResponseListsTheAgentsFastestFirstWithTheirMedian) {
  // Sorted by minutes the measured cards read 2, 6, 9, 75. The median takes one figure per agent:
  // halfway between 6 and 9 is 7.5, shown as 7. Weighted by leads it would be 6, since one card
  // holds 12 of the 20. The last card has nothing measured and is left out; its 0 minutes would
  // otherwise head the list.
  const std::vector<AgentStats> cards = {card(7, "Shahlo Rahimova", 9, 3), card(8, "Dilnoza Karimova", 2, 1),
                                         card(9, "Bekzod Aliev", 75, 4), card(10, "Ozod Nazarov", 6, 12),
                                         card(11, "Never Measured", 0, 0)};
  put_lead(Json{{"full_name", "Old"}, {"created_at", at(-11 * 60)}});
  // 10 min 59 s is not yet longer than a target of 10, because whole minutes are compared; 11
  // minutes is. With the lead that is an hour old, this makes the expected 2.
  put_lead(Json{{"full_name", "Borderline"}, {"created_at", at(-10 * 60 - 59)}});
  put_lead(Json{{"full_name", "Own"}, {"owner_id", ali_id}, {"created_at", at(-3600)}});
  test::must(db::save_setting(*desk.conn, "first_response_minutes", Json(10)));
  EXPECT_EQ(first_response(leadership(), cards),
            "## First response\n\nThe target is 10 minutes. The median over the last 30 days is **7 min**.\n\n"
            "- Dilnoza Karimova: 2 min to the first call (1 lead measured)\n"
            "- Ozod Nazarov: 6 min to the first call (12 leads measured)\n"
            "- Shahlo Rahimova: 9 min to the first call (3 leads measured)\n"
            "- Bekzod Aliev: 1 h 15 min to the first call (4 leads measured)\n\n"
            "2 new leads are waiting longer than the target right now. [Open the call queue](/calls).");
}

TEST_F(PeopleAnswers, AnAgentSeesOnlyTheirOwnMeasuredLine) {
  test::must(db::save_setting(*desk.conn, "first_response_minutes", Json(2.5)));  // a fraction: the default 5
  // A colleague's waiting lead stays out of the agent's count, while the unassigned one below is
  // in it: hence 1, not 2.
  put_lead(Json{{"full_name", "Theirs"}, {"owner_id", vali_id}, {"created_at", at(-3600)}});
  put_lead(Json{{"full_name", "Nobody's"}, {"created_at", at(-3600)}});
  // The median reads 4, the agent's own figure. If the colleague's 3 minutes entered it, it would
  // come out as 3.
  const std::vector<AgentStats> cards = {card(ali_id, "Ali", 4, 2), card(vali_id, "Vali", 3, 1)};
  EXPECT_EQ(first_response({ali_id, false}, cards),
            "## First response\n\nThe target is 5 minutes. The median over the last 30 days is **4 min**.\n\n"
            "- Ali: 4 min to the first call (2 leads measured)\n\n"
            "1 new lead is waiting longer than the target right now. [Open the call queue](/calls).");
  // With nothing measured of their own the agent reads "not measured yet", and the colleague's
  // figure does not fill the gap. The waiting count comes from the desk's leads, not from the
  // cards, so it is still given.
  EXPECT_EQ(first_response({ali_id, false}, {card(ali_id, "Ali", 0, 0), card(vali_id, "Vali", 3, 1)}),
            "## First response\n\nThe target is 5 minutes. The median over the last 30 days is **not measured "
            "yet**.\n\nNo new lead was reached in the period.\n\n"
            "1 new lead is waiting longer than the target right now. [Open the call queue](/calls).");
}

TEST_F(PeopleAnswers, OneAgentsFiguresAndCoaching) {
  AgentStats stats = card(ali_id, "Ali Valiyev", 0, 0);
  // The row from the desk replaces the short user made by card, which is why the heading below
  // says "ali Full" and not the name passed above.
  stats.user = test::must(db::query_one(*desk.conn, "SELECT * FROM users WHERE id = ?1", {ali_id}));
  lumoai::AgentMetrics& m = stats.metrics;
  // Figures set by hand, to be written out as they are: 185 minutes must read 3 h 5 min, and the
  // 17% is the given conversion. No first response was measured, so its line says there were no
  // new leads.
  m.calls = 42;
  m.talk_minutes = 185;
  m.answered_rate = 61;
  m.leads_handled = 18;
  m.enrolled = 3;
  m.conversion = 17;
  m.script_adherence = 70;
  m.avg_call_score = 64;
  const std::vector<AgentStats> cards = {stats};
  // The plan is made from the same stats, cards and 30 days that answer_agent gets below, and its
  // sentences are copied into the expected text. The test therefore fixes the layout and the lines
  // of figures, while the wording of the advice can change without breaking it.
  const Json plan = test::must(lumoai::coaching_plan(*desk.conn, stats, cards, 30, lumoai::CallLists::without));
  // Strengths and improvements are plain texts, while coaching steps are objects with a title and
  // a detail; titled says which of the two shapes the list has.
  auto lines = [](const Json& list, bool titled) {
    std::string text;
    for (const Json& item : list) {
      if (!text.empty()) text += "\n";
      text += titled ? "- **" + item["title"].get<std::string>() + "**: " + item["detail"].get<std::string>()
                     : "- " + item.get<std::string>();
    }
    return text;
  };
  const std::string body = "\n\n" + plan["summary"].get<std::string>() +
                           "\n\n- 42 calls · 3 h 5 min on the phone · 61% answered\n"
                           "- 18 leads handled, 3 enrolments (17%)\n- First response: no new leads in the period\n"
                           "- Script covered: 70% · average call score 64\n\n### What goes well\n\n" +
                           lines(plan["strengths"], false) + "\n\n### What to work on\n\n" +
                           lines(plan["improvements"], false) + "\n\n### This week\n\n" +
                           lines(plan["coaching"], true) + "\n\n[Open the full report](/team/" +
                           std::to_string(ali_id) + ").";
  // The last argument says whether the asker is reading their own card. It changes the heading and
  // nothing below it.
  EXPECT_EQ(test::must(lumoai::answer_agent(*desk.conn, stats, cards, 30, true)), "## Your figures" + body);
  EXPECT_EQ(test::must(lumoai::answer_agent(*desk.conn, stats, cards, 30, false)), "## ali Full" + body);
}

TEST(LeaderboardLine, WritesRankGradeConversionResponseAndFirstStrength) {
  struct Case {
    const char* name;
    Json strengths;
    std::int64_t response;
    const char* tail;
  };
  // The first strength closes the line with its first letter made small, outside ASCII too (Ö
  // becomes ö). An empty list, or a strength that is not text, leaves the last separator with
  // nothing after it instead of failing. 135 minutes read 2 h 15 min, while 2000 minutes, a little
  // over 33 hours, are cut down to 1 day.
  const Case cases[] = {
      {"capital strength", Json::array({"Books trials on the first call", "x"}), 45,
       "first response 45 min · books trials on the first call"},
      {"no strength", Json::array(), 120, "first response 2 h · "},
      {"strength not text", Json::array({3}), 135, "first response 2 h 15 min · "},
      {"days", Json::array({"Ölçü"}), 2000, "first response 1 day · ölçü"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json agent = {{"rank", 2},
                        {"grade", "B"},
                        {"score", 77},
                        {"user", {{"id", 12}, {"full_name", "Shahlo Rahimova"}}},
                        {"metrics", {{"conversion", 31}, {"response_minutes", c.response}}},
                        {"strengths", c.strengths}};
    EXPECT_EQ(lumoai::leaderboard_line(agent),
              std::string("2. [Shahlo Rahimova](/team/12) · **B** (77) · 31% enrolled · ") + c.tail);
  }
}

TEST_F(PeopleAnswers, TheTeamAnswerIsTheReportsSummaryLinesAndCoachHint) {
  // The expected answer is put together from a report over the same 7 days, with the agents in the
  // report's own order, so the test checks that answer_team adds and reorders nothing.
  const Json report = test::must(lumoai::team_coaching(*desk.conn, 7));
  std::string lines;
  for (const Json& agent : report["agents"]) lines += (lines.empty() ? "" : "\n") + lumoai::leaderboard_line(agent);
  std::string hint;
  // The hint comes from the first insight with the id "coach". When the report has none, hint
  // stays empty and the link follows the agents' lines directly.
  for (const Json& insight : report["insights"])
    if (insight["id"] == "coach") {
      hint = "\n\n**" + insight["title"].get<std::string>() + ".** " + insight["detail"].get<std::string>();
      break;
    }
  EXPECT_EQ(test::must(lumoai::answer_team(*desk.conn, 7)), "## The team, last 7 days\n\n" +
                                                                report["summary"].get<std::string>() + "\n\n" + lines +
                                                                hint + "\n\n[Open the team's report cards](/team).");
  // Guards the comparison above: with no agents in the report, both sides would agree on an empty
  // list.
  EXPECT_EQ(report["agents"].size(), 2u);
}

// Every answer through the router, as leadership and as an agent: the agent
// never reaches the team's cards and reads only their own share.
TEST_F(PeopleAnswers, EachRouteIsScopedToTheAsker) {
  // The agents need names that a question can use: "How is Valijon doing?" has to find this one.
  test::must(db::execute_sql(*desk.conn, "UPDATE users SET full_name = 'Valijon Karimov' WHERE id = ?1", {vali_id}));
  test::must(db::execute_sql(*desk.conn, "UPDATE users SET full_name = 'Alisher Tosh' WHERE id = ?1", {ali_id}));
  // One lead separates the two views. Leadership sees 1 hot lead and 1 lead in Contacted; the
  // agent asking sees none in either place, because it belongs to the colleague.
  put_lead(Json{
      {"full_name", "Vali's Hot"}, {"owner_id", vali_id}, {"temperature", "hot"}, {"stage_id", stage("contacted")}});
  const AskerScope ali{ali_id, false};
  auto ask = [&](const AskerScope& who, const char* question) {
    return test::must(lumoai::answer_locally(*desk.conn, who, question));
  };
  struct Case {
    const char* question;
    const char* leadership_starts;
    const char* agent_starts;
  };
  // Openings are compared, since the rest of each answer has its own tests. Asked about a
  // colleague, the agent is not met with an error: one sentence says whose cards these are, and
  // their own figures follow.
  const Case cases[] = {
      {"how is the team doing this week?", "## The team, last 7 days\n\n", "## Your figures\n\n"},
      {"How is Valijon doing?", "## Valijon Karimov\n\n",
       "The team's report cards are for leadership; these are yours.\n\n## Your figures\n\n"},
      {"any hot leads?", "## Hot leads\n\n1 lead is hot among open leads;",
       "## Hot leads\n\nThere are no hot leads among your open leads now."},
      {"why are we losing families?", "## Lost leads\n\nNo lead was lost among leads",
       "## Lost leads\n\nNo lead was lost among your leads"},
      {"where do families come from?", "## Sources\n\n", "## Sources\n\n"},
      {"what is the forecast?", "## The month's forecast\n\n", "## The month's forecast\n\n"},
      {"how fast do we respond?", "## First response\n\n", "## First response\n\n"},
      {"show the funnel", "## The funnel now\n\n- **New**: 0 leads, 0 so'm a month\n- **Contacted**: 1 lead,",
       "## The funnel now\n\n- **New**: 0 leads, 0 so'm a month\n- **Contacted**: 0 leads,"},
      {"who should I call first?", "## Who to call first\n\n", "## Who to call first\n\n"},
      {"write a welcome message", "## A message to adapt\n\n", "## A message to adapt\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    // Both askers put the same question to the same desk, leadership first. The message row moves
    // the wording turn between the two, which the compared heading does not show.
    const std::string boss = ask(leadership(), c.question);
    EXPECT_TRUE(boss.starts_with(c.leadership_starts)) << boss;
    const std::string agent = ask(ali, c.question);
    EXPECT_TRUE(agent.starts_with(c.agent_starts)) << agent;
  }
}

}  // namespace

// Asked through the router, the first response lists agents by their minutes;
// agents with the same minutes stand in the order of their cards (by score),
// not in the order they were added.
TEST_F(PeopleAnswers, TiedFirstResponsesKeepTheCardsOrder) {
  using test::kDay;
  test::must(db::execute_sql(*desk.conn, "UPDATE users SET full_name = 'Alisher Tosh' WHERE id = ?1", {ali_id}));
  test::must(db::execute_sql(*desk.conn, "UPDATE users SET full_name = 'Valijon Karimov' WHERE id = ?1", {vali_id}));
  // Creates a lead two days old whose first outgoing call came the given number of minutes later,
  // the gap the answer measures. The leads stand in Contacted and so do not count as waiting,
  // which is why the tail expects 0.
  const auto reached_after = [&](std::int64_t owner, std::int64_t minutes) {
    const std::int64_t lead = put_lead(Json{
        {"full_name", "New"}, {"owner_id", owner}, {"stage_id", stage("contacted")}, {"created_at", at(-2 * kDay)}});
    put_call(lead, owner, "out", -2 * kDay + minutes * 60, "interested");
    return lead;
  };
  // The id is kept for the six later calls. They go to a family already reached, so the first
  // contact stays at 5 minutes with 1 lead measured, and the tie with the other agent holds.
  const std::int64_t valis = reached_after(vali_id, 5);
  reached_after(ali_id, 5);
  // Vali makes more calls: the busier caller scores higher.
  for (int i = 0; i < 6; ++i) put_call(valis, vali_id, "out", -kDay + i * 600, "callback");
  const std::string head = "## First response\n\nThe target is 5 minutes. The median over the last 30 days is **";
  const std::string tail =
      "\n\n0 new leads are waiting longer than the target right now. [Open the call queue](/calls).";
  auto ask = [&] { return test::must(lumoai::answer_locally(*desk.conn, leadership(), "how fast do we respond?")); };
  // The statements that read the kept first contacts while answering.
  const auto first_contact_reads = [&](std::string& answer) {
    // The trace starts after the set-up and ends with this function, so it records the statements
    // of one answer. They are counted before it goes out of scope.
    const test::StatementTrace trace(*desk.conn);
    answer = ask();
    return std::count_if(trace.texts().begin(), trace.texts().end(),
                         [](const std::string& sql) { return sql.find("lead_first_contacts") != std::string::npos; });
  };
  std::string answer;
  const auto reads_with_tie = first_contact_reads(answer);
  EXPECT_EQ(answer, head +
                        "5 min**.\n\n- Valijon Karimov: 5 min to the first call (1 lead measured)\n"
                        "- Alisher Tosh: 5 min to the first call (1 lead measured)" +
                        tail);
  // Without a tie the minutes alone decide.
  reached_after(ali_id, 1);
  // The agent's times are now 5, 1 and 1, with a median of 1, where a mean would give more than 2.
  // Halfway between 1 and the colleague's 5 is the 3 min of the heading.
  reached_after(ali_id, 1);
  const auto reads_without_tie = first_contact_reads(answer);
  EXPECT_EQ(answer, head +
                        "3 min**.\n\n- Alisher Tosh: 1 min to the first call (3 leads measured)\n"
                        "- Valijon Karimov: 5 min to the first call (1 lead measured)" +
                        tail);
  // Ordering a tie by the cards takes the first contacts already read.
  EXPECT_GT(reads_without_tie, 0);
  // The check above keeps this from passing as 0 against 0, which would happen if the table's name
  // no longer appeared in the statements. A tie that read the contacts again would make the first
  // count the larger one.
  EXPECT_EQ(reads_with_tie, reads_without_tie);
}
