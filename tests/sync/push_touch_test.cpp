// Touches as the centre receives them, driven through the push run against the
// fake centre: the body byte for byte, the link stored back, and every way an
// activity's entry is settled without a request.
#include <gtest/gtest.h>

#include <regex>

#include "db/clock.hpp"
#include "sync/desk_service_desk.hpp"

namespace {

using db::Json;
using fake_centre::Reply;
using test::must;

// Each test starts from the same ground: a frozen clock, author 2 with a key of their own, a lead
// the centre knows as 4021, and an empty outbox. No test writes to sync_outbox to queue an
// activity; inserting the row has to be enough, and the next push picks it up.
struct PushTouch : test::DeskServiceDesk {
  std::int64_t lead_id = 0;

  PushTouch() {
    // Every time in the tests is relative to this instant: the default created_at of 09:30 lies in
    // the past, while 10:03 and 10:10 lie ahead.
    db::fix_clock(*db::parse_instant("2026-12-01T10:00:00Z"));
    agent(2, "Aziza Rahimova", "staff:12", "key-2");
    lead_id = lead("4021");
    // Entries left by the setup would otherwise be pushed too, and would spoil the checks for an
    // empty outbox or for no requests.
    run("DELETE FROM sync_outbox");
  }
  // The fixed clock outlives the fixture object, so it is released here before other tests run.
  ~PushTouch() override { db::fix_clock(std::nullopt); }

  // The title is the same for every activity, so a test chooses through the body: the call with an
  // empty body is summed up by the title, while a note with a blank body is not sent at all.
  std::int64_t activity(const char* kind, const char* body, Json meta = Json::object(), const char* direction = "out",
                        const char* created_at = "2026-12-01T09:30:00Z", std::optional<std::int64_t> user = 2) {
    return insert(
        "INSERT INTO activities (lead_id, user_id, kind, direction, title, body, meta_json, created_at) "
        "VALUES (?1, ?2, ?3, ?4, 'Call with Malika', ?5, ?6, ?7)",
        {lead_id, user, kind, direction, body, meta.dump(), created_at});
  }
  // A null ai_json has to become an SQL NULL explicitly, since building a std::string from a null
  // pointer is undefined.
  std::int64_t call(std::int64_t seconds, const char* outcome, const char* ai_json) {
    return insert(
        "INSERT INTO calls (lead_id, user_id, started_at, ended_at, duration_sec, outcome, ai_json) "
        "VALUES (?1, 2, 'S', 'E', ?2, ?3, ?4)",
        {lead_id, seconds, outcome, ai_json ? db::SqlValue(std::string(ai_json)) : db::SqlValue(nullptr)});
  }
  // Success here means that the run finished, not that each touch was taken: a 404 or 503 for one
  // entry still passes. The ASSERT returns only from this helper, so the calling test carries on
  // after a failure.
  void push_ok() {
    const auto result = crm_sync::push_outbox(*app);
    ASSERT_TRUE(result.ok()) << result.error().printed();
  }
  std::vector<fake_centre::Request> touch_posts() { return centre.requests_to("POST", "/crm/leads/4021/touches/"); }
};

TEST_F(PushTouch, ACallGoesWithItsLineAndTrailer) {
  const std::int64_t call_id = call(125, "interested", R"({"score":82,"grade":"B"})");
  // With the call's own entry gone, the activity is all there is to push, and anything left at the
  // end would have been queued by the push itself.
  run("DELETE FROM sync_outbox WHERE tbl = 'calls'");
  const std::int64_t id = activity("call", "", {{"call_id", call_id}});
  push_ok();

  const auto posts = touch_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].bearer(), "key-2");  // the author's own key
  // The call was inserted without an external_id; the push makes the key, stores it on the call
  // and puts the same value in the trailer.
  const std::string key = query("SELECT external_id FROM calls")[0]["external_id"];
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}")));
  // The text is compared whole, so field order counts. 125 seconds reads as 2:05 in the line (2 ×
  // 60 + 5) and stays 125 in the trailer's d; ai takes the score 82, and the grade is left out.
  EXPECT_EQ(posts[0].body,
            R"({"channel":"phone","direction":"outbound","occurred_at":"2026-12-01T09:30:00+00:00",)"
            R"("outcome":"interested","summary":"Call with Malika · 2:05\n{\"cv\":1,\"ai\":82,\"call\":\")" +
                key + R"(\",\"d\":125}"})");
  EXPECT_EQ(query("SELECT external_id FROM activities WHERE id = ?1", {id})[0]["external_id"], "touch:731");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);  // the call's new key made no change to send

  activity("call", "Rang back", {{"call_id", call_id}});
  push_ok();
  ASSERT_EQ(touch_posts().size(), 2u);
  EXPECT_NE(touch_posts()[1].json()["summary"].get<std::string>().find(key), std::string::npos);  // the same key
}

TEST_F(PushTouch, NotesVisitsAndAppMessagesByKind) {
  struct Case {
    const char* kind;
    const char* direction;
    const char* body;
  };
  // The kind picks the channel and the outcome, and the stored direction becomes outbound or
  // inbound. An inbound app message also gets a prefix before its text.
  const Case cases[] = {
      {"visit", "out",
       R"({"channel":"in_person","direction":"outbound","occurred_at":"2026-12-01T09:30:00+00:00",)"
       R"("outcome":"visit","summary":"Came with her son"})"},
      {"note", "in",
       R"({"channel":"other","direction":"inbound","occurred_at":"2026-12-01T09:30:00+00:00",)"
       R"("outcome":"note","summary":"Came with her son"})"},
      {"app", "in",
       R"({"channel":"other","direction":"inbound","occurred_at":"2026-12-01T09:30:00+00:00",)"
       R"("outcome":"app_reply","summary":"Corvantis app: Came with her son"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    centre.clear_requests();
    // The spaces around the body must be gone from the summary in all three cases.
    activity(c.kind, "  Came with her son ", Json::object(), c.direction);
    push_ok();
    ASSERT_EQ(touch_posts().size(), 1u);
    EXPECT_EQ(touch_posts()[0].body, c.body);
  }
}

TEST_F(PushTouch, SettledWithoutARequest) {
  const std::int64_t queued =
      insert("INSERT INTO messages (lead_id, channel, body, status, created_at) VALUES (?1, 'app', 'b', 'queued', 'x')",
             {lead_id});
  const std::int64_t failed =
      insert("INSERT INTO messages (lead_id, channel, body, status, created_at) VALUES (?1, 'app', 'b', 'failed', 'x')",
             {lead_id});
  const std::int64_t unregistered = lead(std::nullopt);  // its intake is still queued, backing off
  // The far-off retry time keeps the lead's entry in the outbox but never due under the fixed
  // clock, so the lead stays unregistered through every push below.
  run("UPDATE sync_outbox SET next_try_at = '2999-01-01T00:00:00Z' WHERE tbl = 'leads' AND row_id = ?1",
      {unregistered});
  // This lead has neither a centre id nor an entry that could still bring one, so waiting would be
  // pointless and its activity is dropped.
  const std::int64_t refused = lead(std::nullopt);
  run("DELETE FROM sync_outbox WHERE tbl = 'leads' AND row_id = ?1", {refused});
  // The queued message must not be pushed itself, or the final check for no requests at all would
  // fail.
  run("DELETE FROM sync_outbox WHERE tbl = 'messages'");
  struct Case {
    const char* name;
    // The insert is deferred to the loop so that each activity is alone in the queue when its push
    // runs.
    std::function<std::int64_t()> make;
    bool kept;
  };
  const Case cases[] = {
      {"not a touch kind", [&] { return activity("sms", "Hello"); }, false},
      {"blank note", [&] { return activity("note", " \n "); }, false},
      {"already linked",
       [&] {
         return insert(
             "INSERT INTO activities (lead_id, kind, body, created_at, external_id) "
             "VALUES (?1, 'note', 'x', 'x', '')",
             {lead_id});
       },
       false},
      {"app message on its way",
       [&] {
         return activity("app", "Hi", {{"message_id", queued}});
       },
       true},
      {"app message that failed",
       [&] {
         return activity("app", "Hi", {{"message_id", failed}});
       },
       false},
      {"app message gone",
       [&] {
         return activity("app", "Hi", {{"message_id", 999}});
       },
       false},
      {"lead not registered yet",
       [&] {
         return insert(
             "INSERT INTO activities (lead_id, user_id, kind, body, created_at) VALUES (?1, 2, 'note', 'x', "
             "'x')",
             {unregistered});
       },
       true},
      {"lead the centre would not take",
       [&] {
         return insert(
             "INSERT INTO activities (lead_id, user_id, kind, body, created_at) VALUES (?1, 2, 'note', 'x', "
             "'x')",
             {refused});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = c.make();
    push_ok();
    // A kept row waits without an error, stepped back until its next try.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'activities' AND row_id = ?1 AND attempts = 1 "
                    "AND next_try_at IS NOT NULL AND last_error IS NULL",
                    {id}),
              c.kept ? 1 : 0);
    // Only activities are cleared: the unregistered lead's own entry must survive, as it is what
    // sets that case apart from the refused lead.
    run("DELETE FROM sync_outbox WHERE tbl = 'activities'");
  }
  EXPECT_TRUE(centre.requests().empty());
  EXPECT_EQ(notices(), Json::array());
}

TEST_F(PushTouch, TheCentresAnswerSettlesTheEntry) {
  struct Case {
    Reply reply;
    std::int64_t attempts;  // -1: removed
    const char* last_error;
  };
  // A 404 or 422 is final and removes the entry. A 503 or 429 keeps it with one attempt counted
  // and the error stored as kind and message; the 503 comes with no message, so the desk supplies
  // the sentence.
  const Case cases[] = {{Reply::refusal(404, "not_found", "No such lead."), -1, nullptr},
                        {Reply::refusal(422, "invalid", "Bad touch."), -1, nullptr},
                        {Reply::refusal(503, "", ""), 1, "offline: The centre had a problem answering (503)."},
                        {Reply::refusal(429, "throttled", "Slow down."), 1, "busy: Slow down."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    centre.script("POST", "/crm/leads/4021/touches/", c.reply);
    const std::int64_t id = activity("note", "Called back");
    push_ok();
    const Json left = query("SELECT attempts, last_error FROM sync_outbox WHERE row_id = ?1", {id});
    if (c.attempts < 0) {
      EXPECT_EQ(left, Json::array());
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0], (Json{{"attempts", c.attempts}, {"last_error", c.last_error}}));
    }
    // Whether given up or kept for a retry, a touch that was not accepted must leave no link
    // behind.
    EXPECT_TRUE(query("SELECT external_id FROM activities WHERE id = ?1", {id})[0]["external_id"].is_null());
    run("DELETE FROM sync_outbox");
  }
  EXPECT_EQ(notices(), Json::array());  // a touch given up raises no notice
}

TEST_F(PushTouch, AnAcceptedTouchWithoutAnIdLeavesTheActivityUnlinked) {
  // The id comes as a JSON string instead of a number, so no link is made from it. The 201 still
  // counts as accepted, and the entry goes rather than being sent again.
  centre.script("POST", "/crm/leads/4021/touches/", Reply::data({{"id", "731"}}, 201));
  const std::int64_t id = activity("note", "Called back");
  push_ok();
  EXPECT_TRUE(query("SELECT external_id FROM activities WHERE id = ?1", {id})[0]["external_id"].is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

TEST_F(PushTouch, AClockTooFarAheadGivesWayToNow) {
  // With the clock at 10:00, a time 10 minutes ahead is replaced by now, while 3 minutes ahead is
  // kept. The last case is converted to UTC, 14:30 at +05:00 being 09:30, and loses its half
  // second.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-01T10:10:00Z", "2026-12-01T10:00:00+00:00"},  // 10 minutes ahead
      {"2026-12-01T10:03:00Z", "2026-12-01T10:03:00+00:00"},  // 3 minutes ahead
      {"2026-12-01 14:30:00.5+05:00", "2026-12-01T09:30:00+00:00"}};
  for (const auto& [created_at, sent_at] : cases) {
    SCOPED_TRACE(created_at);
    centre.clear_requests();
    activity("note", "Called back", Json::object(), "out", created_at);
    push_ok();
    ASSERT_EQ(touch_posts().size(), 1u);
    EXPECT_EQ(touch_posts()[0].json()["occurred_at"], sent_at);
  }
}

TEST_F(PushTouch, ATouchWaitsForItsAuthorsOwnKeyAndSaysSo) {
  agent(3, "Jasur Tursunov", "staff:13", std::nullopt);
  const std::int64_t id = insert(
      "INSERT INTO activities (lead_id, user_id, kind, body, created_at) VALUES (?1, 3, 'visit', 'Came in', 'x')",
      {lead_id});
  push_ok();
  // The touch is not sent under another agent's key or the desk's; it stays queued with the reason
  // as its error.
  EXPECT_TRUE(centre.requests().empty());
  EXPECT_EQ(
      query("SELECT attempts, last_error FROM sync_outbox WHERE row_id = ?1", {id}),
      Json::parse(R"([{"attempts":1,"last_error":"forbidden: Waits for Jasur Tursunov to sign in on this desk."}])"));
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0]["title"], "A visit waits for Jasur Tursunov to sign in");

  // The clock does not move, so the retry time is cleared to make the entry due again. The second
  // push meets the same missing key and must not raise a second notice.
  run("UPDATE sync_outbox SET next_try_at = NULL");
  push_ok();
  EXPECT_EQ(notices().size(), 1u);

  // Without an author, the desk's background key carries it.
  centre.clear_requests();
  activity("note", "System note", Json::object(), "out", "2026-12-01T09:30:00Z", std::nullopt);
  push_ok();
  ASSERT_EQ(touch_posts().size(), 1u);
  EXPECT_EQ(touch_posts()[0].bearer(), "key-1");
}

TEST_F(PushTouch, NoAnswerStopsTheRunAndCountsNothing) {
  // The connection drops without an answer, so the status given here never reaches the desk.
  centre.script("POST", "/crm/leads/4021/touches/", Reply{.status = 200, .drop = true});
  const std::int64_t id = activity("note", "Called back");
  // push_ok won't do here, because the run itself must fail. Unlike a 503, which is charged to the
  // entry, a missing answer leaves its attempts at 0.
  const auto result = crm_sync::push_outbox(*app);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_offline());
  EXPECT_EQ(count("SELECT attempts FROM sync_outbox WHERE row_id = ?1", {id}), 0);
}

}  // namespace

// The centre wrote the note and its answer went astray: the retry carries the
// same key and the note stands once at the centre, linked on the desk.
TEST_F(PushTouch, ALostAnswerNeverWritesTheNoteTwice) {
  // In both faults the centre has already recorded the touch; the desk either gets no reply or one
  // it cannot read.
  for (const auto fault : {fake_centre::AfterFault::lose_reply, fake_centre::AfterFault::garble_body}) {
    SCOPED_TRACE(static_cast<int>(fault));
    centre.clear_requests();
    centre.script_after("POST", "/crm/leads/4021/touches/", fault);
    // Touches recorded in the earlier pass may still be there, so the check below measures growth:
    // two posts, one new touch.
    const std::size_t before = desk->received_touches().size();
    const std::int64_t id = activity("note", "Called back");
    (void)crm_sync::push_outbox(*app);  // a lost answer ends the run as offline
    // If the first run set the entry back, it would not be due under the frozen clock and the
    // retry would send nothing.
    run("UPDATE sync_outbox SET next_try_at = NULL");
    push_ok();

    const auto posts = touch_posts();
    ASSERT_EQ(posts.size(), 2u);
    // The matching key is what lets the centre recognise the second post as the same touch.
    EXPECT_EQ(posts[0].header("Idempotency-Key"), posts[1].header("Idempotency-Key"));
    EXPECT_EQ(desk->received_touches().size(), before + 1);
    EXPECT_NE(query("SELECT external_id FROM activities WHERE id = ?1", {id})[0]["external_id"], Json());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
  }
}
