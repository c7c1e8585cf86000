// Follow-ups: the five `tasks.` operations and the rule that keeps each lead's
// `next_action_at` equal to the due time of its earliest open follow-up.
//
// Every signed-in user may list, create, change, complete and delete any
// follow-up; nothing here checks the role or the assignee. The dispatcher runs
// each operation as one transaction, so a later failure undoes the earlier writes.
#include "core/handlers.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/field_types.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/text.hpp"

namespace core {
namespace {

using db::Json;

constexpr std::string_view kNextAction = R"sql(
  UPDATE leads SET next_action_at = (SELECT MIN(due_at) FROM tasks WHERE lead_id = ?1 AND done_at IS NULL)
  WHERE id = ?1)sql";
constexpr std::string_view kTaskById = " WHERE t.id = ?1";
constexpr std::string_view kTaskLead = "SELECT lead_id FROM tasks WHERE id = ?1";
constexpr std::string_view kComplete = "UPDATE tasks SET done_at = ?1 WHERE id = ?2";
constexpr std::string_view kReopen = "UPDATE tasks SET done_at = NULL WHERE id = ?1";

constexpr std::string_view kChanged = "task.changed";
constexpr std::int64_t kDefaultDueSeconds = 3600;

db::AppError no_title() { return db::invalid("Say what needs to be done."); }
db::AppError unreadable_due_time() { return db::invalid("The due time could not be read."); }

// A due time as the engine stores instants. Callers may send any RFC 3339
// instant (an offset, a fraction); keeping one 20-character UTC form is what
// lets the list's scopes and the next-action rule compare instants as text.
db::Result<std::string> due_time(const Json& value) {
  if (!value.is_string()) return unreadable_due_time();
  const auto seconds = db::parse_instant(db::trim(value.get_ref<const std::string&>()));
  if (!seconds) return unreadable_due_time();
  return db::format_instant(*seconds);
}

// ---- tasks.list -----------------------------------------------------------

constexpr std::string_view kTasksTable = "FROM tasks t";

// The lists of follow-ups give a note of up to kListedNoteChars whole (what
// the follow-up dialog lets a person write) and cut a longer one, brought
// from elsewhere (a call's notes, another caller), so that 500 follow-ups
// with notes of 20,000 characters (six bytes each when written as \u0001)
// are a few megabytes rather than sixty. A cut row says so in its `cut`, and
// the dialog then edits what tasks.get gives. TASK_SELECT's members.
constexpr std::size_t kListedNoteChars = 1'000;
const std::string kListedTaskSelect =
    "SELECT t.id, t.lead_id, t.assignee_id, t.created_by, t.title, t.kind, t.priority, t.due_at, t.done_at, " +
    db::cut_text("t.note", kListedNoteChars) + ", " +
    db::cut_mark({{"note", db::cut_when("t.note", kListedNoteChars)}}) +
    ", t.created_at, t.external_id, l.full_name AS lead_name, l.phone AS lead_phone, "
    "COALESCE(u.full_name, '') AS assignee_name FROM tasks t LEFT JOIN leads l ON l.id = t.lead_id "
    "LEFT JOIN users u ON u.id = t.assignee_id";

struct ListQuery {
  std::vector<std::string> conditions;
  db::Values values;
  std::string_view order = "t.due_at, t.id";
  int limit = 500;
  // The index that walks the whole centre's list in order, named so that the
  // plan does not hang on the statistics: with full statistics the planner
  // skipped through the assignees' index and sorted every open follow-up.
  std::string_view index;
};

ListQuery scope_query(const Json& scope) {
  const auto [start_of_day, end_of_day] = today_bounds();
  const std::string name = db::json_optional_text(scope).value_or("open");
  ListQuery query;
  if (name == "open") {
    query.conditions = {"t.done_at IS NULL"};
    query.index = "tasks_open_due";
  } else if (name == "done") {
    query.conditions = {"t.done_at IS NOT NULL"};
    query.order = "t.done_at DESC, t.id DESC";
    query.limit = 100;
  } else if (name == "today") {
    query.conditions = {"t.done_at IS NULL AND t.due_at >= ? AND t.due_at < ?"};
    query.values = {start_of_day, end_of_day};
  } else if (name == "overdue") {
    query.conditions = {"t.done_at IS NULL AND t.due_at < ?"};
    query.values = {db::now_iso()};
  } else if (name == "upcoming") {
    query.conditions = {"t.done_at IS NULL AND t.due_at >= ?"};
    query.values = {end_of_day};
  } else {
    // Written as the index tasks_open_first is, so that it walks the index.
    query.order = "(t.done_at IS NOT NULL), t.due_at, t.id";
  }
  return query;
}

// ---- Shared steps -----------------------------------------------------------

db::Result<void> refresh_if_lead(db::Connection& conn, const Json& lead_id) {
  if (const auto id = db::whole_number(lead_id)) CRM_TRY(refresh_next_action(conn, *id));
  return {};
}

// The task's values for insertion, from the `task` object of tasks.create.
struct NewTask {
  std::string title;
  std::int64_t assignee_id;
  std::optional<std::int64_t> lead_id;
  std::string due_at;
};

db::Result<NewTask> read_new_task(const Json& task, std::int64_t caller) {
  const auto title = db::arg_opt_str(task, "title");
  if (!title) return no_title();
  NewTask out{*title, db::arg_opt_i64(task, "assignee_id").value_or(caller), db::arg_opt_i64(task, "lead_id"), {}};
  if (db::arg_opt_str(task, "due_at")) {
    out.due_at = CRM_TRY(due_time(member_or_null(task, "due_at")));
  } else {
    out.due_at = db::seconds_from_now(kDefaultDueSeconds);
  }
  return out;
}

// Tells the assignee about a follow-up someone else gave them; a follow-up one
// plans for oneself only refreshes the open windows.
db::Result<void> announce_new_task(db::OpContext& ctx, const NewTask& task, std::int64_t task_id, std::int64_t caller) {
  if (task.assignee_id == caller) return emit_lead_change(ctx.conn, kChanged, task.lead_id);
  const std::string from = db::json_text(member_or_null(*ctx.user, "full_name"));
  CRM_TRY(db::emit_event(ctx.conn, kChanged, "A follow-up for you: " + task.title, "From " + from, task.lead_id,
                         task.assignee_id, db::Notify::yes, Json{{"task_id", task_id}}));
  return {};
}

// The allowed keys of a tasks.update patch, checked and with the due time in
// the engine's form.
db::Result<Json> read_patch(db::Connection& conn, const Json& args) {
  Json patch = pick_fields(member_or_null(args, "patch"),
                           {"title", "kind", "priority", "due_at", "note", "assignee_id", "lead_id"});
  if (patch.contains("title") && !db::arg_opt_str(patch, "title")) return no_title();
  if (patch.contains("due_at")) patch["due_at"] = CRM_TRY(due_time(patch["due_at"]));
  CRM_TRY(db::check_field_types(conn, "tasks", patch));
  return patch;
}

db::Result<void> complete(db::OpContext& ctx, const Json& task, std::int64_t id) {
  const auto lead_id = db::whole_number(member_or_null(task, "lead_id"));
  CRM_TRY(db::execute_sql(ctx.conn, kComplete, {db::now_iso(), id}));
  if (lead_id) {
    const std::string title = "Done: " + db::json_text(member_or_null(task, "title"));
    CRM_TRY(
        db::log_activity_now(ctx.conn, *lead_id, user_id(ctx), "task", std::nullopt, title, "", Json{{"task_id", id}}));
    CRM_TRY(refresh_next_action(ctx.conn, *lead_id));
  }
  CRM_TRY(emit_lead_change(ctx.conn, kChanged, lead_id));
  announce_lead_event(ctx.conn, LeadTaskDone{lead_id, id});
  return {};
}

db::Result<void> reopen(db::OpContext& ctx, const Json& task, std::int64_t id) {
  const auto lead_id = db::whole_number(member_or_null(task, "lead_id"));
  CRM_TRY(db::execute_sql(ctx.conn, kReopen, {id}));
  if (lead_id) CRM_TRY(refresh_next_action(ctx.conn, *lead_id));
  return emit_lead_change(ctx.conn, kChanged, lead_id);
}

}  // namespace

db::Result<Json> load_task(db::Connection& conn, std::int64_t task_id) {
  return db::query_one(conn, std::string(TASK_SELECT) + std::string(kTaskById), {task_id});
}

db::Result<void> refresh_next_action(db::Connection& conn, std::int64_t lead_id) {
  CRM_TRY(db::execute_sql(conn, kNextAction, {lead_id}));
  return {};
}

db::Result<Json> handle_tasks_list(db::OpContext& ctx, const Json& args) {
  ListQuery query = scope_query(member_or_null(args, "scope"));
  if (const auto assignee = db::arg_opt_i64(args, "assignee_id")) {
    query.conditions.push_back("t.assignee_id = ?");
    query.values.push_back(*assignee);
    query.index = {};
  }
  if (const auto lead = db::arg_opt_i64(args, "lead_id")) {
    query.conditions.push_back("t.lead_id = ?");
    query.values.push_back(*lead);
    query.index = {};
  }
  std::string sql = kListedTaskSelect;
  if (!query.index.empty())
    sql.insert(sql.find(kTasksTable) + kTasksTable.size(), " INDEXED BY " + std::string(query.index));
  if (!query.conditions.empty()) sql += " WHERE " + db::all_of(query.conditions);
  sql += " ORDER BY " + std::string(query.order) + " LIMIT " + std::to_string(query.limit);
  // Up to 500 follow-ups: a reply that is only written out gets them as text
  // written straight from the statement, as a lead's lists are.
  if (ctx.reply_use == db::ReplyUse::read) return db::query_json_with(ctx.conn, sql, query.values);
  return written_rows(ctx.conn, sql, query.values);
}

db::Result<Json> handle_tasks_get(db::OpContext& ctx, const Json& args) {
  return load_task(ctx.conn, CRM_TRY(db::arg_i64(args, "id")));
}

db::Result<Json> handle_tasks_create(db::OpContext& ctx, const Json& args) {
  const std::int64_t caller = CRM_TRY(db::require_user(ctx));
  const Json& task = member_or_null(args, "task");
  const NewTask values = CRM_TRY(read_new_task(task, caller));
  const Json row = {{"lead_id", values.lead_id ? Json(*values.lead_id) : Json(nullptr)},
                    {"assignee_id", values.assignee_id},
                    {"created_by", caller},
                    {"title", values.title},
                    {"kind", db::arg_opt_str(task, "kind").value_or("follow_up")},
                    {"priority", db::arg_opt_str(task, "priority").value_or("normal")},
                    {"due_at", values.due_at},
                    {"note", db::arg_opt_str(task, "note").value_or("")},
                    {"created_at", db::now_iso()}};
  const std::int64_t id = CRM_TRY(db::insert_row(ctx.conn, "tasks", row));
  if (values.lead_id) {
    CRM_TRY(refresh_next_action(ctx.conn, *values.lead_id));
    CRM_TRY(db::log_activity_now(ctx.conn, *values.lead_id, caller, "task", std::nullopt,
                                 "Follow-up planned: " + values.title, "",
                                 Json{{"task_id", id}, {"due_at", values.due_at}}));
  }
  CRM_TRY(announce_new_task(ctx, values, id, caller));
  return load_task(ctx.conn, id);
}

db::Result<Json> handle_tasks_update(db::OpContext& ctx, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  const Json before = CRM_TRY(load_task(ctx.conn, id));
  const Json patch = CRM_TRY(read_patch(ctx.conn, args));
  CRM_TRY(db::update_row(ctx.conn, "tasks", id, patch));
  const Json after = CRM_TRY(load_task(ctx.conn, id));
  CRM_TRY(refresh_if_lead(ctx.conn, member_or_null(before, "lead_id")));
  CRM_TRY(refresh_if_lead(ctx.conn, member_or_null(after, "lead_id")));
  CRM_TRY(emit_lead_change(ctx.conn, kChanged, db::whole_number(member_or_null(after, "lead_id"))));
  return after;
}

db::Result<Json> handle_tasks_complete(db::OpContext& ctx, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  const Json& done_arg = member_or_null(args, "done");
  const bool done = done_arg.is_boolean() ? done_arg.get<bool>() : true;
  const Json task = CRM_TRY(load_task(ctx.conn, id));
  const bool is_done = !member_or_null(task, "done_at").is_null();
  if (is_done == done) return task;
  if (done) {
    CRM_TRY(complete(ctx, task, id));
  } else {
    CRM_TRY(reopen(ctx, task, id));
  }
  return load_task(ctx.conn, id);
}

db::Result<Json> handle_tasks_delete(db::OpContext& ctx, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  const auto lead_id = db::whole_number(CRM_TRY(db::query_value(ctx.conn, kTaskLead, {id})));
  CRM_TRY(db::delete_row(ctx.conn, "tasks", id));
  if (lead_id) CRM_TRY(refresh_next_action(ctx.conn, *lead_id));
  CRM_TRY(emit_lead_change(ctx.conn, kChanged, lead_id));
  return Json(nullptr);
}

}  // namespace core
