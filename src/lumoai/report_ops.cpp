// The builders behind `ai.agent` and `ai.team` (whose roles the assistant's
// operations check): an agent's report card and the team's report, each with
// the centre's words when there are some.
//
// A year of a team's figures takes a good part of a second to read. When the
// router hands over a snapshot (`ctx.beside` set), the figures are read from it
// without the database lock, so that other windows' polls go on meanwhile;
// only the text cache, which may create its table or start a coach job, is
// looked up under the lock, for a few milliseconds.
#include <iostream>

#include "db/app.hpp"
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

// Runs `step` on the workspace's own connection under the database lock: the
// caller's connection when the caller holds the lock already, else the lock is
// taken for the step alone.
template <class Step>
db::Result<void> under_lock(db::OpContext& ctx, Step step) {
  if (!ctx.beside || !ctx.app) return step(ctx.conn);
  auto conn = ctx.app->db.lock();
  if (conn.poisoned()) return db::poisoned_lock();
  return step(**conn);
}

// Readers for the reads beside the caller's: the snapshot's, which see the same
// moment as the caller's connection, or readers opened on demand while the
// caller holds the lock.
db::BesideReaders* readers_of(db::OpContext& ctx, db::BesideReaders& on_demand) {
  return ctx.beside ? ctx.beside : &on_demand;
}

}  // namespace

db::Result<Json> agent_report(db::OpContext& ctx, std::int64_t user_id, std::int64_t days,
                              const std::string& language) {
  db::BesideReaders on_demand(ctx.beside ? nullptr : ctx.app);
  db::BesideReaders* readers = readers_of(ctx, on_demand);
  // What the card reads apart from the team's figures is read beside them.
  db::ReadBeside<FindingsContext> context(readers, [](db::Connection& own) { return findings_context(own); });
  db::ReadBeside<Json> lists(readers,
                             [user_id, days](db::Connection& own) { return card_call_lists(own, user_id, days); });
  // The others' day lines and marks are not read: a card compares figures only.
  const AgentAmongTeam among = CRM_TRY(agent_among_team(ctx.conn, user_id, days, readers));
  Json card = CRM_TRY(
      coaching_plan(ctx.conn, CRM_TRY(context.get(ctx.conn)), among.agent, among.team, days, CallLists::without));
  add_call_lists(card, CRM_TRY(lists.get(ctx.conn)));
  const CoachRoad road = coach_road(ctx);
  add_centre_words(
      under_lock(ctx, [&](db::Connection& conn) { return agent_report_card(conn, ctx.app, road, card, language); }));
  return card;
}

db::Result<Json> team_report(db::OpContext& ctx, std::int64_t days, const std::string& language) {
  db::BesideReaders on_demand(ctx.beside ? nullptr : ctx.app);
  Json report = CRM_TRY(team_coaching(ctx.conn, days, readers_of(ctx, on_demand)));
  const CoachRoad road = coach_road(ctx);
  add_centre_words(
      under_lock(ctx, [&](db::Connection& conn) { return team_report_cards(conn, ctx.app, road, report, language); }));
  return report;
}

}  // namespace lumoai
