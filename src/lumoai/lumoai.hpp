// The LumoAI assistant: questions, drafts, lead scoring and call reviews.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "db/db.hpp"

namespace lumoai {

// `ai.ask`, `ai.draft` and `calls.finish`: called WITHOUT the database lock; checks
// the session itself and takes the lock only around its database steps.
db::Result<db::Json> assistant_ops(const std::shared_ptr<db::App>& app, const std::string& op,
                                   const db::Json& args, const std::optional<std::string>& token);
// Every other `ai.` operation, under the router's lock.
db::Result<db::Json> assistant_report_ops(db::OpContext& ctx, const std::string& op, const db::Json& args);
// The daily scoring pass; does nothing when today's pass has already run.
db::Result<void> score_daily_pass(db::Connection& conn);

}  // namespace lumoai
