// The outbox's own tables: what waits to be sent, what the centre is known to
// hold, the keys of requests in flight and the follow-ups set aside. Made
// here, by the sync that owns them, after the workspace's own schema and
// migration; each step is idempotent, so a start that stopped half-way is
// finished by the next.
#include <algorithm>
#include <string>
#include <string_view>

#include "db/schema.hpp"
#include "db/transaction.hpp"
#include "sync/internal.hpp"

namespace crm_sync {
namespace {

// One row per local row whose change the centre has not taken yet, and the
// server copy: what the centre is known to hold of a row, in local terms.
// Written as the workspace's schema writes its tables, so that the stored
// texts of these two read as they always have.
constexpr std::string_view kOutboxTables = R"sql(
CREATE TABLE IF NOT EXISTS sync_outbox (
  tbl TEXT NOT NULL,
  row_id INTEGER NOT NULL,
  ext TEXT, -- a deleted row's external id
  deleted INTEGER NOT NULL DEFAULT 0,
  at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_try_at TEXT,
  last_error TEXT,
  PRIMARY KEY (tbl, row_id)
);

CREATE TABLE IF NOT EXISTS sync_meta (
  tbl TEXT NOT NULL,
  row_id INTEGER NOT NULL,
  server_json TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY (tbl, row_id)
);)sql";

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

db::Result<void> add_outbox_author(db::Connection& conn) {
  const auto columns = CRM_TRY(db::table_columns(conn, "sync_outbox"));
  if (std::find(columns.begin(), columns.end(), "author_id") != columns.end()) return {};
  return db::in_transaction(conn, [&]() -> db::Result<void> {
    CRM_TRY(db::execute_sql(conn, "ALTER TABLE sync_outbox ADD COLUMN author_id INTEGER"));
    CRM_TRY(db::execute_sql(conn, kOutboxAuthors));
    return {};
  });
}

}  // namespace

db::Result<void> keep_outbox_tables(db::Connection& conn) {
  CRM_TRY(db::execute_batch(conn, kOutboxTables));
  CRM_TRY(add_outbox_author(conn));
  CRM_TRY(db::execute_sql(conn, kRequestKeys));
  CRM_TRY(db::execute_batch(conn, kFollowUpBookkeeping));
  CRM_TRY(db::add_column_if_missing(conn, "sync_request_keys", "request_json", "TEXT"));
  // How many refusals whose body could not be read the kept request met.
  CRM_TRY(db::add_column_if_missing(conn, "sync_request_keys", "unread_refusals", "INTEGER NOT NULL DEFAULT 0"));
  // Beside a row's server copy, the centre's record the pull last took into
  // the row: its id and a digest of its text, so that the same record read
  // again (the window behind each mark, the walk of a whole list) is known
  // without merging it once more. (A workspace of an earlier build also has
  // `pulled_at`, the change time kept there, now unread: a time cannot tell
  // two versions apart when the centre's clocks disagree or two changes
  // share a second.)
  CRM_TRY(db::add_column_if_missing(conn, "sync_meta", "pulled_id", "TEXT"));
  return db::add_column_if_missing(conn, "sync_meta", "pulled_digest", "TEXT");
}

}  // namespace crm_sync
