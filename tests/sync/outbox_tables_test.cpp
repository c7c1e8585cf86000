// The outbox on a workspace: its tables and triggers are the sync's own, made
// by its installer after db's migration, on new workspaces and on those an
// older build left; and the authors the outbox gives the changes it queues.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/acting_user.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "support/process.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/sync.hpp"

namespace {

using db::Json;

const std::vector<std::string> kOutboxTables = {"sync_meta", "sync_outbox", "sync_replaced_follow_ups",
                                                "sync_request_keys", "sync_waiting_follow_ups"};

Json outbox_tables(db::Connection& conn) {
  return test::must(db::query_json(conn, R"sql(
    SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'sync\_%' ESCAPE '\'
      AND name <> 'sync_control' ORDER BY name)sql"));
}

Json names_of(const std::vector<std::string>& tables) {
  Json rows = Json::array();
  for (const std::string& table : tables) rows.push_back({{"name", table}});
  return rows;
}

std::int64_t outbox_triggers(db::Connection& conn) {
  return test::must(db::query_i64(
      conn, R"(SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'sync\_%' ESCAPE '\')"));
}

// db's migration makes none of the outbox; the installer makes all of it, and
// a second start changes nothing.
TEST(OutboxTables, AreMadeByTheSyncAfterTheMigration) {
  auto conn = test::fresh_workspace_without_outbox();
  EXPECT_EQ(outbox_tables(*conn), Json::array());
  EXPECT_EQ(outbox_triggers(*conn), 0);

  test::must(crm_sync::install(*conn));
  EXPECT_EQ(outbox_tables(*conn), names_of(kOutboxTables));
  EXPECT_EQ(outbox_triggers(*conn), 39);
  EXPECT_EQ(test::must(db::table_columns(*conn, "sync_outbox")),
            (std::vector<std::string>{"tbl", "row_id", "ext", "deleted", "at", "attempts", "next_try_at", "last_error",
                                      "author_id"}));
  EXPECT_EQ(test::must(db::table_columns(*conn, "sync_request_keys")),
            (std::vector<std::string>{"tbl", "row_id", "request", "key", "request_json", "unread_refusals"}));
  EXPECT_EQ(test::must(db::table_columns(*conn, "sync_meta")),
            (std::vector<std::string>{"tbl", "row_id", "server_json", "pulled_id", "pulled_digest"}));

  const Json before = test::must(db::query_json(*conn, "SELECT type, name, sql FROM sqlite_master ORDER BY name"));
  test::must(crm_sync::install(*conn));
  EXPECT_EQ(test::must(db::query_json(*conn, "SELECT type, name, sql FROM sqlite_master ORDER BY name")), before);
}

// An older build's outbox: no authors yet, request keys without their request,
// server copies without the record they came from.
constexpr std::string_view kOlderOutbox = R"sql(
  CREATE TABLE sync_outbox (tbl TEXT NOT NULL, row_id INTEGER NOT NULL, ext TEXT, deleted INTEGER NOT NULL DEFAULT 0,
    at TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, next_try_at TEXT, last_error TEXT,
    PRIMARY KEY (tbl, row_id));
  CREATE TABLE sync_request_keys (tbl TEXT NOT NULL, row_id INTEGER NOT NULL, request TEXT NOT NULL,
    key TEXT NOT NULL, PRIMARY KEY (tbl, row_id, request));
  INSERT INTO sync_request_keys (tbl, row_id, request, key) VALUES ('leads', 1, 'intake', 'k-1');
  CREATE TABLE sync_meta (tbl TEXT NOT NULL, row_id INTEGER NOT NULL, server_json TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY (tbl, row_id));
  INSERT INTO sync_meta (tbl, row_id, server_json) VALUES ('leads', 1, '{"version":2}');)sql";

// Changes queued before the outbox kept authors: calls, notes and messages are
// their author's own work and keep waiting for that person's key; other rows
// have no known author and go under the background key.
TEST(OutboxTables, GiveAnOlderBuildsQueuedChangesTheirAuthors) {
  auto conn = test::fresh_workspace_without_outbox();
  test::must(db::execute_batch(*conn, kOlderOutbox));
  test::must(db::execute_batch(*conn, R"sql(
    INSERT INTO calls (id, lead_id, user_id, started_at) VALUES (4, 1, 7, 'x');
    INSERT INTO activities (id, lead_id, user_id, kind, created_at) VALUES (5, 1, 8, 'note', 'x');
    INSERT INTO messages (id, lead_id, user_id, channel, direction, body, status, created_at)
      VALUES (6, 1, 9, 'sms', 'out', 'Hi', 'queued', 'x');
    INSERT INTO sync_outbox (tbl, row_id, at) VALUES
      ('calls', 4, 'v'), ('activities', 5, 'v'), ('messages', 6, 'v'), ('leads', 1, 'v'), ('calls', 40, 'v');)sql"));
  test::must(crm_sync::install(*conn));
  EXPECT_EQ(test::must(db::query_json(*conn, "SELECT tbl, row_id, author_id FROM sync_outbox ORDER BY tbl, row_id")),
            Json::parse(R"([{"tbl":"activities","row_id":5,"author_id":8},{"tbl":"calls","row_id":4,"author_id":7},
                            {"tbl":"calls","row_id":40,"author_id":null},{"tbl":"leads","row_id":1,"author_id":null},
                            {"tbl":"messages","row_id":6,"author_id":9}])"));
  EXPECT_EQ(test::must(db::query_json(*conn, "SELECT key, request_json FROM sync_request_keys")),
            Json::parse(R"([{"key":"k-1","request":null}])"));
  // The server copies stand; which record of the centre each came from is not known yet.
  EXPECT_EQ(test::must(db::query_json(*conn, "SELECT server_json, pulled_id, pulled_digest FROM sync_meta")),
            Json::parse(R"([{"server":{"version":2},"pulled_id":null,"pulled_digest":null}])"));
  EXPECT_EQ(outbox_tables(*conn), names_of(kOutboxTables));
}

// The program's connection stamps the person; a plain SQLite client (a tool, a
// script) writes to the same tables without the function, and its changes
// are queued with no author.
TEST(OutboxTables, APlainSqliteClientStillWritesToTheWorkspace) {
  const auto folder = test::temp_folder("crm-acting-user");
  const std::string path = (folder / "crm.db").string();
  auto conn = test::must(db::open_connection(path));
  test::must(db::execute_batch(*conn, db::workspace_schema()));
  test::migrate_with_outbox(*conn);
  test::must(db::execute_batch(*conn, R"sql(
    UPDATE sync_control SET active = 1 WHERE id = 1;
    INSERT INTO stages (id, key, name, position) VALUES (1, 'new', 'New', 10);
    INSERT INTO leads (id, full_name, phone, stage_id, created_at, updated_at, stage_changed_at)
      VALUES (1, 'Malika', '+998901112233', 1, 'x', 'x', 'x'), (2, 'Jasur', '+998901112244', 1, 'x', 'x', 'x');
    DELETE FROM sync_outbox;)sql"));
  {
    const db::ActingUser acting(4);
    test::must(db::execute_sql(*conn, "UPDATE leads SET note = 'by a person' WHERE id = 1"));
  }
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(plain, "UPDATE leads SET note = 'by a tool' WHERE id = 2", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(plain);
  sqlite3_close_v2(plain);
  EXPECT_EQ(test::must(db::query_json(*conn, "SELECT row_id, author_id FROM sync_outbox ORDER BY row_id")),
            Json::parse(R"([{"row_id":1,"author_id":4},{"row_id":2,"author_id":null}])"));
  conn.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
