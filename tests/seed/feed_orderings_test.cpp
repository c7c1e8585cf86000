/*
 * Checks the notices that seed_feed writes, and several small helpers of the sample data: notice
 * rows, campaign figures, source weights and the choice of leads to follow up. The feed tests run
 * the seeder on a fresh workspace and read the notices back in id order, which must also be time
 * order. The helper tests call plain functions and need no database. Ordering is the common
 * concern, so ties and near misses are built into the leads on purpose.
 */
#include <gtest/gtest.h>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "leads.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;
using seed::Moment;

constexpr const char* kNow = "2026-12-08T11:53:00Z";

struct Fixture {
  // Comes before ctx because ctx is created from this connection.
  std::unique_ptr<db::Connection> conn = test::fresh_workspace_without_outbox();
  seed::SampleContext ctx = seed::make_context(*conn, *db::parse_instant(kNow));
  Json notices() {
    return test::must(db::query_json(
        *conn, "SELECT id, user_id, kind, title, body, lead_id, read, created_at FROM notices ORDER BY id"));
  }
  // Moments are in seconds; minutes_ago(95) is 10:18 on the day of kNow.
  Moment minutes_ago(int minutes) const { return ctx.now - minutes * 60; }
};

TEST(SeedFeed, WritesTheFourFixedNoticesEarliestFirst) {
  Fixture f;
  // These four do not depend on the leads, so an empty list still gives them. They lie 77, 30, 27
  // and 5 hours before now, are already read and point to no lead.
  test::must(seed::seed_feed(f.ctx, {}));
  EXPECT_EQ(
      db::to_json_text(f.notices()),
      R"([{"body":"Every family with the Corvantis app and an English course has it.","created_at":"2026-12-05T06:53:00Z","id":1,"kind":"campaign.progress","lead_id":null,"read":true,"title":"Campaign sent: New IELTS group starts Monday","user_id":null},)"
      R"({"body":"The first payment came in the same day.","created_at":"2026-12-07T05:53:00Z","id":2,"kind":"call.finished","lead_id":null,"read":true,"title":"Shahlo Nurmatova enrolled a new student","user_id":null},)"
      R"({"body":"Five of them are Akbar Toshpulatov's.","created_at":"2026-12-07T08:53:00Z","id":3,"kind":"task.changed","lead_id":null,"read":true,"title":"Seven follow-ups are overdue","user_id":null},)"
      R"({"body":"The invitation and the details went out, and the lesson is on the list.","created_at":"2026-12-08T06:53:00Z","id":4,"kind":"automation.run","lead_id":null,"read":true,"title":"Automation ran: Trial lesson booked","user_id":null}])");
}

TEST(SeedFeed, NamesTheNewestWaitingLeadsAndMessages) {
  Fixture f;
  // Leads 1 to 3 are new and compete by age, two of them with the same one. Leads 4 to 6 have an
  // unanswered message, sent at the last entry of times: 95, 18 and 2640 minutes ago.
  std::vector<seed::SampleLead> leads = {
      test::make_lead({.owner = std::nullopt,
                       .group = 0,
                       .course = 1,
                       .source = 2,
                       .times = {f.minutes_ago(17)},
                       .created_minutes_ago = 17,
                       .name = "Rustam Saidov"}),
      test::make_lead({.owner = std::nullopt,
                       .group = 0,
                       .source = 0,
                       .times = {f.minutes_ago(9)},
                       .created_minutes_ago = 9,
                       .name = "Laylo Umarova"}),
      test::make_lead({.group = 0,
                       .course = 3,
                       .source = 3,
                       .times = {f.minutes_ago(9)},
                       .created_minutes_ago = 9,
                       .name = "Anvar Olimov"}),
      test::make_lead({.group = 2,
                       .times = {f.minutes_ago(3000), f.minutes_ago(95)},
                       .pending = "{{student}} is ill; can we move the trial lesson to next week?",
                       .name = "Zarina Nazarova"}),
      test::make_lead({.group = 1,
                       .times = {f.minutes_ago(4000), f.minutes_ago(18)},
                       .pending = "Which documents do we need for the contract?",
                       .name = "Otabek Hakimov"}),
      test::make_lead({.group = 3,
                       .times = {f.minutes_ago(5000), f.minutes_ago(2640)},
                       .pending = "Can we pay in two parts this month?",
                       .name = "Kamola Azimova"}),
  };
  test::must(seed::seed_feed(f.ctx, leads));
  const Json notices = f.notices();
  // The four fixed notices, two new leads and two replies; lead 1 and lead 6 get none.
  ASSERT_EQ(notices.size(), 8U);
  std::vector<std::string> order;
  for (const Json& n : notices)
    order.push_back(n["title"].get<std::string>() + " @" + n["created_at"].get<std::string>());
  // Grouped for reading and not yet in time order: the last line, 11:35, is earlier than the two
  // at 11:44.
  const std::vector<std::string> expected = {
      "Campaign sent: New IELTS group starts Monday @2026-12-05T06:53:00Z",
      "Shahlo Nurmatova enrolled a new student @2026-12-07T05:53:00Z",
      "Seven follow-ups are overdue @2026-12-07T08:53:00Z",
      "Automation ran: Trial lesson booked @2026-12-08T06:53:00Z",
      "Zarina Nazarova replied @2026-12-08T10:18:00Z",
      // Two leads arrived 9 minutes ago: the lower id comes first, and both are newer than the 17-minute one.
      "New lead: Laylo Umarova @2026-12-08T11:44:00Z",
      "New lead: Anvar Olimov @2026-12-08T11:44:00Z",
      "Otabek Hakimov replied @2026-12-08T11:35:00Z",
  };
  std::vector<std::string> sorted_expected = expected;
  // Compares from the @ on. The timestamps have a fixed width with the largest unit first, so text
  // order is time order. The sort must be stable, or the two leads of 11:44 could swap and the
  // lower id would no longer be first.
  std::stable_sort(sorted_expected.begin(), sorted_expected.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find('@')) < b.substr(b.find('@'));
  });
  EXPECT_EQ(order, sorted_expected);

  // Gives a null value when no notice has the title, which the checks for absent notices below
  // rely on.
  const auto find = [&](const std::string& title) {
    for (const Json& n : notices) {
      if (n["title"] == title) return n;
    }
    return Json();
  };
  const Json laylo = find("New lead: Laylo Umarova");
  // The body is the source and the course with a middle dot between. Source 0 and the default
  // course give this text.
  EXPECT_EQ(laylo["body"], "Instagram \u00b7 General English");
  // Leads are numbered from 1 in list order, so the second one has id 2.
  EXPECT_EQ(laylo["lead_id"], 2);
  EXPECT_EQ(laylo["kind"], "lead.created");
  EXPECT_FALSE(laylo["read"].get<bool>());
  EXPECT_EQ(find("New lead: Anvar Olimov")["body"], "Referral \u00b7 Kids English 7\u201311");
  EXPECT_TRUE(find("New lead: Rustam Saidov").is_null()) << "only the two newest";
  const Json zarina = find("Zarina Nazarova replied");
  // The placeholder in the pending text is filled with the student's name before the notice is
  // stored.
  EXPECT_EQ(zarina["body"], "Madina is ill; can we move the trial lesson to next week?");
  EXPECT_EQ(zarina["lead_id"], 4);
  EXPECT_EQ(zarina["kind"], "message.received");
  EXPECT_EQ(find("Otabek Hakimov replied")["body"], "Which documents do we need for the contract?");
  EXPECT_TRUE(find("Kamola Azimova replied").is_null());
  int unread = 0;
  for (const Json& n : notices) {
    EXPECT_TRUE(n["user_id"].is_null());
    if (!n["read"].get<bool>()) ++unread;
  }
  // Exactly the notices about leads are unread; the fixed ones are read.
  EXPECT_EQ(unread, 4);
}

TEST(SeedFeed, ReturnsTheFirstFailedInsert) {
  Fixture f;
  // Refuses every notice, so the seeder fails on its first insert and must return that error.
  test::must(db::execute_batch(
      *f.conn, "CREATE TRIGGER no_notices BEFORE INSERT ON notices BEGIN SELECT RAISE(ABORT, 'drawer full'); END"));
  const auto result = seed::seed_feed(f.ctx, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "error: drawer full");
}

TEST(NoticeRow, IsForEveryoneAndDropsTheFraction) {
  const seed::NoticeRow plain = seed::notice_row("automation.run", "T", "B", std::nullopt, true, 1765194780);
  // The row holds the time as text, and the number is kept beside it: 1765194780 seconds is 11:53
  // UTC on 8 December 2025.
  EXPECT_EQ(plain.moment, 1765194780);
  EXPECT_EQ(
      db::to_json_text(plain.row),
      R"({"body":"B","created_at":"2025-12-08T11:53:00Z","kind":"automation.run","lead_id":null,"read":true,"title":"T","user_id":null})");
  // A given lead id is passed through to the row, where the call above stored null for nullopt.
  EXPECT_EQ(seed::notice_row("lead.created", "T", "B", 12, false, 0).row["lead_id"], 12);
}

TEST(CampaignStats, WritesAllSixFigures) {
  EXPECT_EQ(db::to_json_text(seed::campaign_stats(0, 0, 0, 0, 0, 0)),
            R"({"delivered":0,"failed":0,"read":0,"recipients":0,"replied":0,"sent":0})");
  // Six different numbers show a swapped argument at once. The order is recipients, sent,
  // delivered, read, replied, failed, so 9 recipients less 1 failed leaves 8 sent.
  EXPECT_EQ(db::to_json_text(seed::campaign_stats(9, 8, 7, 3, 2, 1)),
            R"({"delivered":7,"failed":1,"read":3,"recipients":9,"replied":2,"sent":8})");
}

TEST(SourceWeights, FollowTheStageTheLeadIsMadeFor) {
  struct Case {
    int stage;
    int referral;
    int instagram;
  };
  // Enrolled (5) leans towards referrals and lost (6) towards Instagram. The other stages checked
  // share one set, in which referral weighs 11 and Instagram 32.
  constexpr Case kCases[] = {{5, 26, 22}, {6, 5, 36}, {0, 11, 32}, {3, 11, 32}, {4, 11, 32}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stage);
    const auto weights = seed::source_weights(c.stage);
    EXPECT_EQ(weights[3], c.referral);
    EXPECT_EQ(weights[0], c.instagram);
    EXPECT_EQ(weights[5], 6) << "the phone weighs the same everywhere";
    int sum = 0;
    for (const int w : weights) sum += w;
    // The weights are percentages: raising one source means lowering another in the same set.
    EXPECT_EQ(sum, 100);
  }
}

TEST(FollowUpCandidates, PutTrialLeadsLastAndTheLongestLeftAloneFirst) {
  // For owner 1 the list mixes leads that qualify with ones that must be left out: new, enrolled,
  // another agent's and nobody's.
  std::vector<seed::SampleLead> leads = {
      test::make_lead({.owner = 1, .group = 3, .times = {100, 500}}),                      // 1: trial, later
      test::make_lead({.owner = 1, .group = 3, .times = {100, 300}}),                      // 2: trial, earlier
      test::make_lead({.owner = 1, .group = 1, .times = {100, 900}}),                      // 3: contacted
      test::make_lead({.owner = 1, .group = 0, .times = {50}, .created_minutes_ago = 5}),  // 4: waiting new lead
      test::make_lead({.owner = 1, .group = 5, .times = {100, 200}}),                      // 5: enrolled
      test::make_lead({.owner = 2, .group = 1, .times = {100, 200}}),                      // 6: another agent
      test::make_lead({.owner = 1, .group = 4, .times = {100, 900}}),                      // 7: same moment as 3
      test::make_lead({.owner = std::nullopt, .group = 0, .times = {10}}),                 // 8: nobody's
      test::make_lead({.owner = 1, .group = 2, .times = {100, 400}}),                      // 9
  };
  std::vector<std::int64_t> ids;
  for (const auto& candidate : seed::follow_up_candidates(leads, 1)) {
    ids.push_back(candidate.lead_id);
    // Candidates point into the vector passed in and do not copy the lead, so it must outlive them
    // and must not grow while they are in use.
    EXPECT_EQ(candidate.lead, &leads[static_cast<std::size_t>(candidate.lead_id - 1)]);
  }
  // Sorted by the last contact: 9 at 400, then 3 and 7, both at 900 and so by id. Trial leads come
  // after them, 2 at 300 before 1 at 500, although 300 is the earliest time of all.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{9, 3, 7, 2, 1}));
  EXPECT_TRUE(seed::follow_up_candidates(leads, 4).empty());
}

}  // namespace
