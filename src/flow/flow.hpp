// Messages, automations and campaigns, and the periodic work behind them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"

namespace flow {

// Runs the enabled automations that the event matches, then scores the lead again.
// Called inside the operation that changed the lead, under its lock; it never
// fails the caller: its own failures go to the error output only.
void on_lead_event(db::Connection& conn, const core::LeadEvent& event);

// Runs one `messages.`, `automations.`, `campaigns.` or `demo.` (but `demo.reset`)
// operation under the router's lock.
db::Result<db::Json> flow_ops(db::OpContext& ctx, const std::string& op, const db::Json& args);
// The names of the operations flow_ops serves (those not written yet left out).
std::vector<std::string_view> flow_op_names();
// One pass of the periodic work; the caller holds the database lock for all of it.
db::Result<void> flow_tick(db::Connection& conn);

}  // namespace flow
