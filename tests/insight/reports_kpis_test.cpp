// The overview's KPIs and series against a small desk worked out by hand.
//
// A 7-day report on 11 December: the current period is 5..11 December, the
// previous one 28 November..4 December (slots 0..6 and 7..13).
#include <functional>

#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "insight/insight.hpp"
#include "insight/reports_desk.hpp"

namespace test {
namespace {

using db::Json;

// A desk of eight leads and two agents whose dates and values are chosen so that the expected
// figures can be added up by hand. One lead feeds several of them: l2 alone counts in new leads,
// contacted, trials, enrolled, revenue, conversion and pipeline value, so changing a date or value
// here shifts expectations in many tests. The ids are members so that tests can give leads another
// owner or id.
struct OverviewKpis : ReportsDesk {
  std::int64_t l1 = 0, l2 = 0, l3 = 0, l4 = 0, l5 = 0, l6 = 0, l7 = 0, l8 = 0;

  // An outcome of nullopt stores a null, which stands for a call that is still open.
  void put_call_at(std::int64_t lead, std::int64_t user, const char* direction, const std::string& started,
                   std::optional<std::string> outcome) {
    set("INSERT INTO calls (lead_id, user_id, direction, started_at, outcome) VALUES (?1, ?2, ?3, ?4, ?5)",
        {lead, user, direction, started, outcome});
  }
  void put_message(std::int64_t lead, Json fields) {
    Json row = {{"lead_id", lead}, {"channel", "sms"}, {"direction", "out"}, {"body", "Hello"}, {"status", "sent"}};
    // Given fields replace the defaults above, so a caller names just what differs from a sent
    // outgoing SMS.
    for (auto& [key, value] : fields.items()) row[key] = value;
    must(db::insert_row(*desk.conn, "messages", row));
  }
  std::int64_t lead(const std::string& stage_key, const std::string& created, std::int64_t value, std::int64_t owner,
                    Json extra = Json::object()) {
    // A lead counts as having been in its stage since creation unless extra gives another
    // stage_changed_at. That is how l7 is enrolled the moment it comes in.
    Json fields = {{"stage_id", stage(stage_key)},
                   {"created_at", created},
                   {"stage_changed_at", created},
                   {"value", value},
                   {"owner_id", owner}};
    for (auto& [key, v] : extra.items()) fields[key] = v;
    return put_lead(fields);
  }

  OverviewKpis() {
    set("UPDATE stages SET position = position + 1 WHERE position >= 3");
    // The update above moves the stages from position 3 on up by one, which frees the place
    // between qualified and enrolled.
    add_stage("trial", 3);
    // The desk's scorer grades 85 and above as A, so these come out as A and C.
    scores = {{ali_id, 90}, {vali_id, 70}};

    l1 = lead("new", local("2026-12-05 10:00"), 50000, ali_id);
    // Enrolled on 8 December. Its revenue of 3000000 is six times the value, through the course's
    // months; l7 has no course and counts its 400000 once.
    l2 = lead("enrolled", local("2026-12-06 09:00"), 500000, ali_id,
              {{"course_id", ielts}, {"stage_changed_at", local("2026-12-08 12:00")}});
    put_move(l2, "new", "contacted", local("2026-12-06 09:30"));
    put_move(l2, "contacted", "trial", local("2026-12-07 10:00"));
    put_move(l2, "trial", "enrolled", local("2026-12-08 12:00"));
    // First contact, 30 minutes after the lead came in.
    put_call_at(l2, ali_id, "out", local("2026-12-06 09:30"), "interested");

    l3 =
        lead("contacted", local("2026-11-30 10:00"), 200000, ali_id, {{"stage_changed_at", local("2026-12-01 09:00")}});
    // Answered after 10 minutes, in the previous period. The call at 12:00 comes later and doesn't
    // change that.
    put_message(l3, {{"user_id", ali_id}, {"created_at", local("2026-11-30 10:10")}});
    put_call_at(l3, ali_id, "out", local("2026-11-30 12:00"), "busy");  // before the period: no call figures

    l4 = lead("lost", local("2026-12-09 10:00"), 70000, ali_id,
              {{"stage_changed_at", local("2026-12-10 11:00")}, {"lost_reason", "Too expensive"}});
    // Lost without any contact: it adds 70000 to the pipeline on 9 December and is out of it again
    // on the 10th.
    put_move(l4, "new", "lost", local("2026-12-10 11:00"));

    l5 = lead("qualified", local("2026-12-10 11:00"), 100000, vali_id);
    // Logged as an activity with no row in messages: it makes the first contact, after 60 minutes,
    // but leaves the messages series at 0 that day.
    must(db::log_activity(*desk.conn, l5, vali_id, "sms", "out", "SMS", "", Json::object(), local("2026-12-10 12:00")));
    put_call_at(l5, vali_id, "in", local("2026-12-10 14:00"), "interested");
    put_call_at(l5, vali_id, "out", local("2026-12-10 15:00"), std::nullopt);  // still open

    l6 = lead("trial", local("2026-11-29 10:00"), 1000000, ali_id, {{"stage_changed_at", local("2026-12-06 10:00")}});
    // Reaches trial in the previous period, goes back and returns on 6 December. Only the first
    // arrival counts, so the return adds nothing to this week's trials.
    put_move(l6, "new", "trial", local("2026-11-30 12:00"));
    put_move(l6, "trial", "qualified", local("2026-12-01 10:00"));
    put_move(l6, "qualified", "trial", local("2026-12-06 10:00"));

    l7 = lead("enrolled", local("2026-12-11 08:00"), 400000, ali_id);
    // Older than both periods, so it matters only as 300000 in the pipeline on every day.
    l8 = lead("qualified", "2026-10-01T10:00:00Z", 300000, ali_id);

    // Sent by an automation, so it counts in the messages series but not as contact. The queued
    // and failed ones below count as neither, which leaves l1 without a contact.
    put_message(l1, {{"automation_id", 1}, {"status", "delivered"}, {"created_at", local("2026-12-09 10:00")}});
    put_message(l1, {{"user_id", ali_id}, {"status", "queued"}, {"created_at", local("2026-12-09 11:00")}});
    put_message(l1, {{"user_id", ali_id}, {"status", "failed"}, {"created_at", local("2026-12-09 12:00")}});
  }
};

Json kpi(Json value, Json previous, Json spark) {
  return Json{{"value", std::move(value)}, {"previous", std::move(previous)}, {"spark", std::move(spark)}};
}

TEST_F(OverviewKpis, EachKpiAsWorkedOutByHand) {
  const Json reply = overview({{"days", 7}});
  const Json& k = reply["kpis"];
  // Five leads came in this week (l1, l2, l4, l5, l7) and two in the week before (l3, l6).
  EXPECT_EQ(k["new_leads"], kpi(5, 2, {1, 1, 0, 0, 1, 1, 1}));
  EXPECT_EQ(k["contacted"], kpi(2, 1, {0, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(k["trials"], kpi(1, 1, {0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(k["enrolled"], kpi(2, 0, {0, 0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(k["revenue"], kpi(3400000, 0, {0, 0, 0, 3000000, 0, 0, 400000}));
  // The value is 2 enrolled of 5 new. A spark point looks back over the seven days ending on it:
  // on 8 December 1 of 2, on the 9th 1 of 3, on the 10th 1 of 4.
  EXPECT_EQ(k["conversion"], kpi(40.0, 0.0, {0.0, 0.0, 0.0, 50.0, 33.3, 25.0, 40.0}));
  // The value is the median of 30 and 60 minutes. A spark point is the day's own figure, and a day
  // without a first contact repeats the last one known, so 5 December still shows the 10 of the
  // previous period.
  EXPECT_EQ(k["response_minutes"], kpi(45.0, 10.0, {10.0, 30.0, 30.0, 30.0, 30.0, 60.0, 60.0}));
  // Open leads at the end of the day. 4 December has l3, l6 and l8, 1500000; l1 adds 50000 on the
  // 5th and l2 500000 on the 6th, which leaves again when it enrols on the 8th.
  EXPECT_EQ(k["pipeline_value"],
            kpi(1650000, 1500000, {1550000, 2050000, 2050000, 1550000, 1620000, 1650000, 1650000}));
}

TEST_F(OverviewKpis, FractionalFiguresTravelAsFractions) {
  // Compared as text, because Json equality treats 0 and 0.0 as the same number and would not
  // notice a fraction sent as an integer.
  const std::string text = db::to_json_text(overview({{"days", 7}})["kpis"]["conversion"]);
  EXPECT_EQ(text, R"({"previous":0.0,"spark":[0.0,0.0,0.0,50.0,33.3,25.0,40.0],"value":40.0})");
}

TEST_F(OverviewKpis, SeriesAndDates) {
  const Json reply = overview({{"days", 7}});
  EXPECT_EQ(reply["dates"], Json::array({"2026-12-05", "2026-12-06", "2026-12-07", "2026-12-08", "2026-12-09",
                                         "2026-12-10", "2026-12-11"}));
  EXPECT_EQ(reply["series"]["leads"], Json::array({1, 1, 0, 0, 1, 1, 1}));
  EXPECT_EQ(reply["series"]["enrolled"], Json::array({0, 0, 0, 1, 0, 0, 1}));
  // The inbound call of 10 December counts here, the one still open does not.
  EXPECT_EQ(reply["series"]["calls"], Json::array({0, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(reply["series"]["messages"], Json::array({0, 0, 0, 0, 1, 0, 0}));
  // 6 December is a Sunday; the inbound call is not in the heatmap.
  EXPECT_EQ(reply["heatmap"], Json::parse(R"([{"answered":1,"calls":1,"hour":9,"weekday":6}])"));
}

TEST_F(OverviewKpis, OwnerFilterNarrowsEverythingButTheLeaderboard) {
  const Json all = overview({{"days", 7}});
  const Json mine = overview({{"days", 7}, {"owner_id", vali_id}});
  // Vali's one lead of the week is l5.
  EXPECT_EQ(mine["kpis"]["new_leads"], kpi(1, 0, {0, 0, 0, 0, 0, 1, 0}));
  // Nobody of Vali's was answered in the week before: that median is unknown, not 0.
  EXPECT_EQ(mine["kpis"]["response_minutes"], kpi(60.0, nullptr, {60.0, 60.0, 60.0, 60.0, 60.0, 60.0, 60.0}));
  EXPECT_EQ(mine["series"]["calls"], Json::array({0, 0, 0, 0, 0, 1, 0}));
  // Vali's calls are one inbound and one still open, and neither belongs in the heatmap.
  EXPECT_EQ(mine["heatmap"], Json::array());
  EXPECT_EQ(mine["leaderboard"], all["leaderboard"]);

  // An owner id no lead has: the counts and sums are 0, but a median of nothing stays null.
  const Json nobody = overview({{"days", 7}, {"owner_id", -4}});
  for (const char* name : {"new_leads", "contacted", "trials", "enrolled", "revenue", "pipeline_value"})
    EXPECT_EQ(nobody["kpis"][name], kpi(0, 0, {0, 0, 0, 0, 0, 0, 0})) << name;
  // No lead was answered at all: no first response to measure, so nothing is drawn as 0 minutes.
  const Json unknown = nullptr;
  EXPECT_EQ(nobody["kpis"]["response_minutes"],
            kpi(nullptr, nullptr, {unknown, unknown, unknown, unknown, unknown, unknown, unknown}));
  // The leaderboard ignores the owner filter, so both agents are still listed.
  EXPECT_EQ(nobody["leaderboard"].size(), 2u);
}

// Calls and messages count on the leads that exist, whatever their ids: a
// lead's owner is found by its id however far the ids lie apart, and traffic
// on a deleted lead counts nowhere.
TEST_F(OverviewKpis, TrafficCountsOnExistingLeadsWhateverTheirIds) {
  const auto traffic = [this](Json args) {
    const Json reply = overview(args);
    return Json{
        {"calls", reply["series"]["calls"]}, {"messages", reply["series"]["messages"]}, {"heatmap", reply["heatmap"]}};
  };
  const Json all = traffic({{"days", 7}});
  const Json vali = traffic({{"days", 7}, {"owner_id", vali_id}});
  // Makes sure that Vali's baseline holds a call; with all zeros the comparisons below could pass
  // without finding any owner.
  ASSERT_EQ(vali["calls"], Json::array({0, 0, 0, 0, 0, 1, 0}));
  // Gives a lead a new id and takes its calls, messages and activities along, so that the traffic
  // still belongs to it. The members l1 to l8 keep the old ids.
  const auto move_lead = [this](std::int64_t from, std::int64_t to) {
    for (const char* table : {"calls", "messages", "activities"})
      set("UPDATE " + std::string(table) + " SET lead_id = ?1 WHERE lead_id = ?2", {to, from});
    set("UPDATE leads SET id = ?1 WHERE id = ?2", {to, from});
  };
  const struct {
    const char* name;
    std::function<void()> write;
  } steps[] = {
      {"a call and a message on a deleted lead",
       [&] {
         const std::int64_t gone = lead("new", local("2026-12-01 10:00"), 0, vali_id);
         put_call_at(gone, vali_id, "out", local("2026-12-09 10:00"), "interested");
         put_message(gone, {{"user_id", vali_id}, {"created_at", local("2026-12-09 11:00")}});
         set("DELETE FROM leads WHERE id = ?1", {gone});
       }},
      {"a lead far beyond the others", [&] { move_lead(l5, 5'000'000'000'000); }},
      {"a lead below zero", [&] { move_lead(l2, -7); }},
  };
  // The steps build on one another: the totals must still match the first reading after all three
  // writes.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    EXPECT_EQ(traffic({{"days", 7}}), all);
    EXPECT_EQ(traffic({{"days", 7}, {"owner_id", vali_id}}), vali);
  }
}

// The figures the facts brief reads are built from the admitted leads alone
// when an owner filter is set; they must come out as the whole overview's.
TEST_F(OverviewKpis, FiguresOfOneOwnerReadOnlyTheirLeadsAndMatchTheOverview) {
  const db::OpContext ctx{row("SELECT id, role FROM users WHERE id = ?1", {boss_id}), *desk.conn, nullptr};
  put_lead({{"stage_id", stage("new")}, {"created_at", local("2026-12-10 09:00")}});  // nobody's
  // Null means no filter and takes in the lead without an owner added above; -4 admits no lead at
  // all.
  for (const Json& owner : {Json(nullptr), Json(ali_id), Json(vali_id), Json(-4)}) {
    const Json args = {{"days", 7}, {"owner_id", owner}};
    // A copy for each round, so that a call cannot hand a changed context to the next one.
    db::OpContext asked = ctx;
    auto figures = insight::overview_figures(asked, args);
    ASSERT_TRUE(figures.ok()) << figures.error().text();
    const Json whole = overview(args);
    for (const char* member : {"days", "kpis", "funnel", "sources", "courses", "lost_reasons", "forecast"})
      EXPECT_EQ(figures.value()[member], whole[member]) << member << " of owner " << owner;
    EXPECT_FALSE(figures.value().contains("leaderboard"));
  }
}

TEST_F(OverviewKpis, LeaderboardFromTalliesCallsAndScores) {
  const Json board = overview({{"days", 7}})["leaderboard"];
  // Ali's conversion is 2 enrolled of 4 new leads (l1, l2, l4, l7). Vali has 0 calls although the
  // series shows one for him: an inbound call and an open one don't count here.
  EXPECT_EQ(board,
            Json::parse(R"([
    {"user_id":)" + std::to_string(ali_id) +
                        R"(,"name":"ali Full","enrolled":2,"calls":1,"conversion":50.0,"score":90,"grade":"A"},
    {"user_id":)" + std::to_string(vali_id) +
                        R"(,"name":"vali Full","enrolled":0,"calls":0,"conversion":0.0,"score":70,"grade":"C"}])"));
}

TEST_F(OverviewKpis, LeaderboardTiesAndAgentsWithoutAScore) {
  scores = {{ali_id, 80}, {vali_id, 80}};
  set("UPDATE leads SET owner_id = ?1 WHERE id = ?2", {vali_id, l7});  // vali enrols one, ali keeps one
  set("UPDATE leads SET owner_id = ?1 WHERE id = ?2", {vali_id, l4});
  Json board = overview({{"days", 7}})["leaderboard"];
  ASSERT_EQ(board.size(), 2u);
  // Each now has one enrolment, l2 for Ali and l7 for Vali.
  EXPECT_EQ(board[0]["user_id"], ali_id);  // equal scores and enrolments keep the id order
  set("UPDATE leads SET owner_id = ?1 WHERE id = ?2", {vali_id, l2});
  board = overview({{"days", 7}})["leaderboard"];
  // With l2 moved as well it is 2 to 0, which outranks the id order.
  EXPECT_EQ(board[0]["user_id"], vali_id);  // more enrolments first
  // The scorer now fails for Vali. That drops his row and does not fail the report.
  scores.erase(vali_id);
  board = overview({{"days", 7}})["leaderboard"];
  ASSERT_EQ(board.size(), 1u);
  EXPECT_EQ(board[0]["user_id"], ali_id);
}

TEST(OverviewMedian, OddEvenAndEmpty) {
  const struct {
    std::vector<std::int64_t> values;
    double median;
  } cases[] = {{{}, 0.0}, {{7}, 7.0}, {{9, 1, 5}, 5.0}, {{4, 1}, 2.5}, {{1, 2}, 1.5}, {{3, 8, 1, 10}, 5.5}};
  for (const auto& c : cases) EXPECT_EQ(insight::median(c.values), c.median);
}

TEST_F(OverviewKpis, ContactBeforeCreationCountsWithoutResponseMinutes) {
  put_message(l7, {{"user_id", ali_id}, {"created_at", local("2026-12-10 09:00")}});  // a day before l7 came in
  const Json reply = overview({{"days", 7}});
  // l7 counts on the day of the contact, 10 December, beside l5.
  EXPECT_EQ(reply["kpis"]["contacted"], kpi(3, 1, {0, 1, 0, 0, 0, 2, 0}));
  // A negative wait is left out of the median, which stays between 30 and 60.
  EXPECT_EQ(reply["kpis"]["response_minutes"]["value"], 45.0);
}

}  // namespace
}  // namespace test

namespace test {
namespace {

// A 30-day report starts on 12 November: the conversion of its first day
// looks back over the week ending that day, 6 to 12 November.
TEST_F(ReportsDesk, ConversionSparkLooksBackSevenDays) {
  // One day too early for the first window: if it were included, the first point would be 1 of 3
  // and not 1 of 2.
  put_lead({{"created_at", local("2026-11-05 12:00")}});
  put_lead({{"created_at", local("2026-11-06 12:00")}});
  put_lead({{"created_at", local("2026-11-12 12:00")},
            {"stage_id", stage("enrolled")},
            {"stage_changed_at", local("2026-11-12 12:00")}});
  const Json spark = overview(Json::object())["kpis"]["conversion"]["spark"];
  EXPECT_EQ(spark[0], 50.0);
  EXPECT_EQ(spark[6], 100.0);  // 18 November: only the enrolled lead is in its week
  // An empty week gives 0.0; unlike the response time, conversion does not repeat the day before.
  EXPECT_EQ(spark[7], 0.0);    // 19 November: no new lead in its week
}

}  // namespace
}  // namespace test
