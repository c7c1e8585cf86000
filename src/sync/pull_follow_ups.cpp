// One follow-up record of the centre merged into the desk's tasks. A task with
// a change of its own waiting in the outbox keeps the fields it changed and
// takes the centre's value of every other; its server copy follows the
// centre, so the push that comes next compares against the centre's present
// state. A follow-up of a lead the desk does not hold yet is kept aside until
// the lead arrives, since the list's mark moves on.
#include <array>

#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "sync/follow_up.hpp"
#include "sync/internal.hpp"
#include "sync/merge_lead.hpp"
#include "sync/outbox.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kDeleteTask = "DELETE FROM tasks WHERE id = ?1";
constexpr std::string_view kDeleteTaskCopy = "DELETE FROM sync_meta WHERE tbl = 'tasks' AND row_id = ?1";
constexpr std::string_view kDropTaskChange = "DELETE FROM sync_outbox WHERE tbl = 'tasks' AND row_id = ?1";
constexpr std::string_view kKeepDoneTime = "UPDATE tasks SET done_at = COALESCE(done_at, ?1) WHERE id = ?2";
// Whether a request of task ?1 named ?2 (its completion, its follow-up's
// cancel) went to the centre and waits for its answer.
constexpr std::string_view kRequestAsked =
    "SELECT COUNT(*) FROM sync_request_keys WHERE tbl = 'tasks' AND row_id = ?1 AND request = ?2";
constexpr std::string_view kNoDueTime = "The centre gave it no due time, and every follow-up on this desk needs one.";
constexpr std::string_view kTaskFields = "SELECT title, due_at, assignee_id, done_at FROM tasks WHERE id = ?1";
constexpr std::string_view kLeadOwner = "SELECT COALESCE(owner_id, 0) FROM leads WHERE id = ?1";
constexpr std::string_view kKeepWaiting = R"sql(
  INSERT INTO sync_waiting_follow_ups (id, lead, record_json) VALUES (?1, ?2, ?3)
  ON CONFLICT(id) DO UPDATE SET lead = excluded.lead, record_json = excluded.record_json)sql";
constexpr std::string_view kForgetWaiting = "DELETE FROM sync_waiting_follow_ups WHERE id = ?1";
constexpr std::string_view kWaitingOfLead = "SELECT id, record_json FROM sync_waiting_follow_ups WHERE lead = ?1";
// The lead's tasks whose creation went to the centre and waits for its
// answer, each with the creation as it was sent (`create`), and the tasks
// deleted since whose creation went to the lead's path ?4 (`gone`).
constexpr std::string_view kWaitingCreates = R"sql(
  SELECT k.row_id AS id, k.request_json AS create_json, t.id IS NULL AS gone FROM sync_request_keys k
  LEFT JOIN tasks t ON t.id = k.row_id
  WHERE k.tbl = 'tasks' AND k.request IN (?2, ?3)
    AND (t.lead_id = ?1 OR (t.id IS NULL AND json_extract(k.request_json, '$.path') = ?4))
  ORDER BY k.row_id)sql";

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
  // The task's due time when the record answers its creation just now.
  std::optional<Json> creation_due;
};

// A creation asks for a time too close at hand a little later; the centre's
// later time is no change of the desk's to send again, so the copy keeps the
// time the desk asked for, as it does when the creation's answer is read.
Json with_asked_due(Json copy, const Json& due) {
  copy["due_at"] = due;
  return copy;
}

// A follow-up whose lead has not arrived: kept aside for when it does. One
// the centre completed or cancelled is nobody's work any more, so only an
// older version kept is dropped: a lead that never arrives would otherwise
// keep it for good.
db::Result<void> keep_until_lead_arrives(db::Connection& conn, const Json& record, const std::string& centre_id,
                                         const std::string& lead) {
  const std::string status = text_member(record, "status");
  if (status == "cancelled" || status == "completed")
    CRM_TRY(db::execute_sql(conn, kForgetWaiting, {centre_id}));
  else
    CRM_TRY(db::execute_sql(conn, kKeepWaiting, {centre_id, lead, db::to_json_text(record)}));
  return {};
}

// Whether the follow-up is what a creation asked for: its purpose and due
// time. The task may have been renamed or moved since; the kept request is
// what the centre made.
bool made_by(const Json& record, const Json& creation) {
  const Json& body = db::member_or_null(creation, "body");
  return text_member(body, "purpose") == text_member(record, "purpose") &&
         utc_time_text(db::member_or_null(body, "due_at")) == utc_time_text(db::member_or_null(record, "due_at"));
}

// The desk's task whose creation this follow-up is, while the answer to that
// creation has not been read: a task of the same lead (or one deleted since),
// still waiting for that answer, whose creation the follow-up matches.
db::Result<std::optional<Json>> waiting_creation(db::Connection& conn, std::int64_t lead_id,
                                                 const std::string& lead_centre_id, const Json& record) {
  const std::string path = "/crm/leads/" + lead_centre_id + "/follow-ups/";
  const Json waiting = CRM_TRY(db::query_json(
      conn, kWaitingCreates, {lead_id, std::string(kCreateRequest), std::string(kCreateUnassignedRequest), path}));
  for (const Json& task : waiting)
    if (made_by(record, db::member_or_null(task, "create"))) return std::optional<Json>(task);
  return std::optional<Json>();
}

// The local lead and task of a record; none when the record cannot be placed
// (no ids, a lead kept aside for, or a follow-up the desk gave up).
db::Result<std::optional<Placed>> place(db::Connection& conn, const Json& record) {
  const auto id = db::whole_number(db::member_or_null(record, "id"));
  const auto lead = db::whole_number(db::member_or_null(record, "lead"));
  if (!id || !lead) return std::optional<Placed>();
  const std::string centre_id = id_text(*id);
  const auto lead_id = CRM_TRY(local_id_by_external(conn, "leads", id_text(*lead)));
  if (!lead_id) {
    CRM_TRY(keep_until_lead_arrives(conn, record, centre_id, id_text(*lead)));
    return std::optional<Placed>();
  }
  CRM_TRY(db::execute_sql(conn, kForgetWaiting, {centre_id}));
  Placed placed{*lead_id, centre_id, std::nullopt};
  placed.task_id = CRM_TRY(local_id_by_external(conn, "tasks", placed.centre_id));
  if (placed.task_id) return std::optional<Placed>(placed);
  if (CRM_TRY(is_given_up_follow_up(conn, centre_id))) return std::optional<Placed>();
  const auto created = CRM_TRY(waiting_creation(conn, *lead_id, id_text(*lead), record));
  if (!created) return std::optional<Placed>(placed);
  placed.task_id = db::whole_number(db::member_or_null(*created, "id"));
  // The creation of a task deleted since: its follow-up is not brought back;
  // the push reads the creation's answer and cancels it.
  if (db::whole_number(db::member_or_null(*created, "gone")) == 1) {
    CRM_TRY(give_up_follow_up(conn, centre_id, *placed.task_id));
    return std::optional<Placed>();
  }
  const Json& creation = db::member_or_null(*created, "create");
  placed.creation_due = db::member_or_null(db::member_or_null(creation, "meant"), "due_at");
  CRM_TRY(give_follow_up_id(conn, *placed.task_id, centre_id));
  return std::optional<Placed>(placed);
}

// The fields the centre keeps of a follow-up, as its server copy and the task
// name them, with the words the person reads in a notice.
struct FollowUpField {
  const char* copy;
  const char* task;
  std::string_view words;
};
constexpr FollowUpField kFollowUpFields[] = {
    {"title", "title", "title"}, {"due_at", "due_at", "due time"}, {"assignee", "assignee_id", "assignee"}};

// A title, due time or assignee the centre already held (the task's server
// copy) is no change of the centre's: the desk keeps its own. The centre
// cannot rename, move or reassign a completed follow-up, so a done task
// changed on the desk differs from the centre for good, and the pull must not
// take that change back.
db::Result<void> keep_desk_values(db::Connection& conn, std::int64_t task_id, const Json& copy, Json& row) {
  const Json known = CRM_TRY(load_server_copy(conn, "tasks", task_id));
  for (const FollowUpField& field : kFollowUpFields)
    if (known.contains(field.copy) && json_equal(known[field.copy], copy.at(field.copy))) row.erase(field.task);
  return {};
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
    CRM_TRY(keep_desk_values(conn, *placed.task_id, copy, row));
    CRM_TRY(db::update_row(conn, "tasks", *placed.task_id, row));
    if (keeps_done_time) CRM_TRY(db::execute_sql(conn, kKeepDoneTime, {db::now_iso(), *placed.task_id}));
    return *placed.task_id;
  }
  row["kind"] = follow_up_kind(text_member(record, "purpose"));
  row["priority"] = "normal";
  row["note"] = trimmed_nonblank_text(db::member_or_null(record, "resolution_note")).value_or("");
  row["created_at"] = resolved_or_now(db::member_or_null(record, "created_at"));
  return db::insert_row(conn, "tasks", row);
}

// Whether the desk itself asked the centre to complete the task (or cancel its
// follow-up) and has not read the answer yet: a centre's "completed" or
// "cancelled" may then be that very request, and so not the centre's news.
db::Result<bool> asked_by_desk(db::Connection& conn, std::int64_t task_id, std::string_view request) {
  return CRM_TRY(db::query_i64(conn, kRequestAsked, {task_id, std::string(request)})) > 0;
}

// The centre completed the follow-up while the desk has a change of the task
// waiting (a rename, a new due time): the task is done all the same, and the
// person is told the change was not sent. Left open, the push would read it
// as reopened on the desk and make a new pending follow-up of work someone
// has finished. Not news: a completion the desk already knew of (a task
// reopened since stays open), and one the desk asked for itself whose answer
// it has not read. Nor is the telling due for the answer to the desk's own
// creation, or while a cancel of the desk's own is on its way: the centre's
// refusal of that cancel tells the person.
db::Result<void> keep_completion_made_at_centre(db::Connection& conn, const Placed& placed, const Json& record,
                                                PullChanges& changes) {
  if (text_member(record, "status") != "completed") return {};
  const Json known = CRM_TRY(load_server_copy(conn, "tasks", *placed.task_id));
  if (text_member(known, "status") == "completed") return {};
  if (CRM_TRY(asked_by_desk(conn, *placed.task_id, kCompleteRequest))) return {};
  const Json task = CRM_TRY(db::query_one(conn, kTaskFields, {*placed.task_id}));
  CRM_TRY(db::execute_sql(conn, kKeepDoneTime,
                          {resolved_or_now(db::member_or_null(record, "resolved_at")), *placed.task_id}));
  CRM_TRY(db::execute_sql(conn, kLeadNextAction, {placed.lead_id}));
  changes.tasks_changed = true;
  const bool telling_due = !placed.creation_due && db::member_or_null(task, "done_at").is_null() &&
                           !CRM_TRY(asked_by_desk(conn, *placed.task_id, kCancelRequest));
  if (!telling_due) return {};
  // Told now, the person is not told again by the push of the same change.
  Json told = known;
  told["told"] = follow_up_copy(task, "completed");
  CRM_TRY(save_server_copy(conn, "tasks", *placed.task_id, told));
  return tell_given_way(conn, follow_up_change(task), placed.lead_id, {"status"});
}

// The centre cancelled the follow-up while the desk's change of its open task
// waits: the desk left the follow-up standing, so the centre's cancel stands.
// Sent, the change would make a new follow-up of work someone there called
// off. Not news: a cancel the desk knew of, and the desk's own cancel (a
// rename's) whose answer it has not read.
db::Result<bool> cancelled_at_centre(db::Connection& conn, const Placed& placed, const Json& record) {
  if (text_member(record, "status") != "cancelled") return false;
  const Json known = CRM_TRY(load_server_copy(conn, "tasks", *placed.task_id));
  if (text_member(known, "status") != "pending") return false;
  if (CRM_TRY(asked_by_desk(conn, *placed.task_id, kCancelRequest))) return false;
  const Json task = CRM_TRY(db::query_one(conn, kTaskFields, {*placed.task_id}));
  return db::member_or_null(task, "done_at").is_null();
}

// The centre cancelled a follow-up whose task is done on this desk (its
// completion was sent and its answer lost, say, before someone there called
// the follow-up off): the centre's cancel stands and the task goes, and
// whoever completed it is told, since the work they recorded as done is no
// longer anywhere.
db::Result<void> tell_done_task_cancelled(db::Connection& conn, const Placed& placed) {
  const Json task = CRM_TRY(db::query_one(conn, kTaskFields, {*placed.task_id}));
  if (db::member_or_null(task, "done_at").is_null()) return {};
  return emit_sync_failed(conn,
                          "The completion of follow-up \u201C" + text_member(task, "title") + "\u201D was not kept",
                          "The follow-up was cancelled at the centre, so the centre's cancel stands and it is no "
                          "longer on this desk.",
                          placed.lead_id);
}

// The desk's change is not sent, and the person is told; the task stays on
// this desk as it is, to be done or deleted here. It lets go of the cancelled
// follow-up, so that the pulls listing it again do not delete the task.
db::Result<void> give_way_to_cancel(db::Connection& conn, const Placed& placed) {
  const Json task = CRM_TRY(db::query_one(conn, kTaskFields, {*placed.task_id}));
  CRM_TRY(db::execute_sql(conn, kDropTaskChange, {*placed.task_id}));
  CRM_TRY(keep_task_on_desk(conn, *placed.task_id, placed.centre_id));
  return tell_given_way(conn, follow_up_change(task), placed.lead_id, {"status"});
}

// The centre's follow-up taken in while the desk's change of the task waits:
// each field the desk left as the copy (its base) has it takes the centre's
// value, so the push never sends an older one back; a field the desk changed
// keeps the desk's value while the centre still holds the base; a field both
// changed keeps the centre's, and the person is told the desk's change of it
// was not sent. A copy without a field gives the desk's value no base: it stays.
db::Result<void> take_fields_desk_left(db::Connection& conn, const Placed& placed, const Json& centre,
                                       PullChanges& changes) {
  const Json base = CRM_TRY(load_server_copy(conn, "tasks", *placed.task_id));
  const Json task = CRM_TRY(db::query_one(conn, kTaskFields, {*placed.task_id}));
  Json taken = Json::object();
  GivenWay given_way;
  for (const FollowUpField& field : kFollowUpFields) {
    const Json& desk = db::member_or_null(task, field.task);
    const Json& centre_value = db::member_or_null(centre, field.copy);
    // A task always has someone and a due time: a follow-up listed without one keeps the desk's.
    if (!base.contains(field.copy) || json_equal(desk, centre_value) || centre_value.is_null()) continue;
    if (merge_field(base[field.copy], desk, centre_value, field.words, given_way) == FieldSide::centre)
      taken[field.task] = centre_value;
  }
  if (!taken.empty()) {
    CRM_TRY(db::update_row(conn, "tasks", *placed.task_id, taken));
    CRM_TRY(db::execute_sql(conn, kLeadNextAction, {placed.lead_id}));
    changes.tasks_changed = true;
  }
  return tell_given_way(conn, follow_up_change(task), placed.lead_id, given_way);
}

// What the person was told of a done task's changes the centre cannot take
// (the push's `told`) stays in the copy while the centre keeps the follow-up
// completed, so that the next pull does not make them news again.
db::Result<void> save_follow_up_copy(db::Connection& conn, std::int64_t task_id, Json copy) {
  if (text_member(copy, "status") == "completed") {
    const Json known = CRM_TRY(load_server_copy(conn, "tasks", task_id));
    if (known.contains("told")) copy["told"] = known["told"];
  }
  return save_server_copy(conn, "tasks", task_id, copy);
}

}  // namespace

db::Result<void> place_waiting_follow_ups(db::Connection& conn, const std::string& lead_centre_id,
                                          PullChanges& changes) {
  const Json waiting = CRM_TRY(db::query_json(conn, kWaitingOfLead, {lead_centre_id}));
  for (const Json& kept : waiting) {
    const std::string id = text_member(kept, "id");
    const Json& record = db::member_or_null(kept, "record");
    CRM_TRY(apply_skipping_failure(conn, "centre follow-up " + id, changes, [&](PullChanges& record_changes) {
      return apply_centre_follow_up(conn, record, record_changes);
    }));
    CRM_TRY(db::execute_sql(conn, kForgetWaiting, {id}));
  }
  return {};
}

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
  if (placed->task_id && CRM_TRY(has_pending_change(conn, "tasks", *placed->task_id))) {
    CRM_TRY(keep_completion_made_at_centre(conn, *placed, record, changes));
    // The answer to the desk's own creation just now holds what the desk sent:
    // nothing in it is the centre's change.
    if (placed->creation_due)
      return save_server_copy(conn, "tasks", *placed->task_id, with_asked_due(copy, *placed->creation_due));
    if (CRM_TRY(cancelled_at_centre(conn, *placed, record))) CRM_TRY(give_way_to_cancel(conn, *placed));
    // A cancelled follow-up gives the task's next follow-up nothing to keep.
    // A completed one still holds what someone set there before it was
    // completed: a task reopened on the desk makes its successor from it.
    if (status != "cancelled") CRM_TRY(take_fields_desk_left(conn, *placed, copy, changes));
    return save_follow_up_copy(conn, *placed->task_id, copy);
  }
  if (status == "cancelled") {
    if (!placed->task_id) return {};
    CRM_TRY(tell_done_task_cancelled(conn, *placed));
    CRM_TRY(db::execute_sql(conn, kDeleteTask, {*placed->task_id}));
    CRM_TRY(db::execute_sql(conn, kDeleteTaskCopy, {*placed->task_id}));
    changes.tasks_changed = true;
    return {};
  }
  // Every task on the desk has a due time: one the centre did not give (or
  // gave in a form no clock reads) cannot become one.
  if (copy.at("due_at").is_null()) return db::invalid(std::string(kNoDueTime));
  const auto chosen = follow_up_assignee(conn, assignee, placed->lead_id);
  if (!chosen) return {};
  const std::int64_t task_id = CRM_TRY(write_task(conn, record, *placed, *chosen, copy));
  CRM_TRY(save_follow_up_copy(conn, task_id, copy));
  CRM_TRY(db::execute_sql(conn, kLeadNextAction, {placed->lead_id}));
  changes.tasks_changed = true;
  return {};
}

}  // namespace crm_sync
