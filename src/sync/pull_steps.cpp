// The record-by-record part of the pull's steps: each received record under a
// savepoint of its own, so that one record the desk cannot read or store is
// skipped with a line in the error output and the rest still land; a record
// the desk already holds in that version or a newer one left alone; and the
// marks that tell the next pull where to stop.
#include <iostream>

#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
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
// keeps (leads), and the id and change time of the record the pull last took
// into the row. A row of another id (a task that took a new follow-up's id)
// tells nothing of this record's change time.
constexpr std::string_view kLeadHeld = R"sql(
  SELECT l.server_version AS number, m.pulled_id, m.pulled_at FROM leads l
  LEFT JOIN sync_meta m ON m.tbl = 'leads' AND m.row_id = l.id
  WHERE l.external_id = ?1)sql";
constexpr std::string_view kTaskHeld = R"sql(
  SELECT NULL AS number, m.pulled_id, m.pulled_at FROM tasks t
  JOIN sync_meta m ON m.tbl = 'tasks' AND m.row_id = t.id
  WHERE t.external_id = ?1)sql";
constexpr std::string_view kKeptAside = "SELECT record_json FROM sync_waiting_follow_ups WHERE id = ?1";
constexpr std::string_view kLeadTaken = R"sql(
  UPDATE sync_meta SET pulled_id = ?1, pulled_at = ?2
  WHERE tbl = 'leads' AND row_id IN (SELECT id FROM leads WHERE external_id = ?1))sql";
constexpr std::string_view kTaskTaken = R"sql(
  UPDATE sync_meta SET pulled_id = ?1, pulled_at = ?2
  WHERE tbl = 'tasks' AND row_id IN (SELECT id FROM tasks WHERE external_id = ?1))sql";

struct Held {
  RecordVersion version;
  bool taken = false;  // the change time is that of the record the pull took
};

std::optional<std::string> centre_id_of(const Json& record) {
  const auto id = db::whole_number(db::member_or_null(record, "id"));
  return id ? std::optional<std::string>(id_text(*id)) : std::nullopt;
}

db::Result<std::optional<Held>> held_row(db::Connection& conn, std::string_view sql, const std::string& centre_id) {
  const Json rows = CRM_TRY(db::query_json(conn, sql, {centre_id}));
  if (rows.empty()) return std::optional<Held>();
  Held held;
  held.version.number = db::whole_number(db::member_or_null(rows[0], "number"));
  held.taken = db::member_or_null(rows[0], "pulled_id") == Json(centre_id);
  if (held.taken) held.version.changed_at = trimmed_nonblank_text(db::member_or_null(rows[0], "pulled_at"));
  return std::optional<Held>(held);
}

db::Result<std::optional<Held>> held_follow_up(db::Connection& conn, const std::string& centre_id) {
  if (auto task = CRM_TRY(held_row(conn, kTaskHeld, centre_id))) return task;
  const Json kept = CRM_TRY(db::query_json(conn, kKeptAside, {centre_id}));
  if (kept.empty()) return std::optional<Held>();
  return std::optional<Held>(Held{version_of(db::member_or_null(kept[0], "record")), true});
}

// A record to merge, unless the desk holds this very version (read again in
// the window behind the mark, or twice in one walk) or a newer one (a list
// answered from a copy that lags): merged, either would change nothing or
// take a change back.
bool news(const Json& record, const std::optional<Held>& held) {
  if (!held) return true;
  const RecordVersion listed = version_of(record);
  if (recency(listed, held->version) == Recency::older) return false;
  const bool met = held->taken && listed.changed_at && listed.changed_at == held->version.changed_at &&
                   listed.number == held->version.number;
  return !met;
}

// Notes which record of the centre the row now stands for.
db::Result<void> note_taken(db::Connection& conn, std::string_view sql, const Json& record) {
  const auto centre_id = centre_id_of(record);
  if (!centre_id) return {};
  const auto changed_at = utc_time_text(db::member_or_null(record, "updated_at"));
  CRM_TRY(db::execute_sql(conn, sql, {*centre_id, changed_at ? db::SqlValue(*changed_at) : db::SqlValue(nullptr)}));
  return {};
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
    note_cycle_trouble("The " + std::string(what) + " could not be stored on this desk: " + applied.error().message());
    return {};  // the savepoint rolls the record back as it goes
  }
  CRM_TRY(savepoint.commit());
  changes.absorb(std::move(record_changes));
  return {};
}

db::Result<void> apply_lead_record(db::Connection& conn, const Json& lead, const std::optional<std::string>& floor,
                                   PullChanges& changes) {
  if (changed_before(lead, floor)) return {};
  return apply_skipping_failure(conn, record_name("centre lead", lead), changes,
                                [&](PullChanges& record_changes) -> db::Result<void> {
                                  CRM_TRY(apply_centre_lead(conn, lead, record_changes));
                                  return note_taken(conn, kLeadTaken, lead);
                                });
}

db::Result<void> apply_listed_lead(db::Connection& conn, const Json& lead, const std::optional<std::string>& floor,
                                   PullChanges& changes) {
  const auto centre_id = centre_id_of(lead);
  if (centre_id && !news(lead, CRM_TRY(held_row(conn, kLeadHeld, *centre_id)))) return {};
  return apply_lead_record(conn, lead, floor, changes);
}

db::Result<void> apply_lead_chunk(db::Connection& conn, const std::vector<Json>& leads,
                                  const std::optional<std::string>& floor, PullChanges& changes) {
  for (const Json& record : leads) CRM_TRY(apply_lead_record(conn, record, floor, changes));
  return {};
}

db::Result<void> save_leads_mark(db::Connection& conn, const std::optional<std::string>& newest) {
  return set_sync_mark(conn, "leads", newest.value_or(db::now_iso()));
}

db::Result<void> apply_follow_up_record(db::Connection& conn, const Json& follow_up,
                                        const std::optional<std::string>& floor, PullChanges& changes) {
  if (changed_before(follow_up, floor)) return {};
  return apply_skipping_failure(conn, record_name("centre follow-up", follow_up), changes,
                                [&](PullChanges& record_changes) -> db::Result<void> {
                                  CRM_TRY(apply_centre_follow_up(conn, follow_up, record_changes));
                                  return note_taken(conn, kTaskTaken, follow_up);
                                });
}

db::Result<void> apply_listed_follow_up(db::Connection& conn, const Json& follow_up,
                                        const std::optional<std::string>& floor, PullChanges& changes) {
  const auto centre_id = centre_id_of(follow_up);
  if (centre_id && !news(follow_up, CRM_TRY(held_follow_up(conn, *centre_id)))) return {};
  return apply_follow_up_record(conn, follow_up, floor, changes);
}

db::Result<void> apply_follow_up_chunk(db::Connection& conn, const std::vector<Json>& follow_ups,
                                       const std::optional<std::string>& floor, PullChanges& changes) {
  for (const Json& record : follow_ups) CRM_TRY(apply_follow_up_record(conn, record, floor, changes));
  return {};
}

db::Result<void> save_follow_ups_mark(db::Connection& conn, const std::optional<std::string>& mark,
                                      const std::optional<std::string>& newest) {
  return set_sync_mark(conn, "followups", newest ? *newest : mark.value_or(db::now_iso()));
}

db::Result<void> apply_follow_ups(db::Connection& conn, const std::vector<Json>& follow_ups,
                                  const std::optional<std::string>& mark, const std::optional<std::string>& newest,
                                  PullChanges& changes) {
  CRM_TRY(apply_follow_up_chunk(conn, follow_ups, mark, changes));
  return save_follow_ups_mark(conn, mark, newest);
}

}  // namespace crm_sync
