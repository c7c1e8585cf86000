// One follow-up record of the centre merged into the desk's tasks. A task with
// a change of its own waiting in the outbox keeps it: only its server copy
// follows the centre, so the push that comes next compares against the
// centre's present state.
#include <array>

#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "sync/internal.hpp"
#include "sync/outbox.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kDeleteTask = "DELETE FROM tasks WHERE id = ?1";
constexpr std::string_view kDeleteTaskCopy = "DELETE FROM sync_meta WHERE tbl = 'tasks' AND row_id = ?1";
constexpr std::string_view kKeepDoneTime = "UPDATE tasks SET done_at = COALESCE(done_at, ?1) WHERE id = ?2";
constexpr std::string_view kLeadOwner = "SELECT COALESCE(owner_id, 0) FROM leads WHERE id = ?1";
constexpr std::string_view kNextAction = R"sql(
  UPDATE leads SET next_action_at = (SELECT MIN(due_at) FROM tasks
                                     WHERE tasks.lead_id = leads.id AND tasks.done_at IS NULL)
  WHERE id = ?1)sql";

struct KindWords {
  std::string_view kind;
  std::array<std::string_view, 5> words;
};
// Tried in this order: "Phone call about payment" is a payment.
constexpr std::array<KindWords, 4> kKindWords = {{
    {"trial", {"trial", "sinov", "проб"}},
    {"payment", {"pay", "to'lov", "to\u2018lov", "tolov", "оплат"}},
    {"meeting", {"meet", "uchrash", "встреч", "visit"}},
    {"call", {"call", "qo'ng'iroq", "qo\u2018ng\u2018iroq", "звон", "phone"}},
}};

Json id_or_null(const std::optional<std::int64_t>& id) { return id ? Json(*id) : Json(); }
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

std::string resolved_or_now(const Json& value) { return utc_time_text(value).value_or(db::now_iso()); }

// The record's assignee, else the lead's owner; none when the task would have nobody.
std::optional<std::int64_t> follow_up_assignee(db::Connection& conn, const std::optional<std::int64_t>& assignee,
                                               std::int64_t lead_id) {
  if (assignee) return assignee;
  const auto owner = db::query_i64(conn, kLeadOwner, {lead_id});
  if (!owner.ok() || owner.value() <= 0) return std::nullopt;
  return owner.value();
}

struct Placed {
  std::int64_t lead_id = 0;
  std::string centre_id;
  std::optional<std::int64_t> task_id;
};

// The local lead and task of a record; none when the record cannot be placed.
db::Result<std::optional<Placed>> place(db::Connection& conn, const Json& record) {
  const auto id = db::whole_number(db::member_or_null(record, "id"));
  const auto lead = db::whole_number(db::member_or_null(record, "lead"));
  if (!id || !lead) return std::optional<Placed>();
  const auto lead_id = CRM_TRY(local_id_by_external(conn, "leads", id_text(*lead)));
  if (!lead_id) return std::optional<Placed>();
  Placed placed{*lead_id, id_text(*id), std::nullopt};
  placed.task_id = CRM_TRY(local_id_by_external(conn, "tasks", placed.centre_id));
  return std::optional<Placed>(placed);
}

db::Result<std::int64_t> write_task(db::Connection& conn, const Json& record, const Placed& placed,
                                    std::int64_t assignee, const Json& copy) {
  const std::string status = text_member(record, "status");
  const auto created_by = CRM_TRY(ensure_principal_user(conn, db::member_or_null(record, "created_by")));
  Json row = {
      {"lead_id", placed.lead_id},
      {"assignee_id", assignee},
      {"created_by", id_or_null(created_by)},
      {"title", copy.at("title")},
      {"due_at", copy.at("due_at")},
      {"done_at", status == "completed" ? Json(resolved_or_now(db::member_or_null(record, "resolved_at"))) : Json()},
      {"external_id", placed.centre_id}};
  if (placed.task_id) {
    // A completion without the centre's time keeps the time the desk already
    // holds: stamping "now" again would move it on every pull.
    const bool keeps_done_time = status == "completed" && !utc_time_text(db::member_or_null(record, "resolved_at"));
    if (keeps_done_time) row.erase("done_at");
    CRM_TRY(db::update_row(conn, "tasks", *placed.task_id, row));
    if (keeps_done_time) CRM_TRY(db::execute_sql(conn, kKeepDoneTime, {db::now_iso(), *placed.task_id}));
    return *placed.task_id;
  }
  row["kind"] = follow_up_kind(text_member(record, "purpose"));
  row["priority"] = "normal";
  row["note"] = json_text(db::member_or_null(record, "resolution_note")).value_or("");
  row["created_at"] = resolved_or_now(db::member_or_null(record, "created_at"));
  return db::insert_row(conn, "tasks", row);
}

}  // namespace

std::string follow_up_kind(std::string_view purpose) {
  const std::string lowered = db::lower_case(purpose);
  for (const KindWords& row : kKindWords)
    for (const std::string_view word : row.words)
      if (!word.empty() && lowered.find(word) != std::string::npos) return std::string(row.kind);
  return "follow_up";
}

db::Result<void> apply_centre_follow_up(db::Connection& conn, const Json& record, PullChanges& changes) {
  const auto placed = CRM_TRY(place(conn, record));
  if (!placed) return {};
  const auto assignee = CRM_TRY(ensure_principal_user(conn, db::member_or_null(record, "assignee")));
  const std::string status = text_member(record, "status");
  const Json copy = {{"status", status},
                     {"title", text_member(record, "purpose")},
                     {"due_at", text_or_null(utc_time_text(db::member_or_null(record, "due_at")))},
                     {"assignee", id_or_null(assignee)}};
  if (placed->task_id && CRM_TRY(has_pending_change(conn, "tasks", *placed->task_id)))
    return save_server_copy(conn, "tasks", *placed->task_id, copy);
  if (status == "cancelled") {
    if (!placed->task_id) return {};
    CRM_TRY(db::execute_sql(conn, kDeleteTask, {*placed->task_id}));
    CRM_TRY(db::execute_sql(conn, kDeleteTaskCopy, {*placed->task_id}));
    changes.tasks_changed = true;
    return {};
  }
  const auto chosen = follow_up_assignee(conn, assignee, placed->lead_id);
  if (!chosen) return {};
  const std::int64_t task_id = CRM_TRY(write_task(conn, record, *placed, *chosen, copy));
  CRM_TRY(save_server_copy(conn, "tasks", task_id, copy));
  CRM_TRY(db::execute_sql(conn, kNextAction, {placed->lead_id}));
  changes.tasks_changed = true;
  return {};
}

}  // namespace crm_sync
