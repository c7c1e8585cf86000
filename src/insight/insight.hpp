// Calls and reports: the call queue, live calls, call history, the dashboards.
#pragma once

#include <string>

#include "db/db.hpp"

namespace insight {

// Runs one `calls.` or `reports.` operation (all but `calls.finish`) under the router's lock.
db::Result<db::Json> calls_ops(db::OpContext& ctx, const std::string& op, const db::Json& args);
// The number of entries in the call queue; restricted to one user's share when `only_user`.
db::Result<std::int64_t> call_queue_items(db::Connection& conn, bool only_user, std::int64_t user_id);

}  // namespace insight
