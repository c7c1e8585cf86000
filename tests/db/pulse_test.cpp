/*
 * Checks how events, notices and activities are written to a workspace, with the clock held at one
 * instant so that stored times can be compared exactly. Each test gets a fresh workspace from the
 * fixture, writes through the event or activity calls, and reads the tables back as JSON. An event
 * adds a notice only when asked to, while an activity takes either the clock's instant or one
 * passed in.
 */
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;

struct Pulse : ::testing::Test {
  // The member initialiser for conn runs before this body, so the workspace is built before the
  // clock is fixed.
  Pulse() { db::fix_clock(db::parse_instant("2026-12-08T11:53:00Z")); }
  // The fixed clock lives outside the fixture, so it must be released here or later tests in the
  // same program would still see it.
  ~Pulse() override { db::fix_clock(std::nullopt); }
  std::unique_ptr<db::Connection> conn = test::fresh_workspace_without_outbox();
  std::int64_t count(const char* sql) { return test::must(db::query_i64(*conn, sql)); }
};

TEST_F(Pulse, QuietEventWritesOneRow) {
  EXPECT_EQ(test::must(db::emit_event(*conn, "lead.updated", "", "", 4, 2, db::Notify::no, Json::object())), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notices"), 0);
}

TEST_F(Pulse, NotifyingEventLeavesAMatchingNotice) {
  test::must(
      db::emit_event(*conn, "lead.created", "New lead", "Ali", 4, std::nullopt, db::Notify::yes, Json{{"a", 1}}));
  const Json event = test::must(db::query_one(*conn, "SELECT * FROM events"));
  const Json notice = test::must(db::query_one(*conn, "SELECT * FROM notices"));
  // The whole row is compared, so a column added to notices fails this test until it is listed.
  // Its created_at must equal the event's own instant.
  EXPECT_EQ(notice, (Json{{"id", 1},
                          {"user_id", nullptr},
                          {"kind", "lead.created"},
                          {"title", "New lead"},
                          {"body", "Ali"},
                          {"lead_id", 4},
                          {"read", false},
                          {"created_at", event["at"]}}));
  EXPECT_EQ(event["at"], "2026-12-08T11:53:00Z");
  // The data_json column comes back parsed under the key data, without its suffix.
  EXPECT_EQ(event["data"], (Json{{"a", 1}}));
}

TEST_F(Pulse, DataIsStoredAsCompactJsonText) {
  // A null value is stored as the four-letter text null, not as SQL NULL.
  test::must(db::emit_event(*conn, "x", "", "", std::nullopt, std::nullopt, db::Notify::no, Json(nullptr)));
  test::must(db::emit_event(*conn, "x", "", "", std::nullopt, std::nullopt, db::Notify::no, Json::object()));
  // The alias drops the _json suffix, so the column is returned as the stored text instead of
  // being parsed. That is what makes the compact spelling visible.
  EXPECT_EQ(test::must(db::query_json(*conn, "SELECT data_json AS raw FROM events ORDER BY seq")),
            Json::parse(R"([{"raw":"null"},{"raw":"{}"}])"));
}

TEST_F(Pulse, ActivitiesAppendWithOrWithoutAnInstant) {
  test::must(db::log_activity_now(*conn, 4, std::nullopt, "note", std::nullopt, "Note", "text", Json::object()));
  // The instant passed in is stored as given, although the fixed clock says otherwise.
  test::must(
      db::log_activity(*conn, 4, 2, "call", "out", "", "", Json{{"outcome", "interested"}}, "2026-01-01T00:00:00Z"));
  EXPECT_EQ(test::must(db::query_json(*conn,
                                      "SELECT lead_id, user_id, kind, direction, meta_json AS raw, created_at "
                                      "FROM activities ORDER BY id")),
            Json::parse(R"([{"lead_id":4,"user_id":null,"kind":"note","direction":null,"raw":"{}",
                             "created_at":"2026-12-08T11:53:00Z"},
                            {"lead_id":4,"user_id":2,"kind":"call","direction":"out","raw":"{\"outcome\":\"interested\"}",
                             "created_at":"2026-01-01T00:00:00Z"}])"));
}

}  // namespace
