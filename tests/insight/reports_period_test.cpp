// The overview's period, its arguments and the journeys rebuilt from the
// stage history.
#include "db/clock.hpp"
#include "insight/reports_desk.hpp"

namespace test {
namespace {

using db::Json;
using insight::JourneyStep;
using insight::StageHop;

// Checks how the overview cuts time into days and how it works out which stages a lead has passed
// through. The fixture's tests write rows at a fixed clock, ask for the report and read its JSON;
// the plain tests call the period, journey and stage lookup functions directly, with no database.
// Instants are stored in UTC, but days are local ones that begin at 19:00 UTC. Journeys hold
// stages as indices, so a history row that names a stage by key, name or id has to be resolved
// first.
struct OverviewPeriod : ReportsDesk {};

TEST_F(OverviewPeriod, DaysAreClampedAndAnythingElseIsThirty) {
  // Clamping to 1..366 applies to integers alone: 0.5 and even 7.0 are floats and give the default
  // of 30. The largest unsigned value would turn into -1 if read as signed and then clamp to 1, so
  // its 366 shows that it is taken as too large.
  const struct {
    const char* name;
    Json args;
    std::int64_t days;
  } cases[] = {{"zero", {{"days", 0}}, 1},
               {"negative", {{"days", -5}}, 1},
               {"fraction", {{"days", 0.5}}, 30},
               {"too many", {{"days", 1000}}, 366},
               {"huge", {{"days", 18446744073709551615ull}}, 366},
               {"text", {{"days", "7"}}, 30},
               {"null", {{"days", nullptr}}, 30},
               {"missing", Json::object(), 30},
               {"seven", {{"days", 7}}, 7},
               {"whole float", {{"days", 7.0}}, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json reply = overview(c.args);
    EXPECT_EQ(reply["days"], c.days);
    // The arrays follow the clamped period, not the one asked for: 1000 days give 366 entries.
    EXPECT_EQ(reply["dates"].size(), static_cast<std::size_t>(c.days));
    EXPECT_EQ(reply["series"]["calls"].size(), static_cast<std::size_t>(c.days));
    EXPECT_EQ(reply["kpis"]["new_leads"]["spark"].size(), static_cast<std::size_t>(c.days));
  }
}

TEST_F(OverviewPeriod, OneDayIsTodayAgainstYesterday) {
  // With one day asked for, midnight on the 11th opens the current period and 23:59 on the 10th
  // still falls in the previous one. The lead of the 9th lies before both and must not be counted.
  put_lead({{"created_at", local("2026-12-11 00:00")}});
  put_lead({{"created_at", local("2026-12-10 23:59")}});
  put_lead({{"created_at", local("2026-12-09 23:59")}});
  const Json reply = overview({{"days", 1}});
  EXPECT_EQ(reply["dates"], Json::array({"2026-12-11"}));
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(reply["kpis"]["new_leads"], (Json{{"value", 1}, {"previous", 1}, {"spark", {1}}}));
}

// The clock reads 15:00 on 11 December, so a 30-day period starts on
// 12 November; its first local minute is 19:00 UTC of the day before.
TEST_F(OverviewPeriod, LocalMidnightSplitsThePeriods) {
  put_lead({{"created_at", "2026-11-11T18:30:00Z"}});  // 23:30 on 11 November: the previous period
  put_lead({{"created_at", "2026-11-11T19:10:00Z"}});  // 00:10 on 12 November: the current period
  put_lead({{"created_at", "2026-10-12T18:59:59Z"}});  // before the previous period: nowhere
  const Json reply = overview(Json::object());
  // Both ends are included: 19 days from 12 to 30 November and 11 in December make the 30.
  EXPECT_EQ(reply["dates"][0], "2026-11-12");
  EXPECT_EQ(reply["dates"][29], "2026-12-11");
  const Json& kpi = reply["kpis"]["new_leads"];
  EXPECT_EQ(kpi["value"], 1);
  EXPECT_EQ(kpi["previous"], 1);
  EXPECT_EQ(kpi["spark"][0], 1);
  EXPECT_EQ(reply["series"]["leads"][0], 1);
}

TEST(OverviewPeriodArithmetic, SlotsAtTheDayEdges) {
  const auto at = [](const char* text) { return db::parse_instant(text).value(); };
  // The slots run through both periods in one sequence: 0 to 29 are the previous 30 days and 30 to
  // 59 the current ones. An instant outside them has no slot, so it cannot be counted in either
  // period.
  const insight::Period p = insight::make_period(30, at("2026-12-11T10:00:00Z"));
  EXPECT_EQ(db::format_instant(p.since), "2026-11-11T19:00:00Z");
  EXPECT_EQ(db::format_instant(p.prev_since), "2026-10-12T19:00:00Z");
  EXPECT_EQ(p.slot(at("2026-11-11T18:30:00Z")), 29);
  EXPECT_EQ(p.slot(at("2026-11-11T19:10:00Z")), 30);
  EXPECT_EQ(p.slot(at("2026-10-12T19:00:00Z")), 0);
  EXPECT_EQ(p.slot(at("2026-10-12T18:59:59Z")), std::nullopt);
  // This is nine hours after now, yet it has a slot, because today's slot lasts until local
  // midnight.
  EXPECT_EQ(p.slot(at("2026-12-11T18:59:59Z")), 59);
  EXPECT_EQ(p.slot(at("2026-12-11T19:00:00Z")), std::nullopt);  // tomorrow, locally
}

TEST_F(OverviewPeriod, NoStagesIsRefusedEvenWithLeads) {
  put_lead({});
  set("DELETE FROM stages");
  // The report is called directly with the user's row, so the refusal comes from the report itself
  // and not from the dispatcher.
  const Json user = row("SELECT id, role FROM users WHERE id = ?1", {boss_id});
  EXPECT_EQ(error_of(insight::report_overview(user, *desk.conn, Json::object())),
            "invalid: This workspace has no pipeline stages yet.");
}

TEST_F(OverviewPeriod, NeedsASignedInUserWithAWholeId) {
  EXPECT_EQ(error_of(insight::report_overview(std::nullopt, *desk.conn, Json::object())),
            "unauthorized: Sign in to continue.");
  // An id held as text is refused like no user at all, even though "1" could be read as a number.
  EXPECT_EQ(error_of(insight::report_overview(Json{{"id", "1"}}, *desk.conn, Json::object())),
            "unauthorized: Sign in to continue.");
  EXPECT_EQ(calls_error("reports.overview", Json::object(), "nobody"), "unauthorized: Sign in to continue.");
}

TEST_F(OverviewPeriod, ReachedThroughTheDispatcher) {
  // The argument has to survive the dispatcher: if it were lost, days would come back as 30.
  const Json reply = calls_ok("reports.overview", {{"days", 3}}, ali);
  EXPECT_EQ(reply["days"], 3);
  EXPECT_EQ(reply["funnel"].size(), 5u);
}

// ---- journeys -----------------------------------------------------------------

std::vector<std::pair<std::int64_t, std::uint32_t>> steps(const std::vector<JourneyStep>& journey) {
  // Plain pairs can be compared with == as a whole vector, and gtest can print them when a case
  // fails.
  std::vector<std::pair<std::int64_t, std::uint32_t>> out;
  for (const auto& step : journey) out.emplace_back(step.at, step.stage);
  return out;
}

using Steps = std::vector<std::pair<std::int64_t, std::uint32_t>>;

TEST(OverviewJourney, FromCreationHistoryAndCurrentStage) {
  const std::int64_t created = 1000000, day = 86400;
  // A hop is origin, target and time, with stages as indices. The middle one goes from 1 to 1, so
  // it adds no step, and stage 1 keeps its first entry time of created + day.
  const StageHop twice[] = {{0, 1, created + day}, {1, 1, created + 2 * day}, {1, 2, created + 3 * day}};
  // With no origin the journey starts in stage 0, and a move dated before creation is brought up
  // to the creation time, so the steps never run backwards.
  const StageHop early[] = {{std::nullopt, 2, created - day}};
  const StageHop partial[] = {{0, 1, created + day}};
  const struct {
    const char* name;
    std::uint32_t current;
    std::optional<std::int64_t> changed;
    const StageHop* hops;
    std::size_t count;
    Steps expected;
  } cases[] = {
      {"created in its stage", 3, created, nullptr, 0, {{created, 3}}},
      {"moved without history", 3, created + 3 * day, nullptr, 0, {{created, 0}, {created + 3 * day, 3}}},
      {"moved within the minute", 3, created + 60, nullptr, 0, {{created, 3}}},
      {"no readable change time", 3, std::nullopt, nullptr, 0, {{created, 3}}},
      {"repeated move is one step",
       2,
       created + 3 * day,
       twice,
       3,
       {{created, 0}, {created + day, 1}, {created + 3 * day, 2}}},
      {"unknown origin, move before creation", 2, created, early, 1, {{created, 0}, {created, 2}}},
      {"history ends before the current stage",
       3,
       created + 5 * day,
       partial,
       1,
       {{created, 0}, {created + day, 1}, {created + 5 * day, 3}}},
      {"change time before the last move",
       3,
       created,
       partial,
       1,
       {{created, 0}, {created + day, 1}, {created + day, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // When the hops stop short of the current stage, a last step is added at the change time, or
    // at the last hop's time if that is later: partial with a change on day 5 ends at day 5, with
    // a change at creation at day 1.
    EXPECT_EQ(steps(insight::build_journey(created, c.current, c.changed, c.hops, c.count)), c.expected);
  }
}

TEST(OverviewStageRef, NamesKeysAndIdsResolve) {
  std::vector<insight::OverviewStage> stages(3);
  // The ids differ from the positions on purpose: a reference resolves to the index in this
  // vector, so id 12 gives 2.
  stages[0].id = 10, stages[0].key = "new", stages[0].name = "New";
  stages[1].id = 11, stages[1].key = "trial", stages[1].name = "Trial lesson";
  stages[2].id = 12, stages[2].key = "won", stages[2].name = "trial";  // a key wins over an equal name
  const auto tables = insight::build_stage_tables(stages);
  // The members are tried in this order, and a value that matches no stage lets the next member
  // have its turn.
  const std::array<std::string_view, 2> members = {"to", "stage"};
  const struct {
    const char* name;
    Json meta;
    std::optional<std::size_t> stage;
  } cases[] = {{"key", {{"to", "trial"}}, 1},
               {"name in other case with blanks", {{"to", "  TRIAL LESSON "}}, 1},
               {"id", {{"to", 12}}, 2},
               {"unknown first member falls through", {{"to", "nowhere"}, {"stage", "new"}}, 0},
               {"other types are passed over", {{"to", true}, {"stage", 10.0}}, std::nullopt},
               {"not an object", Json::array({"new"}), std::nullopt},
               {"no member", {{"from", "new"}}, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(insight::resolve_stage_ref(c.meta, tables, members), c.stage);
  }
}

TEST_F(OverviewPeriod, HistoryRowsThatCannotBeReadAreIgnored) {
  // The lead's own columns say it was enrolled from the moment it was created. The readable move
  // must override them, or the enrolment would fall on the 8th.
  const std::int64_t lead = put_lead({{"created_at", local("2026-12-08 10:00")},
                                      {"stage_id", stage("enrolled")},
                                      {"stage_changed_at", local("2026-12-08 10:00")}});
  put_move(lead, "new", "qualified", "not a time");
  put_move(lead, "new", "no such stage", local("2026-12-09 10:00"));
  set("INSERT INTO activities (lead_id, kind, meta_json, created_at) VALUES (?1, 'stage', '{broken', ?2)",
      {lead, local("2026-12-09 11:00")});
  // The blanks and the capital letter are ignored when the stage name is matched, so this move is
  // readable.
  put_move(lead, "new", " Enrolled ", local("2026-12-10 10:00"));
  const Json reply = overview({{"days", 7}});
  // Only the readable move counts: it started in New and enrolled on the 10th.
  EXPECT_EQ(reply["kpis"]["enrolled"]["spark"], Json::array({0, 0, 0, 0, 0, 1, 0}));
  // From 10:00 on the 8th to 10:00 on the 10th is two full days in the first stage.
  EXPECT_EQ(funnel_of(reply, "new")["avg_days"], 2.0);
}

}  // namespace
}  // namespace test
