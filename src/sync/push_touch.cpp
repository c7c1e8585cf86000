// Sends the timeline's calls, notes, visits and app messages to the centre as
// touches of the lead, and links each activity to the touch it became.
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"
#include "sync/sending.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::size_t kOutcomeChars = 64;
constexpr std::size_t kSummaryChars = 2000;
constexpr std::size_t kCallLineChars = 1800;
constexpr std::string_view kDot = " \u00B7 ";
// Times further ahead than this are a wrong clock on some desk; the touch then goes with now.
constexpr std::int64_t kFutureSlackSeconds = 240;
constexpr std::string_view kActivity = "SELECT * FROM activities WHERE id = ?1";
constexpr std::string_view kMessageStatus = "SELECT status FROM messages WHERE id = ?1";
constexpr std::string_view kCall = "SELECT * FROM calls WHERE id = ?1";
constexpr std::string_view kLinkTouch = "UPDATE activities SET external_id = ?1 WHERE id = ?2";

const Json& meta_member(const Json& activity, std::string_view name) {
  return db::member_or_null(db::member_or_null(activity, "meta"), name);
}

std::string trimmed_body(const Json& activity) { return db::trim(db::json_text(db::member_or_null(activity, "body"))); }

// What the request needs, read under the lock.
struct TouchPlan {
  Json activity;
  std::int64_t lead_centre_id = 0;
  Json call;      // the call row the activity names, or null
  Json call_key;  // that call's external id, or null
};

// Settled without a request: the row leaves the outbox for the version read.
db::Result<std::optional<TouchPlan>> dropped(db::Connection& conn, const OutboxRow& row) {
  CRM_TRY(drop_outbox_row(conn, row));
  return std::optional<TouchPlan>();
}
// Left in place, untouched, for the next run.
std::optional<TouchPlan> waiting() { return std::nullopt; }

bool is_touch_kind(std::string_view kind) {
  return kind == "call" || kind == "note" || kind == "visit" || kind == "app";
}

enum class MessageState { gone_out, on_its_way, never_left };

// An outgoing app message becomes a touch only once it has left the desk.
db::Result<MessageState> message_state(db::Connection& conn, std::int64_t message_id) {
  const auto found = CRM_TRY(db::query_opt(conn, kMessageStatus, {message_id}));
  const Json& status = found ? db::member_or_null(*found, "status") : Json();
  if (!status.is_string()) return MessageState::never_left;
  const std::string& text = status.get_ref<const std::string&>();
  if (text == "queued" || text == "sending") return MessageState::on_its_way;
  if (text == "failed") return MessageState::never_left;
  return MessageState::gone_out;
}

// The call the activity names and its key, made on first use without becoming a change to send.
db::Result<void> read_call(db::Connection& conn, const Json& activity, TouchPlan& plan) {
  const auto call_id = db::whole_number(meta_member(activity, "call_id"));
  if (!call_id) return {};
  const auto call = CRM_TRY(db::query_opt(conn, kCall, {*call_id}));
  if (!call) return {};
  plan.call = *call;
  if (const auto key = CRM_TRY(external_id_of(conn, "calls", *call_id))) {
    plan.call_key = *key;
    return {};
  }
  const std::string key = CRM_TRY(new_record_key());
  CRM_TRY(in_pull_transaction(conn, [&]() -> db::Result<void> {
    CRM_TRY(store_record_key(conn, "calls", key, *call_id));
    return {};
  }));
  plan.call_key = key;
  return {};
}

db::Result<std::optional<TouchPlan>> plan_touch(db::Connection& conn, const OutboxRow& row) {
  const auto activity = CRM_TRY(db::query_opt(conn, kActivity, {row.row_id}));
  if (!activity) return dropped(conn, row);
  const std::string kind = db::json_text(db::member_or_null(*activity, "kind"));
  if (!is_touch_kind(kind)) return dropped(conn, row);
  if (db::member_or_null(*activity, "external_id").is_string()) return dropped(conn, row);  // already at the centre
  const bool outgoing = db::json_text(db::member_or_null(*activity, "direction")) == "out";
  if (const auto message = db::whole_number(meta_member(*activity, "message_id"));
      kind == "app" && outgoing && message) {
    const MessageState state = CRM_TRY(message_state(conn, *message));
    if (state == MessageState::on_its_way) return waiting();
    if (state == MessageState::never_left) return dropped(conn, row);
  }
  const std::int64_t lead_id = db::whole_number(db::member_or_null(*activity, "lead_id")).value_or(0);
  // The lead's id goes into the request's path, so only a number will do.
  const auto lead = CRM_TRY(lead_centre_id(conn, lead_id));
  if (!lead) {
    if (CRM_TRY(has_pending_change(conn, "leads", lead_id))) return waiting();  // the lead goes first
    return dropped(conn, row);
  }
  TouchPlan plan{*activity, *lead, nullptr, nullptr};
  CRM_TRY(read_call(conn, *activity, plan));
  return std::optional<TouchPlan>(std::move(plan));
}

std::string occurred_at(const Json& activity) {
  std::string created_at = db::json_text(db::member_or_null(activity, "created_at"));
  if (age_seconds(created_at) < -kFutureSlackSeconds) created_at = db::now_iso();
  return normalize_time(created_at);
}

std::string_view touch_noun(std::string_view kind) {
  if (kind == "call") return "A call";
  if (kind == "visit") return "A visit";
  if (kind == "app") return "A message in the Corvantis app";
  return "A note";
}

// After the centre took the touch: the activity is linked to it and the version sent leaves the outbox.
db::Result<void> store_touch_id(db::Connection& conn, const Json& data, const OutboxRow& row) {
  return in_pull_transaction(conn, [&]() -> db::Result<void> {
    const auto id = db::whole_number(db::member_or_null(data, "id"));
    CRM_TRY(db::execute_sql(conn, kLinkTouch,
                            {id ? db::SqlValue("touch:" + std::to_string(*id)) : db::SqlValue(nullptr), row.row_id}));
    CRM_TRY(drop_outbox_row(conn, row));
    return {};
  });
}

TouchText call_touch(const Json& activity, const Json& call, const Json& call_key) {
  const Json& call_outcome_value = db::member_or_null(call, "outcome");
  const std::int64_t seconds = call_duration(db::member_or_null(call, "duration_sec"), activity).value_or(0);
  std::string line = db::json_text(db::member_or_null(activity, "title"));
  line += kDot;
  line += clock_text(seconds);
  if (const std::string body = trimmed_body(activity); !body.empty()) {
    line += kDot;
    line += body;
  }
  const Json& score = db::member_or_null(db::member_or_null(call, "ai"), "score");
  const std::string summary =
      db::truncate_chars(line, kCallLineChars) + "\n" +
      call_trailer(call.is_null() ? Json() : score, call.is_null() ? Json() : call_key, seconds);
  return {"phone", call_outcome(call_outcome_value, activity).value_or("call"), summary};
}

}  // namespace

std::optional<std::string> call_outcome(const Json& call_outcome, const Json& activity) {
  if (auto text = trimmed_nonblank_text(call_outcome)) return text;
  return trimmed_nonblank_text(meta_member(activity, "outcome"));
}

std::optional<std::int64_t> call_duration(const Json& call_duration, const Json& activity) {
  if (auto seconds = db::whole_number(call_duration)) return seconds;
  return db::whole_number(meta_member(activity, "duration_sec"));
}

std::string clock_text(std::int64_t seconds) {
  char text[48];
  std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, seconds / 60, seconds % 60);
  return text;
}

std::int64_t age_seconds(std::string_view time) {
  std::string text(time);
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  const auto instant = db::parse_instant(text);
  if (!instant) return std::numeric_limits<std::int64_t>::max();
  return db::now_seconds() - *instant;
}

std::string call_trailer(const Json& ai_score, const Json& call_key, std::int64_t seconds) {
  // `cv` leads so that any desk can tell a trailer line from a summary's own text.
  return R"({"cv":1,"ai":)" + db::to_json_text(ai_score) + R"(,"call":)" + db::to_json_text(call_key) + R"(,"d":)" +
         std::to_string(seconds) + "}";
}

TouchText touch_text(const Json& activity, const Json& call, const Json& call_key) {
  const std::string kind = db::json_text(db::member_or_null(activity, "kind"));
  TouchText text;
  if (kind == "call") {
    text = call_touch(activity, call, call_key);
  } else if (kind == "app") {
    const bool reply = db::json_text(db::member_or_null(activity, "direction")) == "in";
    text = {"other", reply ? "app_reply" : "app_message",
            db::truncate_chars("Corvantis app: " + trimmed_body(activity), kSummaryChars)};
  } else {
    text = {kind == "visit" ? "in_person" : "other", kind, db::truncate_chars(trimmed_body(activity), kSummaryChars)};
  }
  text.outcome = db::truncate_chars(text.outcome, kOutcomeChars);
  return text;
}

namespace {

Json touch_body(const TouchPlan& plan, const TouchText& text) {
  const bool inbound = db::json_text(db::member_or_null(plan.activity, "direction")) == "in";
  return {{"channel", text.channel},
          {"direction", inbound ? "inbound" : "outbound"},
          {"occurred_at", occurred_at(plan.activity)},
          {"outcome", text.outcome},
          {"summary", text.summary}};
}

// What the centre's answer to a touch leaves of its outbox row.
RowOutcome settle_touch(db::Connection& conn, const centre::CentreReply& reply, const OutboxRow& row) {
  switch (reply_class(reply.status)) {
    case ReplyClass::accepted:
      // An answer that cannot be read leaves the touch unlinked, and the
      // history pull would bring the centre's copy back as a second one:
      // the row asks again with the same key and reads the same answer.
      if (!reply.data.is_object()) return db::app_error(db::ErrorCode::error, std::string(kUnreadableAnswer));
      CRM_TRY(store_touch_id(conn, reply.data, row));
      return {};
    case ReplyClass::passing:
      return refusal_error(reply);
    case ReplyClass::refused:
      break;
  }
  CRM_TRY(drop_outbox_row(conn, row));  // given up without a notice: the centre will not take it
  return {};
}

}  // namespace

RowOutcome push_touch(db::App& app, const OutboxRow& row) {
  std::optional<TouchPlan> plan;
  {
    auto conn = lock_database(app);
    if (conn.poisoned()) return db::poisoned_lock();
    plan = CRM_TRY(plan_touch(**conn, row));
  }
  if (!plan) return {};
  const TouchText text = touch_text(plan->activity, plan->call, plan->call_key);
  if (db::trim(text.summary).empty())
    return with_database(app, [&](db::Connection& conn) -> RowOutcome {
      CRM_TRY(drop_outbox_row(conn, row));
      return {};
    });
  const Json body = touch_body(*plan, text);
  const std::string kind = db::json_text(db::member_or_null(plan->activity, "kind"));
  if (auto waiting = wait_for_author(app, row, touch_noun(kind))) return std::move(*waiting);
  const std::string path = "/crm/leads/" + std::to_string(plan->lead_centre_id) + "/touches/";
  const RequestName name{row.tbl, row.row_id, "touch"};
  const centre::CentreReply reply = SYNC_TRY(keyed_request(app, row.author, name, "POST", path, body));
  // A refusal whose body could not be read may answer a touch the centre
  // wrote: asked again under the key before it is given up.
  if (SYNC_TRY(weigh_unread_refusal(app, name, reply)) == UnreadRefusal::wait) return unread_answer_error();
  return with_database(app, [&](db::Connection& conn) { return settle_touch(conn, reply, row); });
}

}  // namespace crm_sync
