/*
 * Exercises `events.since`, which returns a page of events after a given position together with
 * badge counts for the caller. The fixture fixes the clock, signs in three users and offers
 * helpers that write events, leads, messages and tasks straight into the database, so a test
 * controls exactly what there is to count. Paging works by handing the `seq` of one reply to the
 * next call. Events are the same for every reader tested here, while the badges depend on who
 * asks. The last test checks the day bounds on the centre's clock directly.
 */
#include "db/events.hpp"
#include "core/support.hpp"
#include "db/connection.hpp"

namespace {

using db::Json;

struct EventsTest : ::testing::Test {
  // Members are built in declaration order, so time is already fixed when the desk and its users
  // are created.
  test::FixedClock clock{"2026-12-11T10:00:00Z"};  // 15:00 on the centre's clock
  test::Desk desk;
  std::int64_t boss = desk.add_user_with_hash("boss", "admin", "x");
  std::int64_t ali = desk.add_user_with_hash("ali", "agent", "x");
  std::int64_t vali = desk.add_user_with_hash("vali", "Admin", "x");  // not leadership
  std::string admin = desk.sign_in_as(boss, "admin-token");
  std::string agent = desk.sign_in_as(ali, "agent-token");
  std::string other = desk.sign_in_as(vali, "other-token");

  // These events are emitted with `Notify::no`, so they move the position without raising the
  // notifications badge. On an empty log they take the numbers 1 to `count`, which the paging
  // tests rely on.
  void add_events(int count) {
    for (int i = 0; i < count; ++i)
      test::must(
          db::emit_event(*desk.conn, "lead.updated", "t", "", std::nullopt, boss, db::Notify::no, Json::object()));
  }

  Json since(const Json& args, const std::string& token) { return test::must(desk.call("events.since", args, token)); }

  // An empty owner is stored as null, which makes a lead that belongs to nobody.
  std::int64_t add_lead(std::optional<std::int64_t> owner) {
    return test::must(db::insert_row(*desk.conn, "leads",
                                     Json{{"full_name", "Lead"},
                                          {"stage_id", 1},
                                          {"owner_id", test::id_or_null(owner)},
                                          {"created_at", "2026-12-01T00:00:00Z"},
                                          {"updated_at", "2026-12-01T00:00:00Z"},
                                          {"stage_changed_at", "2026-12-01T00:00:00Z"}}));
  }

  void add_message(std::int64_t lead, const char* direction, bool seen) {
    test::must(db::insert_row(*desk.conn, "messages",
                              Json{{"lead_id", lead},
                                   {"channel", "sms"},
                                   {"direction", direction},
                                   {"body", "hi"},
                                   {"seen", seen},
                                   {"created_at", "2026-12-01T00:00:00Z"}}));
  }

  // Leaving out `done_at` stores null, and that is what makes the task count as open.
  void add_task(std::int64_t assignee, const char* due_at, const char* done_at = nullptr) {
    test::must(db::insert_row(*desk.conn, "tasks",
                              Json{{"assignee_id", assignee},
                                   {"title", "call"},
                                   {"due_at", due_at},
                                   {"done_at", done_at ? Json(done_at) : Json()},
                                   {"created_at", "2026-12-01T00:00:00Z"}}));
  }
};

TEST_F(EventsTest, BadOrMissingPositionsGiveOnlyTheCurrentPosition) {
  // With no events at all the current position is 0.
  EXPECT_EQ(since(Json::object(), agent)["seq"], 0);
  add_events(3);
  // Only a whole, non-negative JSON number counts as a position. 1.0 is refused although its value
  // is whole, because it parses as a floating-point number, and arguments that are not an object
  // are treated like a missing position.
  for (const char* args : {R"({})", R"({"seq":null})", R"({"seq":-1})", R"({"seq":-5})", R"({"seq":"7"})",
                           R"({"seq":3.5})", R"({"seq":1.0})", "null", "[]"}) {
    SCOPED_TRACE(args);
    const Json reply = since(Json::parse(args), agent);
    EXPECT_EQ(reply["events"], Json::array());
    EXPECT_EQ(reply["seq"], 3);
  }
  // Being exactly at the newest event is a valid position with nothing after it, so the position
  // stays at 3.
  EXPECT_EQ(since(Json{{"seq", 3}}, agent)["events"], Json::array());
  EXPECT_EQ(since(Json{{"seq", 3}}, agent)["seq"], 3);
}

TEST_F(EventsTest, PagesOfAHundredOldestFirst) {
  add_events(250);
  // Each row starts where the one before it ended: from 0 come events 1 to 100 and the next
  // position 100, then 101 to 200, then the last 50 up to 250. The empty page at the end must
  // repeat 250, or a client that keeps polling would lose its place.
  const struct {
    std::int64_t from;
    std::size_t size;
    std::int64_t first, next;
  } pages[] = {{0, 100, 1, 100}, {100, 100, 101, 200}, {200, 50, 201, 250}, {250, 0, 0, 250}};
  for (const auto& page : pages) {
    SCOPED_TRACE(page.from);
    const Json reply = since(Json{{"seq", page.from}}, agent);
    ASSERT_EQ(reply["events"].size(), page.size);
    // The empty page has no first event to look at.
    if (page.size) {
      EXPECT_EQ(reply["events"][0]["seq"], page.first);
    }
    EXPECT_EQ(reply["seq"], page.next);
  }
}

TEST_F(EventsTest, EventsCarryEveryColumnWhoeverTheyAreFor) {
  test::must(db::emit_event(*desk.conn, "call.finished", "Call", "done", 7, ali, db::Notify::yes, Json{{"k", 1}}));
  // The event is addressed to `ali` but read by another user: `user_id` and `notify` are passed
  // along for the reader to interpret and do not filter the page.
  const Json reply = since(Json{{"seq", 0}}, other);
  ASSERT_EQ(reply["events"].size(), 1u);
  EXPECT_EQ(reply["events"][0], (Json{{"seq", 1},
                                      {"kind", "call.finished"},
                                      {"title", "Call"},
                                      {"body", "done"},
                                      {"lead_id", 7},
                                      {"user_id", ali},
                                      {"notify", true},
                                      {"data", {{"k", 1}}},
                                      {"at", "2026-12-11T10:00:00Z"}}));
}

TEST_F(EventsTest, APositionBeyondTheNewestStartsAgainFromTheOldest) {
  // On an empty log even a position that is too high falls back to 0.
  EXPECT_EQ(since(Json{{"seq", 900}}, agent)["seq"], 0);
  add_events(120);
  // Position 900 is past the newest event, 120, so reading restarts at event 1 and the reply's
  // position is 100, the end of the first page.
  const Json reply = since(Json{{"seq", 900}}, agent);
  ASSERT_EQ(reply["events"].size(), 100u);
  EXPECT_EQ(reply["events"][0]["seq"], 1);
  EXPECT_EQ(reply["seq"], 100);
  // The largest signed 64-bit number is still a position, merely one beyond the newest. One more
  // no longer fits, so it is handled as a bad position and brings no events.
  EXPECT_EQ(since(Json::parse(R"({"seq":9223372036854775807})"), agent)["seq"], 100);
  EXPECT_EQ(since(Json::parse(R"({"seq":9223372036854775808})"), agent)["events"], Json::array());
}

TEST_F(EventsTest, InboxBadgeIsScopedToTheAgentsLeads) {
  // Only incoming, unseen messages count. The agent sees 1, from the lead he owns. The admin sees
  // 4: one each on `mine`, `theirs` and `nobodys`, plus the message whose lead does not exist. The
  // user with the role `Admin` is scoped like an agent and owns no lead, so he gets 0.
  const std::int64_t mine = add_lead(ali), theirs = add_lead(boss), nobodys = add_lead(std::nullopt);
  add_message(mine, "in", false);
  add_message(mine, "in", true);
  add_message(mine, "out", false);
  add_message(theirs, "in", false);
  add_message(nobodys, "in", false);
  add_message(999, "in", false);  // a message without a lead
  EXPECT_EQ(since(Json::object(), agent)["badges"]["inbox"], 1);
  EXPECT_EQ(since(Json::object(), admin)["badges"]["inbox"], 4);
  EXPECT_EQ(since(Json::object(), other)["badges"]["inbox"], 0);
}

TEST_F(EventsTest, TasksBadgeCountsOpenTasksDueBeforeTheEndOfTheCentreDay) {
  // The centre's day ends at 19:00:00Z, and the end itself is excluded. Overdue tasks count too,
  // so the agent has 2; the admin also gets the boss's own task and has 3.
  add_task(ali, "2026-12-10T09:00:00Z");                          // yesterday
  add_task(ali, "2026-12-11T18:59:59Z");                          // last second of today
  add_task(ali, "2026-12-11T19:00:00Z");                          // exactly the end: not today
  add_task(ali, "2026-12-09T09:00:00Z", "2026-12-09T10:00:00Z");  // done
  add_task(boss, "2026-12-10T09:00:00Z");
  EXPECT_EQ(since(Json::object(), agent)["badges"]["tasks"], 2);
  EXPECT_EQ(since(Json::object(), admin)["badges"]["tasks"], 3);
}

TEST_F(EventsTest, NotificationsBadgeCountsOwnAndSharedUnreadNotices) {
  test::must(db::emit_event(*desk.conn, "lead.created", "For all", "", std::nullopt, std::nullopt, db::Notify::yes,
                            Json::object()));
  test::must(
      db::emit_event(*desk.conn, "lead.created", "For Ali", "", std::nullopt, ali, db::Notify::yes, Json::object()));
  test::must(
      db::emit_event(*desk.conn, "lead.created", "Quiet", "", std::nullopt, ali, db::Notify::no, Json::object()));
  // The shared notice and Ali's own make 2; the quiet one is left out although it is addressed to
  // him.
  EXPECT_EQ(since(Json::object(), agent)["badges"],
            (Json{{"inbox", 0}, {"tasks", 0}, {"queue", 0}, {"notifications", 2}}));
  EXPECT_EQ(since(Json::object(), admin)["badges"]["notifications"], 1);
  // Notice 1 is the shared one. It is marked once for everybody: the admin reads it and the
  // agent's count falls from 2 to 1.
  test::must(desk.call("notices.read", Json{{"id", 1}}, admin));
  EXPECT_EQ(since(Json::object(), agent)["badges"]["notifications"], 1);
}

TEST_F(EventsTest, NeedsASignedInUserWithAWholeNumberId) {
  EXPECT_EQ(desk.answer("events.since", Json::object()), "unauthorized: Sign in to continue.");
}

TEST(TodayBounds, FollowTheCentreClock) {
  // The centre is five hours ahead of UTC, so its midnight is 19:00Z. At 18:59:59Z it is still 11
  // December there, and one second later the day that ends on the 12th has begun. The last row
  // carries the same step across the end of a year.
  const struct {
    const char* now;
    const char* start;
    const char* end;
  } cases[] = {
      {"2026-12-11T10:00:00Z", "2026-12-10T19:00:00Z", "2026-12-11T19:00:00Z"},
      {"2026-12-11T18:59:59Z", "2026-12-10T19:00:00Z", "2026-12-11T19:00:00Z"},
      {"2026-12-11T19:00:00Z", "2026-12-11T19:00:00Z", "2026-12-12T19:00:00Z"},
      {"2026-12-31T20:00:00Z", "2026-12-31T19:00:00Z", "2027-01-01T19:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    // `today_bounds` takes no argument, so the fixed clock has to be alive while it is called.
    test::FixedClock clock(c.now);
    EXPECT_EQ(core::today_bounds(), std::make_pair(std::string(c.start), std::string(c.end)));
  }
}

}  // namespace
