// The record-by-record part of the pull's steps: each received record under a
// savepoint of its own, so that one record the desk cannot read or store is
// skipped with a line in the error output and the rest still land, and the
// marks that tell the next pull where to stop.
#include <iostream>

#include <nlohmann/json.hpp>

#include "db/clock.hpp"
#include "db/os_files.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "sync/internal.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

// Records older than the mark were taken in by an earlier pull. Records
// without a readable time are always taken.
bool older_than_mark(const Json& record, const std::optional<std::string>& mark) {
  if (!mark) return false;
  const auto updated = utc_time_text(db::member_or_null(record, "updated_at"));
  return updated && *updated < *mark;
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

db::Result<void> apply_lead_record(db::Connection& conn, const Json& lead, const std::optional<std::string>& mark,
                                   PullChanges& changes) {
  if (older_than_mark(lead, mark)) return {};
  return apply_skipping_failure(conn, record_name("centre lead", lead), changes,
                                [&](PullChanges& record_changes) -> db::Result<void> {
                                  CRM_TRY(apply_centre_lead(conn, lead, record_changes));
                                  return {};
                                });
}

db::Result<void> apply_lead_chunk(db::Connection& conn, const std::vector<Json>& leads,
                                  const std::optional<std::string>& mark, PullChanges& changes) {
  for (const Json& record : leads) CRM_TRY(apply_lead_record(conn, record, mark, changes));
  return {};
}

db::Result<void> save_leads_mark(db::Connection& conn, const std::optional<std::string>& newest) {
  return set_sync_mark(conn, "leads", newest.value_or(db::now_iso()));
}

db::Result<void> apply_follow_up_record(db::Connection& conn, const Json& follow_up,
                                        const std::optional<std::string>& mark, PullChanges& changes) {
  if (older_than_mark(follow_up, mark)) return {};
  return apply_skipping_failure(
      conn, record_name("centre follow-up", follow_up), changes,
      [&](PullChanges& record_changes) { return apply_centre_follow_up(conn, follow_up, record_changes); });
}

db::Result<void> apply_follow_up_chunk(db::Connection& conn, const std::vector<Json>& follow_ups,
                                       const std::optional<std::string>& mark, PullChanges& changes) {
  for (const Json& record : follow_ups) CRM_TRY(apply_follow_up_record(conn, record, mark, changes));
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
