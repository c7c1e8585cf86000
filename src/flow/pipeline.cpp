// Queueing a message, its timeline entry and the events that follow its status.
#include "flow/messages.hpp"

namespace flow {
namespace {

// A subject is a line: longer than this once filled, the message cannot go out.
constexpr std::size_t kMaxFilledSubjectChars = 500;

// An absent id becomes a JSON null instead of a missing key, so the message row and the timeline
// entry's meta carry the same keys for every message.
db::Json id_or_null(std::optional<std::int64_t> id) { return id ? db::Json(*id) : db::Json(nullptr); }

// A status not listed here still gets a title, the neutral one at the end. The views returned
// point at string literals, so they stay valid after the call.
std::string_view status_title(std::string_view status) {
  if (status == "queued") return "Message is waiting to leave";
  if (status == "sent") return "Message sent";
  if (status == "delivered") return "Message delivered";
  if (status == "read") return "Message read";
  if (status == "failed") return "Message not delivered";
  return "Message updated";
}

// A subject only where one makes sense: never on SMS, never blank; its placeholders filled.
db::Result<std::optional<std::string>> automatic_subject(db::Connection& conn, const AutomaticMessage& message) {
  // Tested before rendering, so an SMS is never refused because of a subject it would not carry.
  if (!message.subject || message.channel == "sms" || db::trim(*message.subject).empty())
    return std::optional<std::string>{};
  return std::optional<std::string>(
      CRM_TRY(core::render_template(conn, *message.subject, message.lead_id, std::nullopt, kMaxFilledSubjectChars)));
}

// When `refusal` is set, `body` holds the unfilled text and `subject` is empty; queue_message then
// stores the row as failed.
struct FilledTexts {
  std::string body;
  std::optional<std::string> subject;
  std::optional<std::string> refusal;  // why this message cannot go out as written
};

// The message's texts filled for its lead. A text too long once filled fails
// this message alone, kept with the reason and its own text cut to the
// channel's limit; the other messages of its campaign or automation go on.
db::Result<FilledTexts> filled_texts(db::Connection& conn, const AutomaticMessage& message) {
  const std::size_t limit = core::message_chars_limit(message.channel);
  auto body = core::render_template(conn, message.body, message.lead_id, std::nullopt, limit);
  // Both texts are rendered before either result is looked at; if both fail, the body's error is
  // the one kept.
  auto subject = automatic_subject(conn, message);
  if (body.ok() && subject.ok()) return FilledTexts{std::move(body).value(), std::move(subject).value(), {}};
  const db::AppError failure = body.ok() ? subject.error() : body.error();
  // Only an `invalid` error becomes a refusal stored with the message. Any other error goes back
  // to the caller, and no row is written.
  if (failure.code() != db::ErrorCode::invalid) return failure;
  // Even when only the subject failed, the body kept is the one with its placeholders unfilled,
  // and the subject is dropped.
  return FilledTexts{db::truncate_chars(message.body, limit), std::nullopt, failure.message()};
}

// Why a message queued now would not reach the family, or none.
std::optional<std::string> refusal_of(db::Connection& conn, const db::Json& lead, std::string_view channel) {
  // The channel's switch is asked first, so its sentence is the one stored when the lead could not
  // be reached either.
  if (channel_switched_off(conn, channel)) return std::string(channel_label(channel)) + " is switched off in Settings.";
  if (const auto refusal = check_reachability(lead, channel)) return std::string(refusal->sentence);
  return std::nullopt;
}

// Runs only for a row stored as queued; a message stored as failed gets no timeline entry from
// here and does not raise its template's usage count.
db::Result<void> after_queueing(db::Connection& conn, const AutomaticMessage& message, std::int64_t id,
                                const std::string& body, const std::optional<std::string>& subject) {
  // With automation_id 5 and no campaign, the timeline entry is skipped but the usage count and
  // the event still follow. With a campaign id, all three are skipped.
  const bool automatic = message.automation_id || message.campaign_id;
  if (!automatic) {
    CRM_TRY(log_message_activity(
        conn,
        {.lead_id = message.lead_id, .channel = message.channel, .subject = subject, .body = body, .message_id = id}));
  }
  if (message.campaign_id) return {};  // a campaign reports its own progress
  if (message.template_id) {
    CRM_TRY(db::execute_sql(conn, "UPDATE templates SET usage_count = usage_count + 1 WHERE id = ?1",
                            {*message.template_id}));
  }
  return emit_message_status(conn, message.lead_id, id, "queued", message.channel);
}

}  // namespace

// The condition is appended as text, so MESSAGE_SELECT must name the messages table `m` and have
// no WHERE of its own.
db::Result<db::Json> message_json(db::Connection& conn, std::int64_t message_id) {
  return db::query_one(conn, std::string(MESSAGE_SELECT) + " WHERE m.id = ?1", {message_id});
}

// Returns an id for a message stored as failed too: success means that a row exists, not that it
// will leave. The row's status and error tell which.
db::Result<std::int64_t> queue_message(db::Connection& conn, const AutomaticMessage& message) {
  // Called only for its error. It comes before the texts are filled because their length limit
  // depends on the channel.
  CRM_TRY(parse_channel(db::Json{{"channel", message.channel}}));
  const db::Json lead = CRM_TRY(core::load_lead(conn, message.lead_id));
  const FilledTexts filled = CRM_TRY(filled_texts(conn, message));
  const std::string& body = filled.body;
  const auto& subject = filled.subject;
  const std::string now = db::now_iso();
  db::Json row{{"lead_id", message.lead_id},
               {"user_id", nullptr},
               {"channel", message.channel},
               {"direction", "out"},
               {"subject", subject ? db::Json(*subject) : db::Json(nullptr)},
               {"body", body},
               {"template_id", id_or_null(message.template_id)},
               {"automation_id", id_or_null(message.automation_id)},
               {"campaign_id", id_or_null(message.campaign_id)},
               {"created_at", now}};
  // A refusal from filling the texts wins, and the settings and the lead's reachability are then
  // not consulted.
  if (const auto refusal = filled.refusal ? filled.refusal : refusal_of(conn, lead, message.channel)) {
    row["status"] = "failed";
    row["error"] = *refusal;
    const std::int64_t id = CRM_TRY(db::insert_row(conn, "messages", row));
    // Unlike the queued event, this one is emitted for campaign messages as well.
    CRM_TRY(emit_message_status(conn, message.lead_id, id, "failed", message.channel));
    return id;
  }
  row["status"] = "queued";
  // A delay of 300 gives a time 300 seconds from now; zero reuses `now`, so send_at equals
  // created_at exactly.
  row["send_at"] = message.delay_seconds != 0 ? db::seconds_from_now(message.delay_seconds) : now;
  const std::int64_t id = CRM_TRY(db::insert_row(conn, "messages", row));
  CRM_TRY(after_queueing(conn, message, id, body, subject));
  return id;
}

// Writes the timeline entry and moves the lead's last contact with one shared timestamp, so the
// two agree. `automatic` in the meta is true as soon as either an automation or a campaign id is
// present.
db::Result<void> log_message_activity(db::Connection& conn, const OutgoingActivity& activity) {
  const std::string now = db::now_iso();
  const db::Json meta{{"message_id", activity.message_id},
                      {"subject", activity.subject ? db::Json(*activity.subject) : db::Json(nullptr)},
                      {"automation_id", id_or_null(activity.automation_id)},
                      {"campaign_id", id_or_null(activity.campaign_id)},
                      {"automatic", activity.automation_id.has_value() || activity.campaign_id.has_value()}};
  CRM_TRY(db::log_activity(conn, activity.lead_id, activity.user_id, activity.channel, "out",
                           channel_activity_title(activity.channel), activity.body, meta, now));
  // Moving last_contact_at also takes the lead out of audiences filtered by inactivity, which
  // compare this column with a past date.
  CRM_TRY(db::execute_sql(conn, "UPDATE leads SET last_contact_at = ?1, updated_at = ?1 WHERE id = ?2",
                          {now, activity.lead_id}));
  return {};
}

// The event is addressed to no user and asks for no notification. Its data repeats the raw status,
// since the title is only wording for people.
db::Result<void> emit_message_status(db::Connection& conn, std::int64_t lead_id, std::int64_t message_id,
                                     std::string_view status, std::string_view channel) {
  const db::Json data{{"message_id", message_id}, {"status", status}, {"channel", channel}};
  CRM_TRY(
      db::emit_event(conn, "message.status", status_title(status), "", lead_id, std::nullopt, db::Notify::no, data));
  return {};
}

}  // namespace flow
