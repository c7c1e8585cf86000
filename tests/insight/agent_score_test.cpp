// The assistant's agent figures and score, and the overview's leaderboard that
// ranks the agents by that score.
#include <cmath>
#include <filesystem>
#include <limits>

#include "db/app.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "insight/reports_desk.hpp"
#include "lumoai/lumoai.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace test {
namespace {

using db::Json;
using lumoai::AgentMetrics;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

TEST(AgentScore, WeighsEachPartAsHandComputed) {
  // Parts of a score: volume 10, follow-ups 10, conversion 25, quality 40 and
  // response 15 points; an idle agent has 10 + 20 (no review) + 9 (no sample).
  const struct {
    const char* name;
    AgentMetrics m;
    std::int64_t days, goal, best, expect;
  } cases[] = {
      {"nothing at all", {}, 30, 30, 0, 39},
      {"goal met: pace is whole", {.calls = 12}, 7, 2, 12, 49},
      {"half the goal as the busiest caller: team share", {.calls = 12}, 7, 4, 12, 48},
      {"half the goal, a third of the best: pace", {.calls = 12}, 7, 4, 36, 44},
      {"no goal: the team share alone", {.calls = 12}, 7, 0, 30, 43},
      {"one day: the pace divides by one", {.calls = 1}, 1, 1, 0, 49},
      {"four overdue: half the follow-ups", {.tasks_overdue = 4}, 30, 30, 0, 34},
      {"eight overdue: no follow-ups", {.tasks_overdue = 8}, 30, 30, 0, 29},
      {"twenty overdue: still nothing, not less", {.tasks_overdue = 20}, 30, 30, 0, 29},
      {"conversion 12", {.conversion = 12}, 30, 30, 0, 49},
      {"conversion 30: the whole part", {.conversion = 30}, 30, 30, 0, 64},
      {"conversion 100: capped", {.conversion = 100}, 30, 30, 0, 64},
      {"a call score without reviews is ignored", {.avg_call_score = 90}, 30, 30, 0, 39},
      {"reviewed calls scoring 80", {.avg_call_score = 80, .reviewed = 3}, 30, 30, 0, 51},
      {"reviewed calls scoring 0", {.reviewed = 1}, 30, 30, 0, 19},
      // Response bands over a base of conversion 2 (1.67 points).
      {"answered at once", {.response_minutes = 0, .response_samples = 1, .conversion = 2}, 30, 30, 0, 47},
      {"5 minutes: the whole part", {.response_minutes = 5, .response_samples = 2, .conversion = 2}, 30, 30, 0, 47},
      {"6 minutes: a 55th less", {.response_minutes = 6, .response_samples = 2, .conversion = 2}, 30, 30, 0, 46},
      // And over a base of conversion 10 (8.33 points).
      {"no sample", {.conversion = 10}, 30, 30, 0, 47},
      {"30 minutes", {.response_minutes = 30, .response_samples = 3, .conversion = 10}, 30, 30, 0, 47},
      {"59 minutes: a 55th left", {.response_minutes = 59, .response_samples = 3, .conversion = 10}, 30, 30, 0, 39},
      {"60 minutes: nothing", {.response_minutes = 60, .response_samples = 3, .conversion = 10}, 30, 30, 0, 38},
      {"600 minutes: nothing", {.response_minutes = 600, .response_samples = 3, .conversion = 10}, 30, 30, 0, 38},
      {"everything at its best",
       {.calls = 10,
        .response_minutes = 2,
        .response_samples = 4,
        .conversion = 40,
        .avg_call_score = 100,
        .reviewed = 5},
       7,
       1,
       10,
       100},
      {"a review score past 100 is held to 100", {.avg_call_score = 500, .reviewed = 1}, 30, 30, 0, 100},
      {"a negative review score is held to 0", {.avg_call_score = -300, .reviewed = 1}, 30, 30, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lumoai::agent_score(c.m, c.days, c.goal, c.best), c.expect);
  }
}

TEST(AgentScore, GradesOnTheSharedScale) {
  const struct {
    std::int64_t score;
    const char* grade;
  } cases[] = {{100, "A+"}, {93, "A+"}, {92, "A"}, {85, "A"}, {84, "B"}, {72, "B"}, {71, "C"},
               {58, "C"},   {57, "D"},  {45, "D"}, {44, "F"}, {0, "F"},  {-3, "F"}};
  for (const auto& c : cases) EXPECT_EQ(lumoai::score_grade(c.score), c.grade) << c.score;
}

TEST(AgentFirstResponse, WholeMinutesFromCreationToContact) {
  const struct {
    const char* name;
    const char* created;
    const char* first;
    std::int64_t expect;
  } cases[] = {
      {"truncated toward zero", "2026-12-01T10:00:00Z", "2026-12-01T10:07:59Z", 7},
      {"the same instant", "2026-12-01T10:00:00Z", "2026-12-01T10:00:00Z", 0},
      {"two days", "2026-12-01T10:00:00Z", "2026-12-03T10:00:00Z", 2880},
      {"an offset instant", "2026-12-01T10:00:00Z", "2026-12-01T15:30:00+05:00", 30},
      {"contact before creation", "2026-12-01T10:00:00Z", "2026-12-01T09:00:00Z", 0},
      {"creation not an instant", "yesterday", "2026-12-01T10:00:00Z", 0},
      {"contact not an instant", "2026-12-01T10:00:00Z", "1 May", 0},
      {"empty creation", "", "2026-12-01T10:00:00Z", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lumoai::first_response_minutes(c.created, c.first), c.expect);
  }
}

TEST(AgentFirstResponse, MedianTakesTheMiddleOrHalvesTheTwoMiddles) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* name;
    std::vector<std::int64_t> values;
    std::int64_t expect;
  } cases[] = {
      {"none", {}, 0},
      {"one", {7}, 7},
      {"odd count, unsorted", {9, 1, 5}, 5},
      {"3 and 4 halve down to 3", {4, 3}, 3},
      {"even count, unsorted", {10, 1, 2, 7}, 4},
      {"zeros count as values", {0, 0, 1, 5, 45}, 1},
      {"huge middles do not overflow", {kMax, kMax - 2}, kMax - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lumoai::median_minutes(c.values), c.expect);
  }
}

// Ali's month (the 30 days before 2026-12-11T10:00:00Z): leads he owns and
// worked, calls of every kind, messages, enrolments and follow-ups, with
// look-alikes outside the period or belonging to someone else.
struct AgentMonth : ReportsDesk {
  const std::string from = db::days_ago(30);
  const std::string to = db::now_iso();

  std::int64_t lead(std::int64_t owner, std::int64_t created, Json extra = Json::object()) {
    Json fields = {{"owner_id", owner}, {"created_at", at(created)}, {"stage_changed_at", at(created)}};
    for (auto& [key, value] : extra.items()) fields[key] = value;
    return put_lead(fields);
  }
  void message(std::int64_t lead_id, std::int64_t user, const char* direction, std::int64_t created) {
    must(db::insert_row(*desk.conn, "messages",
                        Json{{"lead_id", lead_id},
                             {"user_id", user},
                             {"channel", "sms"},
                             {"direction", direction},
                             {"body", "Hello"},
                             {"status", "sent"},
                             {"created_at", at(created)}}));
  }
  void activity(std::int64_t lead_id, std::int64_t user, const char* kind, const std::string& created) {
    must(db::insert_row(*desk.conn, "activities",
                        Json{{"lead_id", lead_id}, {"user_id", user}, {"kind", kind}, {"created_at", created}}));
  }
  void done_task(std::int64_t assignee, std::int64_t done) {
    const std::int64_t id = put_task(0, assignee, "call", done - kHour);
    set("UPDATE tasks SET done_at = ?1 WHERE id = ?2", {at(done), id});
  }

  AgentMonth() {
    const std::int64_t enrolled = stage("enrolled");
    // Enrolled a day ago: one million on a six-month course.
    const std::int64_t l1 =
        lead(ali_id, -2 * kDay,
             {{"stage_id", enrolled}, {"stage_changed_at", at(-kDay)}, {"value", 1000000}, {"course_id", ielts}});
    const std::int64_t l2 = lead(ali_id, -3 * kDay);
    // Enrolled before the period.
    const std::int64_t l3 = lead(ali_id, -40 * kDay, {{"stage_id", enrolled}, {"value", 700000}});
    lead(ali_id, -5 * kDay);  // never contacted
    // Enrolled an hour ago without a course (one month) and never worked.
    lead(ali_id, -kDay, {{"stage_id", enrolled}, {"stage_changed_at", at(-kHour)}, {"value", 500000}});
    const std::int64_t l7 = lead(ali_id, -kDay);
    const std::int64_t l8 = lead(ali_id, -4 * kDay);
    const std::int64_t l9 = lead(ali_id, -kDay);
    const std::int64_t valis = lead(vali_id, -2 * kDay);

    // Finished calls of the period: 5 (2 answered, 2 reviewed), 470 s.
    put_call(
        l1, ali_id, "out", -2 * kDay + 600, "interested",
        {{"duration_sec", 120}, {"ai", {{"score", 80}}}, {"steps_total", 3}, {"steps_done", Json::array({"a", "b"})}});
    put_call(l1, ali_id, "out", -kDay, "busy", {{"duration_sec", 50}, {"steps_total", 2}});
    put_call(l2, ali_id, "out", -3 * kDay + 1800, "enrolled", {{"duration_sec", 300}, {"ai", {{"score", 71}}}});
    put_call(valis, ali_id, "out", -kDay, "no_answer");
    put_call(l8, ali_id, "out", -6 * kDay, "no_answer");  // two days before l8 came in
    // Not finished, but the first touch on l2, a minute after it came in.
    put_call(l2, ali_id, "out", -3 * kDay + 60, std::nullopt);
    put_call(l3, ali_id, "out", -40 * kDay, "interested", {{"duration_sec", 600}});  // before the period
    put_call(l1, vali_id, "out", -kDay, "interested", {{"duration_sec", 900}});      // someone else's

    message(l1, ali_id, "out", -kDay);
    message(l1, ali_id, "in", -kDay);
    message(l3, ali_id, "out", -40 * kDay);
    message(l9, ali_id, "out", -kDay + 45 * 60);

    activity(l1, ali_id, "sms", at(-2 * kDay + 300));  // l1's first touch, five minutes in
    activity(l2, ali_id, "note", at(-2 * kDay));
    activity(l7, ali_id, "call", "1 May");  // a first touch that is no instant

    done_task(ali_id, -2 * kDay);
    done_task(ali_id, -40 * kDay);
    done_task(vali_id, -kDay);
    put_task(0, ali_id, "call", -kHour);
    put_task(0, ali_id, "call", kHour);
    put_task(0, ali_id, "call", -50 * kDay);
  }
};

TEST_F(AgentMonth, FiguresCountOnlyTheUsersPeriod) {
  const AgentMetrics m = must(lumoai::agent_metrics(*desk.conn, ali_id, from, to));
  const struct {
    const char* name;
    std::int64_t got, expect;
  } figures[] = {
      {"leads_handled: l1, l2, l8, l9", m.leads_handled, 4},
      {"calls", m.calls, 5},
      {"talk_minutes: 470 s", m.talk_minutes, 8},
      {"avg_call_sec: answered 120 and 300", m.avg_call_sec, 210},
      {"answered_rate: 2 of 5", m.answered_rate, 40},
      {"messages: on l1 and l9", m.messages, 2},
      {"response_minutes: 0, 0, 1, 5, 45", m.response_minutes, 1},
      {"response_samples", m.response_samples, 5},
      {"conversion: 2 of 4", m.conversion, 50},
      {"enrolled", m.enrolled, 2},
      {"revenue: 6 x 1,000,000 + 500,000", m.revenue, 6500000},
      {"tasks_done", m.tasks_done, 1},
      {"tasks_overdue: whatever the period", m.tasks_overdue, 2},
      {"script_adherence: 2 of 3 steps", m.script_adherence, 67},
      {"avg_call_score: 75.5", m.avg_call_score, 76},
      {"reviewed", m.reviewed, 2},
  };
  for (const auto& f : figures) EXPECT_EQ(f.got, f.expect) << f.name;
}

TEST_F(AgentMonth, ConversionIsWholeWhenEnrolmentsOutnumberLeadsHandled) {
  // Nothing in the period but the enrolment of a lead Ali never worked.
  set("DELETE FROM calls");
  set("DELETE FROM messages");
  set("DELETE FROM activities");
  const AgentMetrics m = must(lumoai::agent_metrics(*desk.conn, ali_id, from, to));
  EXPECT_EQ(m.leads_handled, 0);
  EXPECT_EQ(m.enrolled, 2);
  EXPECT_EQ(m.conversion, 100);
}

TEST_F(AgentMonth, SumsPastSixtyFourBitsSaturateInsteadOfFailing) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  set("UPDATE calls SET duration_sec = 9223372036854775748");
  set("UPDATE leads SET value = 9223372036854775748");
  const auto m = lumoai::agent_metrics(*desk.conn, ali_id, from, to);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m.value().talk_minutes, std::llround(static_cast<double>(kMax) / 60.0));
  EXPECT_EQ(m.value().revenue, kMax);
  EXPECT_EQ(m.value().calls, 5);
}

TEST_F(AgentMonth, OwnerScoreAndTheOverviewLeaderboard) {
  // Volume 9 (the busiest caller of the month), follow-ups 7.5 (two overdue),
  // conversion 25, quality 30.4 and response 15: 86.9. Vali's one call is a
  // fifth of Ali's: 1.8 over the idle 39.
  const lumoai::OwnerScore ali = must(lumoai::owner_score(*desk.conn, ali_id, 30));
  EXPECT_EQ(ali.score, 87);
  EXPECT_EQ(ali.grade, "A");

  testing::internal::CaptureStderr();
  const Json user = row("SELECT id, role FROM users WHERE id = ?1", {boss_id});
  const auto reply = insight::report_overview(user, *desk.conn, Json{{"days", 30}});
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(lines.find("[crm] agent score"), std::string::npos) << lines;

  const Json& board = reply.value()["leaderboard"];
  ASSERT_EQ(board.size(), 2u) << board.dump();  // the former agent and the leadership are left out
  const struct {
    std::int64_t user_id, score;
    const char* grade;
  } expected[] = {{ali_id, 87, "A"}, {vali_id, 41, "F"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(board[i]["user_id"], expected[i].user_id);
    EXPECT_EQ(board[i]["score"], expected[i].score);
    EXPECT_EQ(board[i]["grade"], expected[i].grade);
  }
}

// Vali with no call, message or lead of the month: still scored, for the
// order, but neither graded nor given a share of leads he never had.
TEST_F(AgentMonth, AnAgentWithNothingToDoIsNeitherGradedNorGivenAShare) {
  set("DELETE FROM calls WHERE user_id = ?1", {vali_id});
  set("UPDATE leads SET owner_id = ?1 WHERE owner_id = ?2", {ali_id, vali_id});
  const lumoai::OwnerScore vali = must(lumoai::owner_score(*desk.conn, vali_id, 30));
  EXPECT_EQ(vali.score, 39);
  EXPECT_EQ(vali.grade, std::nullopt);

  const Json user = row("SELECT id, role FROM users WHERE id = ?1", {boss_id});
  const auto reply = insight::report_overview(user, *desk.conn, Json{{"days", 30}});
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  const Json& board = reply.value()["leaderboard"];
  ASSERT_EQ(board.size(), 2u) << board.dump();
  EXPECT_EQ(board[0]["user_id"], ali_id);
  EXPECT_EQ(board[0]["grade"], "A");
  EXPECT_TRUE(board[0]["conversion"].is_number()) << board[0].dump();
  EXPECT_EQ(board[1]["user_id"], vali_id);
  EXPECT_EQ(board[1]["score"], 39);
  EXPECT_TRUE(board[1]["grade"].is_null()) << board[1].dump();
  EXPECT_TRUE(board[1]["conversion"].is_null()) << board[1].dump();
}

TEST_F(AgentMonth, OnePeriodScoresEveryAgentAsOwnerScoreDoes) {
  const lumoai::PeriodScorer month = must(lumoai::PeriodScorer::start(*desk.conn, 30, db::now_seconds()));
  for (const std::int64_t id : {ali_id, vali_id, std::int64_t{9999}}) {
    SCOPED_TRACE(id);
    const lumoai::OwnerScore alone = must(lumoai::owner_score(*desk.conn, id, 30));
    const lumoai::OwnerScore shared = must(month.score(*desk.conn, id));
    EXPECT_EQ(shared.score, alone.score);
    EXPECT_EQ(shared.grade, alone.grade);
  }
}

// With the workspace's folder the overview reads the team's figures on a
// second connection while it reads its own tables. Here that folder holds a
// copy taken before the calls were deleted, so the scores show which
// connection was read (the calls column is the overview's own); a folder without a workspace leaves the work to the
// caller's connection instead of failing every agent.
TEST_F(AgentMonth, LeaderboardIsReadBesideWhenTheWorkspaceCanBeOpened) {
  const Json user = row("SELECT id, role FROM users WHERE id = ?1", {boss_id});
  const auto leaderboard = [&](const db::App* app) {
    testing::internal::CaptureStderr();
    const auto reply = insight::report_overview(user, *desk.conn, Json{{"days", 30}}, app);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines.find("[crm] agent score"), std::string::npos) << lines;
    if (!reply.ok()) return Json(reply.error().text());
    Json scores = Json::array();
    for (const Json& agent : reply.value()["leaderboard"])
      scores.push_back({agent["user_id"], agent["score"], agent["grade"]});
    return scores;
  };
  const Json before = leaderboard(nullptr);
  const auto copy = temp_folder("crm-beside");
  must(db::execute_sql(*desk.conn, "VACUUM INTO ?1", {(copy / "crm.db").string()}));
  {
    // While the copy is the same workspace, the whole reply is the one read alone.
    const db::App same(copy.string(), nullptr);
    const auto alone = insight::report_overview(user, *desk.conn, Json{{"days", 30}});
    const auto beside = insight::report_overview(user, *desk.conn, Json{{"days", 30}}, &same);
    ASSERT_TRUE(alone.ok() && beside.ok());
    EXPECT_EQ(beside.value(), alone.value());
  }
  set("DELETE FROM calls");
  const Json after = leaderboard(nullptr);
  ASSERT_NE(before, after);

  {
    // A read still waiting for a thread when the overview needs it is taken
    // back and read on the caller's connection, as a busy machine makes
    // happen: the copy shows once every read began beside.
    const db::App app(copy.string(), nullptr);
    EXPECT_TRUE(test::wait_until([&] { return leaderboard(&app) == before; }, test::kGenerousDeadline,
                                 std::chrono::milliseconds(10)));
  }
  const auto empty = temp_folder("crm-none");
  {
    const db::App app(empty.string(), nullptr);
    EXPECT_EQ(leaderboard(&app), after);
  }
  EXPECT_FALSE(std::filesystem::exists(empty / "crm.db")) << "opening a reader made a workspace";
  std::filesystem::remove_all(copy);
  std::filesystem::remove_all(empty);
}

// Ali (a goal of one call a day) called 12 hours and 300 days ago; Vali made
// three calls 370 days ago. The number of days decides who is the busiest
// caller and how fast Ali's pace is.
struct OwnerScoreDays : ReportsDesk {
  OwnerScoreDays() {
    const std::int64_t l = put_lead({});
    set("UPDATE users SET daily_call_goal = 1 WHERE id = ?1", {ali_id});
    put_call(l, ali_id, "out", -12 * kHour, "interested");
    put_call(l, ali_id, "out", -300 * kDay, "interested");
    for (int i = 0; i < 3; ++i) put_call(l, vali_id, "out", -370 * kDay, "interested");
  }
};

TEST_F(OwnerScoreDays, DaysAreHeldToOneToAYear) {
  const struct {
    const char* name;
    std::int64_t days, expect;
  } cases[] = {
      {"one day: the goal is met", 1, 49},
      {"zero is one day", 0, 49},
      {"a negative count is one day", -5, 49},
      {"30 days: the busiest caller's share", 30, 48},
      {"a year: Vali's calls are older", 365, 48},
      {"400 days are a year", 400, 48},
      {"the largest count is a year", std::numeric_limits<std::int64_t>::max(), 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const lumoai::OwnerScore score = must(lumoai::owner_score(*desk.conn, ali_id, c.days));
    EXPECT_EQ(score.score, c.expect);
    EXPECT_EQ(score.grade, "D");
  }
}

TEST_F(OwnerScoreDays, AnUnknownUserScoresAsIdle) {
  const lumoai::OwnerScore nobody = must(lumoai::owner_score(*desk.conn, 9999, 30));
  EXPECT_EQ(nobody.score, 39);
  EXPECT_EQ(nobody.grade, std::nullopt);  // nothing to grade
}

}  // namespace
}  // namespace test
