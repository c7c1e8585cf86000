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
// The audience of a scheduled campaign whose time has come, read before the
// pass that starts it. Kept with the segment and channel it was read for: a
// campaign edited in between has its audience read again inside the pass.
struct ReadyAudience {
  std::int64_t campaign_id = 0;
  db::Json segment;
  std::string channel;
  std::vector<std::int64_t> reachable_ids;
};
// What a pass would otherwise read at length under the database lock, read
// just before it on a connection of its own: the audiences of the scheduled
// campaigns due, and which clock automations found leads to handle (none when
// not read ahead: the pass then asks every one). The pass asks again, under
// the lock, only the automations that found leads, so most passes hold the
// lock for no read of length at all.
struct ReadAhead {
  std::vector<ReadyAudience> audiences;
  std::optional<std::vector<std::int64_t>> timed_found;
};
// Reads only: for a read-only connection, without the database lock.
db::Result<ReadAhead> read_ahead(db::Connection& reader);

// One pass of the periodic work; the caller holds the database lock for all of
// it. `ahead` holds what `read_ahead` read just before.
db::Result<void> flow_tick(db::Connection& conn, const ReadAhead& ahead = {});

}  // namespace flow
