/*
 * Checks the workspace schema against a real SQLite database held in memory. The fixture opens a
 * new database and applies the schema before each test, so no test sees another's rows. Tests then
 * run statements through exec, which gives back the error text, or read through rows, which
 * flattens each row to one text so that whole results compare as lists of strings. Together they
 * pin the tables and indexes, the column definitions, the defaults, and that the schema can be run
 * again on a workspace already in use.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/schema.hpp"

namespace {

// The workspace tables in the order the schema creates them. The assistant's
// text cache is absent on purpose: it is created on first use, not here.
// The centre sync's outbox tables are absent too: the sync makes them itself.
const std::vector<std::string> kTables = {
    "settings",     "users",       "sessions",        "stages",      "sources",      "courses",
    "leads",        "activities",  "tasks",           "scripts",     "calls",        "templates",
    "messages",     "automations", "automation_runs", "jobs",        "campaigns",    "ai_conversations",
    "ai_messages",  "events",      "notices",         "centre_keys", "sync_control", "desk_cache",
    "lead_threads", "recordings",  "saved_files"};

// Only the schema's own indexes; the *_external ones come from the migration pass.
const std::vector<std::string> kIndexes = {"leads_stage",     "leads_owner",     "leads_phone", "activities_lead",
                                           "activities_user", "tasks_assignee",  "calls_user",  "calls_lead",
                                           "messages_lead",   "messages_status", "jobs_due"};

class WorkspaceSchema : public ::testing::Test {
 protected:
  // The assertions stop a test before its body when the database or the schema fails, so the later
  // checks can rely on m_db.
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &m_db), SQLITE_OK);
    ASSERT_EQ(apply_schema(), "");
  }
  // Also runs after a failed SetUp. SQLite wants a handle closed even when opening it failed, and
  // closing a null one does nothing.
  void TearDown() override { sqlite3_close(m_db); }

  // Runs the schema as the start-up does, as one batch; returns the error text, "" on success.
  std::string apply_schema() { return exec(std::string(db::workspace_schema())); }

  std::string exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err);
    // The message is copied before sqlite3_free releases it. A failure can leave err null, and the
    // fallback text keeps such a failure from looking like success.
    std::string text = rc == SQLITE_OK ? "" : (err ? err : "error");
    sqlite3_free(err);
    return text;
  }

  // Every row of a query, each row's columns joined with '|' (NULL written as "NULL").
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    // ASSERT cannot be used in a function that returns a value. After a failed prepare stmt is
    // null, so the loop is skipped, and finalizing null does nothing.
    EXPECT_EQ(sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) row += '|';
        const auto* text = sqlite3_column_text(stmt, i);
        // SQLite gives a null pointer for SQL NULL. Otherwise the text belongs to the statement
        // and lasts until the next step, so it is copied here at once.
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // "type|notnull|default|pk" of one column, or "" when the table lacks it.
  std::string column(const std::string& table, const std::string& name) {
    // notnull is quoted because it is also an SQLite keyword. The default comes back as SQL
    // source, so a text default keeps its quotes, and pk is the column's place in the primary key,
    // counted from 1, or 0 outside it.
    const auto found = rows("SELECT type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table +
                            "') WHERE name = '" + name + "'");
    return found.empty() ? "" : found.front();
  }

  std::vector<std::string> objects(const char* type) {
    // Names starting with sqlite_ are left out because SQLite makes those itself, such as the
    // indexes behind UNIQUE constraints. Ordering by rowid follows the order of creation, which
    // the expected lists rely on.
    return rows(std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
                "' AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
  }

  sqlite3* m_db = nullptr;
};

// The lists are compared in full and in order, so a table or index added to the schema must be
// added to them in the same place.
TEST_F(WorkspaceSchema, CreatesExactlyTheWorkspaceTablesAndIndexes) {
  EXPECT_EQ(objects("table"), kTables);
  EXPECT_EQ(objects("index"), kIndexes);
}

// The schema runs again at each start, over live data. A row and a changed flag are put in first,
// since on an empty database a run that wiped or reset them would go unnoticed.
TEST_F(WorkspaceSchema, SecondRunChangesNothing) {
  ASSERT_EQ(exec("INSERT INTO settings (key, value_json) VALUES ('mode', '\"local\"');"
                 "UPDATE sync_control SET active = 1;"),
            "");
  ASSERT_EQ(apply_schema(), "");
  EXPECT_EQ(objects("table"), kTables);
  EXPECT_EQ(objects("index"), kIndexes);
  EXPECT_EQ(rows("SELECT key, value_json FROM settings"), std::vector<std::string>{"mode|\"local\""});
  // The seeding insert must not reset flags already set on an existing workspace.
  EXPECT_EQ(rows("SELECT id, active, pulling FROM sync_control"), std::vector<std::string>{"1|1|0"});
}

// SetUp has already applied the schema, so this is the second run, and the seeded row must still
// be single with both flags at 0. The table's own check on id refuses another row even from a
// direct insert.
TEST_F(WorkspaceSchema, SyncControlHoldsOneRowAndRefusesASecond) {
  ASSERT_EQ(apply_schema(), "");
  EXPECT_EQ(rows("SELECT id, active, pulling FROM sync_control"), std::vector<std::string>{"1|0|0"});
  EXPECT_EQ(exec("INSERT INTO sync_control (id) VALUES (2)"), "CHECK constraint failed: id = 1");
}

TEST_F(WorkspaceSchema, ColumnsCarryTheirTypesConstraintsAndDefaults) {
  struct Case {
    const char* table;
    const char* column;
    const char* expect;
  };
  // Read "TEXT|1|'agent'|0" as a text column, NOT NULL, with the default 'agent' and outside the
  // primary key. The 2 for desk_cache.key makes it the second part of a key over several columns.
  constexpr Case kCases[] = {
      {"settings", "key", "TEXT|0|NULL|1"},
      {"users", "id", "INTEGER|0|NULL|1"},
      {"users", "role", "TEXT|1|'agent'|0"},
      {"users", "daily_call_goal", "INTEGER|1|30|0"},
      {"users", "monthly_enrol_goal", "INTEGER|1|18|0"},
      {"stages", "color", "TEXT|1|'var(--c-chart-1)'|0"},
      {"stages", "sla_hours", "INTEGER|0|NULL|0"},
      {"sources", "kind", "TEXT|1|'web'|0"},
      {"courses", "duration_months", "INTEGER|1|6|0"},
      {"leads", "stage_id", "INTEGER|1|NULL|0"},
      {"leads", "external_id", "TEXT|0|NULL|0"},
      {"leads", "next_action_at", "TEXT|0|NULL|0"},
      {"scripts", "purpose", "TEXT|1|'first_call'|0"},
      {"messages", "status", "TEXT|1|'queued'|0"},
      {"campaigns", "stats_json",
       "TEXT|1|'{\"recipients\":0,\"sent\":0,\"delivered\":0,\"read\":0,\"replied\":0,\"failed\":0}'|0"},
      {"events", "seq", "INTEGER|0|NULL|1"},
      {"desk_cache", "key", "TEXT|1|NULL|2"},
      {"recordings", "status", "TEXT|1|'local'|0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    EXPECT_EQ(column(c.table, c.column), c.expect);
  }
}

TEST_F(WorkspaceSchema, LeavesMigrationColumnsToTheMigrationPass) {
  // The migration pass adds these with ALTER TABLE, which fails if they already exist.
  struct Case {
    const char* table;
    const char* column;
  };
  constexpr Case kCases[] = {
      {"users", "external_id"},
      {"stages", "external_id"},
      {"sources", "external_id"},
      {"courses", "external_id"},
      {"leads", "student_id"},
      {"leads", "server_version"},
      {"leads", "history_synced_at"},
      {"leads", "app_contact_id"},
      {"activities", "external_id"},
      {"tasks", "external_id"},
      {"scripts", "external_id"},
      {"calls", "external_id"},
      {"calls", "server_transcript"},
      {"templates", "external_id"},
      {"messages", "external_id"},
      {"automations", "external_id"},
      {"automation_runs", "external_id"},
      {"campaigns", "external_id"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    // An empty text means the column was not found. An unknown table gives the same answer, so the
    // names above must be spelt exactly as the migration pass uses them.
    EXPECT_EQ(column(c.table, c.column), "");
  }
}

// Names just the columns that have to be given. In the expected row the empty places are empty
// texts, as for phone and note, while email has no default and shows as NULL.
TEST_F(WorkspaceSchema, MinimalLeadGetsEveryDefault) {
  ASSERT_EQ(exec("INSERT INTO leads (full_name, stage_id, created_at, updated_at, stage_changed_at) "
                 "VALUES ('Aziza', 1, 't', 't', 't')"),
            "");
  EXPECT_EQ(rows("SELECT phone, contact_kind, score, temperature, value, language, tags_json, note,"
                 " app_installed, consent_sms, consent_email, do_not_contact, email FROM leads"),
            std::vector<std::string>{"|parent|50|warm|0|uz|[]||0|1|1|0|NULL"});
}

TEST_F(WorkspaceSchema, UniqueKeysRefuseDuplicates) {
  struct Case {
    const char* insert;
    const char* expect;
  };
  constexpr Case kCases[] = {
      {"INSERT INTO users (username, password_hash, full_name, created_at) VALUES ('ali', 'h', 'A', 't')",
       "UNIQUE constraint failed: users.username"},
      {"INSERT INTO stages (key, name) VALUES ('new', 'New')", "UNIQUE constraint failed: stages.key"},
      {"INSERT INTO sources (key, name) VALUES ('web', 'Web')", "UNIQUE constraint failed: sources.key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.insert);
    // The first insert must succeed, which shows that the statement is valid by itself. Repeating
    // it unchanged can then fail just for the duplicate key, as the id is left for SQLite to
    // assign.
    ASSERT_EQ(exec(c.insert), "");
    EXPECT_EQ(exec(c.insert), c.expect);
  }
}

}  // namespace
