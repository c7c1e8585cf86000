// The push step of the cycle: the due outbox rows, in a fixed table order,
// handed to the sender of their table, then the desk records the senders
// collected. The database lock is held only around database steps, never
// across a request to the centre.
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/session.hpp"
#include "db/transaction.hpp"
#include "sync/desk_records.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"
#include "sync/sending.hpp"

namespace crm_sync {
namespace {

// The catalogue first (a lead may name a new stage or source), then the
// workspace settings, leads, follow-ups, touches and calls, then the rest.
// Queued messages are the messages pass's own: read here they would only take
// places of the 300 from the scripts, templates and campaigns behind them.
constexpr std::string_view kDueRows = R"sql(
  SELECT tbl, row_id, ext, deleted, at, attempts, author_id FROM sync_outbox
  WHERE tbl <> 'messages' AND (next_try_at IS NULL OR next_try_at <= ?1)
  ORDER BY CASE tbl WHEN 'stages' THEN 0 WHEN 'sources' THEN 1 WHEN 'courses' THEN 2 WHEN 'settings' THEN 3
    WHEN 'leads' THEN 4 WHEN 'tasks' THEN 5 WHEN 'activities' THEN 6 WHEN 'calls' THEN 7 ELSE 8 END, at
  LIMIT 300)sql";
constexpr std::string_view kAdminWithKey = R"sql(
  SELECT u.id FROM users u JOIN centre_keys k ON k.user_id = u.id WHERE u.id = ?1 AND u.role = 'admin')sql";
// Only a row exactly as the run read it: a newer version, a retry or a
// removal since then means its sender dealt with it.
constexpr std::string_view kStepBack = R"sql(
  UPDATE sync_outbox SET attempts = attempts + 1, next_try_at = ?1
  WHERE tbl = ?2 AND row_id = ?3 AND at = ?4 AND attempts = ?5 AND (next_try_at IS NULL OR next_try_at <= ?6))sql";

// A setting record carries its whole group, and the centre keeps the version
// a desk sent last: before one is made, or a kept one sent again, the desk
// takes in what the other desks sent meanwhile, so that it carries their
// changes too rather than taking them back.
constexpr std::string_view kSettingsWait = R"sql(
  SELECT EXISTS (SELECT 1 FROM sync_outbox WHERE tbl IN ('courses', 'settings', 'users', 'stages', 'sources')
                   AND (next_try_at IS NULL OR next_try_at <= ?1))
      OR EXISTS (SELECT 1 FROM sync_request_keys WHERE tbl = 'desk_records'))sql";

constexpr std::string_view kWaitsForAdminTitle = "A change waits for the centre's leadership";
constexpr std::string_view kWaitsForAdmin = "Only the centre's leadership can send this change to the centre.";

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
      return with_database(app, [&](db::Connection& conn) -> RowOutcome {
        CRM_TRY(push_desk_record(conn, row, batch));
        return {};
      });
    case Sender::settings:
      return with_database(app, [&](db::Connection& conn) -> RowOutcome {
        CRM_TRY(push_settings(conn, entry.settings_key, row, batch));
        return {};
      });
    case Sender::stage:
      return push_stage(app, row, batch);
    case Sender::source:
      return push_source(app, row, batch);
    case Sender::messages:
      return {};  // the messages pass sends these
    case Sender::none:
      break;
  }
  return with_database(app, [&](db::Connection& conn) -> RowOutcome {
    CRM_TRY(drop_outbox_row(conn, row));
    return {};
  });
}

struct DueRows {
  std::string read_at;
  std::vector<OutboxRow> rows;
};

SyncResult<DueRows> due_rows(db::App& app) {
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  DueRows due{db::now_iso(), {}};
  const Json rows = CRM_TRY(db::query_json(**conn, kDueRows, {due.read_at}));
  due.rows.reserve(rows.size());
  for (const Json& row : rows) due.rows.push_back(read_outbox_row(row));
  return due;
}

bool desk_service_missing() {
  auto status = sync_status().lock();
  return !status.poisoned() && status->desk == false;
}

bool in_batch(const DeskBatch& batch, const OutboxRow& row) {
  for (const DeskRecord& record : batch)
    for (const OutboxEntry& entry : record.outbox_entries)
      if (entry.tbl == row.tbl && entry.row_id == row.row_id) return true;
  return false;
}

// A row its sender left as it was waits on something outside this run: a call
// still going on, a record whose lead the centre has not taken. It steps back
// like a retry, so that a crowd of such rows at the front of the order cannot
// fill every run's 300 and hold back the sendable rows behind them. Records
// kept back because the centre lacks the desk service stay as they are: the
// session check that finds the service sends them at once.
db::Result<void> step_back_untouched(db::App& app, const DueRows& due, const DeskBatch& batch) {
  if (due.rows.empty()) return {};
  const bool keep_batch = desk_service_missing();
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  auto transaction = CRM_TRY(db::Transaction::begin(**conn));
  for (const OutboxRow& row : due.rows) {
    if (keep_batch && in_batch(batch, row)) continue;
    CRM_TRY(db::execute_sql(**conn, kStepBack,
                            {retry_time(row.attempts), row.tbl, row.row_id, row.at, row.attempts, due.read_at}));
  }
  return transaction.commit();
}

// A setting or script record changes what every desk of the centre works
// with, so only an administrator's key may carry it. Without one its rows stay
// queued, backing off, and the desk says so once per change.
db::Result<void> hold_for_admin(db::Connection& conn, const DeskBatch& records) {
  return hold_desk_records(
      conn, records, [&](const DeskRecord& record, const OutboxRow& row) -> db::Result<std::string> {
        if (row.attempts == 0) {
          const std::string body = "The " + record.kind + " \"" + record.key +
                                   "\" goes to the centre when an administrator of the centre signs in on this desk.";
          CRM_TRY(emit_sync_failed(conn, kWaitsForAdminTitle, body, std::nullopt));
        }
        return std::string(kWaitsForAdmin);
      });
}

// Whether the desk read the centre's setting records through just now.
SyncResult<bool> take_in_other_desks(db::App& app) {
  if (desk_service_missing()) return false;
  const bool waiting = SYNC_TRY(with_database(app, [&](db::Connection& conn) -> SyncResult<bool> {
    return CRM_TRY(db::query_i64(conn, kSettingsWait, {db::now_iso()})) != 0;
  }));
  if (!waiting) return false;
  auto read = pull_desk_records_through(app);
  if (read.ok() || read.error().is_offline() || read.error().ended_session()) return read;
  return false;  // the cycle's own pull meets the same trouble and reports it; the push goes on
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
    auto conn = lock_database(app);
    if (conn.poisoned()) return db::poisoned_lock();
    admin = !CRM_TRY(db::query_json(**conn, kAdminWithKey, {person})).empty();
    if (!admin) CRM_TRY(hold_for_admin(**conn, admin_records));
  }
  if (admin) SYNC_TRY(send_desk_records(app, person, admin_records));
  return send_desk_records(app, std::nullopt, others);
}

}  // namespace

SyncResult<void> push_outbox(db::App& app) {
  // Records sent before whose answer was never taken in go first, as they
  // were; rows still in such a request wait for its answer.
  const bool centre_groups_read = SYNC_TRY(take_in_other_desks(app));
  const RowRefs in_flight = SYNC_TRY(resend_kept_desk_records(app));
  const DueRows due = SYNC_TRY(due_rows(app));
  DeskBatch batch;
  for (const OutboxRow& row : due.rows) {
    RowOutcome outcome = handle_row(app, row, batch);
    if (outcome.ok()) continue;
    const SyncError& error = outcome.error();
    if (error.is_offline() || error.ended_session()) return std::move(outcome).error();
    auto conn = lock_database(app);
    if (conn.poisoned()) return db::poisoned_lock();
    CRM_TRY(schedule_outbox_retry(**conn, row, error.failure().text()));
  }
  batch = without_rows(batch, in_flight);
  if (centre_groups_read) batch = SYNC_TRY(settle_groups_the_centre_holds(app, batch));
  SYNC_TRY(send_batch(app, batch));
  CRM_TRY(step_back_untouched(app, due, batch));
  return {};
}

std::optional<RowOutcome> wait_for_author(db::App& app, const OutboxRow& row, std::string_view noun,
                                          std::optional<std::int64_t> lead_id) {
  if (!row.author || holds_centre_key(app, row.author)) return std::nullopt;
  auto conn = lock_database(app);
  if (conn.poisoned()) return RowOutcome(db::poisoned_lock());
  auto sentence = note_author_wait(**conn, row, *row.author, noun, lead_id);
  if (!sentence.ok()) return RowOutcome(std::move(sentence).error());
  return RowOutcome(db::app_error(db::ErrorCode::forbidden, sentence.value()));
}

RowOutcome finish_outbox_row(const OutboxRow& row, db::App& app) {
  return with_database(app, [&](db::Connection& conn) -> RowOutcome {
    CRM_TRY(drop_outbox_row(conn, row));
    return {};
  });
}

}  // namespace crm_sync
