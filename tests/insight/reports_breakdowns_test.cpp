// The overview's funnel, sources, courses, lost reasons, heatmap and forecast.
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "insight/reports_desk.hpp"

namespace test {
namespace {

using db::Json;

// Instants are whole seconds, so an offset of 3 days added to 1 December 10:00 gives 4 December
// 10:00.
constexpr std::int64_t kDay = 86400;

// A cohort of ten that came in on 1 December at 10:00 UTC: four still new,
// six contacted a day later; of those two stayed, two went lost three days
// after, one was qualified two days after and is still there, and one was
// qualified and enrolled a day later. An open stage sits after the lost one.
struct OverviewFunnel : ReportsDesk {
  const std::int64_t created = db::parse_instant("2026-12-01T10:00:00Z").value();
  std::vector<std::int64_t> lost;

  // The path names the stages in the order visited, and day_offsets[i] is the day of the move from
  // path[i] to path[i + 1], so it needs one entry fewer than the path. Offsets count from
  // creation, not from the previous move: {1, 3, 4} means stays of 1, 2 and 1 days.
  std::int64_t cohort_lead(const std::string& stage_key, const std::vector<std::string>& path,
                           const std::vector<int>& day_offsets, std::int64_t value = 0) {
    // stage_changed_at stays at the creation instant even for leads that move, so the arrival
    // dates the tests expect come from the moves in the history.
    const std::int64_t id = put_lead({{"stage_id", stage(stage_key)},
                                      {"created_at", at_seconds(created)},
                                      {"stage_changed_at", at_seconds(created)},
                                      {"value", value},
                                      {"owner_id", ali_id}});
    // The size is unsigned, so i + 1 is compared instead of subtracting 1 from it: an empty path,
    // as the "new" leads pass, then writes no moves.
    for (std::size_t i = 0; i + 1 < path.size(); ++i)
      put_move(id, path[i], path[i + 1], at_seconds(created + day_offsets[i] * kDay));
    return id;
  }
  static std::string at_seconds(std::int64_t t) { return db::format_instant(t); }

  OverviewFunnel() {
    add_stage("archive", 5);
    for (int i = 0; i < 4; ++i) cohort_lead("new", {}, {}, 10);
    for (int i = 0; i < 2; ++i) cohort_lead("contacted", {"new", "contacted"}, {1}, 20);
    cohort_lead("qualified", {"new", "contacted", "qualified"}, {1, 3});
    cohort_lead("enrolled", {"new", "contacted", "qualified", "enrolled"}, {1, 3, 4}, 500);
    // The ids are kept because the tests rewrite the reasons. The first lead gets a reason padded
    // with spaces, the second starts without one.
    lost.push_back(cohort_lead("lost", {"new", "contacted", "lost"}, {1, 4}));
    lost.push_back(cohort_lead("lost", {"new", "contacted", "lost"}, {1, 4}));
    set("UPDATE leads SET lost_reason = '  Too expensive ' WHERE id = ?1", {lost[0]});
    // Long before the period, straight into the archive, and still there.
    put_lead({{"stage_id", stage("archive")},
              {"created_at", "2026-10-01T10:00:00Z"},
              {"stage_changed_at", "2026-10-01T10:00:00Z"},
              {"owner_id", ali_id}});
  }
};

TEST_F(OverviewFunnel, ReachedConversionCountsAndDays) {
  // Without arguments the report covers 30 days, from 12 November. The cohort falls inside; the
  // archived lead of 1 October does not, so it shows in count and avg_days but not in reached.
  const Json funnel = overview(Json::object())["funnel"];
  const struct {
    const char* key;
    // count and value describe the leads standing in the stage now, reached the cohort leads that
    // got that far. Two stand in contacted, but six reached it: those two, the qualified one, the
    // enrolled one and the two lost.
    std::int64_t count, reached, value;
    // Conversion is measured against the stage before: 6 of 10, 2 of 6, 1 of 2. Lost is measured
    // against the whole cohort, 2 of 10, and is passed over as a predecessor, so archive compares
    // with enrolled (1 of 1) and not with lost (1 of 2).
    double conversion, avg_days;
  } expected[] = {{"new", 4, 10, 40, 100.0, 1.0},    {"contacted", 2, 6, 40, 60.0, 2.5},
                  {"qualified", 1, 2, 0, 33.3, 1.0}, {"enrolled", 1, 1, 500, 50.0, 4.0},
                  {"lost", 2, 2, 0, 20.0, 4.0},      {"archive", 1, 1, 0, 100.0, 71.0}};
  // An assertion that stops the test, because the loop below indexes six elements.
  ASSERT_EQ(funnel.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& e = expected[i];
    SCOPED_TRACE(e.key);
    EXPECT_EQ(funnel[i]["stage_key"], e.key);
    EXPECT_EQ(funnel[i]["count"], e.count);
    EXPECT_EQ(funnel[i]["reached"], e.reached);
    EXPECT_EQ(funnel[i]["value"], e.value);
    EXPECT_EQ(funnel[i]["conversion"], e.conversion);
    // Finished stays make the average: contacted has 2, 2, 3 and 3 days, hence 2.5, and the leads
    // still there don't count. Enrolled and lost show the days from creation to arrival, 4 for
    // both. Archive has no finished stay, so its running one since 1 October gives 71.
    EXPECT_EQ(funnel[i]["avg_days"], e.avg_days);
  }
  EXPECT_EQ(funnel[4]["kind"], "lost");
  EXPECT_EQ(funnel[4]["name"], "Lost");
}

TEST_F(OverviewFunnel, AWonLeadReachedEveryOpenStage) {
  set("DELETE FROM leads WHERE stage_id <> ?1", {stage("enrolled")});
  set("DELETE FROM activities");
  // Created in the first stage and enrolled three days later, no history.
  set("UPDATE leads SET stage_changed_at = ?1", {at_seconds(created + 3 * kDay)});
  const Json reply = overview(Json::object());
  // The enrolled lead counts even for archive, which comes after the won stage, and for stages no
  // move records. Lost is not an open stage and stays at 0.
  for (const char* key : {"new", "contacted", "qualified", "enrolled", "archive"})
    EXPECT_EQ(funnel_of(reply, key)["reached"], 1) << key;
  EXPECT_EQ(funnel_of(reply, "lost")["reached"], 0);
  // With no moves to read, the time from created_at to stage_changed_at counts as a stay in the
  // first stage.
  EXPECT_EQ(funnel_of(reply, "new")["avg_days"], 3.0);
}

TEST_F(OverviewFunnel, APeriodWithoutNewLeads) {
  // Three days cover 9 to 11 December, after the whole cohort came in. With nothing reached,
  // conversion has a zero divisor and must still come out as 0.0.
  const Json funnel = overview({{"days", 3}})["funnel"];
  for (const auto& stage : funnel) {
    SCOPED_TRACE(stage["stage_key"].get<std::string>());
    EXPECT_EQ(stage["reached"], 0);
    EXPECT_EQ(stage["conversion"], 0.0);
  }
  // The count is the present standing, so the period does not change it.
  EXPECT_EQ(funnel[0]["count"], 4);
  EXPECT_EQ(funnel[1]["avg_days"], 2.5);  // stays that ended before the period still give an average
}

TEST_F(OverviewFunnel, LostReasonsOfThePeriod) {
  // Lost leads are chosen by their arrival in the lost stage: both were created on 1 December,
  // before this week begins, and are still listed. Padding is trimmed, a missing reason gets a
  // label of its own, and the tie at 1 comes out in order of the text.
  const Json week = overview({{"days", 7}})["lost_reasons"];
  // Both arrived in the lost stage on 5 December.
  EXPECT_EQ(week, Json::parse(R"([{"count":1,"reason":"No reason given"},{"count":1,"reason":"Too expensive"}])"));
  set("UPDATE leads SET lost_reason = 'Too expensive' WHERE id = ?1", {lost[1]});
  // The padded and the plain spelling merge into one row.
  EXPECT_EQ(overview({{"days", 7}})["lost_reasons"], Json::parse(R"([{"count":2,"reason":"Too expensive"}])"));
  EXPECT_EQ(overview({{"days", 3}})["lost_reasons"], Json::array());  // lost before the period began
}

// A lost-reason chip's text counts as the chip's key whatever language the
// closer's interface wrote it in (earlier desks stored it so), a detail after
// it stays as typed, and a reason typed by hand is its own.
TEST_F(OverviewFunnel, AChipStoredInAnyLanguageCountsAsTheChip) {
  struct Case {
    const char* name;
    const char* second_reason;  // the first lost lead's is "Too expensive"
    const char* expect;
  };
  const Case cases[] = {
      {"Russian", "Слишком дорого", R"([{"count":2,"reason":"Too expensive"}])"},
      {"Uzbek", " Juda qimmat ", R"([{"count":2,"reason":"Too expensive"}])"},
      {"the board's Russian wording", "Далеко от дома",
       R"([{"count":1,"reason":"Too expensive"},{"count":1,"reason":"Too far from home"}])"},
      {"a chip with a detail", "Juda qimmat: ikki barobar",
       R"([{"count":1,"reason":"Too expensive"},{"count":1,"reason":"Too expensive: ikki barobar"}])"},
      {"typed by hand", "Слишком дорого для семьи",
       R"([{"count":1,"reason":"Too expensive"},{"count":1,"reason":"Слишком дорого для семьи"}])"},
  };
  // Each round overwrites the same lead's reason while the first lead keeps its own, so the cases
  // do not build on one another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("UPDATE leads SET lost_reason = ?2 WHERE id = ?1", {lost[1], c.second_reason});
    // Only the part before a colon is matched when a detail follows, and the result is a row apart
    // from the bare chip. Text that merely begins with a chip's words, without a colon, is left
    // whole.
    EXPECT_EQ(overview({{"days", 7}})["lost_reasons"], Json::parse(c.expect));
  }
}

TEST(OverviewStays, RecentStaysElseAllOfThem) {
  // The first number of a stay is the instant compared with the cut-off, the second its length in
  // days.
  const insight::Stays stays = {{100, 1.0}, {200, 2.0}, {300, 4.0}};
  // The cut-off is inclusive: the stay at exactly 200 is kept.
  EXPECT_EQ(insight::values_since(stays, 200), (std::vector<double>{2.0, 4.0}));
  EXPECT_EQ(insight::average_stay_days(stays, 200), 3.0);
  // No stay is that recent, so all three are averaged: 7 / 3, rounded to one decimal.
  EXPECT_EQ(insight::average_stay_days(stays, 400), 2.3);
  // No stays at all give no value, which keeps "unknown" apart from an average of 0 days.
  EXPECT_EQ(insight::average_stay_days({}, 0), std::nullopt);
}

// ---- sources and courses --------------------------------------------------------

struct OverviewSources : ReportsDesk {
  std::int64_t old_source = 0;

  OverviewSources() {
    set("UPDATE sources SET monthly_cost = 300000 WHERE id = ?1", {instagram});
    set("UPDATE sources SET monthly_cost = 150000, active = 0 WHERE id = ?1", {telegram});
    // Inactive and without leads or enrolments, so it must be missing from the listing, while the
    // equally inactive Telegram appears because of its enrolment.
    old_source = must(db::insert_row(*desk.conn, "sources", Json{{"key", "old"}, {"name", "Old"}, {"active", false}}));
    set("UPDATE courses SET duration_months = 3 WHERE id = ?1", {maths});
    set("UPDATE courses SET active = 0 WHERE id = ?1", {ielts});
    for (int i = 0; i < 3; ++i)
      put_lead({{"source_id", instagram},
                {"course_id", maths},
                {"created_at", local("2026-12-09 10:00")},
                {"stage_changed_at", local("2026-12-09 10:00")}});
    // Came in long ago through the inactive source, enrolled this week.
    put_lead({{"source_id", telegram},
              {"course_id", maths},
              {"value", 1000000},
              {"stage_id", stage("enrolled")},
              {"created_at", "2026-09-01T10:00:00Z"},
              {"stage_changed_at", local("2026-12-10 10:00")}});
    // Has neither source nor course: it makes the "No source" row and appears in no course row.
    put_lead({{"created_at", local("2026-12-10 10:00")}, {"stage_changed_at", local("2026-12-10 10:00")}});
  }
};

TEST_F(OverviewSources, CostPerLeadReturnAndTheListing) {
  const Json sources = overview({{"days", 7}})["sources"];
  // A monthly cost is charged for 7 of 30 days: 300000 becomes 70000, or 23333 for each of 3
  // leads, and 150000 becomes 35000. Telegram's revenue is the value times the course's 3 months,
  // 3000000, so its return is (3000000 - 35000) / 35000, or 8471.4 percent. Zero leads, enrolments
  // or cost give 0 instead of a division.
  EXPECT_EQ(sources, Json::parse(R"([
    {"source_id":)" + std::to_string(instagram) +
                                 R"(,"name":"Instagram","kind":"web","leads":3,"enrolled":0,
     "conversion":0.0,"cost":70000,"cost_per_lead":23333,"cost_per_enrolment":0,"revenue":0,"roi":-100.0},
    {"source_id":null,"name":"No source","kind":"other","leads":1,"enrolled":0,"conversion":0.0,"cost":0,
     "cost_per_lead":0,"cost_per_enrolment":0,"revenue":0,"roi":0.0},
    {"source_id":)" + std::to_string(telegram) +
                                 R"(,"name":"Telegram","kind":"web","leads":0,"enrolled":1,
     "conversion":0.0,"cost":35000,"cost_per_lead":0,"cost_per_enrolment":35000,"revenue":3000000,"roi":8471.4}])"));
}

TEST_F(OverviewSources, CoursesListActiveOnesAndBusyInactiveOnes) {
  const Json courses = overview({{"days", 7}})["courses"];
  EXPECT_EQ(courses, Json::parse(R"([
    {"course_id":)" + std::to_string(maths) +
                                 R"(,"name":"Maths","leads":3,"enrolled":1,"revenue":3000000}])"));
  set("UPDATE leads SET course_id = ?1 WHERE source_id IS NULL", {ielts});
  // Ielts is inactive but now has a lead in the period, which is enough to list it beside Maths.
  EXPECT_EQ(overview({{"days", 7}})["courses"].size(), 2u);
}

// ---- heatmap and forecast ---------------------------------------------------------

TEST_F(ReportsDesk, HeatmapHoursAndAnsweredCalls) {
  // Created before the week, which doesn't matter here: the heatmap goes by the time of the call.
  const std::int64_t lead = put_lead({{"created_at", local("2026-12-01 10:00")}});
  const auto call = [&](const char* local_time, const char* outcome) {
    set("INSERT INTO calls (lead_id, user_id, direction, started_at, outcome) VALUES (?1, ?2, 'out', ?3, ?4)",
        {lead, ali_id, local(local_time), outcome});
  };
  // The last minute that counts: 21:00 and 08:59 below fall outside the hours 9 to 20 and appear
  // in no cell.
  call("2026-12-10 20:59", "interested");
  call("2026-12-10 21:00", "interested");
  call("2026-12-10 08:59", "interested");
  call("2026-12-11 09:00", "busy");
  call("2026-12-11 09:30", "no_answer");
  // A callback counts as answered, busy and no_answer do not, so the 9 o'clock cell has 3 calls
  // and 1 answered.
  call("2026-12-11 09:45", "callback");
  // 10 December is a Thursday, 11 December a Friday.
  EXPECT_EQ(overview({{"days", 7}})["heatmap"], Json::parse(R"([
    {"weekday":3,"hour":20,"calls":1,"answered":1},{"weekday":4,"hour":9,"calls":3,"answered":1}])"));
}

TEST(OverviewForecast, OpenLeadsByProbability) {
  insight::OverviewModel model;
  const struct {
    const char* key;
    const char* kind;
    std::int64_t probability;
  } stages[] = {{"new", "open", 10},
                {"qualified", "open", 35},
                {"negotiation", "open", 75},
                {"enrolled", "won", 100},
                {"lost", "lost", 0}};
  for (const auto& s : stages) {
    insight::OverviewStage stage;
    stage.key = s.key, stage.kind = s.kind, stage.probability = s.probability;
    // The model is filled by hand, so kind_class has to be set to agree with kind; lost falls
    // under other.
    stage.kind_class = std::string(s.kind) == "open"  ? insight::StageKind::open
                       : std::string(s.kind) == "won" ? insight::StageKind::won
                                                      : insight::StageKind::other;
    model.stages.push_back(stage);
  }
  const auto lead = [&](std::uint32_t stage, std::int64_t value, std::optional<std::int64_t> owner) {
    insight::OverviewLead l;
    // The stage is an index into model.stages in the order pushed above, so 2 means negotiation.
    l.stage = stage, l.value = value, l.owner_id = owner;
    l.journey = {{0, stage}};
    model.leads.push_back(l);
  };
  lead(0, 1000, 1);
  // Adds 0.3 to the revenue: the sum of 3800.3 must come out as 3800.
  lead(0, 3, 1);
  lead(1, 2000, 1);
  lead(2, 4000, 2);
  // Won and lost leads add nothing to any of the four figures, whatever their value.
  lead(3, 9000, 1);
  lead(4, 9000, 1);
  EXPECT_EQ(insight::forecast_expected_enrolments(model), 1.3);  // 0.1 + 0.1 + 0.35 + 0.75
  EXPECT_EQ(insight::forecast_expected_revenue(model), 3800);    // 100 + 0.3 + 700 + 3000
  // 2000 + 4000: the leads at 10 percent are left out.
  EXPECT_EQ(insight::forecast_best_case(model), 6000);
  // Only the lead at 75 percent is counted; 35 is not enough.
  EXPECT_EQ(insight::forecast_committed(model), 4000);
  // Leaves owner 2's single lead: 0.75 rounds to 0.8, and 75 percent of 4000 is 3000.
  model.filter = {true, 2};
  EXPECT_EQ(insight::build_forecast(model),
            (Json{{"expected_enrolments", 0.8}, {"expected_revenue", 3000}, {"best_case", 4000}, {"committed", 4000}}));
}

}  // namespace
}  // namespace test
