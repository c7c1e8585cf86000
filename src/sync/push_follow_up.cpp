// Turns the desk's tasks into the centre's follow-ups. The centre can only
// create, complete and cancel a follow-up, so a pending follow-up whose title,
// due time or assignee changed is cancelled and created anew; what the centre
// last knew of the task (its server copy) tells what changed, and a change the
// centre never sees (kind, priority, note) sends nothing.
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "sync/follow_up.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"
#include "sync/sending.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kTask = "SELECT * FROM tasks WHERE id = ?1";
constexpr std::string_view kQueuedRows = "SELECT COUNT(*) FROM sync_outbox WHERE tbl = ?1 AND row_id = ?2";
constexpr std::string_view kClearFollowUpId = "UPDATE tasks SET external_id = NULL WHERE id = ?1";

// A due time closer than this is likely past by the time the centre files it.
constexpr std::int64_t kLeastLeadSeconds = 90;
constexpr std::int64_t kSoonSeconds = 120;
constexpr std::size_t kPurposeChars = 500;
constexpr std::string_view kLeadClosedCode = "lead_closed";
constexpr std::string_view kLeadClosedMessage =
    "The lead is closed at the centre, so the follow-up stays on this device.";
constexpr std::string_view kNoFollowUpId = "The centre did not say under which number it keeps this follow-up.";

// The two ways of asking for a follow-up have different bodies, so different keys.
constexpr std::string_view kCreate = kCreateRequest;
constexpr std::string_view kCreateUnassigned = kCreateUnassignedRequest;

// What the push needs of the task, read under one hold of the lock.
struct TaskReading {
  Json task;                        // the task row
  std::int64_t lead_id = 0;         // the task's lead
  std::int64_t lead_centre_id = 0;  // that lead's id at the centre
  std::optional<Json> assignee;     // {id, kind} of the assignee at the centre
  Json copy = Json::object();       // what the centre last knew of the task
};

enum class Road { settled, waiting, gone, send };

struct Reading {
  Road road = Road::settled;
  TaskReading task;  // for send
  Json copy;         // for gone: the copy of the deleted task, for its title
};

template <class Step>
RowOutcome locked(db::App& app, Step step) {
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  return step(**conn);
}

std::string title_of(const Json& row) { return db::json_text(db::member_or_null(row, "title")); }

// A centre id as the path needs it: only a whole number goes into a request's path.
std::optional<std::int64_t> follow_up_id(const Json& value) {
  const auto text = json_text(value);
  return text ? parse_whole(*text) : std::nullopt;
}

db::Result<Reading> settle_now(db::Connection& conn, const OutboxRow& row) {
  CRM_TRY(drop_outbox_row(conn, row));
  return Reading{Road::settled, {}, {}};
}

db::Result<Reading> read_task(db::Connection& conn, const OutboxRow& row) {
  std::optional<Json> task;
  if (!row.deleted) task = CRM_TRY(db::query_opt(conn, kTask, {row.row_id}));
  if (!task) {
    if (!row.ext) return settle_now(conn, row);
    return Reading{Road::gone, {}, CRM_TRY(load_server_copy(conn, "tasks", row.row_id))};
  }
  const auto lead_id = db::whole_number(db::member_or_null(*task, "lead_id"));
  if (!lead_id) return settle_now(conn, row);  // a task without a lead is the desk's own
  const auto lead_centre = CRM_TRY(lead_centre_id(conn, *lead_id));
  if (!lead_centre) {
    if (CRM_TRY(db::query_i64(conn, kQueuedRows, {"leads", *lead_id})) > 0) return Reading{Road::waiting, {}, {}};
    return settle_now(conn, row);  // the lead will never reach the centre
  }
  TaskReading reading{*task, *lead_id, *lead_centre, std::nullopt, Json::object()};
  reading.assignee = CRM_TRY(principal_ref(conn, db::whole_number(db::member_or_null(*task, "assignee_id"))));
  reading.copy = CRM_TRY(load_server_copy(conn, "tasks", row.row_id));
  return Reading{Road::send, std::move(reading), {}};
}

bool same_assignee(const Json& copied, const Json& current) {
  const auto a = db::whole_number(copied);
  const auto b = db::whole_number(current);
  return a == b;  // both numbers and equal, or both not numbers
}

// Whether anything the centre keeps of a follow-up differs from the copy.
bool unchanged(const Json& copy, const Json& task) {
  return title_of(copy) == title_of(task) &&
         json_equal(db::member_or_null(copy, "due_at"), db::member_or_null(task, "due_at")) &&
         same_assignee(db::member_or_null(copy, "assignee"), db::member_or_null(task, "assignee_id"));
}

std::string failure_title(const Json& row) {
  return "Follow-up \u201C" + title_of(row) + "\u201D was not sent to the centre";
}

// A completion or cancel is done when the centre took it, or when the
// follow-up is no longer there to change (404, 410); retried on 429 and 5xx.
enum class Settle { done, retry, refused };
Settle settle_class(std::uint16_t status) {
  if (status == 404 || status == 410) return Settle::done;
  switch (reply_class(status)) {
    case ReplyClass::accepted:
      return Settle::done;
    case ReplyClass::passing:
      return Settle::retry;
    case ReplyClass::refused:
      break;
  }
  return Settle::refused;
}

std::optional<std::int64_t> lead_of(const Json& task) { return db::whole_number(db::member_or_null(task, "lead_id")); }

RowOutcome refuse(db::App& app, const OutboxRow& row, const Json& titled, const centre::CentreReply& reply,
                  std::optional<std::int64_t> lead) {
  return locked(app, [&](db::Connection& conn) -> RowOutcome {
    CRM_TRY(fail_outbox_row(conn, row, failure_title(titled), refusal_text(reply), lead));
    return {};
  });
}

// The task was deleted on the desk: its follow-up is cancelled at the centre.
RowOutcome cancel_deleted(db::App& app, const OutboxRow& row, const Json& copy) {
  const auto id = parse_whole(*row.ext);
  if (!id) return finish_outbox_row(row, app);
  const centre::CentreReply reply = SYNC_TRY(cancel_follow_up(app, row, *id));
  switch (settle_class(reply.status)) {
    case Settle::done:
      return finish_outbox_row(row, app);
    case Settle::retry:
      return refusal_error(reply);
    case Settle::refused:
      break;
  }
  return refuse(app, row, copy, reply, std::nullopt);
}

RowOutcome complete(db::App& app, const OutboxRow& row, const Json& task, std::int64_t id) {
  const std::string path = "/crm/follow-ups/" + id_text(id) + "/complete/";
  const RequestName name{row.tbl, row.row_id, "complete:" + id_text(id)};
  const centre::CentreReply reply = SYNC_TRY(keyed_request(app, row.author, name, "POST", path, Json::object()));
  switch (settle_class(reply.status)) {
    case Settle::done:
      return locked(app, [&](db::Connection& conn) -> RowOutcome {
        CRM_TRY(save_server_copy(conn, "tasks", row.row_id, follow_up_copy(task, "completed")));
        CRM_TRY(drop_outbox_row(conn, row));
        return {};
      });
    case Settle::retry:
      return refusal_error(reply);
    case Settle::refused:
      break;
  }
  return refuse(app, row, task, reply, lead_of(task));
}

// The due time sent: as stored when it lies far enough ahead, else shortly from now.
std::string due_time_sent(const Json& task) {
  const std::string due_at = db::json_text(db::member_or_null(task, "due_at"));
  const bool far_enough = age_seconds(due_at) <= -kLeastLeadSeconds;
  return normalize_time(far_enough ? due_at : db::seconds_from_now(kSoonSeconds));
}

bool names_assignee(const centre::CentreReply& reply) {
  const Json said{{"code", reply.code}, {"message", reply.message}, {"errors", reply.errors}};
  return said.dump().find("assignee") != std::string::npos;
}

// A creation asked again with its first key is answered with the first
// answer: when the task was renamed meanwhile, the centre holds the old
// title, and the copy says so, so that the next pass sends the new one.
// True when the copy had to say so: the row then stays for the rename.
db::Result<bool> keep_title_created(db::Connection& conn, const OutboxRow& row, const Json& task, const Json& created) {
  const Json& purpose = db::member_or_null(created, "purpose");
  if (!purpose.is_string() || purpose == db::truncate_chars(title_of(task), kPurposeChars)) return false;
  Json copy = follow_up_copy(task, "pending");
  copy["title"] = purpose;
  CRM_TRY(save_server_copy(conn, "tasks", row.row_id, copy));
  return true;
}

RowOutcome create(db::App& app, const OutboxRow& row, const TaskReading& reading, bool was_completed) {
  Json body{{"due_at", due_time_sent(reading.task)},
            {"purpose", db::truncate_chars(title_of(reading.task), kPurposeChars)}};
  if (reading.assignee) body["assignee"] = *reading.assignee;
  const std::string path = "/crm/leads/" + id_text(reading.lead_centre_id) + "/follow-ups/";
  const std::string_view asked = reading.assignee ? kCreate : kCreateUnassigned;
  centre::CentreReply reply =
      SYNC_TRY(keyed_request(app, row.author, {row.tbl, row.row_id, std::string(asked)}, "POST", path, body));
  if (reply.status == 400 && body.contains("assignee") && names_assignee(reply)) {
    // The centre may not know the assignee (not on its staff here): the follow-up still goes, unassigned.
    body.erase("assignee");
    const RequestName unassigned{row.tbl, row.row_id, std::string(kCreateUnassigned)};
    reply = SYNC_TRY(keyed_request(app, row.author, unassigned, "POST", path, body));
  }
  switch (reply_class(reply.status)) {
    case ReplyClass::passing:
      return refusal_error(reply);
    case ReplyClass::refused:
      return locked(app, [&](db::Connection& conn) -> RowOutcome {
        const std::string text = reply.code == kLeadClosedCode ? std::string(kLeadClosedMessage) : refusal_text(reply);
        CRM_TRY(fail_outbox_row(conn, row, failure_title(reading.task), text, reading.lead_id));
        return {};
      });
    case ReplyClass::accepted:
      break;
  }
  const auto new_id = db::whole_number(db::member_or_null(reply.data, "id"));
  // Without the centre's number the follow-up cannot be changed later, and
  // asking anew would make a second one: the row waits and asks again with
  // the same key, and the centre's answer to it then names the number.
  if (!new_id) return db::app_error(db::ErrorCode::error, std::string(kNoFollowUpId));
  const bool done = !db::member_or_null(reading.task, "done_at").is_null();
  const bool complete_next = done && !was_completed && new_id;  // created already done: completed at once
  SYNC_TRY(locked(app, [&](db::Connection& conn) -> RowOutcome {
    // One commit for the id, the copy and the settled row: the lock is held once, briefly.
    CRM_TRY(in_pull_transaction(conn, [&]() -> db::Result<void> {
      CRM_TRY(apply_follow_up_created(conn, new_id, row, reading.task));
      const bool renamed_since = CRM_TRY(keep_title_created(conn, row, reading.task, reply.data));
      if (!complete_next && !renamed_since) CRM_TRY(drop_outbox_row(conn, row));
      return {};
    }));
    return {};
  }));
  if (complete_next) return complete(app, row, reading.task, *new_id);
  return {};
}

RowOutcome push_live_task(db::App& app, const OutboxRow& row, const TaskReading& reading) {
  const bool done = !db::member_or_null(reading.task, "done_at").is_null();
  const auto id = follow_up_id(db::member_or_null(reading.task, "external_id"));
  const std::string status = text_member(reading.copy, "status");
  const bool completed = status == "completed";
  if (!id) return create(app, row, reading, completed);
  // The centre's follow-up is cancelled while the task, changed on the desk,
  // lives on: the cancel of a change went through and its new follow-up is
  // still to be made. Settling here would let the next pull delete the task.
  if (status == "cancelled" && !unchanged(reading.copy, reading.task)) return create(app, row, reading, false);
  if (!unchanged(reading.copy, reading.task) && status == "pending" && !done) {
    const centre::CentreReply reply = SYNC_TRY(cancel_follow_up(app, row, *id));
    switch (settle_class(reply.status)) {
      case Settle::done:
        return create(app, row, reading, completed);
      case Settle::retry:
        return refusal_error(reply);
      case Settle::refused:
        break;
    }
    // The old follow-up still stands at the centre: a new one beside it would be a double.
    return refuse(app, row, reading.task, reply, reading.lead_id);
  }
  if (!done && completed) return create(app, row, reading, completed);  // reopened on the desk
  if (done && !completed) return complete(app, row, reading.task, *id);
  return finish_outbox_row(row, app);
}

}  // namespace

Json follow_up_copy(const Json& task, std::string_view status) {
  return Json{{"assignee", db::member_or_null(task, "assignee_id")},
              {"due_at", db::member_or_null(task, "due_at")},
              {"status", status},
              {"title", title_of(task)}};
}

SyncResult<centre::CentreReply> cancel_follow_up(db::App& app, const OutboxRow& row, std::int64_t follow_up_id) {
  const std::string path = "/crm/follow-ups/" + id_text(follow_up_id) + "/cancel/";
  const RequestName name{row.tbl, row.row_id, "cancel:" + id_text(follow_up_id)};
  return keyed_request(app, row.author, name, "POST", path, Json{{"note", kCancelNote}});
}

db::Result<void> apply_follow_up_created(db::Connection& conn, const std::optional<std::int64_t>& follow_up_id,
                                         const OutboxRow& row, const Json& task) {
  if (follow_up_id) {
    CRM_TRY(give_follow_up_id(conn, row.row_id, id_text(*follow_up_id)));
  } else {
    CRM_TRY(db::execute_sql(conn, kClearFollowUpId, {row.row_id}));
    CRM_TRY(forget_request_key(conn, {row.tbl, row.row_id, std::string(kCreate)}));
    CRM_TRY(forget_request_key(conn, {row.tbl, row.row_id, std::string(kCreateUnassigned)}));
  }
  return save_server_copy(conn, "tasks", row.row_id, follow_up_copy(task, "pending"));
}

RowOutcome push_follow_up(db::App& app, const OutboxRow& row) {
  Reading reading;
  {
    auto conn = lock_database(app);
    if (conn.poisoned()) return db::poisoned_lock();
    reading = CRM_TRY(read_task(**conn, row));
  }
  switch (reading.road) {
    case Road::settled:
    case Road::waiting:
      return {};
    case Road::gone:
    case Road::send:
      break;
  }
  const auto lead = reading.road == Road::send ? std::optional(reading.task.lead_id) : std::nullopt;
  if (auto waiting = wait_for_author(app, row, "A follow-up", lead)) return std::move(*waiting);
  if (reading.road == Road::gone) return cancel_deleted(app, row, reading.copy);
  return push_live_task(app, row, reading.task);
}

}  // namespace crm_sync
