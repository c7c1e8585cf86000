// Placing a planned story in time, backwards from its anchor: minute gaps on
// the same clock but not before nine, day gaps on older working days, and the
// freshness that a history's age gives its calls.
#include "db/connection.hpp"
#include "leads.hpp"
#include "support/workspace.hpp"

namespace {

using seed::Moment;
using Kind = seed::SampleStep::Kind;

// Late enough in the day for minute gaps to fit before it, and a Monday, so that counting back
// working days has to step over a Sunday.
constexpr Moment kMondayFour = 1797246000;  // 2026-12-14T11:00:00Z, Monday 16:00 locally
constexpr Moment kMinute = 60;
constexpr Moment kDay = 86400;
constexpr int kWalkIn = 4;

// Low and high gap are set equal, which leaves nothing to chance in the gap itself. The gap
// belongs to the later step and reaches back to the step before it, in minutes or, with days set,
// in working days.
seed::SampleStep step(Kind kind, bool days = false, std::int64_t gap = 0) {
  seed::SampleStep s;
  s.kind = kind;
  s.gap_in_days = days;
  s.gap_lo = s.gap_hi = gap;
  if (kind == Kind::missed_call) s.outcome = "no_answer";
  return s;
}

struct ScheduleCall : ::testing::Test {
  std::unique_ptr<db::Connection> conn = test::fresh_workspace_without_outbox();
  seed::SampleContext ctx = seed::make_context(*conn, kMondayFour);

  seed::SampleLead lead(std::vector<seed::SampleStep> steps, std::optional<int> owner = 0) {
    test::LeadTraits traits;
    traits.owner = owner;
    traits.source = kWalkIn;
    seed::SampleLead made = test::make_lead(traits);
    // Any times that come with the made lead are dropped, since placing the new steps is what
    // these tests examine.
    made.step_times.clear();
    made.steps = std::move(steps);
    return made;
  }
  // The call needs a real transcript because its duration decides where the step before it lands.
  seed::SampleStep answered(const seed::SampleLead& made, std::int64_t gap) {
    seed::SampleStep s = step(Kind::call, false, gap);
    s.outcome = "interested";
    s.call = seed::call_transcript(ctx, made, "interested", 0, std::nullopt);
    return s;
  }
  Moment local(Moment utc) { return utc + 5 * 3600; }
};

// The last step sits on the anchor and a zero gap still takes one minute. A call's time is its
// end, so the gap before it is measured from the end less the duration. With a call of 120 seconds
// and the anchor at 15:00, the call ends at 14:59 and began at 14:57, and the enquiry falls at
// 14:27.
TEST_F(ScheduleCall, MinuteGapsCountBackFromTheStartOfACall) {
  seed::SampleLead made = lead({step(Kind::enquiry)});
  made.steps.push_back(answered(made, 30));
  made.steps.push_back(step(Kind::template_message, false, 0));
  const Moment anchor = kMondayFour - 60 * kMinute;
  const seed::SampleLead placed = seed::schedule_call(ctx, made, {anchor, 0});
  const std::int64_t duration = made.steps[1].call->duration_sec;
  ASSERT_EQ(placed.step_times.size(), 3U);
  EXPECT_EQ(placed.step_times[2], anchor);
  EXPECT_EQ(placed.step_times[1], anchor - kMinute);
  EXPECT_EQ(placed.step_times[0], anchor - kMinute - duration - 30 * kMinute);
  EXPECT_EQ(placed.freshness, 1.0);
}

TEST_F(ScheduleCall, ZeroGapsShareOnlyAFreshEnquirysArrival) {
  const Moment arrival = kMondayFour - 2 * kMinute;
  // Both cases have the same steps and anchor; only created_minutes_ago differs. When it is set,
  // zero gaps collapse onto the arrival, otherwise each one moves the earlier step back a minute.
  const struct {
    const char* name;
    std::optional<std::int64_t> created_minutes_ago;
    std::vector<Moment> times;
  } cases[] = {
      {"a fresh enquiry and its welcome run", 2, {arrival, arrival, arrival}},
      {"any other lead anchored there", std::nullopt, {arrival - 2 * kMinute, arrival - kMinute, arrival}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed::SampleLead made =
        lead({step(Kind::enquiry), step(Kind::template_message, false, 0), step(Kind::template_message, false, 0)});
    made.created_minutes_ago = c.created_minutes_ago;
    EXPECT_EQ(seed::schedule_call(ctx, made, {arrival, 0}).step_times, c.times);
  }
}

TEST_F(ScheduleCall, NothingBeforeNineWhenTheLaterStepIsAfterIt) {
  // The minute is drawn anew on each call, so the range is tried many times.
  for (int i = 0; i < 50; ++i) {
    // Two hours before 09:30 would be 07:30. The enquiry is moved to between 09:08 and 09:23 on
    // the same day, which still leaves it ahead of the later step.
    const Moment half_past_nine = kMondayFour - 390 * kMinute;  // 09:30 locally
    const seed::SampleLead placed =
        seed::schedule_call(ctx, lead({step(Kind::enquiry), step(Kind::missed_call, false, 120)}), {half_past_nine, 0});
    const int minute = seed::local_minute(placed.step_times[0]);
    EXPECT_GE(minute, 9 * 60 + 8);
    EXPECT_LE(minute, 9 * 60 + 23);
    EXPECT_EQ(seed::local_date(placed.step_times[0]), seed::local_date(half_past_nine));
  }
}

TEST_F(ScheduleCall, DayGapsLandOnOlderWorkingDaysInWorkingHours) {
  for (int i = 0; i < 50; ++i) {
    const Moment three_pm = kMondayFour - 60 * kMinute;
    const seed::SampleLead placed =
        seed::schedule_call(ctx, lead({step(Kind::enquiry), step(Kind::missed_call, true, 2)}), {three_pm, 0});
    // Monday is working day 0, Saturday 1, Friday 2.
    EXPECT_EQ(seed::local_date(placed.step_times[0]), ctx.working_days[2]);
    // A day gap does not keep the later step's clock time; a new one is taken between 09:10 and
    // 19:58.
    const int minute = seed::local_minute(placed.step_times[0]);
    EXPECT_GE(minute, 9 * 60 + 10);
    EXPECT_LE(minute, 19 * 60 + 58);
  }
}

TEST_F(ScheduleCall, FreshnessFollowsTheHistorysAgeAndTheNewAgentsCalls) {
  const struct {
    const char* name;
    std::optional<int> owner;
    // The first member is an exact moment; when it is empty, the second counts working days back
    // from now.
    seed::LeadAnchor anchor;
    double freshness;
  } cases[] = {
      {"seven working days back", 0, {std::nullopt, 7}, 0.5},
      {"fourteen or more", 0, {std::nullopt, 20}, 0.0},
      {"an exact moment keeps it", 0, {kMondayFour - 40 * kDay, 0}, 1.0},
      {"the new agent's call 8 days old", static_cast<int>(seed::NEW_AGENT), {kMondayFour - 8 * kDay, 0}, 0.5},
      {"the new agent's call 20 days old", static_cast<int>(seed::NEW_AGENT), {kMondayFour - 20 * kDay, 0}, 0.0},
  };
  // Seven working days back gives 1 - 7 / 14 = 0.5, and 20 stops at 0 instead of going negative.
  // An exact moment gives 1.0 even 40 days back, except for the new agent, whose freshness falls
  // with the age of the call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed::SampleLead made = lead({step(Kind::enquiry)}, c.owner);
    made.steps.push_back(answered(made, 10));
    EXPECT_DOUBLE_EQ(seed::schedule_call(ctx, made, c.anchor).freshness, c.freshness);
  }
}

}  // namespace
