// The push step of the cycle: the due outbox rows, in a fixed table order,
// handed to the sender of their table, then the desk records the senders
// collected. The database lock is held only around database steps, never
// across a request to the centre.
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/session.hpp"
#include "sync/internal.hpp"

namespace crm_sync {
namespace {

// The catalogue first (a lead may name a new stage or source), then the
// workspace settings, leads, follow-ups, touches and calls, then the rest.
constexpr std::string_view kDueRows = R"sql(
  SELECT tbl, row_id, ext, deleted, at, attempts FROM sync_outbox
  WHERE next_try_at IS NULL OR next_try_at <= ?1
  ORDER BY CASE tbl WHEN 'stages' THEN 0 WHEN 'sources' THEN 1 WHEN 'courses' THEN 2 WHEN 'settings' THEN 3
    WHEN 'leads' THEN 4 WHEN 'tasks' THEN 5 WHEN 'activities' THEN 6 WHEN 'calls' THEN 7 ELSE 8 END, at
  LIMIT 300)sql";
constexpr std::string_view kAdminWithKey = R"sql(
  SELECT u.id FROM users u JOIN centre_keys k ON k.user_id = u.id WHERE u.id = ?1 AND u.role = 'admin')sql";
constexpr std::string_view kAttempts = "SELECT attempts FROM sync_outbox WHERE tbl = ?1 AND row_id = ?2 AND at = ?3";

constexpr std::string_view kWaitsForAdminTitle = "A change waits for the centre's leadership";
constexpr std::string_view kWaitsForAdminError =
    "forbidden: Only the centre's leadership can send this change to the centre.";

enum class Sender { lead, follow_up, touch, desk_record, settings, stage, source, messages, none };

struct Dispatch {
  std::string_view tbl;
  Sender sender;
  std::string_view settings_key = {};
};

constexpr Dispatch kDispatch[] = {
    {"leads", Sender::lead},
    {"tasks", Sender::follow_up},
    {"activities", Sender::touch},
    {"calls", Sender::desk_record},
    {"scripts", Sender::desk_record},
    {"templates", Sender::desk_record},
    {"automations", Sender::desk_record},
    {"automation_runs", Sender::desk_record},
    {"campaigns", Sender::desk_record},
    {"settings", Sender::settings, "workspace"},
    {"users", Sender::settings, "goals"},
    {"courses", Sender::settings, "courses"},
    {"stages", Sender::stage},
    {"sources", Sender::source},
    {"messages", Sender::messages},
};

const Dispatch& dispatch_of(std::string_view tbl) {
  static constexpr Dispatch kNone{"", Sender::none};
  for (const Dispatch& entry : kDispatch)
    if (entry.tbl == tbl) return entry;
  return kNone;
}

template <class Step>
RowOutcome under_lock(db::App& app, Step step) {
  auto conn = app.db.lock();
  if (conn.poisoned()) return db::poisoned_lock();
  CRM_TRY(step(**conn));
  return {};
}

RowOutcome handle_row(db::App& app, const OutboxRow& row, DeskBatch& batch) {
  const Dispatch& entry = dispatch_of(row.tbl);
  switch (entry.sender) {
    case Sender::lead:
      return push_lead(app, row, batch);
    case Sender::follow_up:
      return push_follow_up(app, row);
    case Sender::touch:
      return push_touch(app, row);
    case Sender::desk_record:
      return under_lock(app, [&](db::Connection& conn) { return push_desk_record(conn, row, batch); });
    case Sender::settings:
      return under_lock(app,
                        [&](db::Connection& conn) { return push_settings(conn, entry.settings_key, row, batch); });
    case Sender::stage:
      return push_stage(app, row, batch);
    case Sender::source:
      return push_source(app, row, batch);
    case Sender::messages:
      return {};  // the messages pass sends these
    case Sender::none:
      break;
  }
  return under_lock(app, [&](db::Connection& conn) { return drop_outbox_row(conn, row); });
}

SyncResult<std::vector<OutboxRow>> due_rows(db::App& app) {
  auto conn = app.db.lock();
  if (conn.poisoned()) return db::poisoned_lock();
  const Json rows = CRM_TRY(db::query_json(**conn, kDueRows, {db::now_iso()}));
  std::vector<OutboxRow> due;
  due.reserve(rows.size());
  for (const Json& row : rows) due.push_back(read_outbox_row(row));
  return due;
}

// A setting or script record changes what every desk of the centre works
// with, so only an administrator's key may carry it. Without one its rows stay
// queued, backing off, and the desk says so once per change.
db::Result<void> hold_for_admin(db::Connection& conn, const DeskBatch& records) {
  for (const DeskRecord& record : records) {
    for (const OutboxEntry& entry : record.outbox_entries) {
      const Json attempts = CRM_TRY(db::query_json(conn, kAttempts, {entry.tbl, entry.row_id, entry.at}));
      if (attempts.empty()) continue;
      const OutboxRow row{entry.tbl, entry.row_id, std::nullopt, false, entry.at,
                          db::whole_number(attempts[0].value("attempts", Json())).value_or(0)};
      if (row.attempts == 0) {
        const std::string body = "The " + record.kind + " \"" + record.key +
                                 "\" goes to the centre when an administrator of the centre signs in on this desk.";
        CRM_TRY(emit_sync_failed(conn, kWaitsForAdminTitle, body, std::nullopt));
      }
      CRM_TRY(schedule_outbox_retry(conn, row, kWaitsForAdminError));
    }
  }
  return {};
}

SyncResult<void> send_batch(db::App& app, const DeskBatch& batch) {
  if (batch.empty()) return {};
  {
    auto status = sync_status().lock();
    if (!status.poisoned() && status->desk == false) return {};
  }
  const std::int64_t person = db::last_user_id();
  auto [admin_records, others] = split_admin_records(batch);
  bool admin = false;
  {
    auto conn = app.db.lock();
    if (conn.poisoned()) return db::poisoned_lock();
    admin = !CRM_TRY(db::query_json(**conn, kAdminWithKey, {person})).empty();
    if (!admin) CRM_TRY(hold_for_admin(**conn, admin_records));
  }
  if (admin) SYNC_TRY(send_desk_records(app, person, admin_records));
  return send_desk_records(app, std::nullopt, others);
}

}  // namespace

SyncResult<void> push_outbox(db::App& app) {
  const std::vector<OutboxRow> due = SYNC_TRY(due_rows(app));
  DeskBatch batch;
  for (const OutboxRow& row : due) {
    RowOutcome outcome = handle_row(app, row, batch);
    if (outcome.ok()) continue;
    const SyncError& error = outcome.error();
    if (error.is_offline() || error.ended_session()) return std::move(outcome).error();
    auto conn = app.db.lock();
    if (conn.poisoned()) return db::poisoned_lock();
    CRM_TRY(schedule_outbox_retry(**conn, row, error.failure().text()));
  }
  return send_batch(app, batch);
}

RowOutcome finish_outbox_row(const OutboxRow& row, db::App& app) {
  return under_lock(app, [&](db::Connection& conn) { return drop_outbox_row(conn, row); });
}

}  // namespace crm_sync
