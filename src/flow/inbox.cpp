// The inbox's operations but the conversation list: one lead's thread, sending
// by hand, the outbox and the figures per channel.
#include <algorithm>

#include "flow/messages.hpp"

namespace flow {
namespace {

using db::Json;

// A whole number argument with a default, clamped into its range.
std::int64_t clamped_arg(const Json& args, std::string_view name, std::int64_t fallback, std::int64_t low,
                         std::int64_t high) {
  // The fallback applies only when no number is read; a number out of range is moved to the
  // nearest end instead of being refused. For the outbox's limit (1 to 500), 900 becomes 500 and 0
  // becomes 1.
  return std::clamp(db::arg_opt_i64(args, name).value_or(fallback), low, high);
}

// Gives a reference, either into `args` or to a static null, so nothing is copied; `args` must
// outlive its use.
const Json& member(const Json& args, const char* name) {
  static const Json missing;
  if (!args.is_object()) return missing;
  const auto it = args.find(name);
  return it == args.end() ? missing : *it;
}

// A hand-written subject, never on SMS, with its placeholders filled.
db::Result<std::optional<std::string>> hand_subject(db::Connection& conn, const Json& args, std::string_view channel,
                                                    std::int64_t lead_id, std::int64_t sender_id) {
  // Read before the channel is looked at, so a subject over the limit is refused on SMS too,
  // although SMS would drop it.
  const auto subject = CRM_TRY(db::arg_opt_text(args, "subject", db::kMaxSubjectChars));
  if (!subject || channel == "sms") return std::optional<std::string>{};
  return std::optional<std::string>(
      CRM_TRY(core::render_template(conn, *subject, lead_id, sender_id, core::message_chars_limit(channel))));
}

// Everything `messages.send` checks before it writes anything.
struct Draft {
  std::int64_t lead_id;
  std::string channel;
  // Still as typed: messages_send fills the placeholders after the checks have passed.
  std::string body;
};

// The body is measured before anything else reads it: an overlong one is
// refused at once, never copied or walked while the database waits.
db::Result<Draft> checked_draft(db::Connection& conn, const Json& args) {
  // The checks run from cheap to costly: the arguments alone first, then the lead, the channel's
  // switch and last whether the lead can be reached on it. The first refusal is the one the sender
  // sees.
  const std::int64_t lead_id = CRM_TRY(db::arg_i64(args, "lead_id"));
  std::string channel = CRM_TRY(parse_channel(args));
  const auto body = CRM_TRY(db::arg_opt_text(args, "body", db::kMaxBodyChars));
  if (!body) return db::invalid("Write the message first.");
  const Json lead = CRM_TRY(core::load_lead(conn, lead_id));
  if (channel_switched_off(conn, channel))
    return db::invalid(std::string(channel_label(channel)) + " is switched off in Settings.");
  if (const auto refusal = check_reachability(lead, channel)) return db::invalid(std::string(refusal->sentence));
  return Draft{lead_id, std::move(channel), *body};
}

}  // namespace

// Returns one page of the lead's messages, and marks the lead as read on the way. `before` is
// optional and goes to the query as it is, empty when not given.
db::Result<Json> messages_thread(db::Connection& conn, const Json& args) {
  const std::int64_t lead_id = CRM_TRY(db::arg_i64(args, "lead_id"));
  const auto before = db::arg_opt_i64(args, "before");
  Json thread = CRM_TRY(db::query_json(conn, thread_sql(), {lead_id, before, kThreadPage, kThreadPageChars}));
  // Turns the query's order round for the page shown.
  std::reverse(thread.begin(), thread.end());
  // Covers every unseen incoming message of the lead, not only those on this page. It runs after
  // the page was read, so the reply shows the messages as they stood before this call.
  const std::int64_t seen = CRM_TRY(db::execute_sql(
      conn, "UPDATE messages SET seen = 1 WHERE lead_id = ?1 AND direction = 'in' AND seen = 0", {lead_id}));
  // No event when nothing changed, so opening a thread again stays silent: with three unseen
  // messages the first call reports `seen` 3, and the next one finds none and emits nothing.
  if (seen > 0) {
    CRM_TRY(db::emit_event(conn, "message.status", "Messages read", "", lead_id, std::nullopt, db::Notify::no,
                           Json{{"seen", seen}}));
  }
  return thread;
}

// Only queues the message; nothing is sent here. The steps after the insert need its id, and all
// of them run in the transaction flow_ops opens, so a failure in the timeline entry, the
// template's count or the event takes the queued row back too.
db::Result<Json> messages_send(db::Connection& conn, std::int64_t sender_id, const Json& args) {
  const Draft draft = CRM_TRY(checked_draft(conn, args));
  // The channel's limit is passed to the rendering as well, because filled placeholders can make
  // the text longer than what was typed and measured.
  const std::string body = CRM_TRY(
      core::render_template(conn, draft.body, draft.lead_id, sender_id, core::message_chars_limit(draft.channel)));
  const auto subject = CRM_TRY(hand_subject(conn, args, draft.channel, draft.lead_id, sender_id));
  const auto template_id = db::arg_opt_i64(args, "template_id");
  // One instant serves both `created_at` and `send_at`, so a message written by hand is due from
  // the moment it exists.
  const std::string now = db::now_iso();
  const std::int64_t id = CRM_TRY(db::insert_row(conn, "messages",
                                                 Json{{"lead_id", draft.lead_id},
                                                      {"user_id", sender_id},
                                                      {"channel", draft.channel},
                                                      {"direction", "out"},
                                                      {"subject", subject ? Json(*subject) : Json(nullptr)},
                                                      {"body", body},
                                                      {"status", "queued"},
                                                      {"template_id", template_id ? Json(*template_id) : Json(nullptr)},
                                                      {"created_at", now},
                                                      {"send_at", now}}));
  CRM_TRY(log_message_activity(conn, {.lead_id = draft.lead_id,
                                      .user_id = sender_id,
                                      .channel = draft.channel,
                                      .subject = subject,
                                      .body = body,
                                      .message_id = id}));
  // Counted only once the message row and its timeline entry are in, so a refused send doesn't
  // raise the template's usage.
  if (template_id) {
    CRM_TRY(db::execute_sql(conn, "UPDATE templates SET usage_count = usage_count + 1 WHERE id = ?1", {*template_id}));
  }
  CRM_TRY(emit_message_status(conn, draft.lead_id, id, "queued", draft.channel));
  return message_json(conn, id);
}

// The outbox lists up to 500 messages and shows a line of each: a body is
// given to its first kListedBodyChars, so that 500 e-mails of 20,000
// characters stay small to send, and says it was cut (`cut`), so that the
// page offers to read it whole (messages.get). MESSAGE_SELECT's members.
constexpr std::size_t kListedBodyChars = 500;
// Built by replacing text in MESSAGE_SELECT: `m.body,` becomes the cut body, and the `cut` mark
// goes in just before ` FROM messages m`. Both pieces must keep that exact spelling in
// MESSAGE_SELECT, or the list would lose the cut or the mark.
const std::string kListedMessageSelect = db::replaced(
    db::replaced(std::string(MESSAGE_SELECT), "m.body,", db::cut_text("m.body", kListedBodyChars) + ","),
    " FROM messages m", ", " + db::cut_mark({{"body", db::cut_when("m.body", kListedBodyChars)}}) + " FROM messages m");

// Newest first, with the id deciding between messages created at the same instant so that the
// order is stable. Without a channel filter it lists every channel; the limit is 100 unless asked
// otherwise.
db::Result<Json> messages_outbox(db::Connection& conn, const Json& args) {
  const std::int64_t limit = clamped_arg(args, "limit", 100, 1, 500);
  const std::string head = kListedMessageSelect + " WHERE m.direction = 'out'";
  if (const auto channel = channel_filter(member(args, "channel"))) {
    return db::query_json(conn, head + " AND m.channel = ?1 ORDER BY m.created_at DESC, m.id DESC LIMIT ?2",
                          {*channel, limit});
  }
  return db::query_json(conn, head + " ORDER BY m.created_at DESC, m.id DESC LIMIT ?1", {limit});
}

// Uses MESSAGE_SELECT unchanged, so the body comes whole where the outbox cuts it.
db::Result<Json> messages_get(db::Connection& conn, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  return db::query_one(conn, std::string(MESSAGE_SELECT) + " WHERE m.id = ?1", {id});
}

// Runs two grouped queries over the same window, one for outgoing and one for incoming messages,
// and joins them per channel in memory.
db::Result<Json> messages_stats(db::Connection& conn, const Json& args) {
  const std::int64_t days = clamped_arg(args, "days", 30, 1, 3650);
  const std::string since = db::days_ago(days);
  const Json outgoing =
      CRM_TRY(db::query_json(conn,
                             std::string("SELECT channel, ") + std::string(OUTGOING_FIGURES) +
                                 " FROM messages WHERE direction = 'out' AND created_at >= ?1 GROUP BY channel",
                             {since}));
  // Counts leads, not messages: five replies from one lead on a channel add 1. A reply counts by
  // its own date, even if the message it answers is older than the window.
  const Json replies = CRM_TRY(db::query_json(conn, R"sql(
    SELECT channel, COUNT(DISTINCT lead_id) AS replied_n
    FROM messages WHERE direction = 'in' AND created_at >= ?1 GROUP BY channel)sql",
                                              {since}));
  // A grouped query gives no row for a channel without messages, so a channel not found means 0.
  auto figure = [](const Json& rows, std::string_view channel, const char* column) -> std::int64_t {
    for (const auto& row : rows)
      if (row["channel"] == channel) return db::json_to_i64(row[column]);
    return 0;
  };
  Json stats = Json::array();
  // Walks CHANNELS rather than the rows found, so a channel with no traffic still appears, with
  // zeros, and the order doesn't depend on the data.
  for (const auto channel : CHANNELS) {
    stats.push_back({{"channel", channel},
                     {"sent", figure(outgoing, channel, "sent_n")},
                     {"delivered", figure(outgoing, channel, "delivered_n")},
                     {"read", figure(outgoing, channel, "read_n")},
                     {"replied", figure(replies, channel, "replied_n")},
                     {"failed", figure(outgoing, channel, "failed_n")}});
  }
  return stats;
}

}  // namespace flow
