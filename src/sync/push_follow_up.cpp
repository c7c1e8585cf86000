// Turns the desk's tasks into the centre's follow-ups. The centre can only
// create, complete and cancel a follow-up, so a pending follow-up whose title,
// due time or assignee changed is cancelled and created anew; what the centre
// last knew of the task (its server copy) tells what changed, and a change the
// centre never sees (kind, priority, note) sends nothing. Before a follow-up
// is cancelled for its successor, the centre's follow-up is read as it stands
// and merged in as a pull would: what someone changed there since the desk's
// copy is kept in the successor, never undone.
#include <algorithm>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "db/transaction.hpp"
#include "sync/follow_up.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"
#include "sync/merge_lead.hpp"
#include "sync/pull.hpp"
#include "sync/sending.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kTask = "SELECT * FROM tasks WHERE id = ?1";
constexpr std::string_view kQueuedRows = "SELECT COUNT(*) FROM sync_outbox WHERE tbl = ?1 AND row_id = ?2";

// A due time closer than this is likely past by the time the centre files it.
constexpr std::int64_t kLeastLeadSeconds = 90;
constexpr std::int64_t kSoonSeconds = 120;
constexpr std::string_view kLeadClosedCode = "lead_closed";
constexpr std::string_view kLeadClosedMessage =
    "The lead is closed at the centre, so the follow-up stays on this device.";
constexpr std::string_view kNoFollowUpId = "The centre did not say under which number it keeps this follow-up.";
constexpr std::string_view kFollowUpUnread =
    "The centre did not give the follow-up as it stands now; the change waits.";
// The lead's follow-ups asked for before one of them is replaced: the page the
// centre gives when a lead is opened, and pages enough for more follow-ups
// than a desk lets one lead hold.
constexpr std::string_view kLeadFollowUpsPage = "100";
constexpr int kLeadFollowUpsPages = 5;

// One request of each kind at a time per task, each under its own name: a
// second one of a kind waits until the first one's answer is taken in.
RequestName create_name(const OutboxRow& row) { return {row.tbl, row.row_id, std::string(kCreateRequest)}; }
RequestName complete_name(const OutboxRow& row) { return {row.tbl, row.row_id, std::string(kCompleteRequest)}; }
RequestName cancel_name(const OutboxRow& row) { return {row.tbl, row.row_id, std::string(kCancelRequest)}; }

// What the desk knows the centre holds for the task: the follow-up that
// stands for it and that follow-up's copy (status pending, completed or
// cancelled, with the title, due time and assignee it was made with).
struct AtCentre {
  std::optional<std::int64_t> id;
  Json copy = Json::object();
  std::string status() const { return text_member(copy, "status"); }
};

// What the push needs of the task, read under one hold of the lock.
struct TaskReading {
  Json task;                        // the task row
  std::int64_t lead_id = 0;         // the task's lead
  std::int64_t lead_centre_id = 0;  // that lead's id at the centre
  std::optional<Json> assignee;     // {id, kind} of the assignee at the centre
};

enum class Road { settled, waiting, gone, send };

struct Reading {
  Road road = Road::settled;
  TaskReading task;  // for send
  AtCentre at;       // for send and gone
};

// Whether the row is still to be worked on after a request: false when the
// centre refused it for good and the row has been given up.
enum class Next { go_on, given_up };

template <class Step>
RowOutcome locked(db::App& app, Step step) {
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  return step(**conn);
}

std::string title_of(const Json& row) { return db::json_text(db::member_or_null(row, "title")); }

// A centre id as the path needs it: only a whole number goes into a request's path.
std::optional<std::int64_t> follow_up_id(const Json& value) {
  const auto text = trimmed_nonblank_text(value);
  return text ? parse_whole(*text) : std::nullopt;
}

db::Result<Reading> settle_now(db::Connection& conn, const OutboxRow& row) {
  CRM_TRY(drop_outbox_row(conn, row));
  return Reading{Road::settled, {}, {}};
}

// A deleted task still has work when the centre holds a follow-up for it, or
// when a request for it is on its way (a creation whose answer was lost makes
// a follow-up the desk does not know the number of yet).
db::Result<Reading> read_gone_task(db::Connection& conn, const OutboxRow& row) {
  if (!row.ext && !CRM_TRY(has_kept_requests(conn, row.tbl, row.row_id))) return settle_now(conn, row);
  const std::optional<std::int64_t> id = row.ext ? parse_whole(*row.ext) : std::nullopt;
  return Reading{Road::gone, {}, AtCentre{id, CRM_TRY(load_server_copy(conn, "tasks", row.row_id))}};
}

db::Result<Reading> read_task(db::Connection& conn, const OutboxRow& row) {
  std::optional<Json> task;
  if (!row.deleted) task = CRM_TRY(db::query_opt(conn, kTask, {row.row_id}));
  if (!task) return read_gone_task(conn, row);
  const auto lead_id = db::whole_number(db::member_or_null(*task, "lead_id"));
  if (!lead_id) return settle_now(conn, row);  // a task without a lead is the desk's own
  const auto lead_centre = CRM_TRY(lead_centre_id(conn, *lead_id));
  if (!lead_centre) {
    if (CRM_TRY(db::query_i64(conn, kQueuedRows, {"leads", *lead_id})) > 0) return Reading{Road::waiting, {}, {}};
    return settle_now(conn, row);  // the lead will never reach the centre
  }
  TaskReading reading{*task, *lead_id, *lead_centre, std::nullopt};
  reading.assignee = CRM_TRY(principal_ref(conn, db::whole_number(db::member_or_null(*task, "assignee_id"))));
  const AtCentre at{follow_up_id(db::member_or_null(*task, "external_id")),
                    CRM_TRY(load_server_copy(conn, "tasks", row.row_id))};
  return Reading{Road::send, std::move(reading), at};
}

bool same_assignee(const Json& copied, const Json& current) {
  const auto a = db::whole_number(copied);
  const auto b = db::whole_number(current);
  return a == b;  // both numbers and equal, or both not numbers
}

// The fields the centre keeps of a follow-up in which the task differs from
// the copy, in the words the person reads in a notice.
GivenWay differing_fields(const Json& copy, const Json& task) {
  GivenWay fields;
  if (title_of(copy) != title_of(task)) fields.emplace_back("title");
  if (!json_equal(db::member_or_null(copy, "due_at"), db::member_or_null(task, "due_at")))
    fields.emplace_back("due time");
  if (!same_assignee(db::member_or_null(copy, "assignee"), db::member_or_null(task, "assignee_id")))
    fields.emplace_back("assignee");
  return fields;
}

bool unchanged(const Json& copy, const Json& task) { return differing_fields(copy, task).empty(); }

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

SyncResult<Next> give_up(db::App& app, const OutboxRow& row, const Json& titled, std::string_view text,
                         std::optional<std::int64_t> lead) {
  SYNC_TRY(locked(app, [&](db::Connection& conn) -> RowOutcome {
    CRM_TRY(fail_outbox_row(conn, row, failure_title(titled), text, lead));
    return {};
  }));
  return Next::given_up;
}

// ---- Completing and cancelling ----------------------------------------------------

// The answer to a completion or cancel: done, the follow-up's copy takes
// `status` and the request's key is forgotten in the same commit.
SyncResult<Next> take_settled(db::App& app, const OutboxRow& row, AtCentre& at, const KeyedReply& asked,
                              const RequestName& name, std::string_view status, std::optional<std::int64_t> lead) {
  // A refusal whose body could not be read, a proxy's 404 page too, says
  // nothing of the follow-up: asked again under the key until it is read.
  switch (SYNC_TRY(weigh_unread_refusal(app, name, asked.reply))) {
    case UnreadRefusal::wait:
      return unread_answer_error();
    case UnreadRefusal::ended:
      return give_up(app, row, at.copy, kUnreadableAnswer, lead);
    case UnreadRefusal::none:
      break;
  }
  switch (settle_class(asked.reply.status)) {
    case Settle::done:
      break;
    case Settle::retry:
      return refusal_error(asked.reply);
    case Settle::refused:
      return give_up(app, row, at.copy, refusal_text(asked.reply), lead);
  }
  at.copy["status"] = status;
  SYNC_TRY(locked(app, [&](db::Connection& conn) -> RowOutcome {
    CRM_TRY(db::in_transaction(conn, [&]() -> db::Result<void> {
      CRM_TRY(save_server_copy(conn, "tasks", row.row_id, at.copy));
      return forget_request_key(conn, name);
    }));
    return {};
  }));
  return Next::go_on;
}

SyncResult<Next> complete(db::App& app, const OutboxRow& row, AtCentre& at, std::optional<std::int64_t> lead) {
  const KeptRequest request{"POST", "/crm/follow-ups/" + id_text(*at.id) + "/complete/", Json::object(), nullptr};
  const KeyedReply asked = SYNC_TRY(keyed_request(app, row.author, complete_name(row), request));
  return take_settled(app, row, at, asked, complete_name(row), "completed", lead);
}

SyncResult<Next> cancel(db::App& app, const OutboxRow& row, AtCentre& at, std::optional<std::int64_t> lead) {
  const KeptRequest request{"POST", "/crm/follow-ups/" + id_text(*at.id) + "/cancel/", Json{{"note", kCancelNote}},
                            nullptr};
  const KeyedReply asked = SYNC_TRY(keyed_request(app, row.author, cancel_name(row), request));
  return take_settled(app, row, at, asked, cancel_name(row), "cancelled", lead);
}

// ---- Creating ------------------------------------------------------------------------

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

// The creation of the task's follow-up as it stands; what the answer makes
// the copy is the task as sent.
KeptRequest create_request(const TaskReading& reading) {
  Json body{{"due_at", due_time_sent(reading.task)},
            {"purpose", db::truncate_chars(title_of(reading.task), kPurposeChars)}};
  if (reading.assignee) body["assignee"] = *reading.assignee;
  return {"POST", "/crm/leads/" + id_text(reading.lead_centre_id) + "/follow-ups/", std::move(body),
          follow_up_copy(reading.task, "pending")};
}

// The centre may not know the assignee (not on its staff here): the follow-up
// still goes, unassigned, as a request of its own.
SyncResult<KeyedReply> without_unknown_assignee(db::App& app, const OutboxRow& row, KeyedReply made) {
  if (made.reply.status != 400 || !made.sent.body.contains("assignee") || !names_assignee(made.reply)) return made;
  SYNC_TRY(locked(app, [&](db::Connection& conn) -> RowOutcome {
    CRM_TRY(forget_request_key(conn, create_name(row)));
    return {};
  }));
  KeptRequest unassigned = made.sent;
  unassigned.body.erase("assignee");
  return keyed_request(app, row.author, create_name(row), unassigned);
}

// A creation refused for good leaves the task on this desk as the person left
// it; the follow-up it was to replace, cancelled or completed at the centre,
// must then not delete or close it when a pull lists it.
SyncResult<void> let_go_of_replaced(db::App& app, const OutboxRow& row, std::int64_t replaced) {
  SYNC_TRY(locked_pull(app, [&](db::Connection& conn) -> db::Result<void> {
    return keep_task_on_desk(conn, row.row_id, id_text(replaced));
  }));
  return {};
}

std::string creation_refusal(const centre::CentreReply& reply, UnreadRefusal unread) {
  if (unread == UnreadRefusal::ended) return std::string(kUnreadableAnswer);
  if (reply.code == kLeadClosedCode) return std::string(kLeadClosedMessage);
  return refusal_text(reply);
}

// The answer to a creation: the task takes the new follow-up's number, and its
// copy is the task as it was sent, so that a change made meanwhile is still to
// be sent; the creation's key is forgotten in the same commit.
SyncResult<Next> take_created(db::App& app, const OutboxRow& row, AtCentre& at, const KeyedReply& made,
                              std::optional<std::int64_t> lead) {
  const UnreadRefusal unread = SYNC_TRY(weigh_unread_refusal(app, create_name(row), made.reply));
  if (unread == UnreadRefusal::wait) return unread_answer_error();
  switch (reply_class(made.reply.status)) {
    case ReplyClass::passing:
      return refusal_error(made.reply);
    case ReplyClass::refused: {
      if (at.id) SYNC_TRY(let_go_of_replaced(app, row, *at.id));
      return give_up(app, row, made.sent.meant, creation_refusal(made.reply, unread), lead);
    }
    case ReplyClass::accepted:
      break;
  }
  const auto new_id = db::whole_number(db::member_or_null(made.reply.data, "id"));
  // Without the centre's number the follow-up cannot be changed later, and
  // asking anew would make a second one: the row waits and asks again with
  // the same key, and the centre's answer to it then names the number.
  if (!new_id) return db::app_error(db::ErrorCode::error, std::string(kNoFollowUpId));
  SYNC_TRY(locked(app, [&](db::Connection& conn) -> RowOutcome {
    CRM_TRY(in_pull_transaction(conn, [&]() -> db::Result<void> {
      // Also forgets the creation's keys, and merges a task the pull already
      // brought in under this number: one change stays one task.
      CRM_TRY(give_follow_up_id(conn, row.row_id, id_text(*new_id)));
      return save_server_copy(conn, "tasks", row.row_id, made.sent.meant);
    }));
    return {};
  }));
  at = AtCentre{new_id, made.sent.meant};
  return Next::go_on;
}

SyncResult<Next> create(db::App& app, const OutboxRow& row, const TaskReading& reading, AtCentre& at) {
  KeyedReply made = SYNC_TRY(keyed_request(app, row.author, create_name(row), create_request(reading)));
  made = SYNC_TRY(without_unknown_assignee(app, row, std::move(made)));
  return take_created(app, row, at, made, reading.lead_id);
}

// ---- One task --------------------------------------------------------------------------

// The requests of this task still on their way, sent again as they first went
// and taken in, in the order they are made (a rename cancels, then creates;
// a creation comes before its completion), before anything new is asked.
SyncResult<Next> finish_in_flight(db::App& app, const OutboxRow& row, AtCentre& at, std::optional<std::int64_t> lead) {
  if (const auto asked = SYNC_TRY(resend_kept_request(app, row.author, cancel_name(row))))
    if (SYNC_TRY(take_settled(app, row, at, *asked, cancel_name(row), "cancelled", lead)) == Next::given_up)
      return Next::given_up;
  if (auto made = SYNC_TRY(resend_kept_request(app, row.author, create_name(row)))) {
    made = SYNC_TRY(without_unknown_assignee(app, row, std::move(*made)));
    if (SYNC_TRY(take_created(app, row, at, *made, lead)) == Next::given_up) return Next::given_up;
  }
  if (const auto asked = SYNC_TRY(resend_kept_request(app, row.author, complete_name(row))))
    return take_settled(app, row, at, *asked, complete_name(row), "completed", lead);
  return Next::go_on;
}

// The task was deleted on the desk: its follow-up is cancelled at the centre,
// unless it is done or cancelled there already. The deletion stands on the
// desk whatever the centre makes of it: the follow-up the task held is given
// up first, so that no pull brings it back, be it completed (the centre cannot
// cancel that), its cancel refused, or replaced by the follow-up a creation
// still on its way makes (which is given up as it is named, and cancelled).
RowOutcome cancel_deleted(db::App& app, const OutboxRow& row, AtCentre at) {
  if (at.id)
    SYNC_TRY(locked(app, [&](db::Connection& conn) -> RowOutcome {
      CRM_TRY(give_up_follow_up(conn, id_text(*at.id), row.row_id));
      return {};
    }));
  if (SYNC_TRY(finish_in_flight(app, row, at, std::nullopt)) == Next::given_up) return {};
  const std::string status = at.status();
  const bool standing = status != "cancelled" && status != "completed";
  if (at.id && standing && SYNC_TRY(cancel(app, row, at, std::nullopt)) == Next::given_up) return {};
  return finish_outbox_row(row, app);
}

// What the centre must be asked next for a task as it stands on the desk.
enum class Ask { nothing, create, complete, recreate };

Ask next_ask(const AtCentre& at, const Json& task) {
  const bool done = !db::member_or_null(task, "done_at").is_null();
  const std::string status = at.status();
  if (!at.id || status == "cancelled") return Ask::create;
  if (status == "completed") return done ? Ask::nothing : Ask::create;  // reopened on the desk
  if (done) return Ask::complete;
  return unchanged(at.copy, task) ? Ask::nothing : Ask::recreate;
}

// ---- Reading the centre's follow-up first -------------------------------------

// The follow-up `id` among its lead's follow-ups as the centre lists them
// now; none when the centre did not give the list, or not with it.
SyncResult<std::optional<Json>> centre_follow_up(db::App& app, const OutboxRow& row, std::int64_t lead_centre_id,
                                                 std::int64_t id) {
  const std::string path = "/crm/leads/" + id_text(lead_centre_id) + "/follow-ups/";
  for (int page = 1; page <= kLeadFollowUpsPages; ++page) {
    const centre::QueryPairs query = {{"page_size", std::string(kLeadFollowUpsPage)}, {"page", std::to_string(page)}};
    const centre::CentreReply reply = SYNC_TRY(centre_request(app, row.author, "GET", path, query));
    if (reply_class(reply.status) != ReplyClass::accepted || !reply.data.is_array()) break;
    for (const Json& record : reply.data)
      if (db::whole_number(db::member_or_null(record, "id")) == id) return std::optional<Json>(record);
    if (reply.data.empty() || db::member_or_null(reply.pagination, "has_next") != true) break;
  }
  return std::optional<Json>();
}

// Takes the centre's follow-up in as a pull would (the task keeps only the
// fields the desk changed and the centre did not; a field both changed takes
// the centre's value and the person is told; a cancel made there stands and
// the change is not sent) and reads the task again. While
// the centre does not give it the change waits: sent blind, it would cancel
// what someone changed there since.
SyncResult<void> take_in_current_follow_up(db::App& app, const OutboxRow& row, Reading& reading) {
  const auto record = SYNC_TRY(centre_follow_up(app, row, reading.task.lead_centre_id, *reading.at.id));
  if (!record) return db::app_error(db::ErrorCode::busy, std::string(kFollowUpUnread));
  PullChanges changes;
  SYNC_TRY(locked_pull(app, [&](db::Connection& conn) -> db::Result<void> {
    CRM_TRY(apply_centre_follow_up(conn, *record, changes));
    reading = CRM_TRY(read_task(conn, row));
    if (!CRM_TRY(has_pending_change(conn, row.tbl, row.row_id))) reading.road = Road::settled;
    return {};
  }));
  SYNC_TRY(announce_pulled(std::move(changes), app));
  return {};
}

SyncResult<bool> cancel_kept(db::App& app, const OutboxRow& row) {
  return with_database(app, [&](db::Connection& conn) -> SyncResult<bool> {
    return CRM_TRY(kept_request(conn, cancel_name(row))).has_value();
  });
}

// Whether the push is about to cancel the task's pending follow-up: for a
// successor, or a cancel sent before whose answer was never read.
SyncResult<bool> cancels_pending(db::App& app, const OutboxRow& row, const Reading& reading) {
  if (!reading.at.id || reading.at.status() != "pending") return false;
  return next_ask(reading.at, reading.task.task) == Ask::recreate || SYNC_TRY(cancel_kept(app, row));
}

// A cancel the centre never carried out (its follow-up stands pending) that
// the merge left nothing to replace it for is not sent again.
SyncResult<void> forget_needless_cancel(db::App& app, const OutboxRow& row, const Reading& reading) {
  if (reading.at.status() != "pending" || next_ask(reading.at, reading.task.task) == Ask::recreate) return {};
  return with_database(app, [&](db::Connection& conn) -> SyncResult<void> {
    CRM_TRY(forget_request_key(conn, cancel_name(row)));
    return {};
  });
}

// The fields a done task holds otherwise than its completed follow-up and
// that the person was not told of yet (the copy's `told`: the task as it was
// when they were). The lead's owner standing in for an assignee the centre
// never gave is no change of the person's.
GivenWay left_at_centre(const Json& copy, const Json& task) {
  GivenWay fields = differing_fields(copy, task);
  const Json& told = db::member_or_null(copy, "told");
  const GivenWay still_told = told.is_object() ? differing_fields(told, task) : fields;
  const bool unassigned = !db::whole_number(db::member_or_null(copy, "assignee"));
  std::erase_if(fields, [&](const std::string& field) {
    return (field == "assignee" && unassigned) ||
           std::find(still_told.begin(), still_told.end(), field) == still_told.end();
  });
  return fields;
}

// The centre holds the task's follow-up completed, and cannot change it any
// more: a title, due time or assignee the desk gave the task that never
// reached the centre (made before the completion, or after it) stays the
// desk's alone. Left unsaid, the person would take the centre to hold it.
SyncResult<void> tell_edits_left_out(db::App& app, const OutboxRow& row, const TaskReading& reading, AtCentre& at) {
  if (at.status() != "completed" || db::member_or_null(reading.task, "done_at").is_null()) return {};
  const GivenWay fields = left_at_centre(at.copy, reading.task);
  if (fields.empty()) return {};
  at.copy["told"] = follow_up_copy(reading.task, "completed");
  return with_database(app, [&](db::Connection& conn) -> SyncResult<void> {
    CRM_TRY(db::in_transaction(conn, [&]() -> db::Result<void> {
      CRM_TRY(save_server_copy(conn, "tasks", row.row_id, at.copy));
      return emit_sync_failed(conn, follow_up_change(reading.task) + " was not sent to the centre",
                              "The centre completed the follow-up with its earlier " + listed_fields(fields) +
                                  ": a completed follow-up cannot be changed there.",
                              reading.lead_id);
    }));
    return {};
  });
}

// Whether the task, reopened on the desk, is to get a successor of its
// completed follow-up.
bool reopens(const AtCentre& at, const Json& task) {
  return at.id && at.status() == "completed" && next_ask(at, task) == Ask::create;
}

RowOutcome push_live_task(db::App& app, const OutboxRow& row, Reading reading) {
  bool read = SYNC_TRY(cancels_pending(app, row, reading));
  if (read) {
    SYNC_TRY(take_in_current_follow_up(app, row, reading));
    if (reading.road != Road::send) return {};
    SYNC_TRY(forget_needless_cancel(app, row, reading));
  }
  const TaskReading& task = reading.task;
  AtCentre& at = reading.at;
  const std::optional<std::int64_t> lead = task.lead_id;
  if (SYNC_TRY(finish_in_flight(app, row, at, lead)) == Next::given_up) return {};
  // A successor of a completed follow-up is made from the task's fields, and
  // the desk's copy may be older than what someone set there before it was
  // completed (the completion's answer lost, the pulls meanwhile taking
  // nothing in): the follow-up is read as it stands first.
  if (!read && reopens(at, task.task)) {
    SYNC_TRY(take_in_current_follow_up(app, row, reading));
    if (reading.road != Road::send) return {};
  }
  Ask ask = next_ask(at, task.task);
  // The old follow-up is cancelled before its successor is made: were the
  // cancel refused, the old one would still stand and a new one be a double.
  if (ask == Ask::recreate) {
    if (SYNC_TRY(cancel(app, row, at, lead)) == Next::given_up) return {};
    ask = Ask::create;
  }
  if (ask == Ask::create) {
    if (SYNC_TRY(create(app, row, task, at)) == Next::given_up) return {};
    ask = next_ask(at, task.task);  // made already done: completed at once
  }
  if (ask == Ask::complete && SYNC_TRY(complete(app, row, at, lead)) == Next::given_up) return {};
  SYNC_TRY(tell_edits_left_out(app, row, task, at));
  return finish_outbox_row(row, app);
}

}  // namespace

std::string follow_up_change(const Json& task) { return "The change of follow-up \u201C" + title_of(task) + "\u201D"; }

Json follow_up_copy(const Json& task, std::string_view status) {
  return Json{{"assignee", db::member_or_null(task, "assignee_id")},
              {"due_at", db::member_or_null(task, "due_at")},
              {"status", status},
              {"title", title_of(task)}};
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
  if (reading.road == Road::gone) return cancel_deleted(app, row, reading.at);
  return push_live_task(app, row, std::move(reading));
}

}  // namespace crm_sync
