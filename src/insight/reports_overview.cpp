// `reports.overview`: the period's arguments and the reply's assembly.
#include <memory>
#include <optional>

#include "db/app.hpp"
#include "db/args.hpp"
#include "db/beside.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "insight/insight.hpp"
#include "insight/reports.hpp"
#include "lumoai/lumoai.hpp"

namespace insight {
namespace {

using db::Json;

bool signed_in(const std::optional<Json>& user) { return user && db::whole_number(user->value("id", Json())); }

Json period_dates(const Period& period) {
  Json dates = Json::array();
  for (std::int64_t k = 0; k < period.days; ++k) dates.push_back(local_date_text(period.start_day + k));
  return dates;
}

// Every agent of the leaderboard is scored over the same period, the clock
// read once, from the team's figures read once, beside the overview's own
// reads when the workspace allows it. They are waited for at the first agent.
AgentScorer team_scorer(db::BesideReaders* beside, std::int64_t days) {
  const std::int64_t now = db::now_seconds();
  struct Team {
    explicit Team(db::BesideReaders* readers, db::ReadBeside<lumoai::PeriodScorer>::Read read)
        : figures(readers, std::move(read)) {}
    db::ReadBeside<lumoai::PeriodScorer> figures;
    std::optional<db::Result<lumoai::PeriodScorer>> ready;
  };
  auto team = std::make_shared<Team>(beside, [beside, days, now](db::Connection& conn) {
    return lumoai::PeriodScorer::start(conn, days, now, beside);
  });
  return [team](db::Connection& conn, std::int64_t user_id, std::int64_t) -> db::Result<AgentScore> {
    if (!team->ready) team->ready = team->figures.get(conn);
    if (!team->ready->ok()) return team->ready->error();
    lumoai::OwnerScore owned = CRM_TRY(team->ready->value().score(conn, user_id));
    return AgentScore{owned.score, std::move(owned.grade)};
  };
}

}  // namespace

db::Result<Json> report_overview_with(const std::optional<Json>& user, db::Connection& conn, const Json& args,
                                      const AgentScorer& scorer, db::BesideReaders* beside) {
  if (!signed_in(user)) return db::sign_in_first();
  const Period period = make_period(overview_days(args), db::now_seconds());
  const OwnerFilter filter = overview_owner_filter(args);
  db::ReadBeside<PeriodTraffic> period_traffic(
      beside, [&period, &filter](db::Connection& own) { return read_period_traffic(own, period, filter); });
  const OverviewModel model = CRM_TRY(load_overview_model(conn, period, filter, beside));
  const PeriodTraffic traffic = CRM_TRY(period_traffic.get(conn));
  KpisAndSeries figures = build_kpis_and_series(model, traffic);
  Breakdowns breakdowns = CRM_TRY(build_breakdowns(conn, model, traffic, scorer));
  return Json{{"days", period.days},
              {"kpis", std::move(figures.kpis)},
              {"dates", period_dates(period)},
              {"series", std::move(figures.series)},
              {"funnel", build_funnel(model)},
              {"sources", std::move(breakdowns.sources)},
              {"courses", std::move(breakdowns.courses)},
              {"leaderboard", std::move(breakdowns.leaderboard)},
              {"lost_reasons", std::move(breakdowns.lost_reasons)},
              {"heatmap", build_heatmap(traffic)},
              {"forecast", build_forecast(model)}};
}

db::Result<Json> report_overview(const std::optional<Json>& user, db::Connection& conn, const Json& args,
                                 db::BesideReaders& beside) {
  if (!signed_in(user)) return db::sign_in_first();  // before the team's figures start reading
  return report_overview_with(user, conn, args, team_scorer(&beside, overview_days(args)), &beside);
}

db::Result<Json> overview_figures(db::OpContext& ctx, const Json& args) {
  if (!signed_in(ctx.user)) return db::sign_in_first();
  const Period period = make_period(overview_days(args), db::now_seconds());
  db::BesideReaders on_demand(ctx.app);
  db::BesideReaders* beside = ctx.beside ? ctx.beside : &on_demand;
  // Every member given counts only the leads the owner filter admits.
  const OverviewModel model =
      CRM_TRY(load_overview_model(ctx.conn, period, overview_owner_filter(args), beside, ModelLeads::admitted));
  // The period's calls and messages feed only the series, the heatmap and the
  // leaderboard's calls, none of which is given here: they are not read.
  const PeriodTraffic unread;
  // No agent is scored: the leaderboard is dropped.
  const AgentScorer unscored = [](db::Connection&, std::int64_t, std::int64_t) -> db::Result<AgentScore> {
    return AgentScore{};
  };
  Breakdowns breakdowns = CRM_TRY(build_breakdowns(ctx.conn, model, unread, unscored));
  return Json{{"days", period.days},
              {"kpis", build_kpis_and_series(model, unread).kpis},
              {"funnel", build_funnel(model)},
              {"sources", std::move(breakdowns.sources)},
              {"courses", std::move(breakdowns.courses)},
              {"lost_reasons", std::move(breakdowns.lost_reasons)},
              {"forecast", build_forecast(model)}};
}

db::Result<Json> report_overview(const std::optional<Json>& user, db::Connection& conn, const Json& args,
                                 const db::App* app) {
  db::BesideReaders on_demand(app);
  return report_overview(user, conn, args, on_demand);
}

}  // namespace insight
