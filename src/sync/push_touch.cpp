// Sends the timeline's calls, notes, visits and app messages to the centre as
// touches of the lead, and links each activity to the touch it became.
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "sync/sending.hpp"

namespace crm_sync {
namespace {

constexpr std::size_t kOutcomeChars = 64;
constexpr std::size_t kSummaryChars = 2000;
constexpr std::size_t kCallLineChars = 1800;
constexpr std::string_view kDot = " \u00B7 ";

std::optional<std::string> non_blank(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = db::trim(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

const Json& meta_member(const Json& activity, std::string_view name) {
  return db::member_or_null(db::member_or_null(activity, "meta"), name);
}

std::string trimmed_body(const Json& activity) { return db::trim(db::json_text(db::member_or_null(activity, "body"))); }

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
  if (auto text = non_blank(call_outcome)) return text;
  return non_blank(meta_member(activity, "outcome"));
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

}  // namespace crm_sync
