// `ai.agent` and `ai.team`: an agent's report card (leadership for anyone,
// an agent for their own) and the team's report (leadership only).
#include <algorithm>
#include <iostream>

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

// The centre's words are a bonus: when the cache fails, the card goes out with its own.
void add_centre_words(const db::Result<void>& done) {
  if (!done.ok()) std::cerr << "[crm] LumoAI coach: " << done.error().text() << std::endl;
}

db::Result<Json> agent_card(db::OpContext& ctx, const Json& args) {
  const std::int64_t user_id = CRM_TRY(db::arg_i64(args, "user_id"));
  const std::int64_t me = CRM_TRY(db::require_user(ctx));
  if (!db::is_admin(ctx) && me != user_id)
    return db::app_error(db::ErrorCode::forbidden, "You can open your own report card; the team's are for leadership.");
  return agent_report(ctx, user_id, days_of(args), answer_language(ctx.conn, args));
}

db::Result<Json> team_card(db::OpContext& ctx, const Json& args) {
  CRM_TRY(db::require_admin(ctx));
  return team_report(ctx, days_of(args), answer_language(ctx.conn, args));
}

}  // namespace

db::Result<Json> agent_report(db::OpContext& ctx, std::int64_t user_id, std::int64_t days,
                              const std::string& language) {
  db::BesideReaders beside(ctx.app);
  // The others' day lines and marks are not read: a card compares figures only.
  const AgentAmongTeam among = CRM_TRY(agent_among_team(ctx.conn, user_id, days, &beside));
  Json card = CRM_TRY(coaching_plan(ctx.conn, among.agent, among.team, days, CallLists::with));
  add_centre_words(agent_report_card(ctx.conn, ctx.app, coach_road(ctx), card, language));
  return card;
}

db::Result<Json> team_report(db::OpContext& ctx, std::int64_t days, const std::string& language) {
  db::BesideReaders beside(ctx.app);
  Json report = CRM_TRY(team_coaching(ctx.conn, days, &beside));
  add_centre_words(team_report_cards(ctx.conn, ctx.app, coach_road(ctx), report, language));
  return report;
}

std::optional<db::Result<Json>> report_card_ops(db::OpContext& ctx, const std::string& op, const Json& args) {
  if (op == "ai.agent") return agent_card(ctx, args);
  if (op == "ai.team") return team_card(ctx, args);
  return std::nullopt;
}

}  // namespace lumoai
