// Where sample histories end: exact moments for fresh enquiries and waiting
// messages, working days back for the rest.
#include "db/connection.hpp"
#include "seed/sample.hpp"
#include "support/workspace.hpp"

namespace {

constexpr seed::Moment kMondayEvening = 1797260400;  // 2026-12-14T15:00:00Z, 20:00 locally

struct AnchorTime : ::testing::Test {
  std::unique_ptr<db::Connection> conn = test::fresh_workspace_without_outbox();
  seed::SampleContext ctx = seed::make_context(*conn, kMondayEvening);

  seed::SampleLead lead(std::optional<int> owner, int group) {
    seed::SampleLead plan;
    plan.owner = owner;
    plan.group = group;
    return plan;
  }
  // The share of 2,000 anchors of such a lead that lie three or more working days back.
  double share_three_back(std::optional<int> owner, int group) {
    int far = 0;
    for (int i = 0; i < 2000; ++i) {
      seed::SampleLead plan = lead(owner, group);
      const seed::LeadAnchor anchor = seed::anchor_time(ctx, plan);
      EXPECT_EQ(anchor.at, std::nullopt);
      EXPECT_TRUE(anchor.days_back >= 0 && anchor.days_back <= 9 && anchor.days_back != 8) << anchor.days_back;
      far += anchor.days_back >= 3;
    }
    return far / 2000.0;
  }
};

TEST_F(AnchorTime, AFreshEnquiryEndsAtItsArrivalWithoutADraw) {
  seed::SampleLead plan = lead(std::nullopt, 0);
  plan.created_minutes_ago = 9;
  const seed::LeadAnchor anchor = seed::anchor_time(ctx, plan);
  EXPECT_EQ(anchor.at, std::optional<seed::Moment>(kMondayEvening - 540));
  auto other_conn = test::fresh_workspace_without_outbox();
  seed::SampleContext untouched = seed::make_context(*other_conn, kMondayEvening);
  EXPECT_EQ(ctx.rng.next_u64(), untouched.rng.next_u64());
}

TEST_F(AnchorTime, AWaitingMessageIsOutsideHoursOnSundaysAndBeforeElevenOrFromSeven) {
  const struct {
    const char* name;
    std::int64_t minutes_ago;
    bool outside;
  } cases[] = {
      {"19:00 Monday", 60, true},   {"18:59 Monday", 61, false},  {"11:00 Monday", 540, false},
      {"10:59 Monday", 541, true},  {"00:00 Monday", 1200, true}, {"23:59 Sunday", 1201, true},
      {"12:00 Sunday", 1920, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed::SampleLead plan = lead(1, 2);
    plan.pending_message = "Is the place still free?";
    plan.pending_minutes_ago = c.minutes_ago;
    const seed::LeadAnchor anchor = seed::anchor_time(ctx, plan);
    EXPECT_EQ(anchor.at, std::optional<seed::Moment>(kMondayEvening - c.minutes_ago * 60));
    EXPECT_EQ(plan.outside_hours, c.outside);
  }
}

TEST_F(AnchorTime, NewLeadsEndTodayOrYesterday) {
  for (int i = 0; i < 200; ++i) {
    seed::SampleLead plan = lead(0, 0);
    const seed::LeadAnchor anchor = seed::anchor_time(ctx, plan);
    EXPECT_EQ(anchor.at, std::nullopt);
    EXPECT_TRUE(anchor.days_back == 0 || anchor.days_back == 1) << anchor.days_back;
  }
}

TEST_F(AnchorTime, TheLateAgentsHistoriesEndFurtherBack) {
  // Three in four of the late agent's draw from 3 to 7 days; the rest, like
  // everyone else's, from 0, 0, 1, 2, 3, 4, 5, 6, 7, 9 (six in ten of them 3 or more).
  const double late = share_three_back(static_cast<int>(seed::WEAK_AGENT), 2);
  const double usual = share_three_back(0, 2);
  EXPECT_NEAR(late, 0.9, 0.04);
  EXPECT_NEAR(usual, 0.6, 0.04);
}

}  // namespace
