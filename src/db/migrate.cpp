// Bringing every workspace, old or new, to the full set of columns, indexes and
// triggers the program uses. Each step is idempotent and commits as it runs, so
// a pass that stopped half-way is finished by the next start.
#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/transaction.hpp"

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

// The Idempotency-Key of each request a change is waiting to make to the
// centre, with the request itself (request_json), kept from its first attempt
// until the centre's answer has been taken in, so that a retry after a lost
// answer is the very same request.
constexpr std::string_view kRequestKeys = R"sql(
  CREATE TABLE IF NOT EXISTS sync_request_keys (
    tbl TEXT NOT NULL,
    row_id INTEGER NOT NULL,
    request TEXT NOT NULL,
    key TEXT NOT NULL,
    request_json TEXT,
    PRIMARY KEY (tbl, row_id, request)))sql";

// Follow-ups the centre listed before the desk held their lead, kept aside
// until the lead arrives (the list's mark has already moved past them), and
// the centre ids of follow-ups a desk task gave up for a new one (a reopened
// or renamed task is a new follow-up at the centre), which the pull must not
// bring back as tasks of their own.
constexpr std::string_view kFollowUpBookkeeping = R"sql(
  CREATE TABLE IF NOT EXISTS sync_waiting_follow_ups (
    id TEXT PRIMARY KEY,
    lead TEXT NOT NULL,
    record_json TEXT NOT NULL);
  CREATE INDEX IF NOT EXISTS sync_waiting_follow_ups_lead ON sync_waiting_follow_ups (lead);
  CREATE TABLE IF NOT EXISTS sync_replaced_follow_ups (
    id TEXT PRIMARY KEY,
    task_id INTEGER NOT NULL);)sql";

// Calls, timeline entries and messages are their author's own work, and the
// rows queued before the outbox knew its authors already waited for that
// person's key: the column is added with the authors of those rows, in one
// transaction, so a start that stops half-way leaves neither behind.
constexpr std::string_view kOutboxAuthors = R"sql(
  UPDATE sync_outbox SET author_id = CASE tbl
    WHEN 'calls' THEN (SELECT user_id FROM calls WHERE id = sync_outbox.row_id)
    WHEN 'activities' THEN (SELECT user_id FROM activities WHERE id = sync_outbox.row_id)
    ELSE (SELECT user_id FROM messages WHERE id = sync_outbox.row_id) END
  WHERE tbl IN ('calls', 'activities', 'messages'))sql";

Result<void> add_outbox_author(Connection& conn) {
  const auto columns = CRM_TRY(table_columns(conn, "sync_outbox"));
  if (std::find(columns.begin(), columns.end(), "author_id") != columns.end()) return {};
  return in_transaction(conn, [&]() -> Result<void> {
    CRM_TRY(execute_sql(conn, "ALTER TABLE sync_outbox ADD COLUMN author_id INTEGER"));
    CRM_TRY(execute_sql(conn, kOutboxAuthors));
    return {};
  });
}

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

Result<void> migrate_schema(Connection& conn, const TriggerInstaller& install_outbox_triggers, FillMode mode) {
  for (std::string_view table : kTablesWithExternalId)
    CRM_TRY(add_column_if_missing(conn, table, "external_id", "TEXT"));
  for (const AddedColumn& added : kLinkColumns)
    CRM_TRY(add_column_if_missing(conn, added.table, added.column, added.type));
  CRM_TRY(add_outbox_author(conn));
  if (mode == FillMode::at_once) CRM_TRY(execute_batch(conn, kExternalIndexes));
  CRM_TRY(execute_sql(conn, kRequestKeys));
  CRM_TRY(execute_batch(conn, kFollowUpBookkeeping));
  CRM_TRY(add_column_if_missing(conn, "sync_request_keys", "request_json", "TEXT"));
  CRM_TRY(install_outbox_triggers(conn));
  CRM_TRY(settle_workspace_mode(conn));
  CRM_TRY(add_lead_search_hold(conn));
  return add_performance_indexes(conn, mode);
}

std::string_view external_id_indexes() { return kExternalIndexes; }

}  // namespace db
