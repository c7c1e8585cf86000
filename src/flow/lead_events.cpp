// What flow does when something happens to a lead: the enabled automations the
// event starts (core scores the lead again after them). Nothing here fails the
// operation that changed the lead; failures go to the error output.
#include <iostream>

#include "flow/automations.hpp"
#include "flow/flow.hpp"

namespace flow {
namespace {

using db::Json;

struct Trigger {
  std::string_view type;
  std::string stage_key;  // stage_changed only: the stage moved into
};

// The trigger an event starts, or none when it starts no automation.
std::optional<Trigger> trigger_of(const core::LeadEvent& event) {
  if (std::holds_alternative<core::LeadCreated>(event)) return Trigger{"lead_created", ""};
  if (const auto* moved = std::get_if<core::LeadStageChanged>(&event)) return Trigger{"stage_changed", moved->to_key};
  if (const auto* call = std::get_if<core::LeadCallEnded>(&event)) {
    if (call->outcome == "busy" || call->outcome == "no_answer") return Trigger{"missed_call", ""};
  }
  return std::nullopt;
}

std::int64_t lead_of(const core::LeadEvent& event) {
  return std::visit(
      [](const auto& e) -> std::int64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, core::LeadTaskDone>)
          return e.lead_id.value_or(0);
        else
          return e.lead_id;
      },
      event);
}

Json matching_automations(const Json& rows, std::string_view type) {
  Json kept = Json::array();
  for (const auto& row : rows)
    if (db::member_or_null(db::member_or_null(row, "trigger"), "type") == Json(type)) kept.push_back(row);
  return kept;
}

// A trigger's non-empty text filter that the event does not meet passes the automation over.
bool filtered_out(const Json& automation, std::string_view member, const std::string& actual) {
  const Json& wanted = db::member_or_null(db::member_or_null(automation, "trigger"), member);
  return wanted.is_string() && !wanted.get_ref<const std::string&>().empty() && wanted.get<std::string>() != actual;
}

void run_matching(db::Connection& conn, const Trigger& trigger, std::int64_t lead_id) {
  auto rows = read_automations(conn, "WHERE enabled = 1 ORDER BY id");
  if (!rows.ok()) {
    std::cerr << "[crm] automations: " << rows.error().text() << std::endl;
    return;
  }
  const Json kept = matching_automations(rows.value(), trigger.type);
  if (kept.empty()) return;
  auto source_key = db::query_text(
      conn, "SELECT so.key FROM leads l JOIN sources so ON so.id = l.source_id WHERE l.id = ?1", {lead_id});
  if (!source_key.ok()) {
    std::cerr << "[crm] automations: " << source_key.error().text() << std::endl;
    return;
  }
  for (const auto& automation : kept) {
    if (trigger.type == "stage_changed" && filtered_out(automation, "stage_key", trigger.stage_key)) continue;
    if (trigger.type == "lead_created" && filtered_out(automation, "source_key", source_key.value().value_or("")))
      continue;
    auto run = run_automation(conn, automation, lead_id, std::nullopt);
    if (!run.ok())
      std::cerr << "[crm] automation " << db::json_text(db::member_or_null(automation, "name")) << ": "
                << run.error().text() << std::endl;
  }
}

}  // namespace

void on_lead_event(db::Connection& conn, const core::LeadEvent& event) {
  if (const auto trigger = trigger_of(event)) run_matching(conn, *trigger, lead_of(event));
}

}  // namespace flow
