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

std::int64_t days_of(const Json& args) {
  const auto days = db::whole_number(db::member_or_null(args, "days"));
  return days ? std::clamp<std::int64_t>(*days, 1, 365) : 30;
}

db::Result<Json> agent_card(db::OpContext& ctx, const Json& args) {
  const std::int64_t user_id = CRM_TRY(db::arg_i64(args, "user_id"));
  const std::int64_t days = days_of(args);
  const std::int64_t me = CRM_TRY(db::require_user(ctx));
  if (!db::is_admin(ctx) && me != user_id)
    return db::app_error(db::ErrorCode::forbidden, "You can open your own report card; the team's are for leadership.");
  // The others' day lines and marks are not read: a card compares figures only.
  db::BesideReaders beside(ctx.app);
  const AgentAmongTeam among = CRM_TRY(agent_among_team(ctx.conn, user_id, days, &beside));
  return coaching_plan(ctx.conn, among.agent, among.team, days, CallLists::with);
}

db::Result<Json> team_report(db::OpContext& ctx, const Json& args) {
  CRM_TRY(db::require_user(ctx));
  CRM_TRY(db::require_admin(ctx));
  const auto days = db::whole_number(db::member_or_null(args, "days"));
  db::BesideReaders beside(ctx.app);
  return team_coaching(ctx.conn, days.value_or(30), &beside);
}

}  // namespace

std::optional<db::Result<Json>> report_card_ops(db::OpContext& ctx, const std::string& op, const Json& args) {
  if (op == "ai.agent") return agent_card(ctx, args);
  if (op == "ai.team") return team_report(ctx, args);
  return std::nullopt;
}

}  // namespace lumoai
