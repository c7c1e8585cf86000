// The sample reset on a workspace: what it empties, what it keeps, its
// sameness for one moment, and that a failure anywhere changes nothing.
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "seed/seed.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;

// Runs seed::reset_sample on a fresh workspace and checks the tables by counts, by chosen settings
// or against an earlier snapshot. The fixture holds the clock at kNow for the whole test, so
// repeated resets see the same moment and can be compared row by row.
constexpr std::int64_t kNow = 1797144780;  // 2026-12-13T06:53:00Z, a Sunday noon locally

struct SampleReset : ::testing::Test {
  std::unique_ptr<db::Connection> conn = test::fresh_workspace_without_outbox();
  // The workspace is already open when this body runs, since conn is initialised first; the
  // destructor releases the clock so that later tests are not held at kNow.
  SampleReset() { db::fix_clock(kNow); }
  ~SampleReset() override { db::fix_clock(std::nullopt); }

  std::int64_t count(std::string_view sql) { return test::must(db::query_i64(*conn, sql)); }
  Json rows(std::string_view sql) { return test::must(db::query_json(*conn, sql)); }
  void run(std::string_view sql) { test::must(db::execute_batch(*conn, sql)); }
  // Rows are ordered so that equal content compares equal. Users are read by chosen columns and
  // last_score_pass is left out, so differences there do not count.
  Json snapshot() {
    return {{"users", rows("SELECT id, username, full_name, role FROM users ORDER BY id")},
            {"leads", rows("SELECT * FROM leads ORDER BY id")},
            {"calls", rows("SELECT * FROM calls ORDER BY id")},
            {"activities", rows("SELECT * FROM activities ORDER BY id")},
            {"tasks", rows("SELECT * FROM tasks ORDER BY id")},
            {"runs", rows("SELECT * FROM automation_runs ORDER BY id")},
            {"campaigns", rows("SELECT * FROM campaigns ORDER BY id")},
            {"messages", rows("SELECT * FROM messages ORDER BY id")},
            {"notices", rows("SELECT * FROM notices ORDER BY id")},
            {"automations", rows("SELECT * FROM automations ORDER BY id")},
            {"settings", rows("SELECT key, value_json FROM settings WHERE key <> 'last_score_pass' ORDER BY key")}};
  }
};

TEST_F(SampleReset, BuildsTheCentreWithItsSettingsAndFreshNumbering) {
  // Plants rows from before the reset: the user and the event must go, while the session count
  // must still be one afterwards.
  run(R"sql(
    INSERT INTO users (username, password_hash, full_name, created_at) VALUES ('old', 'x', 'Old', 'x');
    INSERT INTO events (kind, title, body, notify, data_json, at) VALUES ('lead.created', 'old', '', 0, '{}', 'x');
    INSERT INTO sessions (token, user_id, created_at) VALUES ('t', 1, 'x');)sql");
  test::must(seed::reset_sample(*conn));
  const struct {
    const char* sql;
    std::int64_t expect;
  } cases[] = {
      {"SELECT COUNT(*) FROM users", 6},
      {"SELECT MIN(id) FROM users", 1},
      {"SELECT COUNT(*) FROM users WHERE username = 'old'", 0},
      {"SELECT COUNT(*) FROM stages", 7},
      {"SELECT COUNT(*) FROM sources", 9},
      {"SELECT COUNT(*) FROM courses", 9},
      {"SELECT COUNT(*) FROM scripts", 5},
      {"SELECT COUNT(*) FROM templates", 15},
      {"SELECT COUNT(*) FROM automations", 7},
      {"SELECT COUNT(*) FROM campaigns", 5},
      {"SELECT COUNT(*) FROM events", 0},
      {"SELECT COUNT(*) FROM sessions", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(count(c.sql), c.expect);
  }
  EXPECT_EQ(rows("SELECT key, value_json FROM settings WHERE key IN "
                 "('is_demo', 'demo_activity', 'demo_speed', 'centre_name', 'branch') ORDER BY key"),
            Json::parse(R"([{"key":"branch","value":"Chilonzor branch"},{"key":"centre_name","value":"Tavrin Academy"},
                            {"key":"demo_activity","value":true},{"key":"demo_speed","value":60},
                            {"key":"is_demo","value":true}])"));
}

TEST_F(SampleReset, KeepsTheCentreNameAndBranchTheUserChose) {
  // The branch is a JSON number on purpose: a value already there is kept as it is, whatever its
  // type.
  run(R"sql(INSERT INTO settings (key, value_json) VALUES ('centre_name', '"Nur school"'), ('branch', '7');)sql");
  test::must(seed::reset_sample(*conn));
  EXPECT_EQ(rows("SELECT key, value_json FROM settings WHERE key IN ('centre_name', 'branch') ORDER BY key"),
            Json::parse(R"([{"key":"branch","value":7},{"key":"centre_name","value":"Nur school"}])"));
}

TEST_F(SampleReset, SettlesTheDerivedCounters) {
  test::must(seed::reset_sample(*conn));
  // Counts the templates that disagree with their messages, so 0 means every counter matches.
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates WHERE usage_count <> "
                  "(SELECT COUNT(*) FROM messages WHERE messages.template_id = templates.id)"),
            0);
  // IS NOT also catches a last_run_at that is null, which <> would pass over. Automations without
  // runs are left out, as they have no latest start to compare.
  EXPECT_EQ(count("SELECT COUNT(*) FROM automations a WHERE EXISTS (SELECT 1 FROM automation_runs r "
                  "WHERE r.automation_id = a.id) AND a.last_run_at IS NOT "
                  "(SELECT MAX(started_at) FROM automation_runs r WHERE r.automation_id = a.id)"),
            0);
}

TEST_F(SampleReset, TheSameMomentGivesTheSameCentre) {
  test::must(seed::reset_sample(*conn));
  const Json first = snapshot();
  // The second reset works on a filled workspace, and the snapshot includes ids, so numbering must
  // start over too.
  test::must(seed::reset_sample(*conn));
  EXPECT_EQ(snapshot(), first);
}

TEST_F(SampleReset, AFailureAnywhereLeavesTheWorkspaceAsItWas) {
  test::must(seed::reset_sample(*conn));
  // Sets a value that a reset would turn back to true. The clock is fixed, so without this change
  // a reset that went through would give the same snapshot as one that was undone.
  run("INSERT INTO settings (key, value_json) VALUES ('is_demo', 'false') "
      "ON CONFLICT (key) DO UPDATE SET value_json = excluded.value_json");
  const Json before = snapshot();

  run("CREATE TEMP TRIGGER no_campaigns BEFORE INSERT ON campaigns BEGIN SELECT RAISE(ABORT, 'closed'); END");
  const std::string failed = test::error_of(seed::reset_sample(*conn));
  EXPECT_TRUE(failed.starts_with("error: closed")) << failed;
  EXPECT_EQ(snapshot(), before);
  // Removed so that the next reset can fail only through its callback.
  run("DROP TRIGGER no_campaigns");

  // The second way to fail: the callback given to the reset returns an error itself, with no SQL
  // statement failing. The message "late" shows that it was reached, and the reset's changes must
  // be undone all the same.
  const std::string refused = test::error_of(seed::reset_sample(
      *conn, [](db::Connection&) -> db::Result<void> { return db::app_error(db::ErrorCode::error, "late"); }));
  EXPECT_EQ(refused, "error: late");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(db::setting(*conn, "is_demo"));
}

}  // namespace
