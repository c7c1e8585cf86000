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
// Scores one lead again and stores `score` and `temperature` when they changed
// (no event, `updated_at` untouched). A missing lead is
// "not_found: That record no longer exists."; a failed statement its error text.
db::Result<void> save_lead_score(db::Connection& conn, std::int64_t lead_id);
// The lead panel's brief of one lead: {lead_id, score, temperature, reasons,
// summary, next_best_action, best_time, risk}. A missing lead is
// "not_found: That record no longer exists."; a failed read its error text.
db::Result<db::Json> build_lead_brief(db::Connection& conn, std::int64_t lead_id);
// The daily scoring pass; does nothing when today's pass has already run.
db::Result<void> score_daily_pass(db::Connection& conn);

}  // namespace lumoai
