// The dossier of one lead that goes with a question to the centre's AI
// service: who the family is, where the lead stands, the brief's reading, the
// latest things that happened and what was promised.
#include "core/core.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "lumoai/lead_intel.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {

using namespace intel;
namespace {

using db::Json;

// The LEFT JOIN keeps activities that have no matching user; their user_name comes back null and
// is passed on as such.
constexpr std::string_view kRecentActivities =
    "SELECT a.title AS title, a.body AS body, a.created_at AS created_at, u.full_name AS user_name FROM activities a "
    "LEFT JOIN users u ON u.id = a.user_id WHERE a.lead_id = ?1 ORDER BY a.created_at DESC, a.id DESC LIMIT 6";
// Tasks with a done_at are finished and left out; the three due soonest among the rest stand for
// what was promised.
constexpr std::string_view kOpenFollowUps =
    "SELECT title, due_at FROM tasks WHERE lead_id = ?1 AND done_at IS NULL ORDER BY due_at LIMIT 3";

// Indexed with month - 1, so January has to stay first.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "9 Dec 01:15": the instant on the centre's clock; null when it does not parse.
Json centre_clock_text(const Json& instant) {
  const auto at = instant.is_string() ? db::parse_instant(instant.get<std::string>()) : std::nullopt;
  if (!at) return nullptr;
  // The offset is added before the split into day and hour, so that the date moves along when the
  // shift crosses midnight.
  const db::CivilTime local = db::civil_time(*at + db::CENTRE_OFFSET_SECONDS);
  char text[32];
  std::snprintf(text, sizeof text, "%d %s %02d:%02d", local.day, kMonths[local.month - 1], local.hour, local.minute);
  return text;
}

// The body is put on one line and held to 160 characters, which bounds what six activities can add
// to the dossier.
Json recent_activity_row(const Json& row) {
  const Json& who = db::member_or_null(row, "user_name");
  return Json{{"note", one_line(json_str(row, "body"), 160)},
              {"what", json_str(row, "title")},
              {"when", relative_day_text(json_str(row, "created_at"))},
              {"who", who.is_string() ? who : Json(nullptr)}};
}

// A task without a readable due date keeps its title and gets a null "due", so the promise itself
// is not lost.
Json promised_task_row(const Json& row) {
  return Json{{"due", centre_clock_text(db::member_or_null(row, "due_at"))}, {"what", json_str(row, "title")}};
}

// Turns each row with the given function and keeps the order of the query. No rows give an empty
// array, not null.
Json rows_as(const Json& rows, Json (*row_of)(const Json&)) {
  Json out = Json::array();
  for (const Json& row : rows) out.push_back(row_of(row));
  return out;
}

// Puts the record, the brief and two short lists into one object. The four reads run in turn, and
// the first failure ends the work, so a half-filled dossier is never returned.
db::Result<Json> facts_of(db::Connection& conn, std::int64_t lead_id) {
  const Json lead = CRM_TRY(core::load_lead(conn, lead_id));
  const std::int64_t id = json_int(lead, "id");
  const Json brief = CRM_TRY(build_lead_brief(conn, id));
  const Json recent = CRM_TRY(db::query_json(conn, kRecentActivities, {id}));
  const Json promised = CRM_TRY(db::query_json(conn, kOpenFollowUps, {id}));
  // The brief is const, so its members are looked up without being created: the names used here
  // have to match those that brief_of_lead and action() add.
  const Json& action = brief["next_best_action"];
  // The score and the temperature below are the stored ones from the record, while the risk, the
  // summary and the next action come from the brief, which scores the lead afresh. Members taken
  // with member_or_null stay in the object as null when the record lacks them.
  return Json{{"best_time_to_call", brief["best_time"]},
              {"course", db::member_or_null(lead, "course_name")},
              {"days_in_stage", days_since(json_str(lead, "stage_changed_at"))},
              {"enquired", relative_day_text(json_str(lead, "created_at"))},
              {"learner", db::member_or_null(lead, "student_name")},
              {"learner_age", db::member_or_null(lead, "student_age")},
              {"link", "/leads?lead=" + std::to_string(id)},
              {"monthly_fee", db::format_som(json_int(lead, "value"))},
              {"name", json_str(lead, "full_name")},
              {"next_best_action", action["label"]},
              {"next_best_action_why", action["detail"]},
              {"owner", db::member_or_null(lead, "owner_name")},
              {"promised", rows_as(promised, promised_task_row)},
              {"recent", rows_as(recent, recent_activity_row)},
              {"risk", brief["risk"]},
              {"rules_summary", brief["summary"]},
              {"score", db::member_or_null(lead, "score")},
              {"source", db::member_or_null(lead, "source_name")},
              {"stage", db::member_or_null(lead, "stage_name")},
              {"temperature", db::member_or_null(lead, "temperature")}};
}

}  // namespace

// Any failed read gives none, and the error text is dropped here: the caller learns that there are
// no facts, not why.
std::optional<Json> lead_facts_json(db::Connection& conn, std::int64_t lead_id) {
  auto facts = facts_of(conn, lead_id);
  if (!facts.ok()) return std::nullopt;
  return std::move(facts).value();
}

}  // namespace lumoai
