// Messages, automations and campaigns, and the periodic work behind them.
#pragma once

#include <string>

#include "db/db.hpp"

namespace flow {

// Runs one `messages.`, `automations.`, `campaigns.` or `demo.` (but `demo.reset`)
// operation under the router's lock.
db::Result<db::Json> flow_ops(db::OpContext& ctx, const std::string& op, const db::Json& args);
// One pass of the periodic work; the caller holds the database lock for all of it.
db::Result<void> flow_tick(db::Connection& conn);

}  // namespace flow
