// Finished runs of the default automations on sample leads, recorded as the
// automation engine would have left them: one run row and one timeline entry.
// Only recent runs are kept; older ones leave no trace.
#include <algorithm>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "seed/sample.hpp"

namespace seed {

db::Result<void> seed_automation_run(SampleContext& ctx, std::int64_t automation, std::int64_t lead_id, Moment started,
                                     std::int64_t lookback_days, std::vector<RunStepPlan> steps) {
  if (started < ctx.now - lookback_days * 86400) return {};
  const std::string at = db::format_instant(started);
  Json run_steps = Json::array();
  for (RunStepPlan& step : steps) {
    run_steps.push_back({{"label", std::move(step.label)},
                         {"status", step.done ? "done" : "skipped"},
                         {"at", step.done ? Json(at) : Json(nullptr)}});
  }
  const Json run{{"automation_id", automation},
                 {"lead_id", lead_id},
                 {"status", "done"},
                 {"steps", run_steps},
                 {"started_at", at}};
  CRM_TRY(db::insert_row(ctx.conn, "automation_runs", run));
  const std::string title = "Automation: " + std::string(default_automation_name(automation));
  // The timeline says how much the run did, so passed-over steps are not counted.
  const auto done = std::count_if(steps.begin(), steps.end(), [](const RunStepPlan& step) { return step.done; });
  const std::string body = done == 1 ? "1 step done" : std::to_string(done) + " steps done";
  CRM_TRY(db::log_activity(ctx.conn, lead_id, std::nullopt, "automation", std::nullopt, title, body,
                           Json{{"automation_id", automation}}, at));
  return {};
}

}  // namespace seed
