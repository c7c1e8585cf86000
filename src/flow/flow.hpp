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
// Brings a message up to date with the status the centre reported for it
// (`failed` with the centre's reason, or sending, sent, delivered, unknown...):
// the row, the timeline entry of an automatic message, the step of the run that
// queued it, and the status event; a refusal tells the person who wrote it.
// A message that does not exist is no error. The first failing statement's
// error is returned; what was written before it stays.
db::Result<void> apply_message_status(db::Connection& conn, std::int64_t message_id, std::string_view status,
                                      std::optional<std::string_view> reason);
// Marks done (at `at`) the step that queued the message in one of the five
// newest running runs of that automation on that lead, and sets the run's
// status from its steps; no such step is no error.
db::Result<void> complete_automation_step(db::Connection& conn, std::int64_t automation_id, std::int64_t lead_id,
                                          std::int64_t message_id, const std::string& at);
// One pass of the periodic work; the caller holds the database lock for all of it.
db::Result<void> flow_tick(db::Connection& conn);

}  // namespace flow
