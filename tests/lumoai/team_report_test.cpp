// The team report and the agents' cards where there is little or nothing to
// grade: no grade, no praise and no "0 min" first response for work nobody did.
#include <gtest/gtest.h>

#include "lead_desk.hpp"
#include "lumoai/analyst.hpp"

namespace {

using db::Json;
using test::kDay;

struct TeamReport : test::LeadDesk {
  Json report(std::int64_t days = 30) { return test::must(lumoai::team_coaching(*desk.conn, days)); }

  // Follow-ups of the agent's, one due each day before today, none done.
  void overdue_follow_ups(std::int64_t agent_id, std::int64_t lead_id, int count) {
    for (int i = 1; i <= count; ++i)
      test::must(db::insert_row(*desk.conn, "tasks",
                                Json{{"assignee_id", agent_id},
                                     {"lead_id", lead_id},
                                     {"title", "Ring back"},
                                     {"due_at", at(-i * kDay)},
                                     {"created_at", at(-10 * kDay)}}));
  }

  Json card_of(const Json& report, std::int64_t user_id) {
    for (const Json& card : report["agents"])
      if (card["user"]["id"] == user_id) return card;
    ADD_FAILURE() << "no card for user " << user_id;
    return Json::object();
  }

  static std::vector<std::string> insight_ids(const Json& report) {
    std::vector<std::string> ids;
    for (const Json& card : report["insights"]) ids.push_back(card["id"].get<std::string>());
    return ids;
  }
};

TEST_F(TeamReport, AnEmptyDeskGradesNobodyAndMeasuresNoFirstResponse) {
  const Json team = report();
  EXPECT_EQ(team["team_score"], nullptr);
  EXPECT_EQ(team["team_grade"], nullptr);
  EXPECT_EQ(team["totals"]["response_minutes"], nullptr);
  EXPECT_EQ(team["summary"],
            "No agent has calls, messages or leads in the last 30 days, so there is nothing to grade yet.");
  EXPECT_EQ(insight_ids(team), std::vector<std::string>{});
  ASSERT_EQ(team["agents"].size(), 2u);
  for (const Json& card : team["agents"]) {
    SCOPED_TRACE(card["user"]["username"].dump());
    EXPECT_EQ(card["grade"], nullptr);
    EXPECT_EQ(card["metrics"]["response_minutes"], nullptr);
    EXPECT_EQ(card["strengths"], Json::array());
    EXPECT_EQ(lumoai::leaderboard_line(card), "1. [" + card["user"]["full_name"].get<std::string>() + "](/team/" +
                                                  card["user"]["id"].dump() + ") · nothing to grade yet");
  }
}

// Ali calls an old family in the period: graded, but no new lead of the
// period was reached, so the first response is unknown. Vali did nothing and
// is left ungraded, never praised or coached.
TEST_F(TeamReport, AnAgentAtWorkIsGradedBesideAnIdleOneWithoutAMeasuredResponse) {
  const std::int64_t old_family =
      put_lead(Json{{"full_name", "Old family"}, {"owner_id", ali_id}, {"created_at", at(-40 * kDay)}});
  put_call(old_family, ali_id, "out", -2 * kDay, "interested", Json{{"duration_sec", 180}});
  const Json team = report();
  EXPECT_TRUE(team["team_grade"].is_string());
  EXPECT_EQ(team["totals"]["response_minutes"], nullptr);
  const std::string summary = team["summary"].get<std::string>();
  EXPECT_NE(summary.find("1 call, 0 enrolments from 1 lead handled (0%), and no first response measured yet. "
                         "ali leads on "),
            std::string::npos)
      << summary;
  EXPECT_EQ(team["insights"][0]["id"], "praise");
  EXPECT_EQ(team["insights"][0]["title"], "Praise ali");
  for (const Json& card : team["insights"]) EXPECT_EQ(card["title"].get<std::string>().find("vali"), std::string::npos);
  for (const Json& card : team["agents"]) {
    const bool ali = card["user"]["id"] == ali_id;
    SCOPED_TRACE(ali ? "ali" : "vali");
    EXPECT_EQ(card["grade"].is_string(), ali);
    EXPECT_EQ(card["metrics"]["response_minutes"], nullptr);
  }
  const Json ali_card = team["agents"][0]["user"]["id"] == ali_id ? team["agents"][0] : team["agents"][1];
  EXPECT_NE(lumoai::leaderboard_line(ali_card).find("first response not measured yet"), std::string::npos);
}

// Vali made no call in the period but let five promised calls pass: nothing
// to grade, yet the one the report points to for coaching, ahead of Ali at
// work; Ali is still the one praised.
TEST_F(TeamReport, AnAgentWithNothingGradedButFollowUpsOverdueIsTheOneToCoach) {
  const std::int64_t old_family =
      put_lead(Json{{"full_name", "Old family"}, {"owner_id", ali_id}, {"created_at", at(-40 * kDay)}});
  put_call(old_family, ali_id, "out", -2 * kDay, "interested", Json{{"duration_sec", 180}});
  overdue_follow_ups(vali_id, old_family, 5);
  const Json team = report();
  Json coach;
  for (const Json& card : team["insights"])
    if (card["id"] == "coach") coach = card;
  ASSERT_TRUE(coach.is_object()) << team["insights"].dump();
  EXPECT_EQ(coach["title"], "vali needs coaching: clear the overdue follow-ups");
  // The practice counts the follow-ups itself: the gap is not said before it again.
  EXPECT_EQ(coach["detail"],
            "5 follow-ups are past due. Close or reschedule them today, then end each day by setting tomorrow's first "
            "three calls.");
  EXPECT_EQ(coach["metric"], "5");
  EXPECT_EQ(coach["action"]["route"], "/team/" + std::to_string(vali_id));
  EXPECT_EQ(team["insights"][0]["title"], "Praise ali");
  const std::string summary = team["summary"].get<std::string>();
  EXPECT_NE(summary.find(" The leak is with vali: 5 follow-ups are overdue."), std::string::npos) << summary;
  for (const Json& card : team["agents"]) {
    SCOPED_TRACE(card["user"]["username"].dump());
    EXPECT_EQ(card["grade"].is_null(), card["user"]["id"] == vali_id);
  }
}

// The coach card points at Vali for the overdue follow-ups, so Vali's own
// card, still without a grade, says what was left undone instead of that
// there is nothing to look at; an agent with nothing overdue has nothing to
// grade yet.
TEST_F(TeamReport, AnUngradedAgentsOwnCardNamesTheOverdueFollowUps) {
  const std::int64_t old_family =
      put_lead(Json{{"full_name", "Old family"}, {"owner_id", ali_id}, {"created_at", at(-40 * kDay)}});
  struct Case {
    const char* name;
    int overdue;
    std::string summary;
    Json improvements;
    Json coaching;
  };
  const Case cases[] = {
      {"nothing overdue", 0,
       "vali has no calls, messages or leads in the last 30 days, so there is nothing to grade yet.", Json::array(),
       Json::array()},
      {"five overdue", 5,
       "vali has no calls, messages or leads in the last 30 days to grade, but 5 follow-ups are overdue.",
       Json::array({"5 follow-ups are overdue"}),
       Json::array({{{"title", "Clear the overdue follow-ups"},
                     {"detail",
                      "5 follow-ups are past due. Close or reschedule them today, then end each day by "
                      "setting tomorrow's first three calls."}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    overdue_follow_ups(vali_id, old_family, c.overdue);
    const Json card = card_of(report(), vali_id);
    EXPECT_EQ(card["grade"], nullptr);
    EXPECT_EQ(card["metrics"]["tasks_overdue"], c.overdue);
    EXPECT_EQ(card["summary"], c.summary);
    EXPECT_EQ(card["strengths"], Json::array());
    EXPECT_EQ(card["improvements"], c.improvements);
    EXPECT_EQ(card["coaching"], c.coaching);
  }
}

// The assistant's leaderboard line of an agent with nothing graded names the
// work left undone, the way the agent's card does.
TEST_F(TeamReport, AnUngradedAgentsLeaderboardLineNamesTheOverdueFollowUps) {
  const std::int64_t old_family =
      put_lead(Json{{"full_name", "Old family"}, {"owner_id", ali_id}, {"created_at", at(-40 * kDay)}});
  struct Case {
    const char* name;
    int more;  // overdue follow-ups added before this case
    const char* says;
  };
  const Case cases[] = {
      {"nothing overdue", 0, "nothing to grade yet"},
      {"one overdue", 1, "nothing graded yet, but 1 follow-up is overdue"},
      {"five overdue", 4, "nothing graded yet, but 5 follow-ups are overdue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    overdue_follow_ups(vali_id, old_family, c.more);
    const Json card = card_of(report(), vali_id);
    EXPECT_EQ(lumoai::leaderboard_line(card), std::to_string(card["rank"].get<std::int64_t>()) + ". [" +
                                                  card["user"]["full_name"].get<std::string>() + "](/team/" +
                                                  std::to_string(vali_id) + ") · " + c.says);
  }
}

TEST_F(TeamReport, AMeasuredFirstResponseIsKeptOnTheCardAndInTheTotals) {
  const std::int64_t fresh =
      put_lead(Json{{"full_name", "New family"}, {"owner_id", ali_id}, {"created_at", at(-3 * kDay)}});
  put_call(fresh, ali_id, "out", -3 * kDay + 12 * 60, "interested", Json{{"duration_sec", 180}});
  const Json team = report();
  EXPECT_EQ(team["totals"]["response_minutes"], 12);
  for (const Json& card : team["agents"])
    EXPECT_EQ(card["metrics"]["response_minutes"], card["user"]["id"] == ali_id ? Json(12) : Json(nullptr));
}

}  // namespace
