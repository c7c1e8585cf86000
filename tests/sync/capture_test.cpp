// Capturing local changes in the outbox: the triggers and the pull transaction.
#include <gtest/gtest.h>

#include "db/transaction.hpp"
#include "insight/centre_statistics.hpp"
#include "support/statement_plans.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/internal.hpp"
#include "sync/sync.hpp"

namespace {

using db::Json;

// The rows are inserted while capture is off and sync_control is activated last, so every test
// starts linked with an empty outbox.
class Capture : public ::testing::Test {
 protected:
  Capture() {
    run("INSERT INTO stages (id, key, name, position) VALUES (1, 'new', 'New', 10)");
    run(R"sql(INSERT INTO leads (id, full_name, stage_id, phone, created_at, updated_at, stage_changed_at)
              VALUES (1, 'Ann', 1, '+998901112233', 'x', 'x', 'x'))sql");
    // One user without a centre id and one with: only changes to the linked one are to be queued.
    run(R"sql(INSERT INTO users (id, username, password_hash, full_name, created_at, external_id)
              VALUES (1, 'local', '', 'Local', 'x', NULL), (2, 'linked', '', 'Linked', 'x', 'staff:2'))sql");
    // Has to stay the last statement here; switched on earlier, it would let the seeded rows queue
    // themselves.
    run("UPDATE sync_control SET active = 1 WHERE id = 1");
  }
  void run(std::string_view sql) { test::must(db::execute_sql(*conn, sql)); }
  // Leaves out the at column, which depends on the clock, and sorts by table and row so that whole
  // results can be compared. Tests about versions read at on their own.
  Json outbox() {
    return test::must(db::query_json(*conn,
                                     "SELECT tbl, row_id, ext, deleted, attempts, next_try_at FROM sync_outbox "
                                     "ORDER BY tbl, row_id"));
  }
  // Initialised before the constructor body runs, so the connection is already open for the
  // inserts above.
  std::unique_ptr<db::Connection> conn = test::fresh_workspace();
};

// 38 that queue changes and one that wakes a lead's waiting rows, in the
// workspace; the two that stamp the acting person on the connection alone.
TEST(OutboxTriggers, ThirtyNineAfterTwoStarts) {
  auto conn = test::fresh_workspace();
  // The second start on the same connection: installing again must neither fail on existing
  // triggers nor add more of them.
  test::must(crm_sync::install(*conn));
  const Json triggers =
      test::must(db::query_json(*conn, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'sync_%'"));
  EXPECT_EQ(triggers.size(), 39u);
  // Temporary triggers belong to the connection and vanish when it closes, so SQLite lists them in
  // sqlite_temp_master, not in sqlite_master.
  EXPECT_EQ(
      test::must(db::query_json(*conn, "SELECT name FROM sqlite_temp_master WHERE type = 'trigger' ORDER BY name")),
      Json::parse(R"([{"name":"sync_outbox_acting_ins"},{"name":"sync_outbox_acting_upd"}])"));
  // One trigger is pinned word for word as a sample of the generated text, so a change to the
  // shared template shows up here.
  const Json stage_delete =
      test::must(db::query_json(*conn, "SELECT sql FROM sqlite_master WHERE name = 'sync_stages_del'"));
  // The trigger fires only when linked and not pulling. On a second change of the same row, at
  // must grow: a later clock wins, otherwise the old value gets one millisecond, written as 0.001
  // / 86400.0 because julianday counts days. If the old value is no time, strftime gives NULL and
  // COALESCE takes the new one. The retry fields are cleared, and a known author is not lost to a
  // NULL.
  EXPECT_EQ(stage_delete[0]["sql"],
            "CREATE TRIGGER sync_stages_del AFTER DELETE ON stages WHEN (SELECT active = 1 AND pulling = 0 FROM "
            "sync_control WHERE id = 1) BEGIN INSERT INTO sync_outbox (tbl, row_id, ext, deleted, at, attempts, "
            "author_id) VALUES ('stages', OLD.id, OLD.external_id, 1, strftime('%Y-%m-%dT%H:%M:%f', 'now'), 0, NULL) "
            "ON CONFLICT (tbl, row_id) DO UPDATE SET ext = excluded.ext, deleted = excluded.deleted, "
            "at = CASE WHEN excluded.at > sync_outbox.at THEN excluded.at "
            "ELSE COALESCE(strftime('%Y-%m-%dT%H:%M:%f', julianday(sync_outbox.at) + 0.001 / 86400.0), "
            "excluded.at) END, "
            "attempts = 0, next_try_at = NULL, last_error = NULL, author_id = COALESCE(excluded.author_id, "
            "sync_outbox.author_id); END");
}

// Storing a lead's centre id runs this trigger once per lead: during a first
// pull that is tens of thousands of times, so each of its statements must find
// the lead's rows through indexes, never by walking the outbox or a table,
// also under the statistics of a 100,000-lead centre.
TEST(OutboxTriggers, ALeadsCentreIdWakesItsRowsThroughIndexes) {
  auto conn = test::fresh_workspace();
  test::must(crm_sync::install(*conn));
  // The planner chooses by table statistics, so an almost empty database could show a plan that a
  // large one would not use.
  test::use_statistics(*conn, test::kCentre100kSampled);
  // The statements come from the installed trigger, not from a copy in the test, so the plans are
  // those of what really runs.
  std::string body =
      test::must(db::query_text(*conn, "SELECT sql FROM sqlite_master WHERE name = 'sync_leads_known'")).value_or("");
  // Skips the five letters of BEGIN, leaving the statements that follow it.
  body = body.substr(body.find("BEGIN") + 5);
  // Searches from the back, so that an END inside a statement, as in a CASE, is not taken for the
  // trigger's own.
  body = body.substr(0, body.rfind("END"));
  // NEW exists only inside a trigger, so each six-character NEW.id becomes the literal 1 before
  // the statement is planned alone. The literal does not contain the searched text, so the loop
  // comes to an end.
  for (std::size_t at = body.find("NEW.id"); at != std::string::npos; at = body.find("NEW.id"))
    body.replace(at, 6, "1");
  std::vector<std::string> plans;
  // Cuts at every semicolon. This holds only while no statement has a semicolon inside a string;
  // text after the last semicolon is ignored.
  for (std::size_t start = 0, end; (end = body.find(';', start)) != std::string::npos; start = end + 1)
    plans.push_back(test::plan_of(*conn, body.substr(start, end - start)));
  // The outbox is reached by table and row id together, through the index behind its uniqueness. A
  // SCAN here would walk the whole outbox once per lead.
  const std::string wake =
      "SEARCH sync_outbox USING INDEX sqlite_autoindex_sync_outbox_1 (tbl=? AND row_id=?) | "
      "LIST SUBQUERY 1 | ";
  // One statement each for tasks, activities and calls, in the trigger's order. COVERING means the
  // index alone answers the subquery and the table itself is not read.
  EXPECT_EQ(plans,
            (std::vector<std::string>{wake + "SEARCH tasks USING COVERING INDEX tasks_lead (lead_id=?)",
                                      wake + "SEARCH activities USING COVERING INDEX activities_lead (lead_id=?)",
                                      wake + "SEARCH calls USING COVERING INDEX calls_lead_user (lead_id=?)"}));
}

// An empty array expects that the write queues nothing; a null expectation marks a case whose
// effect is checked after the loop.
TEST_F(Capture, EachWriteLeavesTheRowsItShould) {
  struct Case {
    const char* name;
    const char* write;
    Json expect;  // [tbl, row_id, ext, deleted] of every outbox row
  };
  // The order matters for two cases. The working_hours row inserted here is updated after the
  // loop, and the last case only gives the stage its centre id, so that the deletion further down
  // has an id to carry.
  const Case cases[] = {
      {"a lead's score alone", "UPDATE leads SET score = 80, temperature = 'hot' WHERE id = 1", Json::array()},
      {"a lead's contact times", "UPDATE leads SET last_contact_at = 'y', updated_at = 'y' WHERE id = 1",
       Json::array()},
      {"a lead's phone", "UPDATE leads SET phone = '+998909998877' WHERE id = 1", {{"leads", 1, nullptr, 0}}},
      {"working hours", R"(INSERT INTO settings (key, value_json) VALUES ('working_hours', '{}'))", nullptr},
      {"the interface language", R"(INSERT INTO settings (key, value_json) VALUES ('ui_language', '"ru"'))",
       Json::array()},
      {"an inbound message",
       "INSERT INTO messages (lead_id, channel, direction, body, created_at) VALUES (1, 'sms', 'in', 'Hi', 'x')",
       Json::array()},
      {"an outgoing message",
       "INSERT INTO messages (id, lead_id, channel, direction, body, created_at) VALUES (5, 1, 'sms', 'out', 'Hi', "
       "'x')",
       {{"messages", 5, nullptr, 0}}},
      {"a note on the timeline",
       "INSERT INTO activities (id, lead_id, kind, created_at) VALUES (9, 1, 'note', 'x')",
       {{"activities", 9, nullptr, 0}}},
      {"a local user's goal", "UPDATE users SET daily_call_goal = 40 WHERE id = 1", Json::array()},
      {"a linked user's goal", "UPDATE users SET monthly_enrol_goal = 20 WHERE id = 2", {{"users", 2, nullptr, 0}}},
      {"a linked user's name", "UPDATE users SET full_name = 'Other' WHERE id = 2", Json::array()},
      {"a linked stage removed", "UPDATE stages SET external_id = '42' WHERE id = 1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case queued, so each expectation covers one write.
    run("DELETE FROM sync_outbox");
    run(c.write);
    if (c.expect.is_null()) continue;  // checked below
    Json rows = Json::array();
    // Turns each row into a short list, leaving out the retry columns that no case here affects.
    for (const Json& row : outbox()) rows.push_back({row["tbl"], row["row_id"], row["ext"], row["deleted"]});
    EXPECT_EQ(rows, c.expect);
  }
  run("DELETE FROM sync_outbox");
  run(R"(UPDATE settings SET value_json = '{"mon":[]}' WHERE key = 'working_hours')");
  const Json setting = outbox();
  ASSERT_EQ(setting.size(), 1u);
  EXPECT_EQ(setting[0]["tbl"], "settings");
  EXPECT_EQ(setting[0]["ext"], "working_hours");
  // A setting is identified by a text key, so the outbox stores SQLite's rowid as row_id and the
  // key as ext.
  EXPECT_EQ(setting[0]["row_id"],
            test::must(db::query_i64(*conn, "SELECT rowid FROM settings WHERE key = 'working_hours'")));

  run("DELETE FROM sync_outbox");
  // The lead goes before the stage because its stage_id still points there.
  run("DELETE FROM leads WHERE id = 1");
  run("DELETE FROM stages WHERE id = 1");
  // The rows are gone, so a deletion has to carry the centre id with it: the stage's '42' was
  // copied from the old row, and the lead never had one. The message and activity stored for this
  // lead leave no rows of their own.
  EXPECT_EQ(outbox(), (Json{{{"tbl", "leads"},
                             {"row_id", 1},
                             {"ext", nullptr},
                             {"deleted", 1},
                             {"attempts", 0},
                             {"next_try_at", nullptr}},
                            {{"tbl", "stages"},
                             {"row_id", 1},
                             {"ext", "42"},
                             {"deleted", 1},
                             {"attempts", 0},
                             {"next_try_at", nullptr}}}));
}

TEST_F(Capture, ANewChangeReplacesAWaitingRowWhole) {
  run(R"sql(INSERT INTO tasks (id, lead_id, assignee_id, title, due_at, created_at)
            VALUES (3, 1, 1, 'Call', '2026-01-01T00:00:00Z', 'x'))sql");
  // Puts the queued insert in the state of a row that failed twice and is not due for a very long
  // time.
  run("UPDATE sync_outbox SET attempts = 2, next_try_at = '2999-01-01T00:00:00Z', last_error = 'busy: x'");
  run("UPDATE tasks SET title = 'Call back' WHERE id = 3");
  const Json rows = outbox();
  // Still one row: the update met the waiting insert on its table and row id and took its place.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["attempts"], 0);
  // Kept, the old retry time would hold back the new change as well.
  EXPECT_TRUE(rows[0]["next_try_at"].is_null());
  const Json at = test::must(db::query_json(*conn, "SELECT at FROM sync_outbox"));
  EXPECT_EQ(at[0]["at"].get<std::string>().size(), 23u);  // YYYY-MM-DDTHH:MM:SS.SSS
}

// A sender settles the version it sent; a change made in the same millisecond
// must still be a later version, or it would be settled unsent.
TEST_F(Capture, AChangeInTheSameMillisecondIsStillALaterVersion) {
  run(R"sql(INSERT INTO tasks (id, lead_id, assignee_id, title, due_at, created_at)
            VALUES (3, 1, 1, 'Call', '2026-01-01T00:00:00Z', 'x'))sql");
  run("UPDATE sync_outbox SET at = '2999-01-01T00:00:00.998'");  // as if the clock had not moved on
  // Each step adds one millisecond to a version far ahead of the clock. The second has to carry:
  // .999 becomes the next full second, not .1000.
  const std::vector<std::string> expected = {"2999-01-01T00:00:00.999", "2999-01-01T00:00:01.000"};
  for (const std::string& version : expected) {
    run("UPDATE tasks SET title = title || '!' WHERE id = 3");
    EXPECT_EQ(test::must(db::query_text(*conn, "SELECT at FROM sync_outbox")), version);
  }
  // A version that is not a time at all never stops the change from being queued.
  run("UPDATE sync_outbox SET at = 'x'");
  run("UPDATE tasks SET title = title || '!' WHERE id = 3");
  // Twenty-three characters is a full timestamp, so the unusable 'x' was replaced by the present
  // time.
  EXPECT_EQ(test::must(db::query_text(*conn, "SELECT at FROM sync_outbox")).value_or("").size(), 23u);
}

// With active at 0 neither an update nor an insert is queued; the flag is tested when the trigger
// fires, so the triggers themselves stay installed.
TEST_F(Capture, NothingIsCapturedWhileUnlinked) {
  run("UPDATE sync_control SET active = 0 WHERE id = 1");
  run("UPDATE leads SET phone = '1' WHERE id = 1");
  run("INSERT INTO stages (key, name) VALUES ('x', 'X')");
  EXPECT_EQ(outbox(), Json::array());
}

// Read through the same connection, so it sees the flag inside a transaction that is still open.
std::int64_t pulling(db::Connection& conn) {
  return test::must(db::query_i64(conn, "SELECT pulling FROM sync_control WHERE id = 1"));
}

// What comes from the centre must not be queued to go back there. The pulling flag silences the
// triggers, and it has to be 0 again afterwards or later local changes would be lost.
TEST_F(Capture, PullTransactionsWriteQuietlyAndPutTheFlagBack) {
  test::must(crm_sync::in_pull_transaction(*conn, [&]() -> db::Result<void> {
    EXPECT_EQ(pulling(*conn), 1);
    CRM_TRY(db::execute_sql(*conn, "UPDATE leads SET phone = '2' WHERE id = 1"));
    // Nested: the flag stays set until the outer transaction ends.
    CRM_TRY(crm_sync::in_pull_transaction(*conn, [&]() -> db::Result<void> {
      CRM_TRY(db::execute_sql(*conn, "INSERT INTO stages (key, name) VALUES ('y', 'Y')"));
      return {};
    }));
    // The inner call has finished here. Had it cleared the flag, the rest of the outer pull would
    // be captured as local changes.
    EXPECT_EQ(pulling(*conn), 1);
    return {};
  }));
  EXPECT_EQ(pulling(*conn), 0);
  EXPECT_EQ(outbox(), Json::array());
  // The empty outbox alone could also mean that nothing was written; this shows the update was
  // committed.
  EXPECT_EQ(test::must(db::query_text(*conn, "SELECT phone FROM leads WHERE id = 1")), "2");
}

// Here the pull opened the transaction itself, so it must also roll it back when the work returns
// an error.
TEST_F(Capture, AFailedTopLevelPullLeavesNothingBehind) {
  const auto failed = crm_sync::in_pull_transaction(*conn, [&]() -> db::Result<void> {
    CRM_TRY(db::execute_sql(*conn, "UPDATE leads SET phone = '3' WHERE id = 1"));
    return db::invalid("The centre sent nonsense.");
  });
  EXPECT_EQ(test::error_of(failed), "invalid: The centre sent nonsense.");
  EXPECT_EQ(pulling(*conn), 0);
  // The seeded number is back, so the update made before the error was undone.
  EXPECT_EQ(test::must(db::query_text(*conn, "SELECT phone FROM leads WHERE id = 1")), "+998901112233");
  EXPECT_FALSE(db::in_open_transaction(*conn));
}

TEST_F(Capture, AFailedNestedPullLeavesTheOwnerToDecide) {
  // Opened by the test, so the pull joins a transaction it does not own.
  run("BEGIN");
  run("UPDATE leads SET phone = '4' WHERE id = 1");  // captured: the flag is 0 here
  const auto failed = crm_sync::in_pull_transaction(*conn, [&]() -> db::Result<void> {
    CRM_TRY(db::execute_sql(*conn, "UPDATE leads SET full_name = 'Bea' WHERE id = 1"));
    return db::invalid("Half done.");
  });
  EXPECT_EQ(test::error_of(failed), "invalid: Half done.");
  EXPECT_TRUE(db::in_open_transaction(*conn));  // no ROLLBACK ran
  // The flag is put back on failure too, even though no rollback does it.
  EXPECT_EQ(pulling(*conn), 0);
  run("COMMIT");
  // The half-done name change survives the commit: undoing it was the owner's choice, and this
  // owner commits.
  EXPECT_EQ(test::must(db::query_text(*conn, "SELECT full_name FROM leads WHERE id = 1")), "Bea");
  // The phone change captured before the pull is still waiting to be sent.
  EXPECT_EQ(outbox().size(), 1u);
}

}  // namespace
