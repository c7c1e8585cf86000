// Bringing every workspace, old or new, to the full set of columns, indexes and
// triggers the program uses. Each step is idempotent and commits as it runs, so
// a pass that stopped half-way is finished by the next start.
#include <array>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/kept_sets.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/workspace_version.hpp"

namespace db {
namespace {

constexpr std::array<std::string_view, 13> kTablesWithExternalId = {
    "users",   "stages",    "sources",     "courses",         "tasks",     "activities", "calls",
    "scripts", "templates", "automations", "automation_runs", "campaigns", "messages"};

struct AddedColumn {
  std::string_view table, column, type;
};

constexpr std::array<AddedColumn, 6> kLinkColumns = {{
    {"leads", "student_id", "INTEGER"},
    {"leads", "server_version", "INTEGER"},
    {"leads", "history_synced_at", "TEXT"},
    {"leads", "app_contact_id", "INTEGER"},
    {"calls", "server_transcript", "TEXT"},
    {"recordings", "next_try_at", "TEXT"},
}};

constexpr std::string_view kExternalIndexes = R"sql(
  CREATE INDEX IF NOT EXISTS leads_external ON leads (external_id);
  CREATE INDEX IF NOT EXISTS users_external ON users (external_id);
  CREATE INDEX IF NOT EXISTS tasks_external ON tasks (external_id);
  CREATE INDEX IF NOT EXISTS activities_external ON activities (external_id);
  CREATE INDEX IF NOT EXISTS calls_external ON calls (external_id);
  CREATE INDEX IF NOT EXISTS messages_external ON messages (external_id);)sql";

// The lines said in a call that is still open, one row each. A call's
// transcript is one JSON text in its row, and SQLite writes a row whole: a
// line added to a long call rewrote megabytes under the lock. The lines wait
// here until the call is finished, which puts them into the row once; a call
// deleted takes its lines with it, whoever deletes it (call_lines_set).
constexpr std::string_view kCallLines = R"sql(
  CREATE TABLE IF NOT EXISTS call_lines (
    id INTEGER PRIMARY KEY,
    call_id INTEGER NOT NULL,
    line_json TEXT NOT NULL);
  CREATE INDEX IF NOT EXISTS call_lines_call ON call_lines (call_id, id);)sql";

constexpr std::string_view kLinesGoWithTheirCall =
    R"sql(CREATE TRIGGER call_lines_call_delete AFTER DELETE ON calls BEGIN
    DELETE FROM call_lines WHERE call_id = OLD.id;
  END)sql";
// What the trigger keeps: no call's lines outlive it.
constexpr std::string_view kLinesOfNoCall = R"sql(
  DELETE FROM call_lines WHERE call_id NOT IN (SELECT id FROM calls);)sql";

Result<void> settle_workspace_mode(Connection& conn) {
  if (stored_setting(conn, "workspace_mode")) return {};
  const std::int64_t users = CRM_TRY(query_i64(conn, "SELECT COUNT(*) FROM users"));
  if (users > 0) CRM_TRY(save_setting(conn, "workspace_mode", "sample"));
  return {};
}

}  // namespace

Result<void> add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                                   std::string_view type) {
  const auto columns = CRM_TRY(table_columns(conn, table));
  for (const std::string& name : columns)
    if (name == column) return {};
  const std::string sql =
      "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " + std::string(type);
  CRM_TRY(execute_sql(conn, sql));
  return {};
}

Result<void> migrate_schema(Connection& conn, FillMode mode) {
  for (std::string_view table : kTablesWithExternalId)
    CRM_TRY(add_column_if_missing(conn, table, "external_id", "TEXT"));
  for (const AddedColumn& added : kLinkColumns)
    CRM_TRY(add_column_if_missing(conn, added.table, added.column, added.type));
  if (mode == FillMode::at_once) CRM_TRY(execute_batch(conn, kExternalIndexes));
  CRM_TRY(execute_batch(conn, kCallLines));
  CRM_TRY(settle_workspace_mode(conn));
  CRM_TRY(add_lead_search_hold(conn));
  CRM_TRY(add_performance_indexes(conn, mode));
  return record_workspace_version(conn);
}

std::string_view external_id_indexes() { return kExternalIndexes; }

// The lines are the call's own: they are never dropped, only those of calls
// gone are.
KeptSet call_lines_set() {
  return {"call_lines_", {}, std::nullopt, {std::string(kLinesGoWithTheirCall)}, std::string(kLinesOfNoCall), {}};
}

}  // namespace db
