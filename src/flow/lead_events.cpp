// What flow does when something happens to a lead: the enabled automations the
// event starts (core scores the lead again after them). Nothing here fails the
// operation that changed the lead; failures go to the error output.
#include <algorithm>
#include <iostream>
#include <map>
#include <memory>

#include "db/acting_user.hpp"
#include "db/hold_watch.hpp"
#include "db/lock_holds.hpp"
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

// The enabled automations of one trigger, the first kMaxAutomationsPerTrigger
// in id order: a trigger whose text cannot be read starts nothing.
constexpr std::string_view kEnabledOfTrigger = R"sql(
  WHERE enabled = 1 AND json_valid(substr(trigger_json, 1, 1024))
    AND json_extract(substr(trigger_json, 1, 1024), '$.type') = ?1
  ORDER BY id LIMIT ?2)sql";

// The steps of one automation at its largest: an event's first runs up to
// these are carried out in the hold that raised it, the rest later.
constexpr std::size_t kStepsInTheEventsHold = kMaxSteps;

std::size_t steps_of(const Json& automation) { return db::member_or_null(automation, "actions").size(); }

void log_run_failure(const Json& automation, const db::AppError& error) {
  std::cerr << "[crm] automation " << db::json_text(db::member_or_null(automation, "name")) << ": " << error.text()
            << std::endl;
}

// Runs, in id order, each automation of `enabled` (those of the trigger) that
// starts on the lead: at once while the steps so far leave room, else later.
void run_matching(db::Connection& conn, const Trigger& trigger, std::int64_t lead_id,
                  const std::shared_ptr<const Json>& enabled) {
  std::optional<std::string> source_key;
  std::size_t steps_so_far = 0;
  for (std::size_t i = 0; i < enabled->size(); ++i) {
    const Json& automation = (*enabled)[i];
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
    const bool first = steps_so_far == 0;
    steps_so_far += std::max<std::size_t>(steps_of(automation), 1);
    if (!first && steps_so_far > kStepsInTheEventsHold &&
        LaterAutomations::leave({enabled, i, lead_id, db::acting_user()}))
      continue;
    auto run = run_automation(conn, automation, lead_id, std::nullopt);
    if (!run.ok()) log_run_failure(automation, run.error());
  }
}

// The enabled automations of each trigger, read at the first event of that
// trigger and kept for the events after it. A failed read is written to the
// error output, passes that event over and is tried again at the next.
class EnabledAutomations {
 public:
  void handle(db::Connection& conn, const core::LeadEvent& event) {
    const auto trigger = trigger_of(event);
    if (!trigger) return;
    auto& rows = m_rows[std::string(trigger->type)];
    if (!rows) {
      auto read = read_automations(conn, kEnabledOfTrigger,
                                   {trigger->type, static_cast<std::int64_t>(kMaxAutomationsPerTrigger)});
      if (!read.ok()) {
        std::cerr << "[crm] automations: " << read.error().text() << std::endl;
        return;
      }
      rows = std::make_shared<const Json>(std::move(read).value());
    }
    run_matching(conn, *trigger, lead_of(event), rows);
  }

 private:
  std::map<std::string, std::shared_ptr<const Json>> m_rows;
};

thread_local LaterAutomations* t_later = nullptr;

}  // namespace

void on_lead_event(db::Connection& conn, const core::LeadEvent& event) { EnabledAutomations().handle(conn, event); }

core::LeadEventHandler on_lead_events() {
  return [enabled = std::make_shared<EnabledAutomations>()](db::Connection& conn, const core::LeadEvent& event) {
    enabled->handle(conn, event);
  };
}

LaterAutomations::LaterAutomations() : m_outer(t_later) { t_later = this; }

LaterAutomations::~LaterAutomations() { t_later = m_outer; }

bool LaterAutomations::leave(Run run) {
  if (!t_later) return false;
  t_later->m_runs.push_back(std::move(run));
  return true;
}

void LaterAutomations::run(db::App& app) {
  std::vector<Run> runs = std::exchange(m_runs, {});
  if (runs.empty()) return;
  db::LockHolds holds(app);
  db::Connection* conn = holds.conn();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) conn = holds.give_way();
    if (!conn) break;
    const Json& automation = (*runs[i].automations)[runs[i].index];
    const db::ActingUser acting(runs[i].person);
    auto run = run_automation(*conn, automation, runs[i].lead_id, std::nullopt);
    if (!run.ok()) log_run_failure(automation, run.error());
  }
  if (!conn) std::cerr << "[crm] automations: " << db::poisoned_lock().text() << std::endl;
}

}  // namespace flow
