// The Lead as every subsystem reads it, and the filling of message and script
// templates for one lead.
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

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, start)) {
    out.append(text, start, hit - start);
    out.append(to);
    start = hit + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

// The acting manager: the lead's owner, else the user acting now, else nobody.
Result<std::string> manager_name(Connection& conn, const Json& lead, std::optional<std::int64_t> acting_user_id) {
  const Json& owner = db::member_or_null(lead, "owner_name");
  if (owner.is_string()) return owner.get<std::string>();
  if (!acting_user_id) return std::string();
  const auto name = CRM_TRY(db::query_text(conn, kUserName, {*acting_user_id}));
  return name.value_or(std::string());
}

// A lead with a course shows the course's price, whatever its own value.
Result<std::int64_t> template_price(Connection& conn, const Json& lead) {
  if (const auto course_id = db::whole_number(db::member_or_null(lead, "course_id")))
    return db::query_i64(conn, kCoursePrice, {*course_id});
  return db::whole_number(db::member_or_null(lead, "value")).value_or(0);
}

}  // namespace

Result<Json> load_lead(Connection& conn, std::int64_t lead_id) {
  const std::string sql = std::string(LEAD_SELECT) + " WHERE l.id = ?1";
  return db::query_one(conn, sql, {lead_id});
}

Result<std::int64_t> stage_id_by_key(Connection& conn, std::string_view key) {
  const auto row = CRM_TRY(db::query_opt(conn, kStageByKey, {key}));
  if (!row) return db::invalid("There is no stage `" + std::string(key) + "`.");
  return db::json_to_i64(row->value("id", Json()));
}

Result<std::string> render_template(Connection& conn, std::string_view text, std::int64_t lead_id,
                                    std::optional<std::int64_t> acting_user_id) {
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  const Json lead = CRM_TRY(load_lead(conn, lead_id));
  const std::string manager = CRM_TRY(manager_name(conn, lead, acting_user_id));
  const Json settings = db::load_settings(conn);
  const std::int64_t price = CRM_TRY(template_price(conn, lead));

  const std::string full_name = member_text(lead, "full_name");
  const Json& student = db::member_or_null(lead, "student_name");
  const Json& course = db::member_or_null(lead, "course_name");
  const std::pair<std::string_view, std::string> values[] = {
      {"name", db::first_word(full_name)},
      {"full_name", full_name},
      {"student", student.is_null() ? db::first_word(full_name) : db::first_word(db::json_text(student))},
      {"course", course.is_string() ? course.get<std::string>() : std::string("our courses")},
      {"price", db::format_som(price)},
      {"centre", member_text(settings, "centre_name")},
      {"branch", member_text(settings, "branch")},
      {"manager", manager.empty() ? std::string("your manager") : db::first_word(manager)},
  };
  std::string out(text);
  for (const auto& [key, value] : values) {
    replace_all(out, "{{" + std::string(key) + "}}", value);
    replace_all(out, "{{ " + std::string(key) + " }}", value);
  }
  return out;
}

}  // namespace core
