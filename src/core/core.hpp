// The core dispatcher: sign-in, team, catalog, leads, follow-ups, the library,
// and the workspace operations (events, notices, settings, saved files, reset).
#pragma once

#include <string>

#include "db/db.hpp"

namespace core {

// Runs one core operation under the database lock the router holds.
// Unknown names: "not_found: Unknown operation `{op}`.".
db::Result<db::Json> core_ops(db::OpContext& ctx, const std::string& op, const db::Json& args);

}  // namespace core
