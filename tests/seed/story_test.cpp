// The sample's leads as planned and placed in time, before anything is written:
// how many there are, how each group's story ends, and that every history sits
// in the centre's working hours and in the past, on several kinds of day.
#include <map>

#include "db/connection.hpp"
#include "seed/sample.hpp"
#include "support/workspace.hpp"

namespace {

using seed::Moment;
using Kind = seed::SampleStep::Kind;

constexpr Moment kDay = 86400;

struct Clock {
  const char* name;
  Moment now;
};
// Local time is UTC+5.
constexpr Clock kClocks[] = {
    {"Sunday 11:53", 1797144780},     // 2026-12-13T06:53:00Z
    {"Monday 09:30", 1797222600},     // 2026-12-14T04:30:00Z
    {"Wednesday 20:30", 1797435000},  // 2026-12-16T15:30:00Z
};

bool is_call(const seed::SampleStep& step) { return step.kind == Kind::call || step.kind == Kind::missed_call; }

// Returns steps.size() when the lead has no call, so a caller must compare the result with the
// size before using it as an index.
std::size_t first_call(const seed::SampleLead& lead) {
  for (std::size_t i = 0; i < lead.steps.size(); ++i)
    if (is_call(lead.steps[i])) return i;
  return lead.steps.size();
}

// Steps without call data last zero seconds, which lets the ordering check below treat calls and
// messages alike.
std::int64_t duration_of(const seed::SampleStep& step) { return step.call ? step.call->duration_sec : 0; }

// Such leads are tied to an exact moment near now, a fresh arrival or a message still waiting, so
// the working-hours checks leave them out.
bool anchored_exactly(const seed::SampleLead& lead) {
  return lead.created_minutes_ago.has_value() || lead.pending_message.has_value();
}

struct SamplePlan : ::testing::Test {
  std::unique_ptr<db::Connection> conn = test::fresh_workspace_without_outbox();

  // Builds a new context on each call, so no random state carries over from an earlier plan. The
  // repeatability test at the end relies on this.
  std::vector<seed::SampleLead> plan(Moment now) {
    seed::SampleContext ctx = seed::make_context(*conn, now);
    return seed::plan_sample_leads(ctx);
  }
};

TEST_F(SamplePlan, MakesTheCentresLeadsWithUniqueFamilies) {
  const auto leads = plan(kClocks[0].now);
  ASSERT_EQ(leads.size(), 338U);
  std::map<int, int> by_group;
  // Sets drop duplicates, so their sizes equal the number of leads only if no name or phone occurs
  // twice.
  std::set<std::string> names, phones;
  int unowned = 0;
  for (const auto& lead : leads) {
    ++by_group[lead.group];
    unowned += !lead.owner;
    names.insert(lead.full_name);
    phones.insert(lead.phone);
  }
  // The groups add up to the total: 14 + 22 + 18 + 14 + 9 + 112 + 149 = 338. A change to one
  // group's size must also change the three 338s here.
  EXPECT_EQ(by_group, (std::map<int, int>{{0, 14}, {1, 22}, {2, 18}, {3, 14}, {4, 9}, {5, 112}, {6, 149}}));
  EXPECT_EQ(unowned, 3);
  EXPECT_EQ(names.size(), 338U);
  EXPECT_EQ(phones.size(), 338U);
}

TEST_F(SamplePlan, EachGroupsStoryEndsTheWayItShould) {
  for (const auto& lead : plan(kClocks[0].now)) {
    SCOPED_TRACE(lead.full_name);
    const auto& last = lead.steps.back();
    int answered = 0, missed = 0;
    for (const auto& step : lead.steps) {
      answered += step.kind == Kind::call;
      missed += step.kind == Kind::missed_call;
    }
    EXPECT_EQ(lead.steps.front().kind, Kind::enquiry);
    // The order of these branches matters. Unowned and fresh leads are taken out first, as they
    // have no calls to check, and the leads lost after five missed calls come before the general
    // lost branch, because they end in a stage change and not in a call.
    if (!lead.owner || lead.created_minutes_ago) {
      EXPECT_LE(lead.steps.size(), 2U);
      if (lead.steps.size() == 2) {
        EXPECT_EQ(lead.steps[1].kind, Kind::welcome_run);
      }
    } else if (lead.group == 0) {
      EXPECT_EQ(answered, 0);
    } else if (lead.lost_reason == "No answer after five tries") {
      EXPECT_EQ(answered, 0);
      EXPECT_EQ(missed, 5);
      EXPECT_EQ(last.kind, Kind::stage_change);
      EXPECT_EQ(last.stage_key, "lost");
    } else if (lead.group == seed::STAGE_LOST) {
      EXPECT_EQ(last.kind, Kind::call);
      EXPECT_EQ(last.outcome, "not_interested");
      EXPECT_EQ(last.next_stage, std::optional<std::string>("lost"));
    } else if (lead.group == seed::STAGE_ENROLLED) {
      // An enrolled lead ends with two messages: template 15 in the app, sent by automation 6, and
      // then template 14 by e-mail.
      const auto& welcome = lead.steps[lead.steps.size() - 2];
      EXPECT_EQ(std::tie(welcome.template_id, welcome.channel, welcome.automation),
                std::make_tuple(std::int64_t{15}, std::string("app"), std::optional<std::int64_t>(6)));
      EXPECT_EQ(std::tie(last.template_id, last.channel), std::make_tuple(std::int64_t{14}, std::string("email")));
    }
    // Stands outside the chain above because a waiting message is checked whichever branch the
    // lead took.
    if (lead.pending_message) {
      EXPECT_EQ(last.kind, Kind::family_message);
      EXPECT_FALSE(last.seen);
    }
  }
}

TEST_F(SamplePlan, HistoriesLieInThePastAndInWorkingHours) {
  for (const Clock& clock : kClocks) {
    SCOPED_TRACE(clock.name);
    // Local midnight as a UTC moment: for Sunday 11:53 locally (06:53 UTC on the 13th) it is 19:00
    // UTC on the 12th.
    const Moment today_start = seed::local_to_utc(seed::local_date(clock.now) * kDay);
    for (const auto& lead : plan(clock.now)) {
      SCOPED_TRACE(lead.full_name);
      ASSERT_EQ(lead.step_times.size(), lead.steps.size());
      // Together with the ordering check below, this puts the whole history in the past.
      EXPECT_LE(lead.step_times.back(), clock.now);
      const std::size_t call = first_call(lead);
      for (std::size_t i = 1; i < lead.steps.size(); ++i) {
        const auto& step = lead.steps[i];
        // A call's time is its end, so its duration is taken off before comparing: a call of 120
        // seconds must end at least 120 seconds after the previous step.
        EXPECT_LE(lead.step_times[i - 1], lead.step_times[i] - duration_of(step)) << i;
        // Zero gaps are a minute apart, except at a fresh enquiry's arrival.
        if (!step.gap_in_days && step.gap_lo == 0) {
          EXPECT_EQ(lead.step_times[i] - lead.step_times[i - 1], lead.created_minutes_ago ? 0 : 60) << i;
        }
        // A step placed a number of working days back lies in working hours.
        if (step.gap_in_days && i - 1 >= call) {
          // The gap of step i lies between steps i - 1 and i, and it is the earlier one that is
          // checked. Steps before the first call are left out, since an online enquiry may arrive
          // on a Sunday.
          const Moment placed = lead.step_times[i - 1];
          EXPECT_FALSE(seed::is_sunday(seed::local_date(placed))) << i;
          EXPECT_GE(seed::local_minute(placed), 9 * 60 + 5) << i;
          EXPECT_LE(seed::local_minute(placed), 19 * 60 + 58) << i;
        }
      }
      if (anchored_exactly(lead)) continue;
      const Moment last = lead.step_times.back();
      EXPECT_FALSE(seed::is_sunday(seed::local_date(last)));
      EXPECT_LE(seed::local_minute(last), 19 * 60 + 58);
      // A history that ends today must have ended at least three minutes (180 seconds) before now.
      if (last >= today_start) {
        EXPECT_LE(last, clock.now - 180);
      }
      // Before 09:40 locally nothing may have happened today yet. Of the three clocks, Monday
      // 09:30 (minute 570, under 580) is the one that gets here.
      if (seed::local_minute(clock.now) < 9 * 60 + 40) {
        EXPECT_LT(last, today_start);
      }
    }
  }
}

TEST_F(SamplePlan, SomeOnlineFamiliesWriteOnSundayAndAreCalledOnMonday) {
  int sunday_enquiries = 0;
  for (const auto& lead : plan(kClocks[2].now)) {
    const seed::LocalDate arrived = seed::local_date(lead.step_times.front());
    // Fresh enquiries and waiting messages can fall on a Sunday merely because of the clock, so
    // they don't count here.
    if (!seed::is_sunday(arrived) || anchored_exactly(lead)) continue;
    SCOPED_TRACE(lead.full_name);
    ++sunday_enquiries;
    EXPECT_TRUE(seed::is_online_source(lead.source_index));
    const std::size_t call = first_call(lead);
    ASSERT_LT(call, lead.steps.size());
    // Local dates are day numbers, so the day after a Sunday is plain + 1.
    EXPECT_EQ(seed::local_date(lead.step_times[call]), arrived + 1);
    // Minutes of the local day: 600 is 10:00 and 1289 is 21:29.
    EXPECT_GE(seed::local_minute(lead.step_times.front()), 600);
    EXPECT_LE(seed::local_minute(lead.step_times.front()), 1289);
  }
  // Without this the test would also pass if the plan held no Sunday enquiry, since the loop would
  // then check nothing.
  EXPECT_GT(sunday_enquiries, 0);
}

TEST_F(SamplePlan, FreshEnquiriesArriveMinutesAgo) {
  const Moment now = kClocks[0].now;
  // Multisets keep equal ages and sort them, so the comparison below doesn't depend on the order
  // of the leads.
  std::multiset<Moment> unowned_last, unowned_arrivals;
  for (const auto& lead : plan(now)) {
    if (!lead.created_minutes_ago) continue;
    SCOPED_TRACE(lead.full_name);
    EXPECT_EQ(lead.step_times.back(), now - *lead.created_minutes_ago * 60);
    // The enquiry and its welcome messages all lie at the arrival minute.
    EXPECT_EQ(lead.step_times.front(), lead.step_times.back());
    if (!lead.owner) {
      unowned_last.insert(now - lead.step_times.back());
      unowned_arrivals.insert(now - lead.step_times.front());
    }
  }
  // Ages in seconds: the three unowned enquiries came 2, 9 and 17 minutes ago.
  EXPECT_EQ(unowned_last, (std::multiset<Moment>{120, 540, 1020}));
  EXPECT_EQ(unowned_arrivals, (std::multiset<Moment>{120, 540, 1020}));
}

TEST_F(SamplePlan, EnrolmentsFitInTheLastNinetyDays) {
  for (const auto& lead : plan(kClocks[1].now)) {
    if (lead.group != seed::STAGE_ENROLLED) continue;
    // Measured from the enquiry, the first step. The division drops the part day, so 91 days and
    // 23 hours still counts as 91.
    EXPECT_LE((kClocks[1].now - lead.step_times.front()) / kDay, 91) << lead.full_name;
  }
}

TEST_F(SamplePlan, IdsFollowArrival) {
  const auto leads = plan(kClocks[2].now);
  // Compares neighbours by their enquiry time. Equal arrivals are allowed, as several leads may
  // come in the same minute.
  for (std::size_t i = 1; i < leads.size(); ++i)
    EXPECT_LE(leads[i - 1].step_times.front(), leads[i].step_times.front());
}

TEST_F(SamplePlan, TheSameMomentGivesTheSamePlan) {
  const auto first = plan(kClocks[2].now);
  const auto second = plan(kClocks[2].now);
  // Must stop the test on a mismatch, because the loop indexes both plans by the first one's size.
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].full_name, second[i].full_name);
    EXPECT_EQ(first[i].phone, second[i].phone);
    EXPECT_EQ(first[i].step_times, second[i].step_times);
  }
}

}  // namespace
