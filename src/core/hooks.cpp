#include "core/core.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"

namespace core {
namespace {

Hooks& installed() {
  static Hooks hooks;
  return hooks;
}

}  // namespace

void set_hooks(Hooks hooks) { installed() = std::move(hooks); }

void announce_lead_event(db::Connection& conn, const LeadEvent& event) {
  if (installed().lead_event) installed().lead_event(conn, event);
}

db::Result<void> score_lead(db::Connection& conn, std::int64_t lead_id) {
  if (!installed().score_lead) return {};
  return installed().score_lead(conn, lead_id);
}

NewLeadScore score_new_lead(const db::Json& lead) {
  if (!installed().score_new_lead) return NewLeadScore{};
  return installed().score_new_lead(lead);
}

db::Result<db::Json> lead_brief(db::Connection& conn, const db::Json& lead) {
  if (!installed().lead_brief) return db::Json(nullptr);
  return installed().lead_brief(conn, lead);
}

db::Result<void> daily_score_pass(db::Connection& conn) {
  if (!installed().daily_score_pass) return {};
  return installed().daily_score_pass(conn);
}

db::Result<std::int64_t> call_queue_size(db::Connection& conn, bool only_user, std::int64_t user_id) {
  if (!installed().call_queue_size) return std::int64_t{0};
  return installed().call_queue_size(conn, only_user, user_id);
}

db::Result<db::Json> calls_op(db::OpContext& ctx, const std::string& op, const db::Json& args) {
  if (!installed().calls_op) return db::unknown_operation(op);
  return installed().calls_op(ctx, op, args);
}

db::Result<db::Json> overview_figures(db::OpContext& ctx, const db::Json& args) {
  if (!installed().overview_figures) return db::unknown_operation("reports.overview");
  return installed().overview_figures(ctx, args);
}

}  // namespace core
