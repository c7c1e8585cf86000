// Capturing local changes for the centre: the outbox triggers, re-created at
// every start so they always match this build, and the pull transaction, the
// one place where the desk writes what came from the centre without queueing
// it to be sent back.
#include <string>
#include <string_view>

#include "db/transaction.hpp"
#include "sync/internal.hpp"
#include "sync/sync.hpp"

namespace crm_sync {
namespace {

// Nothing is captured while the workspace is unlinked or a pull writes.
constexpr std::string_view kGuard = "(SELECT active = 1 AND pulling = 0 FROM sync_control WHERE id = 1)";

// The lead columns a person edits. Scores, temperatures, times and the
// columns the link keeps itself change often and never travel from here.
constexpr std::string_view kLeadColumns =
    "stage_id, owner_id, full_name, phone, email, course_id, source_id, value, language, tags_json, note, "
    "app_installed, consent_sms, consent_email, do_not_contact, contact_kind, student_name, student_age, school, "
    "district, lost_reason";
constexpr std::string_view kTaskColumns = "title, kind, priority, due_at, done_at, note, assignee_id, lead_id";

// The tables whose rows the centre keeps whole: insert, update and delete.
struct WholeTable {
  std::string_view table;
  std::string_view watched;  // empty: every column
};
constexpr WholeTable kWholeTables[] = {
    {"leads", kLeadColumns}, {"tasks", kTaskColumns}, {"calls", ""},           {"scripts", ""},
    {"templates", ""},       {"automations", ""},     {"automation_runs", ""}, {"campaigns", ""},
    {"stages", ""},          {"sources", ""},         {"courses", ""},
};

std::string_view short_name(std::string_view operation) {
  if (operation == "INSERT") return "ins";
  if (operation == "UPDATE") return "upd";
  return "del";
}

// A call, a timeline entry and a message are their author's own work: the
// row names its author (user_id), whoever touches it later. Every other change
// is authored by the person whose operation made it (see kActingAuthor).
constexpr std::string_view kOwnWorkTables = "'calls', 'activities', 'messages'";

void add_whole_table(std::string& batch, const WholeTable& whole) {
  const bool own_work = whole.table == "calls";
  install_trigger(batch, whole.table, "INSERT", "", "NEW.id", "NULL", 0, "", own_work ? "NEW.user_id" : "NULL");
  install_trigger(batch, whole.table, "UPDATE", whole.watched, "NEW.id", "NULL", 0, "",
                  own_work ? "NEW.user_id" : "NULL");
  install_trigger(batch, whole.table, "DELETE", "", "OLD.id", "OLD.external_id", 1, "",
                  own_work ? "OLD.user_id" : "NULL");
}

// The person behind a queued change is known only to the program's own
// connection, where the router sets it for each operation (crm_acting_user()).
// Stamping it from a trigger of that connection alone keeps the workspace's own
// triggers free of that function, so any SQLite client can still write to the
// workspace. A change by nobody (the clock, the pull) leaves the author the
// row has: the row still carries that person's change.
constexpr std::string_view kActingAuthor = R"sql(
DROP TRIGGER IF EXISTS temp.sync_outbox_acting_ins;
CREATE TEMP TRIGGER sync_outbox_acting_ins AFTER INSERT ON main.sync_outbox
WHEN NEW.tbl NOT IN ({own}) AND crm_acting_user() IS NOT NULL BEGIN
  UPDATE sync_outbox SET author_id = crm_acting_user() WHERE tbl = NEW.tbl AND row_id = NEW.row_id;
END;
DROP TRIGGER IF EXISTS temp.sync_outbox_acting_upd;
CREATE TEMP TRIGGER sync_outbox_acting_upd AFTER UPDATE OF at ON main.sync_outbox
WHEN NEW.tbl NOT IN ({own}) AND crm_acting_user() IS NOT NULL BEGIN
  UPDATE sync_outbox SET author_id = crm_acting_user() WHERE tbl = NEW.tbl AND row_id = NEW.row_id;
END;
)sql";

// Rows of a lead's follow-ups, timeline and calls step back while the centre
// does not know the lead, up to 16 minutes apart. Once its centre id is stored
// (by the intake's answer or by the pull), they are due at once. Rows that wait
// for their author's sign-in go on waiting.
constexpr std::string_view kLeadKnown = R"sql(
DROP TRIGGER IF EXISTS sync_leads_known;
CREATE TRIGGER sync_leads_known AFTER UPDATE OF external_id ON leads
WHEN NEW.external_id IS NOT NULL AND NEW.external_id IS NOT OLD.external_id BEGIN
  UPDATE sync_outbox SET next_try_at = NULL
  WHERE tbl = 'tasks' AND row_id IN (SELECT id FROM tasks WHERE lead_id = NEW.id)
    AND next_try_at IS NOT NULL AND (last_error IS NULL OR last_error NOT LIKE 'forbidden:%');
  UPDATE sync_outbox SET next_try_at = NULL
  WHERE tbl = 'activities' AND row_id IN (SELECT id FROM activities WHERE lead_id = NEW.id)
    AND next_try_at IS NOT NULL AND (last_error IS NULL OR last_error NOT LIKE 'forbidden:%');
  UPDATE sync_outbox SET next_try_at = NULL
  WHERE tbl = 'calls' AND row_id IN (SELECT id FROM calls WHERE lead_id = NEW.id)
    AND next_try_at IS NOT NULL AND (last_error IS NULL OR last_error NOT LIKE 'forbidden:%');
END;
)sql";

std::string acting_author_batch() {
  std::string batch(kActingAuthor);
  for (std::size_t at = batch.find("{own}"); at != std::string::npos; at = batch.find("{own}"))
    batch.replace(at, 5, kOwnWorkTables);
  return batch;
}

db::Result<void> set_pulling(db::Connection& conn, std::int64_t value) {
  CRM_TRY(db::execute_sql(conn, "UPDATE sync_control SET pulling = ?1 WHERE id = 1", {value}));
  return {};
}

// Inside a transaction somebody else owns: the flag is put back as it was,
// and what stays of the writes is the owner's decision, even when they failed.
db::Result<void> nested_pull(db::Connection& conn, const std::function<db::Result<void>()>& work) {
  const std::int64_t before = CRM_TRY(db::query_i64(conn, "SELECT pulling FROM sync_control WHERE id = 1"));
  CRM_TRY(set_pulling(conn, 1));
  auto result = work();
  CRM_TRY(set_pulling(conn, before));
  return result;
}

db::Result<void> top_level_pull(db::Connection& conn, const std::function<db::Result<void>()>& work) {
  auto transaction = CRM_TRY(db::Transaction::begin(conn));
  CRM_TRY(set_pulling(conn, 1));
  CRM_TRY(work());
  CRM_TRY(set_pulling(conn, 0));
  return transaction.commit();  // a failure rolls back, so pulling is 0 again
}

}  // namespace

void install_trigger(std::string& batch, std::string_view table, std::string_view operation, std::string_view watched,
                     std::string_view row_id, std::string_view ext, int deleted, std::string_view extra_condition,
                     std::string_view author) {
  std::string name = "sync_";
  name.append(table).append("_").append(short_name(operation));
  batch.append("DROP TRIGGER IF EXISTS ").append(name).append(";\n");
  batch.append("CREATE TRIGGER ").append(name).append(" AFTER ").append(operation).append(" ");
  if (!watched.empty()) batch.append("OF ").append(watched).append(" ");
  batch.append("ON ").append(table).append(" WHEN ").append(kGuard).append(extra_condition);
  batch.append(" BEGIN INSERT INTO sync_outbox (tbl, row_id, ext, deleted, at, attempts, author_id) VALUES ('");
  batch.append(table).append("', ").append(row_id).append(", ").append(ext).append(", ");
  batch.append(std::to_string(deleted)).append(", strftime('%Y-%m-%dT%H:%M:%f', 'now'), 0, ").append(author);
  // A newer change replaces the queued one as a fresh row would, except that
  // a change by nobody keeps the person whose change the row still carries.
  // Its version is always later than the one replaced, even within the same
  // millisecond, so a sender that took the older version never settles it.
  batch.append(") ON CONFLICT (tbl, row_id) DO UPDATE SET ext = excluded.ext, deleted = excluded.deleted, ");
  batch.append("at = CASE WHEN excluded.at > sync_outbox.at THEN excluded.at ");
  batch.append("ELSE COALESCE(strftime('%Y-%m-%dT%H:%M:%f', julianday(sync_outbox.at) + 0.001 / 86400.0), ");
  batch.append("excluded.at) END, ");
  batch.append("attempts = 0, next_try_at = NULL, last_error = NULL, ");
  batch.append("author_id = COALESCE(excluded.author_id, sync_outbox.author_id); END;\n");
}

std::string outbox_trigger_batch() {
  std::string batch;
  for (const WholeTable& whole : kWholeTables) add_whole_table(batch, whole);
  install_trigger(batch, "activities", "INSERT", "", "NEW.id", "NULL", 0, "", "NEW.user_id");
  install_trigger(batch, "messages", "INSERT", "", "NEW.id", "NULL", 0, " AND NEW.direction = 'out'", "NEW.user_id");
  constexpr std::string_view kSentSettings = " AND NEW.key IN ('working_hours', 'first_response_minutes')";
  install_trigger(batch, "settings", "INSERT", "", "NEW.rowid", "NEW.key", 0, kSentSettings, "NULL");
  install_trigger(batch, "settings", "UPDATE", "", "NEW.rowid", "NEW.key", 0, kSentSettings, "NULL");
  install_trigger(batch, "users", "UPDATE", "daily_call_goal, monthly_enrol_goal", "NEW.id", "NULL", 0,
                  " AND NEW.external_id IS NOT NULL", "NULL");
  batch.append(kLeadKnown);
  batch.append(acting_author_batch());
  return batch;
}

db::Result<void> install(db::Connection& conn) {
  CRM_TRY(keep_outbox_tables(conn));
  return db::execute_batch(conn, outbox_trigger_batch());
}

db::Result<void> in_pull_transaction(db::Connection& conn, const std::function<db::Result<void>()>& work) {
  if (db::in_open_transaction(conn)) return nested_pull(conn, work);
  return top_level_pull(conn, work);
}

}  // namespace crm_sync
