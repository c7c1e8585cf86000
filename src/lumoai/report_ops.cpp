// The builders behind `ai.agent` and `ai.team` (whose roles the assistant's
// operations check): an agent's report card and the team's report, each with
// the centre's words when there are some.
#include <iostream>

#include "db/args.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "lumoai/cards.hpp"

namespace lumoai {
namespace {

using db::Json;

// The centre's words are a bonus: when the cache fails, the card goes out with its own.
void add_centre_words(const db::Result<void>& done) {
  if (!done.ok()) std::cerr << "[crm] LumoAI coach: " << done.error().text() << std::endl;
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

}  // namespace lumoai
