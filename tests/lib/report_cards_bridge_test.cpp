// Report cards and the team report through the real executable and its bridge,
// on a small desk whose figures are worked out by hand below.
#include <gtest/gtest.h>

#include <thread>

#include "support/disk_workspace.hpp"
#include "support/linked_centre_ai.hpp"
#include "support/running_bridge.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using db::Json;

// A review whose seven marks are all `mark`, with balanced talk and the two
// discovery questions asked.
std::string review(int score, int mark) {
  std::string rubric;
  for (const char* key : {"greeting", "discovery", "value", "objections", "closing", "script", "tone"})
    rubric +=
        std::string(rubric.empty() ? "" : ",") + R"({"key":")" + key + R"(","score":)" + std::to_string(mark) + "}";
  return R"({"score":)" + std::to_string(score) + R"(,"rubric":[)" + rubric +
         R"(],"facts":{"ask_done":2,"ask_total":2,"price_first":false,"agent_words":50,"client_words":50}})";
}

// An instant `days` days ago at `minute` past 10:00 centre time (05:00 UTC).
// Every call of the desk falls in that hour, so the best two-hour calling
// window is the earliest that holds it: 09:00-11:00.
std::string at(int days, int minute) {
  return "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', 'start of day', '-" + std::to_string(days) + " days', '+5 hours', '+" +
         std::to_string(minute) + " minutes')";
}

std::string call(int lead, int user, int days, int minute, const char* outcome, int seconds, const std::string& ai) {
  return "INSERT INTO calls (lead_id, user_id, started_at, ended_at, duration_sec, outcome, steps_done_json, "
         "steps_total, ai_json) VALUES (" +
         std::to_string(lead) + ", " + std::to_string(user) + ", " + at(days, minute) + ", " + at(days, minute + 5) +
         ", " + std::to_string(seconds) + ", '" + outcome + "', '[1,2,3,4]', 4, " +
         (ai.empty() ? "NULL" : "'" + ai + "'") + ");\n";
}

// Aziza (2) enrols her one lead, reached in 2 minutes, over twelve calls scored
// 90; Bobur (3) reaches his lead in 15 minutes and scores 70 to 90 over four
// calls, after a month with one unanswered call on an old lead; Dilshod (4) has ten
// late follow-ups and one message; Erkin (5) and Farrukh (6) have done
// nothing. Boss (1) is leadership.
std::string desk_rows() {
  std::string rows = R"sql(
    INSERT INTO stages (key, name, position, kind) VALUES ('new', 'New', 0, 'open'), ('won', 'Enrolled', 1, 'won');
    INSERT INTO users (username, password_hash, full_name, role, daily_call_goal, created_at) VALUES
      ('boss', 'x', 'Boss Bossov', 'admin', 30, '2026-01-01T00:00:00Z'),
      ('aziza', 'x', 'Aziza Karimova', 'agent', 1, '2026-01-01T00:00:00Z'),
      ('bobur', 'x', 'Bobur Aliyev', 'agent', 1, '2026-01-01T00:00:00Z'),
      ('dilshod', 'x', 'Dilshod Rahimov', 'agent', 1, '2026-01-01T00:00:00Z'),
      ('erkin', 'x', 'Erkin Usmonov', 'agent', 1, '2026-01-01T00:00:00Z'),
      ('farrukh', 'x', 'Farrukh Saidov', 'agent', 1, '2026-01-01T00:00:00Z');
  )sql";
  rows +=
      "INSERT INTO leads (full_name, stage_id, owner_id, value, created_at, updated_at, stage_changed_at) VALUES "
      "('Lola', 2, 2, 1000000, " +
      at(9, 0) + ", " + at(9, 0) + ", " + at(8, 0) +
      "), "
      "('Madina', 1, 3, 0, " +
      at(5, 0) + ", " + at(5, 0) + ", " + at(5, 0) +
      "), "
      "('Nodira', 1, 3, 0, " +
      at(70, 0) + ", " + at(70, 0) + ", " + at(70, 0) + ");\n";
  for (int day = 9; day >= 6; --day)
    for (int minute : {2, 3, 4}) rows += call(1, 2, day, minute, "interested", 120, review(90, 9));
  const int bobur_scores[] = {70, 80, 80, 90};
  for (int k = 0; k < 4; ++k) rows += call(2, 3, 5 - k, 15, "callback", 60, review(bobur_scores[k], 8));
  rows += call(3, 3, 40, 0, "no_answer", 0, "");
  for (int k = 0; k < 10; ++k)
    rows += "INSERT INTO tasks (lead_id, assignee_id, title, due_at, created_at) VALUES (1, 4, 'Call back', " +
            at(3, k) + ", " + at(4, 0) + ");\n";
  rows +=
      "INSERT INTO messages (lead_id, user_id, channel, direction, body, status, created_at) VALUES "
      "(1, 4, 'sms', 'out', 'Salom', 'sent', " +
      at(3, 0) + ");\n";
  return rows;
}

std::filesystem::path report_cards_workspace() {
  return test::disk_workspace("crm-report-cards", desk_rows(),
                              {{"boss-token", 1}, {"aziza-token", 2}, {"bobur-token", 3}, {"erkin-token", 5}});
}

struct ReportCardsBridge : test::RunningBridge {
  ReportCardsBridge() : ReportCardsBridge(report_cards_workspace()) {}
  explicit ReportCardsBridge(std::filesystem::path prepared) : RunningBridge(std::move(prepared), "boss-token") {}
};

std::vector<std::string> members(const Json& list, const char* name) {
  std::vector<std::string> out;
  for (const Json& item : list)
    out.push_back(item[name].is_string() ? item[name].get<std::string>() : item[name].dump());
  return out;
}

TEST_F(ReportCardsBridge, TheTeamReportRanksGradesAndPicksTheSixInsights) {
  const Json report = data("ai.team", {{"days", 30}});
  // Scores: Aziza 9 + 10 + 25 + 36 + 15 = 95; Bobur 3 + 10 + 32 + 12.3 = 57;
  // the idle 39; Dilshod, all follow-ups late, 29. The mean of 259 over 5 is 52.
  EXPECT_EQ(report["team_score"], 52);
  EXPECT_EQ(report["team_grade"], "D");
  std::vector<std::string> order;
  for (const Json& card : report["agents"])
    order.push_back(card["user"]["username"].get<std::string>() + " " + card["score"].dump() + " " +
                    (card["grade"].is_string() ? card["grade"].get<std::string>() : "ungraded") + " #" +
                    card["rank"].dump());
  // The idle have nothing to grade: no grade is given for their score of idleness.
  EXPECT_EQ(order, (std::vector<std::string>{"aziza 95 A+ #1", "bobur 57 D #2", "erkin 39 ungraded #3",
                                             "farrukh 39 ungraded #3", "dilshod 29 F #5"}));
  EXPECT_EQ(report["totals"], Json::parse(R"({"calls":16,"conversion":50,"enrolled":1,"leads":2,"messages":1,
                                               "response_minutes":8,"revenue":1000000})"));
  EXPECT_EQ(report["summary"],
            "The team scores 52 (D) over the last 30 days: 16 calls, 1 enrolment from 2 leads handled (50%), and a "
            "median first response of 8 min. Aziza leads on 95 (A+): made 12 calls (24 min on the phone), the most "
            "on the team. The leak is with Dilshod (29, F): 10 follow-ups are overdue.");
  EXPECT_EQ(members(report["insights"], "id"),
            (std::vector<std::string>{"praise", "coach", "response", "overdue", "improved", "best-hour"}));
  EXPECT_EQ(members(report["insights"], "title"),
            (std::vector<std::string>{"Praise Aziza", "Dilshod needs coaching: clear the overdue follow-ups",
                                      "Bobur is the slowest to a new lead", "10 follow-ups are overdue",
                                      "Bobur is improving", "Families answer best at 09:00\u201311:00"}));
  EXPECT_EQ(members(report["insights"], "tone"),
            (std::vector<std::string>{"success", "danger", "warning", "danger", "success", "primary"}));
  EXPECT_EQ(members(report["insights"], "metric"), (std::vector<std::string>{"A+", "F", "15 min", "10", "+9", "94%"}));
  EXPECT_EQ(members(report["insights"], "detail"),
            (std::vector<std::string>{
                "Made 12 calls (24 min on the phone), the most on the team. Ends calls with an agreed next step "
                "(9.0/10 on closing).",
                "10 follow-ups are past due. Close or reschedule them today, then end each "
                "day by setting tomorrow's first three calls.",
                "A median of 15 min to the first call, against 8 min for the team. The target is 5 minutes.",
                "10 of them are Dilshod's. A promised call that is not made is the quickest way to lose a family.",
                "Up 9 points on the 30 days before, now at 57 (D).",
                "94% of calls are answered then, against 94% across the day. Plan the calling blocks there."}));
  EXPECT_EQ(report["insights"][0]["action"], Json::parse(R"({"label":"Open the report","route":"/team/2"})"));
  EXPECT_EQ(report["insights"][1]["action"]["route"], "/team/4");
  EXPECT_FALSE(report["agents"][0].contains("best_calls"));
  EXPECT_FALSE(report.contains("text_source"));
}

TEST_F(ReportCardsBridge, AnIdleAgentsCardHasNothingToGrade) {
  const Json card = data("ai.agent", {{"user_id", 5}}, "erkin-token");
  EXPECT_EQ(card["score"], 39);
  EXPECT_EQ(card["grade"], nullptr);
  EXPECT_EQ(card["metrics"]["response_minutes"], nullptr);
  EXPECT_EQ(card["rank"], 3);
  EXPECT_EQ(card["delta"], 0);
  EXPECT_EQ(card["days"], 30);
  EXPECT_EQ(card["summary"],
            "Erkin has no calls, messages or leads in the last 30 days, so there is nothing to grade yet.");
  for (const char* empty : {"strengths", "improvements", "coaching", "best_calls", "flagged_calls"})
    EXPECT_EQ(card[empty], Json::array()) << empty;
  EXPECT_EQ(card["trend"], Json(std::vector<int>(30, 0)));
  EXPECT_EQ(card["hours"], Json(std::vector<int>(24, 0)));
  EXPECT_EQ(members(card["rubric"], "label"),
            (std::vector<std::string>{"Greeting", "Discovery", "Value before price", "Objections", "Closing", "Script",
                                      "Tone and balance"}));
  EXPECT_EQ(members(card["rubric"], "comment"), std::vector<std::string>(7, "No reviewed calls in this period."));
  EXPECT_FALSE(card["user"].contains("password_hash"));
  EXPECT_FALSE(card.contains("text_source"));
}

TEST_F(ReportCardsBridge, AWorkingAgentsCardListsCallsHoursAndCoaching) {
  const Json card = data("ai.agent", {{"user_id", 3}, {"days", 30}});
  EXPECT_EQ(card["score"], 57);
  EXPECT_EQ(card["delta"], 9);  // 48 in the silent month: 9 volume + 10 + 20 quality unreviewed + 9 no new lead
  EXPECT_EQ(card["rank"], 2);
  EXPECT_EQ(card["hours"][10], 4);
  EXPECT_EQ(members(card["best_calls"], "id"), (std::vector<std::string>{"16", "15", "14"}));
  EXPECT_EQ(members(card["flagged_calls"], "id"), (std::vector<std::string>{"13"}));
  EXPECT_EQ(card["best_calls"][0]["lead_name"], "Madina");
  EXPECT_EQ(card["best_calls"][0]["ai"]["score"], 90);
  EXPECT_EQ(card["metrics"]["response_minutes"], 15);
  const std::string opening = "Bobur scores 57 (D), 2nd of 5 on the team, up 9 points on the 30 days before. ";
  EXPECT_EQ(card["summary"].get<std::string>().substr(0, opening.size()), opening);
}

TEST_F(ReportCardsBridge, LeadershipOutsideTheAgentsIsPlacedAmongThem) {
  const Json card = data("ai.agent", {{"user_id", 1}});
  EXPECT_EQ(card["rank"], 3);  // below 95 and 57, level with the idle 39
  EXPECT_EQ(card["score"], 39);
}

TEST_F(ReportCardsBridge, RefusesWhatTheCallerMayNotSeeOrDidNotSay) {
  const struct {
    const char* name;
    const char* op;
    const char* args;
    const char* token;
    const char* expect;
  } cases[] = {
      {"another agent's card", "ai.agent", R"({"user_id":2})", "bobur-token",
       "forbidden: You can open your own report card; the team's are for leadership."},
      {"the team as an agent", "ai.team", R"({})", "bobur-token",
       "forbidden: Only the centre's leadership can do this."},
      {"no user id", "ai.agent", R"({"days":7})", "boss-token", "invalid: `user_id` is required."},
      {"a user id as text", "ai.agent", R"({"user_id":"2"})", "boss-token", "invalid: `user_id` is required."},
      {"an unknown user", "ai.agent", R"({"user_id":99})", "boss-token", "not_found: That record no longer exists."},
      {"signed out", "ai.team", R"({})", "nobody", "unauthorized: Sign in to continue."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error(c.op, Json::parse(c.args), c.token), c.expect);
  }
}

TEST_F(ReportCardsBridge, HoldsTheDaysToAYear) {
  const struct {
    Json days;
    int expect;
  } cases[] = {{0, 1}, {-5, 1}, {7, 7}, {365, 365}, {400, 365}, {"7", 30}, {7.5, 30}, {nullptr, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days.dump());
    const Json team = data("ai.team", {{"days", c.days}});
    EXPECT_EQ(team["days"], c.expect);
    // Over one day nobody has anything to grade, and the summary says so for that day.
    EXPECT_NE(team["summary"].get<std::string>().find("the last " + std::to_string(c.expect) + " days"),
              std::string::npos);
    const Json card = data("ai.agent", {{"user_id", 2}, {"days", c.days}});
    EXPECT_EQ(card["days"], c.expect);
    EXPECT_EQ(card["trend"].size(), static_cast<std::size_t>(c.expect));
  }
}

// The same desk linked to a fake centre whose AI is on, with the director's
// own centre key. The cards are read from a snapshot of the workspace without
// the database lock, while the text cache beside them is made, looked up and
// filled under it.
struct CentreReportCardsBridge : test::LinkedCentreAi, ReportCardsBridge {
  CentreReportCardsBridge() : ReportCardsBridge(test::linked_to_centre(report_cards_workspace(), centre.base_url())) {}

  // The card as it is once the centre's words have come, asked again until then.
  Json card_with_centre_words(const Json& args) {
    Json card;
    test::wait_until(
        [&] {
          card = data("ai.agent", args);
          return card.contains("text_source");
        },
        test::kGenerousDeadline, 40ms);
    return card;
  }
};

TEST_F(CentreReportCardsBridge, TheCentresWordsAreCachedAndComeWithTheNextCard) {
  ai->plan({.text = R"({"summary":"Bobur reaches families steadily.","strengths":["Calls on four days running."]})"});
  const Json args = {{"user_id", 3}, {"days", 30}};
  const Json first = data("ai.agent", args);
  EXPECT_FALSE(first.contains("text_source"));
  const Json card = card_with_centre_words(args);
  EXPECT_EQ(card["text_source"], "centre");
  EXPECT_EQ(card["summary"], "Bobur reaches families steadily.");
  EXPECT_EQ(card["strengths"], Json::array({"Calls on four days running."}));
  // The desk's own figures are unchanged by the words.
  EXPECT_EQ(card["score"], first["score"]);
  EXPECT_EQ(card["rank"], first["rank"]);
  const auto jobs = ai->received();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].request["purpose"], "coach");
  EXPECT_EQ(jobs[0].key, "key-boss");
}

}  // namespace
