// `reports.overview`: the period's arguments and the reply's assembly.
#include <future>
#include <memory>
#include <optional>
#include <system_error>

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

// The team's figures, read once for every agent of the leaderboard: on a
// second connection on another thread when one can be opened, so that they
// are read while the overview reads its own tables, else on the caller's own.
struct TeamScoring {
  std::future<db::Result<lumoai::PeriodScorer>> beside;  // made by std::async: destroying it waits
  std::optional<db::Result<lumoai::PeriodScorer>> ready;
};

std::future<db::Result<lumoai::PeriodScorer>> score_beside(const db::App& app, std::int64_t days, std::int64_t now) {
  try {
    return std::async(std::launch::async, [&app, days, now]() -> db::Result<lumoai::PeriodScorer> {
      const auto reader = CRM_TRY(db::open_reader(app));
      return lumoai::PeriodScorer::start(*reader, days, now);
    });
  } catch (const std::system_error&) {
    return {};  // no thread to spare: the caller's connection does it
  }
}

// Every agent is scored over the same period, the clock read once. The
// scorer, and with it the thread reading beside, lives only as long as the
// request that holds the database lock; the figures are waited for at the
// first agent or, at the latest, when the scorer is destroyed.
AgentScorer team_scorer(const db::App* app, std::int64_t days) {
  const std::int64_t now = db::now_seconds();
  auto team = std::make_shared<TeamScoring>();
  if (app) team->beside = score_beside(*app, days, now);
  return [team, days, now](db::Connection& conn, std::int64_t user_id, std::int64_t) -> db::Result<AgentScore> {
    if (!team->ready) {
      if (team->beside.valid()) team->ready = team->beside.get();
      if (!team->ready || !team->ready->ok()) team->ready = lumoai::PeriodScorer::start(conn, days, now);
    }
    if (!team->ready->ok()) return team->ready->error();
    lumoai::OwnerScore owned = CRM_TRY(team->ready->value().score(conn, user_id));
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

db::Result<Json> report_overview(const std::optional<Json>& user, db::Connection& conn, const Json& args,
                                 const db::App* app) {
  if (!user || !db::whole_number(user->value("id", Json()))) return sign_in();
  return report_overview_with(user, conn, args, team_scorer(app, overview_days(args)));
}

}  // namespace insight
