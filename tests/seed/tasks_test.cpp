// The open follow-ups of a fresh sample: which leads get them, their wording by
// stage, when they are due, who made them and how urgent they are.
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "leads.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;
using seed::Moment;

constexpr Moment kNow = 1796730780;  // 2026-12-08T11:53:00Z, Tuesday 16:53 locally
constexpr Moment kHour = 3600;
constexpr Moment kMinute = 60;

struct SampleFollowUps : ::testing::Test {
  std::unique_ptr<db::Connection> conn = test::fresh_workspace_without_outbox();
  seed::SampleContext ctx = seed::make_context(*conn, kNow);
  // The position decides the id: the lead added first is lead 1 in the tasks written, so inserting
  // an add() shifts the lead ids expected after it.
  std::vector<seed::SampleLead> leads;

  // A lead whose last step lies `days_ago` days back; later additions are fresher.
  void add(int owner, int group, double days_ago, std::optional<std::int64_t> fresh_minutes = std::nullopt) {
    test::LeadTraits traits;
    traits.owner = owner;
    traits.group = group;
    // Counted back from kNow whatever clock a test uses. Fractions of a day work too: 0.01 is 864
    // seconds, a little over 14 minutes.
    traits.times = {kNow - static_cast<Moment>(days_ago * 86400)};
    traits.created_minutes_ago = fresh_minutes;
    leads.push_back(test::make_lead(traits));
  }
  // The condition is pasted into the SQL as it stands, so "1" selects all tasks. Ordering by id
  // gives the order they were written in, which the index-based checks rely on.
  Json tasks(std::string_view where) {
    return test::must(db::query_json(*conn,
                                     "SELECT lead_id, assignee_id, created_by, title, kind, priority, due_at, "
                                     "created_at, done_at, note FROM tasks WHERE " +
                                         std::string(where) + " ORDER BY id"));
  }
  // The result is dereferenced without a check, so the text must be an instant that parse_instant
  // can read.
  Moment at(const Json& text) { return *db::parse_instant(text.get<std::string>()); }
};

TEST_F(SampleFollowUps, AreWordedForTheStageAndUrgentForTrialsAndContracts) {
  add(0, 0, 9);
  add(0, 1, 8);
  add(0, 4, 7);
  add(0, 4, 6);
  add(0, 2, 5);
  add(0, 3, 10);                     // trials come after the other open leads
  add(0, 0, 0.01, 12);               // a fresh enquiry gets none
  add(0, seed::STAGE_ENROLLED, 20);  // nor does a closed lead
  add(4, 3, 2);
  test::must(seed::seed_tasks(ctx, leads));
  const Json written = tasks("1");
  std::vector<std::tuple<std::int64_t, std::string, std::string, std::string>> got;
  for (const Json& t : written) {
    got.emplace_back(t["lead_id"].get<std::int64_t>(), t["title"].get<std::string>(), t["kind"].get<std::string>(),
                     t["priority"].get<std::string>());
  }
  using Row = std::tuple<std::int64_t, std::string, std::string, std::string>;
  // Leads 7 and 8 are missing because they get no task. Lead 6 comes sixth for its agent, behind
  // the five leads not waiting for a trial, and so falls on the later list, while lead 9 is the
  // first of another agent and is due today.
  EXPECT_EQ(got, (std::vector<Row>{
                     {1, "Call again: no answer yet", "call", "normal"},
                     {2, "Send the timetable and prices", "follow_up", "normal"},
                     {3, "Agree on the group and the first payment", "payment", "high"},
                     {4, "Call Dilfuza about the contract", "call", "high"},
                     {5, "Invite Madina to a trial lesson", "call", "low"},
                     {6, "Trial lesson: Madina", "trial", "high"},
                     {9, "Confirm the trial lesson with Dilfuza", "call", "high"},
                 }));
  for (const Json& t : written) {
    SCOPED_TRACE(t.dump());
    EXPECT_EQ(t["done_at"], nullptr);
    EXPECT_EQ(t["note"], "");
    EXPECT_EQ(t["created_by"], t["assignee_id"]);
    // A follow-up must look as if it was planned ahead: it is created at least two hours before it
    // is due.
    EXPECT_LE(at(t["created_at"]), at(t["due_at"]) - 2 * kHour);
  }
  // Due today: from 15 minutes on, by 20:00 locally (15:00 UTC).
  for (std::size_t i : {0U, 1U, 2U, 3U, 4U, 6U}) {
    EXPECT_GE(at(written[i]["due_at"]), kNow + 15 * kMinute);
    EXPECT_LE(at(written[i]["due_at"]), *db::parse_instant("2026-12-08T15:00:00Z"));
  }
  // The first trials on the later list are the next working day's, between 10:00 and 17:59.
  EXPECT_GE(written[5]["due_at"].get<std::string>(), "2026-12-09T05:00:00Z");
  EXPECT_LE(written[5]["due_at"].get<std::string>(), "2026-12-09T12:59:00Z");
}

TEST_F(SampleFollowUps, TheLateAgentsOverdueOnesGoBackFiveWorkingDays) {
  // Nine leads with last steps 20 down to 12 days ago, enough to fill the agent's overdue, today
  // and later lists and leave one over.
  for (int i = 0; i < 9; ++i) add(static_cast<int>(seed::WEAK_AGENT), 1, 20 - i);
  test::must(seed::seed_tasks(ctx, leads));
  const Json overdue = tasks("due_at < '2026-12-08T11:53:00Z'");
  ASSERT_EQ(overdue.size(), 5U);
  // Indexes into ctx.working_days, one for each overdue task in the order written. Two tasks share
  // the second day back, and none falls on the fourth.
  const std::size_t days_back[] = {1, 2, 2, 3, 5};
  for (std::size_t i = 0; i < overdue.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seed::local_date(at(overdue[i]["due_at"])), ctx.working_days[days_back[i]]);
    EXPECT_EQ(overdue[i]["priority"], "high");
    // The creator alternates between users 1 and 5, unlike the ordinary follow-ups, which their
    // own assignee creates.
    EXPECT_EQ(overdue[i]["created_by"], i % 2 == 0 ? 1 : 5);
    EXPECT_EQ(overdue[i]["lead_id"], static_cast<std::int64_t>(i) + 1);
  }
  // One due today and two later; the ninth lead gets none.
  EXPECT_EQ(tasks("1").size(), 8U);
  EXPECT_EQ(tasks("lead_id = 9").size(), 0U);
}

TEST_F(SampleFollowUps, LateInTheEveningTodaysAreDueBeforeMidnight) {
  const struct {
    const char* name;
    Moment now;
    // An offset from now, not a clock time: 21:00 plus 170 minutes is 23:50.
    Moment latest;
  } cases[] = {
      {"21:00 locally: by 23:50", *db::parse_instant("2026-12-08T16:00:00Z"), 170 * kMinute},
      {"23:45 locally: at most 20 minutes on", *db::parse_instant("2026-12-08T18:45:00Z"), 20 * kMinute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case seeds a workspace of its own, so the query below sees no tasks of the previous
    // case or of the fixture.
    auto other = test::fresh_workspace_without_outbox();
    seed::SampleContext late = seed::make_context(*other, c.now);
    // The list belongs to the fixture and would otherwise still hold the previous case's leads.
    leads.clear();
    // Five leads are what one agent's list for today holds, so all five tasks must keep to the
    // evening limit.
    for (int i = 0; i < 5; ++i) add(0, 1, 3 - 0.1 * i);
    test::must(seed::seed_tasks(late, leads));
    const Json written = test::must(db::query_json(*other, "SELECT due_at FROM tasks ORDER BY id LIMIT 5"));
    ASSERT_EQ(written.size(), 5U);
    for (const Json& t : written) {
      EXPECT_GE(at(t["due_at"]), c.now + 15 * kMinute);
      EXPECT_LE(at(t["due_at"]), c.now + c.latest);
    }
  }
}

}  // namespace
