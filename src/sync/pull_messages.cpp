// What comes back of the messages that went through the centre: delivery
// statuses and the messages the centre's staff wrote (its message log, one page
// of 200 a pull), and the families' replies in the messaging threads of the
// desk's leads. Everything is written in pull transactions, so none of it is
// sent back; only a reply's timeline entry is queued for the centre by hand.
#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "db/text.hpp"
#include "sync/internal.hpp"
#include "sync/messages.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kMessageState = "SELECT status, lead_id, channel FROM messages WHERE id = ?1";
// A message's first send time is kept: a later report never moves it.
constexpr std::string_view kUpdateStatus =
    "UPDATE messages SET status = ?1, error = ?2, sent_at = COALESCE(sent_at, ?3) WHERE id = ?4";
constexpr std::string_view kLeadName = "SELECT full_name FROM leads WHERE id = ?1";
constexpr std::string_view kLeadOwner = "SELECT COALESCE(owner_id, 0) FROM leads WHERE id = ?1";
constexpr std::string_view kThreads = "SELECT lead_id, thread_id, contact_user_id, last_message_id FROM lead_threads";
// The writes of a pull do not queue themselves, so this puts the activity in the outbox directly.
// REPLACE lets a fresh entry with zero attempts take the place of one it collides with, and
// strftime's 'now' is UTC with milliseconds.
constexpr std::string_view kQueueReplyTouch = R"sql(
  INSERT OR REPLACE INTO sync_outbox (tbl, row_id, ext, deleted, at, attempts)
  VALUES ('activities', ?1, NULL, 0, strftime('%Y-%m-%dT%H:%M:%f', 'now'), 0))sql";
constexpr std::string_view kLastContact = "UPDATE leads SET last_contact_at = ?1 WHERE id = ?2";
constexpr std::string_view kThreadRead = "UPDATE lead_threads SET last_message_id = ?1 WHERE lead_id = ?2";

// Page sizes are kept as text because query pairs carry strings.
constexpr std::string_view kLogPageSize = "200";
constexpr std::string_view kThreadPageSize = "100";

// Both bounds count as success: 200 and 299 pass, 304 does not.
bool succeeded(const centre::CentreReply& reply) { return reply.status >= 200 && reply.status <= 299; }

// An empty result means the member gives no whole number. Callers decide what that means: some
// fall back to 0, others pass the item over.
std::optional<std::int64_t> whole_member(const Json& object, std::string_view name) {
  return db::whole_number(db::member_or_null(object, name));
}

std::string body_text(const Json& item) { return text_member(item, "body"); }

// A failed query and a lead without a row both give an empty name. The name only decorates titles,
// so its loss must not stop the message itself from being stored.
std::string lead_full_name(db::Connection& conn, std::int64_t lead_id) {
  const auto name = db::query_text(conn, kLeadName, {lead_id});
  return name.ok() ? name.value().value_or("") : std::string();
}

// ---- The message log ---------------------------------------------------------------

db::Result<std::int64_t> read_messages_mark(db::App& app) {
  // The value leaves through the captured variable because the callback returns no value of its
  // own. With no stored mark it stays 0, and the log is then asked for from its beginning.
  std::int64_t mark = 0;
  CRM_TRY(locked_pull(app, [&](db::Connection& conn) -> db::Result<void> {
    const auto marks = db::stored_setting(conn, "sync_marks");
    mark = whole_member(marks.value_or(Json()), "messages").value_or(0);
    return {};
  }));
  return mark;
}

// A message the desk sent whose status changed at the centre; failures and
// unconfirmed deliveries are told to everyone as a notice.
db::Result<void> apply_known_status(db::Connection& conn, std::int64_t id, const Json& item, PullChanges& changes) {
  const Json local = CRM_TRY(db::query_one(conn, kMessageState, {id}));
  // The centre's word is translated before the comparison, so both sides are in the desk's
  // vocabulary.
  const std::string status = message_status_word(text_member(item, "status"));
  // An unchanged status ends here, before the update and the notice. The same failure reported
  // twice is announced once, and a new error text under the same status is not written.
  if (status == text_member(local, "status")) return {};
  const auto error = trimmed_nonblank_text(db::member_or_null(item, "error"));
  const auto sent_at = utc_time_text(db::member_or_null(item, "sent_at"));
  // The error is overwritten, even with nothing, so a message that recovers does not keep its old
  // error text.
  CRM_TRY(db::execute_sql(conn, kUpdateStatus, {status, error, sent_at, id}));
  changes.messages_changed = true;
  if (status != "failed" && status != "unknown") return {};
  const std::int64_t lead_id = whole_member(local, "lead_id").value_or(0);
  const std::string name = lead_full_name(conn, lead_id);
  const std::string title =
      status == "failed" ? "Message to " + name + " was not delivered" : "Message to " + name + " is not confirmed";
  CRM_TRY(db::emit_event(conn, "message.status", title, error.value_or(""), lead_id, std::nullopt, db::Notify::yes,
                         Json{{"message_id", id}, {"status", status}}));
  return {};
}

// A message the centre's staff wrote to one of the desk's leads is copied in
// once; later reports of it find the copy by its client key.
db::Result<void> copy_staff_message(db::Connection& conn, const Json& item, const std::string& client_key,
                                    PullChanges& changes) {
  // A message without a lead, or whose lead has no row on this desk, is dropped without an error.
  // The log's mark still moves past it, so it is not asked for again.
  const auto centre_lead = whole_member(item, "lead");
  if (!centre_lead) return {};
  const auto lead_id = CRM_TRY(local_id_by_external(conn, "leads", id_text(*centre_lead)));
  if (!lead_id) return {};
  const auto author = CRM_TRY(ensure_principal_user(conn, db::member_or_null(item, "created_by")));
  // One time serves the message's creation, its send time and its timeline entry, so the three
  // agree even when the centre's date is missing and the current time stands in.
  const std::string created_at = utc_time_text(db::member_or_null(item, "created_at")).value_or(db::now_iso());
  const auto error = trimmed_nonblank_text(db::member_or_null(item, "error"));
  const auto sent_at = utc_time_text(db::member_or_null(item, "sent_at"));
  // An empty client key is stored as null rather than as an empty string. Such a copy cannot be
  // met again by key, so only keyed messages take later status reports.
  const Json row = {{"lead_id", *lead_id},
                    {"user_id", author ? Json(*author) : Json()},
                    {"channel", db::member_or_null(item, "channel")},
                    {"direction", "out"},
                    {"subject", db::member_or_null(item, "subject")},
                    {"body", body_text(item)},
                    {"status", message_status_word(text_member(item, "status"))},
                    {"error", error ? Json(*error) : Json()},
                    {"created_at", created_at},
                    {"send_at", created_at},
                    {"sent_at", sent_at ? Json(*sent_at) : Json()},
                    {"external_id", client_key.empty() ? Json() : Json(client_key)}};
  // The row goes in first because the timeline entry below refers to it by its new id.
  const std::int64_t message_id = CRM_TRY(db::insert_row(conn, "messages", row));
  const std::string channel = text_member(item, "channel");
  CRM_TRY(db::log_activity(conn, *lead_id, author, channel, "out", channel == "email" ? "E-mail sent" : "SMS sent",
                           body_text(item), Json{{"message_id", message_id}}, created_at));
  changes.messages_changed = true;
  return {};
}

db::Result<void> apply_log_item(db::Connection& conn, const Json& item, PullChanges& changes) {
  const std::string client_key = text_member(item, "client_key");
  // An empty key names no message: it would match every copy stored without one.
  const auto known =
      client_key.empty() ? std::optional<std::int64_t>() : CRM_TRY(local_id_by_external(conn, "messages", client_key));
  // A message already held takes only its status, error and send time from the report; its text
  // and author stay as stored.
  if (known) return apply_known_status(conn, *known, item, changes);
  return copy_staff_message(conn, item, client_key, changes);
}

// This label names the item when its failure is skipped: seq 412 gives "message log item 412".
std::string log_item_name(const Json& item) {
  const auto seq = whole_member(item, "seq");
  return "message log item " + (seq ? id_text(*seq) : std::string("without a seq"));
}

// ---- Threads -----------------------------------------------------------------------

struct ThreadRow {
  // The lead is the desk's own id, while the thread and contact ids are the centre's. The last
  // message id is the highest one already gone through in this thread, whoever wrote it.
  std::int64_t lead_id, thread_id, contact_user_id, last_message_id;
};

// The thread's row when its four values are whole numbers.
std::optional<ThreadRow> read_thread_row(const Json& row) {
  const auto lead = whole_member(row, "lead_id");
  const auto thread = whole_member(row, "thread_id");
  const auto contact = whole_member(row, "contact_user_id");
  const auto last = whole_member(row, "last_message_id");
  if (!lead || !thread || !contact || !last) return std::nullopt;
  return ThreadRow{*lead, *thread, *contact, *last};
}

// The rows are copied out under the lock so that the requests to the centre that follow can run
// without holding it.
db::Result<Json> read_thread_rows(db::App& app) {
  Json rows;
  CRM_TRY(locked_pull(app, [&](db::Connection& conn) -> db::Result<void> {
    rows = CRM_TRY(db::query_json(conn, kThreads));
    return {};
  }));
  return rows;
}

// Only the family's own messages are replies; a deleted one, or one already
// stored under its thread key, is passed over.
db::Result<bool> is_new_family_message(db::Connection& conn, const ThreadRow& thread, const Json& item,
                                       const std::string& key) {
  // An empty optional is unequal to every number, so a message without a readable sender is passed
  // over too.
  if (whole_member(item, "sender") != thread.contact_user_id) return false;
  // Only a boolean true counts as deleted; a missing member compares unequal and the message goes
  // on.
  if (db::member_or_null(item, "is_deleted") == true) return false;
  const auto stored = CRM_TRY(local_id_by_external(conn, "messages", key));
  return !stored.has_value();
}

// The order matters: the timeline entry needs the message's id, and the outbox entry needs the
// timeline entry's id. An error at any step is returned to the caller, which skips this one reply.
db::Result<void> store_reply(db::Connection& conn, const ThreadRow& thread, const Json& item, const std::string& key,
                             PullChanges& changes) {
  const std::string created_at = utc_time_text(db::member_or_null(item, "created_at")).value_or(db::now_iso());
  const std::string body = body_text(item);
  const std::int64_t message_id = CRM_TRY(db::insert_row(conn, "messages",
                                                         Json{{"lead_id", thread.lead_id},
                                                              {"user_id", nullptr},
                                                              {"channel", "app"},
                                                              {"direction", "in"},
                                                              {"subject", nullptr},
                                                              {"body", body},
                                                              {"status", "received"},
                                                              {"seen", false},
                                                              {"created_at", created_at},
                                                              {"external_id", key}}));
  const std::string name = lead_full_name(conn, thread.lead_id);
  const std::int64_t activity_id =
      CRM_TRY(db::log_activity(conn, thread.lead_id, std::nullopt, "app", "in", db::first_word(name) + " replied", body,
                               Json{{"message_id", message_id}}, created_at));
  CRM_TRY(db::execute_sql(conn, kQueueReplyTouch, {activity_id}));
  CRM_TRY(db::execute_sql(conn, kLastContact, {created_at, thread.lead_id}));
  // An unowned lead reads as 0, which becomes an empty recipient below instead of a user id.
  const std::int64_t owner = CRM_TRY(db::query_i64(conn, kLeadOwner, {thread.lead_id}));
  CRM_TRY(db::emit_event(conn, "message.received", name + " replied", body, thread.lead_id,
                         owner > 0 ? std::optional<std::int64_t>(owner) : std::nullopt, db::Notify::yes,
                         Json{{"message_id", message_id}}));
  changes.lead_events.emplace_back(thread.lead_id, message_id);
  changes.messages_changed = true;
  return {};
}

// One thread's new messages: their page read without the lock, stored under it.
SyncResult<void> pull_thread(db::App& app, const ThreadRow& thread, PullChanges& changes) {
  // With a last message id of 40 this asks for what follows 40, at most 100 messages. If more are
  // waiting, the stored id ends at the highest one in this page and the next pull continues from
  // there.
  const centre::QueryPairs query = {{"after_id", id_text(thread.last_message_id)},
                                    {"page_size", std::string(kThreadPageSize)}};
  const auto reply = SYNC_TRY(centre_request(app, std::nullopt, "GET",
                                             "/messaging/threads/" + id_text(thread.thread_id) + "/messages/", query));
  note_refused_read(reply);
  // A refused answer is not an error here: the stored id stays, so the same messages are asked for
  // again at the next pull, and the remaining threads still get their turn.
  if (!succeeded(reply)) return {};
  // An answer that is not a list counts as an empty page, which writes the thread's last message
  // id back unchanged.
  const Json items = reply.data.is_array() ? reply.data : Json::array();
  const Json row = {{"lead_id", thread.lead_id},
                    {"thread_id", thread.thread_id},
                    {"contact_user_id", thread.contact_user_id},
                    {"last_message_id", thread.last_message_id}};
  // Changes are gathered apart and absorbed only once the locked pull has succeeded, so a thread
  // whose writes failed adds nothing to what is announced.
  PullChanges thread_changes;
  CRM_TRY(
      locked_pull(app, [&](db::Connection& conn) { return store_incoming_message(conn, row, items, thread_changes); }));
  changes.absorb(std::move(thread_changes));
  return {};
}

}  // namespace

db::Result<void> apply_message_statuses(db::Connection& conn, std::int64_t mark, const Json& items,
                                        PullChanges& changes) {
  // Starting from the old mark keeps it from moving backwards, whatever seqs the page holds.
  std::int64_t newest = mark;
  for (const Json& item : items) {
    // The seq is counted before the item is applied, so a skipped item does not hold up the log.
    // From mark 10 with seqs 11, 12 and 13, the mark becomes 13 even if 12 is skipped.
    newest = std::max(newest, whole_member(item, "seq").value_or(0));
    CRM_TRY(apply_skipping_failure(conn, log_item_name(item), changes, [&](PullChanges& item_changes) {
      return apply_log_item(conn, item, item_changes);
    }));
  }
  // The mark is set last: an error returned from the loop leaves it alone, and the page is asked
  // for again.
  return set_sync_mark(conn, "messages", newest);
}

SyncResult<void> pull_message_statuses(db::App& app) {
  const std::int64_t mark = CRM_TRY(read_messages_mark(app));
  const centre::QueryPairs query = {{"after", id_text(mark)}, {"page_size", std::string(kLogPageSize)}};
  const auto reply = SYNC_TRY(centre_request(app, std::nullopt, "GET", "/desk/messages/", query));
  note_refused_read(reply);
  // A refused, malformed or empty answer leaves the mark where it was, and the next pull repeats
  // the request.
  if (!succeeded(reply) || !reply.data.is_array() || reply.data.empty()) return {};
  PullChanges changes;
  CRM_TRY(
      locked_pull(app, [&](db::Connection& conn) { return apply_message_statuses(conn, mark, reply.data, changes); }));
  // Reached only after the page has been stored, so nothing is announced for a pull that failed.
  CRM_TRY(announce_pulled(std::move(changes), app));
  return {};
}

// Maps each listed thread to its newest message id. A thread without a last message gets 0, which
// is not above a stored id of 0 or more, so no page is requested for it.
std::map<std::int64_t, std::int64_t> map_thread_last_message(const Json& items) {
  std::map<std::int64_t, std::int64_t> newest;
  if (!items.is_array()) return newest;
  for (const Json& item : items)
    if (const auto id = whole_member(item, "id"))
      newest[*id] = whole_member(db::member_or_null(item, "last_message"), "id").value_or(0);
  return newest;
}

db::Result<void> store_incoming_message(db::Connection& conn, const Json& thread_json, const Json& items,
                                        PullChanges& changes) {
  const auto thread = read_thread_row(thread_json);
  // A row lacking one of its four numbers is passed over as a success, with nothing written.
  if (!thread) return {};
  std::int64_t newest = thread->last_message_id;
  for (const Json& item : items) {
    const auto id = whole_member(item, "id");
    if (!id) continue;
    // Every message with an id counts here, including the desk's own and deleted ones. From 40,
    // with 41 from the desk, 42 from the family and 43 deleted, one reply is stored and the thread
    // moves to 43.
    newest = std::max(newest, *id);
    // Message 52 of thread 7 gets the key "thread:7:52". It is stored as the message's external
    // id, which is how a page read twice adds no second copy.
    const std::string key = "thread:" + id_text(thread->thread_id) + ":" + id_text(*id);
    if (!CRM_TRY(is_new_family_message(conn, *thread, item, key))) continue;
    CRM_TRY(apply_skipping_failure(conn, "reply " + key, changes, [&](PullChanges& reply_changes) {
      return store_reply(conn, *thread, item, key, reply_changes);
    }));
  }
  CRM_TRY(db::execute_sql(conn, kThreadRead, {newest, thread->lead_id}));
  return {};
}

SyncResult<void> pull_incoming_messages(db::App& app) {
  const Json rows = CRM_TRY(read_thread_rows(app));
  // Without threads of its own the desk makes no request at all.
  if (rows.empty()) return {};
  const centre::QueryPairs query = {{"page_size", std::string(kThreadPageSize)}};
  const auto list = SYNC_TRY(centre_request(app, std::nullopt, "GET", "/messaging/threads/", query));
  note_refused_read(list);
  if (!succeeded(list)) return {};
  const auto newest = map_thread_last_message(list.data);
  PullChanges changes;
  for (const Json& row : rows) {
    const auto thread = read_thread_row(row);
    if (!thread) continue;
    const auto listed = newest.find(thread->thread_id);
    // The list spares a request for each quiet thread: with 40 stored, a listed 40 is skipped and
    // a listed 43 is fetched. A thread absent from the list is left for a later pull.
    if (listed == newest.end() || listed->second <= thread->last_message_id) continue;
    SYNC_TRY(pull_thread(app, *thread, changes));
  }
  // The changes of all threads are announced together, after the last one has been stored.
  CRM_TRY(announce_pulled(std::move(changes), app));
  return {};
}

}  // namespace crm_sync
