// The stories seed_calls tells: the road each kind of lead takes, drawn many
// times so that every branch the generator may take is seen.
#include "db/connection.hpp"
#include "leads.hpp"
#include "support/workspace.hpp"

namespace {

using Kind = seed::SampleStep::Kind;

constexpr seed::Moment kNow = 1796730780;  // 2026-12-08T11:53:00Z
// These are positions in the sample's list of enquiry sources; the referral case below uses 3
// directly.
constexpr int kWalkIn = 4;
constexpr int kInstagram = 0;
constexpr int kPhone = 5;

struct SeedCalls : ::testing::Test {
  std::unique_ptr<db::Connection> conn = test::fresh_workspace_without_outbox();
  // One context serves all the stories of a test, so its random draws run on and repeated rounds
  // can take different branches.
  seed::SampleContext ctx = seed::make_context(*conn, kNow);

  std::vector<seed::SampleStep> story(seed::SampleLead lead) { return seed::seed_calls(ctx, lead); }
  // Unless a test says otherwise, a lead comes by phone and belongs to agent 0, which keeps it out
  // of the online and the warm cases.
  seed::SampleLead lead(int group, int source = kPhone, int owner = 0) {
    test::LeadTraits traits;
    traits.owner = owner;
    traits.group = group;
    traits.source = source;
    return test::make_lead(traits);
  }
};

// Picks the calls that were answered; missed calls are a step kind of their own. The pointers lead
// into the caller's vector, so it must be a named one that outlives them and is not changed
// meanwhile.
std::vector<const seed::SampleStep*> answered(const std::vector<seed::SampleStep>& steps) {
  std::vector<const seed::SampleStep*> calls;
  for (const auto& step : steps)
    if (step.kind == Kind::call) calls.push_back(&step);
  return calls;
}

TEST_F(SeedCalls, EnrolmentRoadsFollowTheirPath) {
  // The path is set by hand, so each round covers all four; the rounds repeat them for the draws
  // within a path.
  for (int round = 0; round < 40; ++round) {
    for (int path = 0; path < 4; ++path) {
      SCOPED_TRACE(path);
      seed::SampleLead made = lead(seed::STAGE_ENROLLED);
      made.enrolment_path = path;
      const auto steps = story(made);
      const auto calls = answered(steps);
      ASSERT_FALSE(calls.empty());
      // Paths 2 and 3 book the trial in the first call.
      EXPECT_EQ(calls.front()->outcome, path >= 2 ? "trial_booked" : "interested");
      const bool qualified =
          std::any_of(calls.begin(), calls.end(), [](const auto* call) { return call->next_stage == "qualified"; });
      // Path 0 alone passes through the qualified stage. Path 1 also opens with an interested call
      // but skips that stage.
      EXPECT_EQ(qualified, path == 0);
      // Path 3 enrols on the day of the lesson without a further call.
      const bool enrol_call = calls.back()->outcome == "enrolled";
      EXPECT_EQ(enrol_call, path != 3);
      // With no enrolment call to carry the change of stage, it must be a step of its own directly
      // after the visit.
      if (path == 3) {
        const auto visit =
            std::find_if(steps.begin(), steps.end(), [](const auto& s) { return s.kind == Kind::visit; });
        ASSERT_NE(visit, steps.end());
        EXPECT_EQ((visit + 1)->kind, Kind::stage_change);
        EXPECT_EQ((visit + 1)->stage_key, "enrolled");
      }
      for (const auto* call : calls) EXPECT_TRUE(call->call.has_value());
    }
  }
}

TEST_F(SeedCalls, ALostFamilysRefusalNamesItsObjection) {
  // The stage reached picks the script and the reason picks the objection. Stages 0 and 1 share
  // script 0, and 2, 3 and 4 take scripts 1, 2 and 3. "Too expensive" stands at both ends to show
  // this: its script goes from 0 to 3 while its objection stays 0.
  const struct {
    const char* reason;
    int reached;
    int script;
    std::optional<int> objection;  // none: 1 or 5
  } cases[] = {
      {"Too expensive", 0, 0, 0},        {"Too far from home", 1, 0, 2},   {"Schedule does not fit", 2, 1, 3},
      {"Chose another centre", 2, 1, 4}, {"Changed their mind", 3, 2, {}}, {"Too expensive", 4, 3, 0},
  };
  for (int round = 0; round < 20; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.reason);
      seed::SampleLead made = lead(seed::STAGE_LOST);
      made.lost_reason = c.reason;
      made.reached_stage = c.reached;
      const auto steps = story(made);
      const auto calls = answered(steps);
      const auto* last = calls.back();
      EXPECT_EQ(last->outcome, "not_interested");
      EXPECT_EQ(last->script, c.script);
      EXPECT_EQ(last->next_stage, std::optional<std::string>("lost"));
      // An ASSERT, since the value is read in both branches below.
      ASSERT_TRUE(last->objection.has_value());
      if (c.objection) {
        EXPECT_EQ(*last->objection, *c.objection);
      } else {
        // A change of mind has no objection of its own, so either of two may be drawn.
        EXPECT_TRUE(*last->objection == 1 || *last->objection == 5) << *last->objection;
      }
      // A family lost before any talk was never called twice.
      if (c.reached == 0) {
        EXPECT_EQ(calls.size(), 1U);
      }
    }
  }
}

TEST_F(SeedCalls, WarmFamiliesAreCalledBackTheNextDay) {
  // Any one trait makes a family warm. The third case has the ordinary phone source, so only its
  // owner can be the cause.
  const struct {
    const char* name;
    int source;
    int owner;
  } cases[] = {{"walk-in", kWalkIn, 0}, {"referral", 3, 1}, {"the new agent's", kPhone, 4}};
  for (int round = 0; round < 30; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (const auto& step : story(lead(seed::STAGE_ENROLLED, c.source, c.owner))) {
        // Gaps counted in minutes are passed over; those in days must have both ends at 1, which
        // leaves nothing to draw.
        if (step.gap_in_days) {
          EXPECT_EQ(std::make_pair(step.gap_lo, step.gap_hi), std::make_pair(1L, 1L));
        }
      }
    }
  }
}

TEST_F(SeedCalls, OnlineEnquiriesAreWelcomedAndAnswerlessOnesEndUnanswered) {
  for (int round = 0; round < 30; ++round) {
    // Group 0 leads have not been reached yet, so their stories hold missed calls but no answered
    // one.
    const auto online = story(lead(0, kInstagram));
    ASSERT_GE(online.size(), 2U);
    EXPECT_EQ(online[1].kind, Kind::welcome_run);
    EXPECT_TRUE(answered(online).empty());
    EXPECT_EQ(online.back().kind, Kind::missed_call);

    // A walk-in gets no welcome, so the first missed call moves up to the second step and its text
    // to the third.
    const auto offline = story(lead(0, kWalkIn));
    EXPECT_NE(offline[1].kind, Kind::welcome_run);
    // The missed-call text goes two minutes after the first unanswered call.
    EXPECT_EQ(offline[2].kind, Kind::template_message);
    EXPECT_EQ(offline[2].template_id, 9);
    EXPECT_EQ(std::make_pair(offline[2].gap_lo, offline[2].gap_hi), std::make_pair(2L, 2L));
  }
}

TEST_F(SeedCalls, AWaitingMessageIsTheLastStepAndUnseen) {
  // Covers the open stages after the first, up to but not including enrolment.
  for (int group = 1; group < seed::STAGE_ENROLLED; ++group) {
    SCOPED_TRACE(group);
    seed::SampleLead made = lead(group);
    made.pending_message = "Is there a discount if two children study?";
    // Set by hand here, because these tests do not go through anchor_time, which works it out from
    // the message's hour.
    made.outside_hours = true;
    const auto steps = story(made);
    EXPECT_EQ(steps.back().kind, Kind::family_message);
    EXPECT_EQ(steps.back().text, *made.pending_message);
    EXPECT_FALSE(steps.back().seen);
    // The message comes after a gap counted in days, not minutes after the step before it.
    EXPECT_TRUE(steps.back().gap_in_days);
  }
}

}  // namespace
