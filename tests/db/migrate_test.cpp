/*
 * Runs the schema migration against in-memory databases and reads the result back through column
 * lists, sqlite_master and stored settings. Most cases start from the bare workspace schema with
 * one lead in it, then add the rows whose treatment they check. They cover what is added and in
 * which order, what a second run or a run after a partial one does, how the workspace mode is
 * settled, and how an error ends the pass. Each test or table case opens its own connection, so
 * nothing carries over between them.
 */
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;

// A workspace as an older program left it: the schema text only, with data.
std::unique_ptr<db::Connection> old_workspace() {
  auto conn = test::must(db::open_memory());
  test::must(db::execute_batch(*conn, db::workspace_schema()));
  // The first lead takes id 1. The called-out test relies on this when its calls name leads 1, 2
  // and 3.
  test::must(db::execute_sql(*conn, R"sql(
    INSERT INTO leads (full_name, stage_id, created_at, updated_at, stage_changed_at)
    VALUES ('Old lead', 1, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z'))sql"));
  return conn;
}

// A workspace with a user and no stored mode is given one by the migration, so a test calls this
// when it needs that branch to run.
void add_user(db::Connection& conn) {
  test::must(db::execute_sql(conn, R"sql(
    INSERT INTO users (username, password_hash, full_name, created_at)
    VALUES ('aziza', 'x', 'Aziza', '2025-01-01T00:00:00Z'))sql"));
}

// SQLite appends an added column at the end of its table, so the last n names show what the
// migration added and in what order. The value n must not exceed the number of columns, or the
// range would start before the vector does.
std::vector<std::string> tail(const std::vector<std::string>& columns, std::size_t n) {
  return {columns.end() - static_cast<long>(n), columns.end()};
}

TEST(Migrate, AddsTheLinkColumnsAndIndexes) {
  auto conn = old_workspace();
  test::must(db::migrate_schema(*conn));
  EXPECT_EQ(tail(test::must(db::table_columns(*conn, "users")), 1), std::vector<std::string>{"external_id"});
  // Order counts here as well as presence: adding the same six columns in another sequence fails
  // the comparison.
  EXPECT_EQ(tail(test::must(db::table_columns(*conn, "leads")), 6),
            (std::vector<std::string>{"next_action_at", "student_id", "server_version", "history_synced_at",
                                      "app_contact_id", "called_out"}));
  EXPECT_EQ(tail(test::must(db::table_columns(*conn, "calls")), 2),
            (std::vector<std::string>{"external_id", "server_transcript"}));
  // An index name is unique within a database, so a count of 6 for six listed names means that
  // each one exists.
  EXPECT_EQ(test::must(db::query_i64(*conn,
                                     "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                                     "('leads_external','users_external','tasks_external',"
                                     "'activities_external','calls_external','messages_external')")),
            6);
  // The row written before the migration must still be there with its name unchanged.
  EXPECT_EQ(test::must(db::query_text(*conn, "SELECT full_name FROM leads")), std::optional<std::string>("Old lead"));
}

// Each lead learns whether the desk has finished an outgoing call to it from
// the calls an older program stored: a live call or an incoming one is none.
TEST(Migrate, GivesEveryLeadItsCalledOutFlag) {
  auto conn = old_workspace();
  // Lead 1 has a finished outgoing call (busy) beside a live one, which has no outcome yet. Lead 2
  // has only a live outgoing call, and lead 3 has an outcome but on an incoming call. Only lead 1
  // meets both conditions, hence 1:1 2:0 3:0.
  test::must(db::execute_batch(*conn, R"sql(
    INSERT INTO leads (full_name, stage_id, created_at, updated_at, stage_changed_at) VALUES
      ('Live only', 1, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z'),
      ('Incoming only', 1, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
    INSERT INTO calls (lead_id, user_id, direction, started_at, outcome) VALUES
      (1, 1, 'out', '2025-01-02T00:00:00Z', 'busy'), (1, 1, 'out', '2025-01-03T00:00:00Z', NULL),
      (2, 1, 'out', '2025-01-02T00:00:00Z', NULL), (3, 1, 'in', '2025-01-02T00:00:00Z', 'interested');)sql"));
  test::must(db::migrate_schema(*conn));
  EXPECT_EQ(test::must(db::query_text(*conn, "SELECT group_concat(id || ':' || called_out, ' ') FROM leads")),
            std::optional<std::string>("1:1 2:0 3:0"));
}

TEST(Migrate, SecondRunChangesNothing) {
  auto conn = old_workspace();
  // With a user present the first run stores a workspace mode, so the settings compared below hold
  // a row that a second run could disturb.
  add_user(*conn);
  test::must(db::migrate_schema(*conn));
  // The sql column holds each table's and index's full definition, so a changed column shows up
  // here as well as a new or missing object.
  const Json before = test::must(db::query_json(*conn, "SELECT type, name, sql FROM sqlite_master ORDER BY name"));
  const Json settings_before = test::must(db::query_json(*conn, "SELECT * FROM settings"));
  test::must(db::migrate_schema(*conn));
  EXPECT_EQ(test::must(db::query_json(*conn, "SELECT type, name, sql FROM sqlite_master ORDER BY name")), before);
  EXPECT_EQ(test::must(db::query_json(*conn, "SELECT * FROM settings")), settings_before);
}

TEST(Migrate, FinishesAPartialEarlierRun) {
  auto conn = old_workspace();
  // Adds one of the migration's columns by hand, which is the state a run stopped early would
  // leave.
  test::must(db::add_column_if_missing(*conn, "users", "external_id", "TEXT"));
  test::must(db::migrate_schema(*conn));
  const auto users = test::must(db::table_columns(*conn, "users"));
  EXPECT_EQ(std::count(users.begin(), users.end(), "external_id"), 1);
  // The column on stages shows that the run went on to other work after meeting the one already in
  // place.
  EXPECT_EQ(tail(test::must(db::table_columns(*conn, "stages")), 1), std::vector<std::string>{"external_id"});
}

// The outbox is the centre sync's, which makes its tables itself: the
// migration leaves none behind for it.
TEST(Migrate, LeavesTheOutboxToTheSync) {
  auto conn = old_workspace();
  test::must(db::migrate_schema(*conn));
  // The escape makes the underscore literal. Unescaped, LIKE would let it stand for any single
  // character and match names such as syncs.
  EXPECT_EQ(test::must(db::query_json(*conn, R"sql(
              SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'sync\_%' ESCAPE '\')sql")),
            Json::parse(R"([{"name":"sync_control"}])"));
}

TEST(Migrate, SettlesTheWorkspaceMode) {
  const struct {
    const char* name;
    bool has_user;
    const char* stored;  // raw value_json, or null for no row
    // An absent optional means no row at all, while Json(nullptr) means a row that holds JSON
    // null. The cases need the two kept apart.
    std::optional<Json> expect;
  } cases[] = {
      {"staff but no mode", true, nullptr, Json("sample")},
      {"staff and mode new", true, R"("new")", Json("new")},
      {"staff and mode null", true, "null", Json(nullptr)},
      {"no staff, no mode", false, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = old_workspace();
    if (c.has_user) add_user(*conn);
    // A null pointer leaves the row out. The text "null" is a real pointer and stores a row, which
    // the migration must then leave as it is.
    if (c.stored)
      test::must(
          db::execute_sql(*conn, "INSERT INTO settings (key, value_json) VALUES ('workspace_mode', ?1)", {c.stored}));
    test::must(db::migrate_schema(*conn));
    EXPECT_EQ(db::stored_setting(*conn, "workspace_mode"), c.expect);
  }
}

TEST(Migrate, StopsAtTheFirstFailureWithItsText) {
  // Built by hand without the workspace schema, so leads and calls do not exist. Altering either
  // before stages would give a missing table error instead of the expected text.
  auto conn = test::must(db::open_memory());
  test::must(db::execute_batch(*conn, "CREATE TABLE users (id INTEGER)"));
  // A view named like a table cannot be altered: the pass must stop with the statement's error.
  test::must(db::execute_batch(*conn, "CREATE VIEW stages AS SELECT 1 AS id"));
  EXPECT_EQ(test::error_of(db::migrate_schema(*conn)), "error: Cannot add a column to a view");
}

}  // namespace
