// `ai.agent` and `ai.team`: an agent's report card (leadership for anyone,
// an agent for their own) and the team's report (leadership only).
#include <algorithm>

#include "db/args.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "lumoai/cards.hpp"

namespace lumoai {
namespace {

using db::Json;

constexpr std::string_view kUser = "SELECT * FROM users WHERE id = ?1";

std::int64_t days_of(const Json& args) {
  const auto days = db::whole_number(db::member_or_null(args, "days"));
  return days ? std::clamp<std::int64_t>(*days, 1, 365) : 30;
}

db::Result<AgentStats> record_of(db::Connection& conn, std::int64_t user_id, const std::vector<AgentStats>& agents,
                                 std::int64_t days) {
  const auto listed =
      std::find_if(agents.begin(), agents.end(), [&](const AgentStats& a) { return json_id(a) == user_id; });
  if (listed != agents.end()) return *listed;
  const Json user = CRM_TRY(db::query_one(conn, kUser, {user_id}));
  return agent_call_stats(conn, db::without_password(user), days);
}

db::Result<Json> agent_card(db::OpContext& ctx, const Json& args) {
  const std::int64_t user_id = CRM_TRY(db::arg_i64(args, "user_id"));
  const std::int64_t days = days_of(args);
  const std::int64_t me = CRM_TRY(db::require_user(ctx));
  if (!db::is_admin(ctx) && me != user_id)
    return db::app_error(db::ErrorCode::forbidden, "You can open your own report card; the team's are for leadership.");
  const std::vector<AgentStats> agents = CRM_TRY(list_agent_cards(ctx.conn, days));
  const AgentStats stats = CRM_TRY(record_of(ctx.conn, user_id, agents, days));
  return coaching_plan(ctx.conn, stats, agents, days, CallLists::with);
}

db::Result<Json> team_report(db::OpContext& ctx, const Json& args) {
  CRM_TRY(db::require_user(ctx));
  CRM_TRY(db::require_admin(ctx));
  const auto days = db::whole_number(db::member_or_null(args, "days"));
  return team_coaching(ctx.conn, days.value_or(30));
}

}  // namespace

std::optional<db::Result<Json>> report_card_ops(db::OpContext& ctx, const std::string& op, const Json& args) {
  if (op == "ai.agent") return agent_card(ctx, args);
  if (op == "ai.team") return team_report(ctx, args);
  return std::nullopt;
}

}  // namespace lumoai
