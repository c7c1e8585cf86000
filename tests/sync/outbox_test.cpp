// The sync's request wrapper, refusal sentences and outbox bookkeeping.
#include <gtest/gtest.h>

#include "db/clock.hpp"
#include "sync/linked_desk.hpp"
#include "sync/outbox.hpp"

namespace {

using crm_sync::OutboxRow;
using db::Json;
using fake_centre::Reply;

// Leaving out the message gives "Bad phone.", so the table cases below vary only the status and
// the errors member. An empty or blank message has to be passed explicitly.
centre::CentreReply reply_of(int status, const Json& errors, std::string message = "Bad phone.") {
  centre::CentreReply reply;
  reply.status = static_cast<std::uint16_t>(status);
  reply.message = std::move(message);
  reply.errors = errors;
  return reply;
}

// At most one field error is added to the message. nlohmann objects keep their keys sorted, so
// "first" means first by name: phone is written before email in the second case, yet email is the
// one shown.
TEST(RefusalText, NamesTheFirstFieldErrorInNameOrderOnly) {
  struct Case {
    const char* name;
    int status;
    Json errors;
    const char* expect;
  };
  // Once the first member proves unusable (an empty list, a number, an empty text, a list starting
  // with a number), the sentence stands without a field part. The usable text under "b" is not
  // tried instead. A braced list of two plain strings builds a JSON array, which carries no field
  // names and so adds nothing.
  const Case cases[] = {
      {"no errors", 422, nullptr, "Bad phone."},
      {"email sorts before phone", 422, {{"phone", {"Too short."}}, {"email", {"Not an address."}}},
       "Bad phone. (email: Not an address.)"},
      {"a plain text member", 409, {{"slug", "Taken."}}, "Bad phone. (slug: Taken.)"},
      {"first member an empty list", 422, {{"a", Json::array()}, {"b", {"Later text."}}}, "Bad phone."},
      {"first member a number", 422, {{"a", 3}, {"b", "Later text."}}, "Bad phone."},
      {"first member an empty text", 422, {{"a", ""}}, "Bad phone."},
      {"first element not text", 422, {{"a", {1, "x"}}}, "Bad phone."},
      {"errors as a list", 422, {"phone", "email"}, "Bad phone."},
      {"empty object", 422, Json::object(), "Bad phone."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crm_sync::refusal_text(reply_of(c.status, c.errors)), c.expect);
  }
  // Without a message of the server's, the status's own sentence.
  EXPECT_EQ(crm_sync::refusal_text(reply_of(500, nullptr, "")), "The centre had a problem answering (500).");
  // A message of one space counts as no message, so the sentence for 429 takes its place. The
  // field error is still appended to that sentence.
  EXPECT_EQ(crm_sync::refusal_text(reply_of(429, {{"x", "Slow down."}}, " ")),
            "The centre is busy. Try again in a moment. (x: Slow down.)");
}

TEST(NormalizeTime, WritesUtcWithWholeSecondsOrKeepsTheText) {
  // The offset is subtracted and the fraction cut: 10:00:00.250 at +05:00 becomes 05:00:00. A
  // negative offset can move the date, as 23:30:59 at -01:00 is 00:30:59 the next day. A space or
  // a lower-case t is accepted between date and time, and text that cannot be converted comes back
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-05-01T10:00:00.250+05:00", "2026-05-01T05:00:00+00:00"},
      {"2026-05-01 10:00:00Z", "2026-05-01T10:00:00+00:00"},
      {"2026-05-01t23:30:59-01:00", "2026-05-02T00:30:59+00:00"},
      {"2026-05-01T10:00:00", "2026-05-01T10:00:00"},  // no zone: not a date-time to re-write
      {"yesterday", "yesterday"},
      {"", ""},
  };
  for (const auto& [text, expect] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(crm_sync::normalize_time(text), expect);
  }
}

TEST(SplitAdminRecords, KeepsEachSideInBatchOrder) {
  crm_sync::DeskBatch batch;
  // The size is read before the element is added, so each key ends in its own index, from call-0
  // to setting-5. That lets the expected lists prove order as well as membership, even for the two
  // settings.
  for (const char* kind : {"call", "setting", "template", "script", "lead_extra", "setting"})
    batch.push_back({kind, std::string(kind) + "-" + std::to_string(batch.size())});
  const auto [admin, others] = crm_sync::split_admin_records(batch);
  std::vector<std::string> admin_keys, other_keys;
  for (const auto& record : admin) admin_keys.push_back(record.key);
  for (const auto& record : others) other_keys.push_back(record.key);
  EXPECT_EQ(admin_keys, (std::vector<std::string>{"setting-1", "script-3", "setting-5"}));
  EXPECT_EQ(other_keys, (std::vector<std::string>{"call-0", "template-2", "lead_extra-4"}));
}

class OutboxBookkeeping : public test::LinkedDesk {
 protected:
  // Writes the waiting row and returns the copy a sender would hold. Queueing the same table and
  // row again replaces the stored row but leaves the earlier copy as it was, which is how the
  // tests imitate a change made while a request is out. SQLite's REPLACE deletes the old row
  // first, so columns not listed here go back to their defaults.
  OutboxRow queue(const char* tbl, std::int64_t row_id, const char* at, std::int64_t attempts = 0) {
    run("INSERT OR REPLACE INTO sync_outbox (tbl, row_id, at, attempts) VALUES (?1, ?2, ?3, ?4)",
        {tbl, row_id, at, attempts});
    return OutboxRow{tbl, row_id, std::nullopt, false, at, attempts};
  }
  // Returns JSON null when the row is gone, so a test can tell a removed row from one with empty
  // columns.
  Json outbox_row(const char* tbl, std::int64_t row_id) {
    const Json rows = query("SELECT * FROM sync_outbox WHERE tbl = ?1 AND row_id = ?2", {tbl, row_id});
    return rows.empty() ? Json() : rows[0];
  }
  // Runs even when a fatal assertion ends the test early, so the fixed time does not leak into
  // later tests.
  void TearDown() override { db::fix_clock(std::nullopt); }
};

// The delay is 15 seconds doubled once for each earlier attempt and capped at 960. Five attempts
// give 15 * 32 = 480 and six give 15 * 64 = 960, where it stays, as the case with 40 shows.
TEST_F(OutboxBookkeeping, RetriesWaitLongerEachTimeUpToSixteenMinutes) {
  db::fix_clock(1'800'000'000);
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 15}, {1, 30}, {2, 60},  {3, 120},
                                                         {5, 480}, {6, 960}, {40, 960}};
  for (const auto& [attempts, delay] : cases) {
    SCOPED_TRACE(attempts);
    // Queued afresh for each case, so the attempt count comes from the table and not from the
    // retry scheduled by the case before.
    const OutboxRow row = queue("tasks", 7, "2026-01-01T00:00:00.000", attempts);
    EXPECT_EQ(test::must(crm_sync::schedule_outbox_retry(conn(), row, "busy: Later.")), 1);
    const Json after = outbox_row("tasks", 7);
    EXPECT_EQ(after["attempts"], attempts + 1);
    EXPECT_EQ(after["next_try_at"], db::format_instant(1'800'000'000 + delay));
    EXPECT_EQ(after["last_error"], "busy: Later.");
  }
}

// A retry finds its row by table and row id, not by the time it was queued. The newer version
// therefore takes the delay and the attempt, but its own time must survive: that time is what
// tells it apart from the version already sent.
TEST_F(OutboxBookkeeping, ARetryOfAChangedRowKeepsItsNewVersion) {
  const OutboxRow sent = queue("tasks", 7, "2026-01-01T00:00:00.000");
  queue("tasks", 7, "2026-01-01T00:00:05.000");
  test::must(crm_sync::schedule_outbox_retry(conn(), sent, "error: x"));
  EXPECT_EQ(outbox_row("tasks", 7)["at"], "2026-01-01T00:00:05.000");
  EXPECT_EQ(outbox_row("tasks", 7)["attempts"], 1);
}

TEST_F(OutboxBookkeeping, DroppingRemovesOnlyTheVersionSentWhileFailingRemovesAny) {
  const OutboxRow sent = queue("stages", 3, "2026-01-01T00:00:00.000");
  queue("stages", 3, "2026-01-01T00:00:09.000");  // changed again while the request was out
  // The copy in hand says second 00 and the stored row says second 09, so nothing matches and 0
  // rows go. Dropping by row id alone would lose the change made during the request.
  EXPECT_EQ(test::must(crm_sync::drop_outbox_row(conn(), sent)), 0);
  EXPECT_FALSE(outbox_row("stages", 3).is_null());

  // Failing ignores the time and removes the newer version too. It also records an event for lead
  // 12 and a notice.
  test::must(crm_sync::fail_outbox_row(conn(), sent, "The stage was not renamed at the centre", "Taken.", 12));
  EXPECT_TRUE(outbox_row("stages", 3).is_null());
  // The query helper returns a column named data_json parsed and under the name "data", which is
  // why the checks below use the shorter name. The highest seq is the latest event.
  const Json event = query("SELECT kind, title, body, lead_id, user_id, data_json FROM events ORDER BY seq DESC")[0];
  EXPECT_EQ(event["kind"], "sync.failed");
  EXPECT_EQ(event["title"], "The stage was not renamed at the centre");
  EXPECT_EQ(event["body"], "Taken.");
  EXPECT_EQ(event["lead_id"], 12);
  EXPECT_TRUE(event["user_id"].is_null());
  EXPECT_EQ(event["data"], Json::object());
  EXPECT_EQ(count("SELECT COUNT(*) FROM notices WHERE kind = 'sync.failed' AND user_id IS NULL"), 1);

  // With no change in between, the times agree and the drop takes exactly one row.
  const OutboxRow current = queue("stages", 4, "2026-01-01T00:00:00.000");
  EXPECT_EQ(test::must(crm_sync::drop_outbox_row(conn(), current)), 1);
}

TEST_F(OutboxBookkeeping, ServerCopiesReadAsObjectsAndPendingChangesAreSeen) {
  EXPECT_EQ(test::must(crm_sync::load_server_copy(conn(), "stages", 5)), Json::object());
  // A stored copy that is not an object, here a list, reads back as an empty object, just like a
  // copy that was never saved. Callers can look up members without checking the type first.
  test::must(crm_sync::save_server_copy(conn(), "stages", 5, Json{1, 2}));
  EXPECT_EQ(test::must(crm_sync::load_server_copy(conn(), "stages", 5)), Json::object());
  test::must(crm_sync::save_server_copy(conn(), "stages", 5, Json{{"name", "New"}, {"position", 10}}));
  EXPECT_EQ(test::must(crm_sync::load_server_copy(conn(), "stages", 5)), (Json{{"name", "New"}, {"position", 10}}));
  EXPECT_EQ(query("SELECT server_json FROM sync_meta")[0]["server"].dump(), R"({"name":"New","position":10})");

  EXPECT_FALSE(test::must(crm_sync::has_pending_change(conn(), "leads", 9)));
  queue("leads", 9, "2026-01-01T00:00:00.000");
  EXPECT_TRUE(test::must(crm_sync::has_pending_change(conn(), "leads", 9)));
}

TEST_F(OutboxBookkeeping, IsLinkedFollowsSyncControl) {
  EXPECT_TRUE(crm_sync::is_linked(conn()));
  run("UPDATE sync_control SET active = 0 WHERE id = 1");
  EXPECT_FALSE(crm_sync::is_linked(conn()));
}

class CentreRequest : public test::LinkedDesk {};

TEST_F(CentreRequest, MapsNoAnswerAndEndedSessionsAndPassesEveryOtherStatus) {
  // Refusals such as 403 or 500 are still answers, so they arrive as an ok result with their
  // status kept. Callers have to look at the status themselves.
  for (const int status : {200, 403, 404, 409, 422, 500}) {
    SCOPED_TRACE(status);
    centre.script("PATCH", "/crm/stages/4/", Reply::refusal(status, "x", "Server words."));
    const auto reply = crm_sync::centre_request(*app, std::nullopt, "PATCH", "/crm/stages/4/", {}, Json{{"a", 1}});
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.value().status, status);
  }
  // A 401 is the exception: it becomes an error with a fixed sentence in place of the server's
  // words, and the stored key is removed.
  centre.script("GET", "/desk/session/", Reply::refusal(401, "expired", "Token expired."));
  const auto ended = crm_sync::centre_get(*app, "/desk/session/");
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().failure().text(), "unauthorized: Your session with the centre has ended. Sign in again.");
  EXPECT_TRUE(ended.error().ended_session());
  EXPECT_FALSE(centre::has_any_key(*app));  // the refused key is gone

  // With no key held, the client answers for the centre with the same error.
  const std::size_t asked = centre.requests().size();
  const auto keyless = crm_sync::centre_get(*app, "/desk/session/");
  ASSERT_FALSE(keyless.ok());
  EXPECT_EQ(keyless.error().printed(),
            R"(Failed("unauthorized: Your session with the centre has ended. Sign in again."))");
  // The count of requests has not moved, which proves the second answer was made locally and
  // nothing was sent.
  EXPECT_EQ(centre.requests().size(), asked);

  // A key is needed again here. Without one the client would give the ended-session error before
  // connecting, and the dropped connection would never be reached.
  give_key(1, "key-2");
  centre.script("GET", "/desk/session/", Reply{.drop = true});
  const auto dropped = crm_sync::centre_get(*app, "/desk/session/");
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(dropped.error().is_offline());
  EXPECT_EQ(dropped.error().printed(), "Offline");

  // A centre that cannot be reached at all gives the same offline error as one that drops the
  // connection.
  centre.stop();
  EXPECT_TRUE(crm_sync::centre_get(*app, "/desk/session/").error().is_offline());
}

}  // namespace
