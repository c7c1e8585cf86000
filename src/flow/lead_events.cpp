// What flow does when something happens to a lead: the enabled automations the
// event starts (core scores the lead again after them). Nothing here fails the
// operation that changed the lead; failures go to the error output.
#include <iostream>
#include <memory>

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

// A trigger's non-empty text filter that the event does not meet passes the automation over.
bool filtered_out(const Json& automation, std::string_view member, const std::string& actual) {
  const Json& wanted = db::member_or_null(db::member_or_null(automation, "trigger"), member);
  return wanted.is_string() && !wanted.get_ref<const std::string&>().empty() && wanted.get<std::string>() != actual;
}

bool starts_on(const Json& automation, std::string_view type) {
  return db::member_or_null(db::member_or_null(automation, "trigger"), "type") == Json(type);
}

// Runs, in the order of `enabled`, each automation the trigger starts on the lead.
void run_matching(db::Connection& conn, const Trigger& trigger, std::int64_t lead_id, const Json& enabled) {
  std::optional<std::string> source_key;
  for (const auto& automation : enabled) {
    if (!starts_on(automation, trigger.type)) continue;
    if (trigger.type == "stage_changed" && filtered_out(automation, "stage_key", trigger.stage_key)) continue;
    if (trigger.type == "lead_created") {
      if (!source_key) {
        auto key = db::query_text(
            conn, "SELECT so.key FROM leads l JOIN sources so ON so.id = l.source_id WHERE l.id = ?1", {lead_id});
        if (!key.ok()) {
          std::cerr << "[crm] automations: " << key.error().text() << std::endl;
          return;
        }
        source_key = key.value().value_or("");
      }
      if (filtered_out(automation, "source_key", *source_key)) continue;
    }
    auto run = run_automation(conn, automation, lead_id, std::nullopt);
    if (!run.ok())
      std::cerr << "[crm] automation " << db::json_text(db::member_or_null(automation, "name")) << ": "
                << run.error().text() << std::endl;
  }
}

// The enabled automations, read at the first event that can start one and
// kept for the events after it. A failed read is written to the error output,
// passes that event over and is tried again at the next.
class EnabledAutomations {
 public:
  void handle(db::Connection& conn, const core::LeadEvent& event) {
    const auto trigger = trigger_of(event);
    if (!trigger) return;
    if (!m_rows) {
      auto rows = read_automations(conn, "WHERE enabled = 1 ORDER BY id");
      if (!rows.ok()) {
        std::cerr << "[crm] automations: " << rows.error().text() << std::endl;
        return;
      }
      m_rows = std::move(rows).value();
    }
    run_matching(conn, *trigger, lead_of(event), *m_rows);
  }

 private:
  std::optional<Json> m_rows;
};

}  // namespace

void on_lead_event(db::Connection& conn, const core::LeadEvent& event) { EnabledAutomations().handle(conn, event); }

core::LeadEventHandler on_lead_events() {
  return [enabled = std::make_shared<EnabledAutomations>()](db::Connection& conn, const core::LeadEvent& event) {
    enabled->handle(conn, event);
  };
}

}  // namespace flow
