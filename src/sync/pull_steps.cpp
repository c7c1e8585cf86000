// The record-by-record part of the pull's steps: each received record under a
// savepoint of its own, so that one record the desk cannot read or store is
// skipped with a line in the error output and the rest still land; a record
// the desk already holds in that version or a newer one left alone; and the
// marks that tell the next pull where to stop.
#include <iostream>

#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/os_files.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "db/transaction.hpp"
#include "sync/internal.hpp"
#include "sync/list_walk.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

// Records changed before the floor were taken in by an earlier pull. Records
// without a readable time are always taken.
bool changed_before(const Json& record, const std::optional<std::string>& floor) {
  if (!floor) return false;
  const auto updated = utc_time_text(db::member_or_null(record, "updated_at"));
  return updated && *updated < *floor;
}

// What the desk holds of a listed record: the centre's version number it
// keeps (leads), and the id and digest of the record the pull last took into
// the row. A row of another id (a task that took a new follow-up's id) tells
// nothing of this record. The task's row is found by its centre id first:
// from the server copies, SQLite would walk every task's copy for each
// record.
constexpr std::string_view kLeadHeld = R"sql(
  SELECT l.server_version AS number, m.pulled_id, m.pulled_digest FROM leads l
  LEFT JOIN sync_meta m ON m.tbl = 'leads' AND m.row_id = l.id
  WHERE l.external_id = ?1)sql";
constexpr std::string_view kTaskHeld = R"sql(
  SELECT NULL AS number, m.pulled_id, m.pulled_digest FROM tasks t
  CROSS JOIN sync_meta m ON m.tbl = 'tasks' AND m.row_id = t.id
  WHERE t.external_id = ?1)sql";
constexpr std::string_view kKeptAside = "SELECT record_json FROM sync_waiting_follow_ups WHERE id = ?1";
constexpr std::string_view kLeadTaken = R"sql(
  UPDATE sync_meta SET pulled_id = ?1, pulled_digest = ?2
  WHERE tbl = 'leads' AND row_id IN (SELECT id FROM leads WHERE external_id = ?1))sql";
constexpr std::string_view kTaskTaken = R"sql(
  UPDATE sync_meta SET pulled_id = ?1, pulled_digest = ?2
  WHERE tbl = 'tasks' AND row_id IN (SELECT id FROM tasks WHERE external_id = ?1))sql";

struct Held {
  std::optional<std::int64_t> number;  // the centre's version number the row keeps
  std::optional<std::string> digest;   // of the record last taken into the row
};

std::optional<std::string> centre_id_of(const Json& record) {
  const auto id = db::whole_number(db::member_or_null(record, "id"));
  return id ? std::optional<std::string>(id_text(*id)) : std::nullopt;
}

// A listed record as the pull weighs it: its centre id and the digest of its
// text, computed once for the lookup and the note.
struct Listed {
  const Json& record;
  std::optional<std::string> centre_id;
  std::string digest;
};

Listed listed(const Json& record) { return {record, centre_id_of(record), record_digest(record)}; }

db::Result<std::optional<Held>> held_row(db::Connection& conn, std::string_view sql, const std::string& centre_id) {
  const Json rows = CRM_TRY(db::query_json(conn, sql, {centre_id}));
  if (rows.empty()) return std::optional<Held>();
  Held held;
  held.number = db::whole_number(db::member_or_null(rows[0], "number"));
  if (db::member_or_null(rows[0], "pulled_id") == Json(centre_id))
    held.digest = trimmed_nonblank_text(db::member_or_null(rows[0], "pulled_digest"));
  return std::optional<Held>(held);
}

db::Result<std::optional<Held>> held_follow_up(db::Connection& conn, const std::string& centre_id) {
  if (auto task = CRM_TRY(held_row(conn, kTaskHeld, centre_id))) return task;
  const auto kept = CRM_TRY(db::query_text(conn, kKeptAside, {centre_id}));
  if (!kept) return std::optional<Held>();
  return std::optional<Held>(Held{std::nullopt, db::fnv1a_hex(*kept)});
}

// A record to merge unless the desk took this very record last (read again in
// the window behind the mark, in a walk of the whole list, or twice in one
// walk), or holds a higher version number of it (a list answered from a copy
// that lags). Any other difference is news, whatever the record's change
// time says: a centre whose clock ran ahead, or two changes in one second,
// would otherwise hide a change for good.
bool news(const Listed& listed, const std::optional<Held>& held) {
  if (!held) return true;
  const auto number = db::whole_number(db::member_or_null(listed.record, "version"));
  if (number && held->number && *number < *held->number) return false;
  return held->digest != listed.digest;
}

// Notes which record of the centre the row now stands for.
db::Result<void> note_taken(db::Connection& conn, std::string_view sql, const Listed& listed) {
  if (!listed.centre_id) return {};
  CRM_TRY(db::execute_sql(conn, sql, {*listed.centre_id, listed.digest}));
  return {};
}

// What the database's refusals of a record mean, in the person's words.
struct RefusalWords {
  std::string_view database_text;  // how the database's own text begins
  std::string_view words;
};
constexpr RefusalWords kRefusalWords[] = {
    {"NOT NULL constraint failed", "The centre left out something this desk needs."},
    {"UNIQUE constraint failed", "A name or key it carries is already taken on this desk."},
    {"FOREIGN KEY constraint failed", "It refers to something this desk does not have."},
    {"CHECK constraint failed", "One of its values is not one this desk can keep."},
};
constexpr std::string_view kNotWritten = "This desk could not write it; the program's error output says why.";

// Why a record was skipped, as the status tells the person. The sync's own
// refusals are sentences already; a failure inside the workspace carries the
// database's own text (a constraint, a table and a column), which means
// nothing to the person and goes to the error output only. A full disk is
// said as it is, since the person can do something about it.
std::string skipped_reason(const db::AppError& error) {
  const std::string& text = error.message();
  if (error.code() != db::ErrorCode::error || text == db::kDiskFull) return text;
  for (const RefusalWords& refusal : kRefusalWords)
    if (text.starts_with(refusal.database_text)) return std::string(refusal.words);
  return std::string(kNotWritten);
}

std::string record_name(std::string_view kind, const Json& record) {
  const Json& id = db::member_or_null(record, "id");
  return std::string(kind) + " " + (id.is_null() ? std::string("without an id") : db::to_json_text(id));
}

}  // namespace

void PullChanges::absorb(PullChanges other) {
  new_leads.insert(new_leads.end(), other.new_leads.begin(), other.new_leads.end());
  rescore.insert(rescore.end(), other.rescore.begin(), other.rescore.end());
  lead_events.insert(lead_events.end(), other.lead_events.begin(), other.lead_events.end());
  leads_changed = leads_changed || other.leads_changed;
  tasks_changed = tasks_changed || other.tasks_changed;
  calls_changed = calls_changed || other.calls_changed;
  messages_changed = messages_changed || other.messages_changed;
  settings_changed = settings_changed || other.settings_changed;
}

bool PullChanges::empty() const {
  return new_leads.empty() && rescore.empty() && lead_events.empty() && !leads_changed && !tasks_changed &&
         !calls_changed && !messages_changed && !settings_changed;
}

db::Result<void> apply_skipping_failure(db::Connection& conn, std::string_view what, PullChanges& changes,
                                        const std::function<db::Result<void>(PullChanges&)>& apply) {
  auto savepoint = CRM_TRY(db::Transaction::begin(conn));
  PullChanges record_changes;
  if (auto applied = apply(record_changes); !applied.ok()) {
    std::cerr << "[crm] sync: skipped " << what << ": " << applied.error().text() << std::endl;
    note_cycle_trouble("The " + std::string(what) + " could not be stored on this desk. " +
                       skipped_reason(applied.error()));
    return {};  // the savepoint rolls the record back as it goes
  }
  CRM_TRY(savepoint.commit());
  changes.absorb(std::move(record_changes));
  return {};
}

namespace {

db::Result<void> apply_lead_record(db::Connection& conn, const Listed& lead, PullChanges& changes) {
  return apply_skipping_failure(conn, record_name("centre lead", lead.record), changes,
                                [&](PullChanges& record_changes) -> db::Result<void> {
                                  CRM_TRY(apply_centre_lead(conn, lead.record, record_changes));
                                  return note_taken(conn, kLeadTaken, lead);
                                });
}

db::Result<void> apply_follow_up_record(db::Connection& conn, const Listed& follow_up, PullChanges& changes) {
  return apply_skipping_failure(conn, record_name("centre follow-up", follow_up.record), changes,
                                [&](PullChanges& record_changes) -> db::Result<void> {
                                  CRM_TRY(apply_centre_follow_up(conn, follow_up.record, record_changes));
                                  return note_taken(conn, kTaskTaken, follow_up);
                                });
}

}  // namespace

db::Result<void> apply_listed_lead(db::Connection& conn, const Json& lead, const std::optional<std::string>& floor,
                                   PullChanges& changes) {
  if (changed_before(lead, floor)) return {};
  const Listed record = listed(lead);
  if (record.centre_id && !news(record, CRM_TRY(held_row(conn, kLeadHeld, *record.centre_id)))) return {};
  return apply_lead_record(conn, record, changes);
}

db::Result<void> apply_lead_chunk_for_tests(db::Connection& conn, const std::vector<Json>& leads,
                                            const std::optional<std::string>& floor, PullChanges& changes) {
  for (const Json& record : leads) CRM_TRY(apply_listed_lead(conn, record, floor, changes));
  return {};
}

db::Result<void> save_leads_mark(db::Connection& conn, const std::optional<std::string>& newest) {
  return set_sync_mark(conn, "leads", newest.value_or(db::now_iso()));
}

db::Result<void> apply_listed_follow_up(db::Connection& conn, const Json& follow_up,
                                        const std::optional<std::string>& floor, PullChanges& changes) {
  if (changed_before(follow_up, floor)) return {};
  const Listed record = listed(follow_up);
  if (record.centre_id && !news(record, CRM_TRY(held_follow_up(conn, *record.centre_id)))) return {};
  return apply_follow_up_record(conn, record, changes);
}

db::Result<void> apply_follow_up_chunk(db::Connection& conn, const std::vector<Json>& follow_ups,
                                       const std::optional<std::string>& floor, PullChanges& changes) {
  for (const Json& record : follow_ups) CRM_TRY(apply_listed_follow_up(conn, record, floor, changes));
  return {};
}

db::Result<void> save_follow_ups_mark(db::Connection& conn, const std::optional<std::string>& mark,
                                      const std::optional<std::string>& newest) {
  return set_sync_mark(conn, "followups", newest ? *newest : mark.value_or(db::now_iso()));
}

db::Result<void> apply_follow_ups_for_tests(db::Connection& conn, const std::vector<Json>& follow_ups,
                                            const std::optional<std::string>& mark,
                                            const std::optional<std::string>& newest, PullChanges& changes) {
  CRM_TRY(apply_follow_up_chunk(conn, follow_ups, mark, changes));
  return save_follow_ups_mark(conn, mark, newest);
}

}  // namespace crm_sync
