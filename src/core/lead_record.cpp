// The Lead as every subsystem reads it, and the filling of message and script
// templates for one lead.
#include <span>

#include "core/core.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "db/text.hpp"

namespace core {
namespace {

using db::Connection;
using db::Json;
using db::Result;

constexpr std::string_view kStageByKey = "SELECT id FROM stages WHERE key = ?1";
constexpr std::string_view kUserName = "SELECT full_name FROM users WHERE id = ?1";
constexpr std::string_view kCoursePrice = "SELECT price FROM courses WHERE id = ?1";

std::string member_text(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? std::string() : db::json_text(*it);
}

struct Placeholder {
  std::string_view key;
  std::string value;
  std::size_t chars = db::count_chars(value);
};

// The length of the placeholder written at the start of `text` ("{{key}}" or
// "{{ key }}"), 0 when it is not this one.
std::size_t placeholder_length(std::string_view text, std::string_view key) {
  const auto written = [&](std::string_view open, std::string_view close) {
    return text.starts_with(open) && text.substr(open.size()).starts_with(key) &&
           text.substr(open.size() + key.size()).starts_with(close);
  };
  if (written("{{", "}}")) return key.size() + 4;
  if (written("{{ ", " }}")) return key.size() + 6;
  return 0;
}

db::AppError too_long(std::size_t chars, std::size_t max_chars) {
  return db::invalid("Filled in for this family, the text would run to " + std::to_string(chars) +
                     " characters, more than the " + std::to_string(max_chars) + " it may have.");
}

// Walks the text once: `on_text` gets each run between placeholders, `on_value`
// each placeholder found. A filled value is never read again for placeholders,
// so a family's details cannot bring more of them along.
template <class OnText, class OnValue>
void walk_template(std::string_view text, std::span<const Placeholder> placeholders, OnText on_text, OnValue on_value) {
  std::size_t start = 0;
  for (std::size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at)) {
    const Placeholder* found = nullptr;
    std::size_t length = 0;
    for (const Placeholder& placeholder : placeholders) {
      length = placeholder_length(text.substr(at), placeholder.key);
      if (length > 0) {
        found = &placeholder;
        break;
      }
    }
    if (!found) {
      ++at;
      continue;
    }
    on_text(text.substr(start, at - start));
    on_value(*found);
    at += length;
    start = at;
  }
  on_text(text.substr(start));
}

Result<std::string> acting_user_name(Connection& conn, std::optional<std::int64_t> acting_user_id) {
  if (!acting_user_id) return std::string();
  const auto name = CRM_TRY(db::query_text(conn, kUserName, {*acting_user_id}));
  return name.value_or(std::string());
}

// The manager's name as `voice` picks it: the lead's owner first, else the
// user acting now; or the user acting now first, else the owner. Else nobody.
Result<std::string> manager_name(Connection& conn, const Json& lead, std::optional<std::int64_t> acting_user_id,
                                 ManagerVoice voice) {
  const Json& owner_name = db::member_or_null(lead, "owner_name");
  const std::string owner = owner_name.is_string() ? owner_name.get<std::string>() : std::string();
  if (voice == ManagerVoice::owner && !owner.empty()) return owner;
  const std::string acting = CRM_TRY(acting_user_name(conn, acting_user_id));
  return acting.empty() ? owner : acting;
}

// A lead with a course shows the course's price, whatever its own value.
Result<std::int64_t> template_price(Connection& conn, const Json& lead) {
  if (const auto course_id = db::whole_number(db::member_or_null(lead, "course_id")))
    return db::query_i64(conn, kCoursePrice, {*course_id});
  return db::whole_number(db::member_or_null(lead, "value")).value_or(0);
}

}  // namespace

// The statement's text is put together once: every lead opened built its
// kilobyte and a half afresh.
Result<Json> load_lead(Connection& conn, std::int64_t lead_id) {
  static const std::string kLeadById = std::string(LEAD_SELECT) + " WHERE l.id = ?1";
  return db::query_one(conn, kLeadById, {lead_id});
}

// A note only needs its lead to exist: building the whole record to throw it
// away was a tenth of what a note cost.
Result<void> require_lead(Connection& conn, std::int64_t lead_id) {
  CRM_TRY(db::query_one(conn, "SELECT 1 FROM leads WHERE id = ?1", {lead_id}));
  return {};
}

Result<std::int64_t> stage_id_by_key(Connection& conn, std::string_view key) {
  const auto row = CRM_TRY(db::query_opt(conn, kStageByKey, {key}));
  if (!row) return db::invalid("There is no stage `" + std::string(key) + "`.");
  return db::json_to_i64(row->value("id", Json()));
}

std::size_t message_chars_limit(std::string_view channel) {
  if (channel == "sms") return kMaxSmsChars;
  if (channel == "app") return kMaxAppMessageChars;
  return kMaxFilledChars;
}

Result<std::string> render_template(Connection& conn, std::string_view text, std::int64_t lead_id,
                                    std::optional<std::int64_t> acting_user_id, std::size_t max_chars,
                                    ManagerVoice voice) {
  if (text.find("{{") == std::string_view::npos) {
    if (const std::size_t chars = db::count_chars(text); chars > max_chars) return too_long(chars, max_chars);
    return std::string(text);
  }
  const Json lead = CRM_TRY(load_lead(conn, lead_id));
  const std::string manager = CRM_TRY(manager_name(conn, lead, acting_user_id, voice));
  const Json settings = db::load_settings(conn);
  const std::int64_t price = CRM_TRY(template_price(conn, lead));

  const std::string full_name = member_text(lead, "full_name");
  const Json& student = db::member_or_null(lead, "student_name");
  const Json& course = db::member_or_null(lead, "course_name");
  const Placeholder placeholders[] = {
      {"name", db::first_word(full_name)},
      {"full_name", full_name},
      {"student", student.is_null() ? db::first_word(full_name) : db::first_word(db::json_text(student))},
      {"course", db::json_optional_text(course).value_or("our courses")},
      {"price", db::format_som(price)},
      {"centre", member_text(settings, "centre_name")},
      {"branch", member_text(settings, "branch")},
      {"manager", manager.empty() ? std::string("your manager") : db::first_word(manager)},
  };
  // The filled text is measured before it is built: a long name in a text with
  // many placeholders would otherwise be copied into a text of gigabytes while
  // the database lock is held.
  std::size_t chars = 0;
  walk_template(
      text, placeholders, [&](std::string_view run) { chars += db::count_chars(run); },
      [&](const Placeholder& placeholder) { chars += placeholder.chars; });
  if (chars > max_chars) return too_long(chars, max_chars);
  std::string out;
  walk_template(
      text, placeholders, [&](std::string_view run) { out.append(run); },
      [&](const Placeholder& placeholder) { out.append(placeholder.value); });
  return out;
}

}  // namespace core
