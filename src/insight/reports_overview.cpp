// `reports.overview`: the period's arguments and the reply's assembly.
#include <memory>
#include <optional>

#include "insight/insight.hpp"
#include "insight/reports.hpp"
#include "lumoai/lumoai.hpp"

namespace insight {
namespace {

using db::Json;

db::AppError sign_in() { return db::app_error(db::ErrorCode::unauthorized, "Sign in to continue."); }

Json period_dates(const Period& period) {
  Json dates = Json::array();
  for (std::int64_t k = 0; k < period.days; ++k) dates.push_back(local_date_text(period.start_day + k));
  return dates;
}

// The leaderboard ranks agents by the assistant's own agent score, every agent
// over the same period: the clock is read at the first agent and the team's
// best call count is counted once for all of them.
AgentScorer assistant_owner_scorer() {
  auto period = std::make_shared<std::optional<lumoai::PeriodScorer>>();
  auto now = std::make_shared<std::optional<std::int64_t>>();
  auto scored_days = std::make_shared<std::int64_t>(0);
  return [period, now, scored_days](db::Connection& conn, std::int64_t user_id,
                                    std::int64_t days) -> db::Result<AgentScore> {
    if (!*now) *now = db::now_seconds();
    if (!*period || *scored_days != days) {
      *period = CRM_TRY(lumoai::PeriodScorer::start(conn, days, **now));
      *scored_days = days;
    }
    lumoai::OwnerScore owned = CRM_TRY((*period)->score(conn, user_id));
    return AgentScore{owned.score, std::move(owned.grade)};
  };
}

}  // namespace

db::Result<Json> report_overview_with(const std::optional<Json>& user, db::Connection& conn, const Json& args,
                                      const AgentScorer& scorer) {
  if (!user || !db::whole_number(user->value("id", Json()))) return sign_in();
  const Period period = make_period(overview_days(args), db::now_seconds());
  const OverviewModel model = CRM_TRY(load_overview_model(conn, period, overview_owner_filter(args)));
  const PeriodTraffic traffic = CRM_TRY(read_period_traffic(conn, model));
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

db::Result<Json> report_overview(const std::optional<Json>& user, db::Connection& conn, const Json& args) {
  return report_overview_with(user, conn, args, assistant_owner_scorer());
}

}  // namespace insight
