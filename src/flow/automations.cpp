// The operations of the automations page: list, save, toggle, delete and a test
// run on one lead (the runs list lives with the runs).
#include <array>

#include "db/answer_budget.hpp"
#include "db/field_types.hpp"
#include "flow/automations.hpp"

namespace flow {
namespace {

using db::Json;

constexpr std::array<std::string_view, 7> kTriggerTypes = {"lead_created", "stage_changed", "missed_call",   "no_reply",
                                                           "inactive",     "task_overdue",  "trial_reminder"};
constexpr std::array<std::string_view, 5> kSavedMembers = {"name", "description", "enabled", "trigger", "actions"};

constexpr std::string_view kNoSteps = "Add at least one step before switching the automation on.";

db::Result<Json> read_automation(db::Connection& conn, std::int64_t id) {
  Json rows = CRM_TRY(read_automations(conn, "WHERE id = ?1", {id}));
  if (rows.empty()) return db::app_error(db::ErrorCode::not_found, "That record no longer exists.");
  return std::move(rows[0]);
}

// An automation switched on runs on every lead its trigger meets: one without
// a step would only fill the timeline with empty runs.
db::Result<void> check_has_steps(const Json& enabled, const Json& actions) {
  if (enabled == Json(true) && (!actions.is_array() || actions.empty())) return db::invalid(std::string(kNoSteps));
  return {};
}

// The member each kind of step cannot do without: a message needs its
// template, a follow-up its title, a move its stage, a tag and a notice their
// text. A step saved without it would run on every lead and do nothing, or
// give everyone a follow-up nobody can read.
constexpr std::pair<std::string_view, std::string_view> kRequiredStepMembers[] = {
    {"send_message", "template_id"},
    {"create_task", "title"},
    {"move_stage", "stage_key"},
    {"add_tag", "tag"},
    {"notify", "text"},
};

bool is_filled(const Json& value) {
  if (value.is_string()) return !db::trim(value.get_ref<const std::string&>()).empty();
  const auto id = db::whole_number(value);
  return id && *id > 0;
}

db::Result<void> check_step_filled(const Json& step, std::size_t number) {
  const std::string type = db::json_text(db::member_or_null(step, "type"));
  for (const auto& [kind, member] : kRequiredStepMembers)
    if (kind == type && !is_filled(db::member_or_null(step, member)))
      return db::invalid("Step " + std::to_string(number) + ": `" + std::string(member) + "` is required.");
  return {};
}

db::Result<void> check_steps_filled(const Json& automation) {
  const Json& actions = db::member_or_null(automation, "actions");
  if (!actions.is_array()) return {};
  for (std::size_t at = 0; at < actions.size(); ++at) CRM_TRY(check_step_filled(actions[at], at + 1));
  return {};
}

bool is_known_trigger(const Json& trigger) {
  const Json& type = db::member_or_null(trigger, "type");
  if (!type.is_string()) return false;
  for (std::string_view known : kTriggerTypes)
    if (type.get_ref<const std::string&>() == known) return true;
  return false;
}

// The members a save writes, checked in the order people see the form, where
// they stand: an automation past the bounds is refused before any of it is
// copied under the lock. Only JSON true switches an automation on; a null
// `description` or `enabled` has no column value to become and is refused
// naming the member.
db::Result<Json> checked_row(db::Connection& conn, const Json& automation) {
  const Json& name = db::member_or_null(automation, "name");
  if (automation.contains("name") && (!name.is_string() || db::trim(name.get_ref<const std::string&>()).empty()))
    return db::invalid("Give the automation a name.");
  if (automation.contains("trigger") && !is_known_trigger(automation["trigger"]))
    return db::invalid("Choose what starts the automation.");
  if (automation.contains("actions") && !automation["actions"].is_array())
    return db::invalid("The steps of the automation could not be read.");
  CRM_TRY(check_automation_size(automation));
  CRM_TRY(check_steps_filled(automation));
  Json row = Json::object();
  for (std::string_view member : kSavedMembers)
    if (const auto it = automation.find(member); it != automation.end()) row[std::string(member)] = *it;
  if (row.contains("enabled") && !row["enabled"].is_null()) row["enabled"] = row["enabled"] == Json(true);
  CRM_TRY(db::check_field_types(conn, "automations", row));
  return row;
}

bool is_linked(db::Connection& conn) {
  const auto linked = db::query_i64(conn, kNewAutomationsOff);
  return linked.ok() && linked.value() == 1;
}

// The editor reads an automation whole from the list, so its steps cannot be
// cut there: what the automations hold together is bounded instead.
// Checked after the write, in the save's transaction, which the refusal
// rolls back: the sum then counts the automation as it would be kept.
db::Result<void> check_automation_room(db::Connection& conn) {
  if (!CRM_TRY(db::past_list_budget(conn, db::WholeList::automations))) return {};
  return db::invalid(
      "The automations together are too long to keep. Shorten or delete one that is no longer needed "
      "first.");
}

db::Result<Json> insert_automation(db::Connection& conn, Json row) {
  if (!row.contains("name")) return db::invalid("Give the automation a name.");
  if (!row.contains("description")) row["description"] = "";
  if (!row.contains("enabled")) row["enabled"] = true;
  // An automation written while the centre runs the desk's automations waits
  // until someone here switches it on.
  if (is_linked(conn)) row["enabled"] = false;
  if (!row.contains("trigger")) row["trigger"] = Json{{"type", "lead_created"}};
  if (!row.contains("actions")) row["actions"] = Json::array();
  CRM_TRY(check_has_steps(row["enabled"], row["actions"]));
  row["runs_count"] = 0;
  row["created_at"] = db::now_iso();
  const std::int64_t id = CRM_TRY(db::insert_row(conn, "automations", row));
  CRM_TRY(check_automation_room(conn));
  return read_automation(conn, id);
}

}  // namespace

db::Result<Json> automations_list(db::Connection& conn) { return read_automations(conn, "ORDER BY enabled DESC, id"); }

db::Result<Json> automations_save(db::Connection& conn, const Json& args) {
  const Json& automation = db::member_or_null(args, "automation");
  if (!automation.is_object()) return db::invalid("An automation was expected.");
  Json row = CRM_TRY(checked_row(conn, automation));
  const auto id = db::whole_number(db::member_or_null(automation, "id"));
  if (!id || *id <= 0) return insert_automation(conn, std::move(row));
  const Json stored = CRM_TRY(read_automation(conn, *id));
  CRM_TRY(check_has_steps(row.value("enabled", stored["enabled"]), row.value("actions", stored["actions"])));
  CRM_TRY(db::update_row(conn, "automations", *id, row));
  CRM_TRY(check_automation_room(conn));
  return read_automation(conn, *id);
}

db::Result<Json> automations_toggle(db::Connection& conn, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  const Json stored = CRM_TRY(read_automation(conn, id));
  const bool enabled = db::member_or_null(args, "enabled") == Json(true);
  CRM_TRY(check_has_steps(Json(enabled), stored["actions"]));
  CRM_TRY(db::update_row(conn, "automations", id, Json{{"enabled", enabled}}));
  return read_automation(conn, id);
}

db::Result<Json> automations_delete(db::Connection& conn, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  CRM_TRY(db::execute_sql(conn, "DELETE FROM automation_runs WHERE automation_id = ?1", {id}));
  CRM_TRY(db::delete_row(conn, "automations", id));
  return Json(nullptr);
}

db::Result<Json> automations_test(db::Connection& conn, std::optional<std::int64_t> user_id, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  const Json automation = CRM_TRY(read_automation(conn, id));
  const std::int64_t lead_id = CRM_TRY(db::arg_i64(args, "lead_id"));
  const std::int64_t run_id = CRM_TRY(run_automation(conn, automation, lead_id, user_id));
  return run_json(conn, run_id);
}

}  // namespace flow
