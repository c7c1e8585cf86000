// The messages pass of the sync thread: one queued outgoing message a pass
// goes to the centre, SMS and e-mail through its desk message service (this
// file), app messages into its messaging (send_app_messages.cpp). The lock is
// held only around the database steps, never while the centre is asked.
#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "sync/forward.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"
#include "sync/messages.hpp"
#include "sync/outbox.hpp"
#include "sync/sending.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kDropSettledRows = R"sql(
  DELETE FROM sync_outbox WHERE tbl = 'messages'
    AND row_id NOT IN (SELECT id FROM messages WHERE status = 'queued' AND direction = 'out'))sql";
// A message without a send time goes first; ties go to the older message.
constexpr std::string_view kDueMessage = R"sql(
  SELECT m.*, l.external_id AS lead_ext, l.student_id AS student_id, l.full_name AS lead_name,
         l.student_name AS learner, l.app_contact_id AS contact, o.attempts AS outbox_attempts
  FROM sync_outbox o JOIN messages m ON m.id = o.row_id JOIN leads l ON l.id = m.lead_id
  WHERE o.tbl = 'messages' AND (o.next_try_at IS NULL OR o.next_try_at <= ?1)
    AND (m.send_at IS NULL OR m.send_at <= ?1)
  ORDER BY m.send_at, m.id LIMIT 1)sql";
constexpr std::string_view kLeadRowsWaiting = "SELECT COUNT(*) FROM sync_outbox WHERE tbl = ?1 AND row_id = ?2";
constexpr std::string_view kStoreExternalId = "UPDATE messages SET external_id = ?1 WHERE id = ?2";
constexpr std::string_view kDropMessageRow = "DELETE FROM sync_outbox WHERE tbl = 'messages' AND row_id = ?1";
// An app message's timeline entry reaches the centre as a touch; one queued
// already keeps its row.
constexpr std::string_view kQueueAppTouch = R"sql(
  INSERT OR IGNORE INTO sync_outbox (tbl, row_id, ext, deleted, at, attempts)
  SELECT 'activities', a.id, NULL, 0, strftime('%Y-%m-%dT%H:%M:%f', 'now'), 0 FROM activities a
  WHERE a.kind = 'app' AND a.direction = 'out' AND a.external_id IS NULL
    AND json_extract(a.meta_json, '$.message_id') = ?1)sql";

constexpr std::string_view kNotAtCentre = "This lead is not at the centre, so the message could not be sent.";
constexpr std::string_view kNoDeskService = "This centre's server cannot send SMS or e-mail yet.";

// The due message with its lead, or none.
db::Result<std::optional<Json>> take_due_message(db::App& app) {
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  CRM_TRY(db::execute_sql(**conn, kDropSettledRows));
  return db::query_opt(**conn, kDueMessage, {db::now_iso()});
}

std::int64_t message_id(const Json& message) { return db::whole_number(db::member_or_null(message, "id")).value_or(0); }

MessageStatusHook& message_status_hook() {
  static MessageStatusHook hook;
  return hook;
}

db::Result<void> apply_message_status(db::Connection& conn, std::int64_t id, std::string_view status,
                                      std::optional<std::string_view> reason) {
  if (!message_status_hook()) return db::app_error(db::ErrorCode::error, "Message statuses are not connected.");
  return message_status_hook()(conn, id, status, reason);
}

bool desk_service_missing() {
  auto status = sync_status().lock();
  return !status.poisoned() && status->desk == false;
}

// A message whose lead has not reached the centre waits while the lead's own
// push is pending, and fails once nothing will bring the lead there.
SyncResult<void> settle_lead_not_at_centre(db::App& app, const Json& message) {
  const auto lead_id = db::whole_number(db::member_or_null(message, "lead_id")).value_or(0);
  std::int64_t waiting = 0;
  {
    auto conn = lock_database(app);
    if (conn.poisoned()) return db::poisoned_lock();
    waiting = CRM_TRY(db::query_i64(**conn, kLeadRowsWaiting, {"leads", lead_id}));
  }
  if (waiting > 0) return {};
  CRM_TRY(record_message_result(app, message_id(message), "failed", std::string(kNotAtCentre), std::nullopt));
  return {};
}

}  // namespace

// A message goes to the centre only under its author's own key, never another
// person's: while they hold none it waits for them to sign in (told once),
// with the 15 s retry, so that the messages behind it still go.
SyncResult<bool> held_for_author(db::App& app, const Json& message) {
  const auto author = message_author(message);
  if (!author || holds_centre_key(app, author)) return false;
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  OutboxRow told = message_retry_row(message_id(message));
  told.attempts = db::whole_number(db::member_or_null(message, "outbox_attempts")).value_or(0);
  const std::string sentence = CRM_TRY(note_author_wait(**conn, told, *author, "A message"));
  // Kept as a `forbidden` error, like every change that waits for its author:
  // their sign-in makes it due at once.
  const std::string waiting = db::app_error(db::ErrorCode::forbidden, sentence).text();
  CRM_TRY(schedule_outbox_retry(**conn, message_retry_row(message_id(message)), waiting));
  return true;
}

namespace {

// The stored key of a message tried before, else a fresh one; stored before
// the request, so that every later try sends the same key.
db::Result<std::string> settle_client_key(db::App& app, const Json& message) {
  const auto stored = trimmed_nonblank_text(db::member_or_null(message, "external_id"));
  const std::string key = stored ? *stored : CRM_TRY(new_client_key());
  CRM_TRY(locked_pull(app, [&](db::Connection& conn) -> db::Result<void> {
    CRM_TRY(db::execute_sql(conn, kStoreExternalId, {key, message_id(message)}));
    return {};
  }));
  return key;
}

Json desk_message_body(const Json& message, const std::string& client_key) {
  const auto lead = parse_whole(db::trim(db::text_member(message, "lead_ext")));
  return Json{{"lead", lead.value_or(0)},
              {"channel", db::text_member(message, "channel")},
              {"subject", db::member_or_null(message, "subject")},
              {"body", db::text_member(message, "body")},
              {"client_key", client_key}};
}

std::string channel_sentence(const std::string& channel, std::string_view sms, std::string_view email) {
  return std::string(channel == "sms" ? sms : email);
}

// The sentence a family-facing refusal of the desk message service ends with.
std::string desk_refusal_sentence(const centre::CentreReply& reply, const std::string& channel) {
  if (reply.status == 404) return std::string(kNoDeskService);
  if (reply.status == 409 && reply.code == "lead_merged") return "This enquiry was merged into another one.";
  if (reply.status == 409 && reply.code == "do_not_contact") return "This family asked not to be contacted.";
  if (reply.status == 409 && reply.code == "no_address")
    return channel_sentence(channel, "There is no phone number for this family on the centre's records.",
                            "There is no e-mail address for this family on the centre's records.");
  return refusal_text(reply);
}

SyncResult<void> judge_desk_reply(db::App& app, const Json& message, const centre::CentreReply& reply,
                                  const std::string& client_key) {
  const std::int64_t id = message_id(message);
  const std::string channel = db::text_member(message, "channel");
  if (reply.status >= 200 && reply.status <= 299) {
    const std::string status = message_status_word(text_member(reply.data, "status"));
    CRM_TRY(record_message_result(app, id, status, trimmed_nonblank_text(db::member_or_null(reply.data, "error")),
                                  client_key));
    return {};
  }
  if (reply.code == "channel_disabled") {
    const std::string sentence = channel_sentence(channel, "SMS is not switched on for this centre yet.",
                                                  "E-mail is not switched on for this centre yet.");
    CRM_TRY(record_message_result(app, id, "failed", sentence, std::nullopt));
    return {};
  }
  if (reply.status >= 1 && reply.status <= 499 && reply.status != 429) {
    CRM_TRY(record_message_result(app, id, "failed", desk_refusal_sentence(reply, channel), client_key));
    return {};
  }
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  CRM_TRY(schedule_outbox_retry(**conn, message_retry_row(id), refusal_text(reply)));
  return {};
}

SyncResult<void> send_desk_message(db::App& app, const Json& message) {
  if (desk_service_missing()) {
    CRM_TRY(record_message_result(app, message_id(message), "failed", std::string(kNoDeskService), std::nullopt));
    return {};
  }
  if (SYNC_TRY(held_for_author(app, message))) return {};
  const std::string client_key = CRM_TRY(settle_client_key(app, message));
  centre::RequestOptions options;
  options.idempotency_key = "crm-message-" + client_key;
  const auto reply = SYNC_TRY(centre_request(app, message_author(message), "POST", "/desk/messages/", {},
                                             desk_message_body(message, client_key), options));
  return judge_desk_reply(app, message, reply, client_key);
}

}  // namespace

// The retry bookkeeping of a message always starts from no attempts, so a
// message that meets a busy centre is tried again 15 s later, every time.
OutboxRow message_retry_row(std::int64_t message_id) {
  return OutboxRow{"messages", message_id, std::nullopt, false, "", 0};
}

void set_message_status_hook(MessageStatusHook hook) { message_status_hook() = std::move(hook); }

std::string message_status_word(std::string_view centre_status) {
  if (centre_status == "sent" || centre_status == "delivered" || centre_status == "unknown")
    return std::string(centre_status);
  if (centre_status == "failed" || centre_status == "skipped") return "failed";
  return "sending";
}

db::Result<std::string> new_client_key() { return new_record_key(); }

std::optional<std::int64_t> message_author(const Json& message) {
  return db::whole_number(db::member_or_null(message, "user_id"));
}

db::Result<void> record_message_result(db::App& app, std::int64_t message_id, std::string_view status,
                                       std::optional<std::string> failure, std::optional<std::string> external_id) {
  return locked_pull(app, [&](db::Connection& conn) -> db::Result<void> {
    if (external_id) CRM_TRY(db::execute_sql(conn, kStoreExternalId, {*external_id, message_id}));
    std::optional<std::string_view> reason;
    if (failure) reason = *failure;
    CRM_TRY(apply_message_status(conn, message_id, status, reason));
    CRM_TRY(db::execute_sql(conn, kDropMessageRow, {message_id}));
    CRM_TRY(forget_request_keys(conn, "messages", message_id));
    if (status != "failed") CRM_TRY(db::execute_sql(conn, kQueueAppTouch, {message_id}));
    return {};
  });
}

SyncResult<void> send_queued_messages(db::App& app) {
  const auto message = SYNC_TRY(take_due_message(app));
  if (!message) return {};
  if (!trimmed_nonblank_text(db::member_or_null(*message, "lead_ext"))) return settle_lead_not_at_centre(app, *message);
  const std::string channel = db::text_member(*message, "channel");
  if (channel == "sms" || channel == "email") return send_desk_message(app, *message);
  return send_app_message(app, *message);
}

}  // namespace crm_sync
