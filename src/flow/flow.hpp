// Messages, automations and campaigns, and the periodic work behind them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/db.hpp"

namespace flow {

// What happened to one lead, handed to the automations by the operation that did it.
struct LeadCreated {
  std::int64_t lead_id;
};
struct LeadStageChanged {
  std::string from_key;
  std::string to_key;
  std::int64_t lead_id;
};
struct LeadCallEnded {
  std::string outcome;
  std::int64_t call_id;
  std::int64_t lead_id;
};
struct LeadTouched {
  std::int64_t lead_id;
};
struct LeadTaskDone {
  std::optional<std::int64_t> lead_id;
  std::int64_t task_id;
};
using LeadEvent = std::variant<LeadCreated, LeadStageChanged, LeadCallEnded, LeadTouched, LeadTaskDone>;

// Runs the enabled automations that the event matches, then scores the lead again.
// Called inside the operation that changed the lead, under its lock; it never
// fails the caller: its own failures go to the error output only.
void on_lead_event(db::Connection& conn, const LeadEvent& event);

// Runs one `messages.`, `automations.`, `campaigns.` or `demo.` (but `demo.reset`)
// operation under the router's lock.
db::Result<db::Json> flow_ops(db::OpContext& ctx, const std::string& op, const db::Json& args);
// The names of the operations flow_ops serves (those not written yet left out).
std::vector<std::string_view> flow_op_names();
// One pass of the periodic work; the caller holds the database lock for all of it.
db::Result<void> flow_tick(db::Connection& conn);

}  // namespace flow
