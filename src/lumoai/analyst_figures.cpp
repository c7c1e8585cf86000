// The analyst's answers on the pipeline as a whole: the funnel (scoped to the
// asker), the sources of the last 90 days and the month's forecast (the whole
// desk), with the two figures the insight cards share. They only read.
#include <algorithm>

#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "lumoai/analyst.hpp"

namespace lumoai {
namespace {

using db::Json;

constexpr std::int64_t kThirtyDays = 30 * db::kDaySeconds;
constexpr std::int64_t kNinetyDays = 90 * db::kDaySeconds;

// The owner fragment sits in the join, so a stage without the asker's leads
// still shows. Lateness is measured from the engine's clock (?1, now). Each
// stage's leads are read from their own index: left to itself SQLite built a
// throw-away index of every lead on each run.
constexpr std::string_view kFunnelStages =
    "SELECT s.name AS name, s.kind AS kind, s.sla_hours AS sla_hours, COUNT(l.id) AS leads, COALESCE(SUM(l.value), "
    "0) AS fees, COALESCE(SUM(CASE WHEN s.sla_hours IS NOT NULL AND l.stage_changed_at < strftime('%Y-%m-%dT%H:%M:"
    "%SZ', ?1, '-' || s.sla_hours || ' hours') THEN 1 ELSE 0 END), 0) AS late FROM stages s LEFT JOIN leads l "
    "INDEXED BY leads_stage_owner_value ON l.stage_id = s.id";
constexpr std::string_view kCameIn = "SELECT COUNT(*) FROM leads l WHERE l.created_at >= ?1";
// The quarter's new leads are walked once, from their own index of source and
// stage, each finding its source and stage by id: led by the sources, SQLite
// walks the quarter once per source.
constexpr std::string_view kSources =
    "SELECT so.name AS name, so.monthly_cost AS cost, COUNT(l.id) AS leads, COALESCE(SUM(CASE WHEN s.kind = 'won' "
    "THEN 1 ELSE 0 END), 0) AS enrolled FROM leads l INDEXED BY leads_created_source CROSS JOIN sources so ON so.id "
    "= l.source_id CROSS JOIN stages s ON s.id = l.stage_id WHERE l.created_at >= ?1 GROUP BY so.id ORDER BY so.name";
// The open stages' leads, stage by stage from the index of stage and fees,
// where SQLite read every lead's row to find the open ones.
constexpr std::string_view kPipeline =
    "SELECT COALESCE(SUM(s.probability), 0) / 100.0 AS expected, COALESCE(SUM(l.value * s.probability), 0) / 100 AS "
    "fees FROM stages s CROSS JOIN leads l INDEXED BY leads_stage_owner_value ON l.stage_id = s.id WHERE s.kind = "
    "'open'";
constexpr std::string_view kGoal =
    "SELECT COALESCE(SUM(monthly_enrol_goal), 0) FROM users WHERE role = 'agent' AND active = 1";
constexpr std::string_view kForecastStages =
    "SELECT s.name AS name, COUNT(l.id) AS leads, COALESCE(SUM(l.value), 0) AS fees, s.probability AS chance FROM "
    "stages s CROSS JOIN leads l INDEXED BY leads_stage_owner_value ON l.stage_id = s.id WHERE s.kind = 'open' GROUP "
    "BY s.id ORDER BY s.position DESC";

std::string leads_text(std::int64_t n) { return count_noun(n, "lead", "leads"); }

std::string funnel_line(const Json& stage) {
  const std::string head = "- **" + json_str(stage, "name") + "**: " + leads_text(json_int(stage, "leads"));
  if (json_str(stage, "kind") != "open") return head;
  const std::int64_t late = json_int(stage, "late");
  return head + ", " + db::format_som(json_int(stage, "fees")) + " a month" +
         (late >= 1 ? " · " + std::to_string(late) + " past the time allowed" : "");
}

// The open stage with the most late leads, the earlier on a tie; none without any.
const Json* narrow_place(const Json& stages) {
  const Json* narrow = nullptr;
  for (const Json& stage : stages) {
    if (json_str(stage, "kind") != "open" || json_int(stage, "late") < 1) continue;
    if (!narrow || json_int(stage, "late") > json_int(*narrow, "late")) narrow = &stage;
  }
  return narrow;
}

// Cost per enrolment over three months of the monthly cost, down to whole thousands.
std::optional<std::int64_t> cost_per_enrolment(std::int64_t monthly_cost, std::int64_t enrolled) {
  if (enrolled < 1 || monthly_cost < 1) return std::nullopt;
  const std::int64_t three_months = monthly_cost > INT64_MAX / 3 ? INT64_MAX : monthly_cost * 3;
  return three_months / enrolled / 1000 * 1000;
}

std::string source_line(const SourceCost& source) {
  return "- **" + source.name + "**: " + leads_text(source.leads) + ", " + std::to_string(source.enrolled) +
         " enrolled (" + std::to_string(source.conversion) + "%)" +
         (source.cost_per_enrolment ? " · " + db::format_som(*source.cost_per_enrolment) + " for each enrolment" : "");
}

void sort_sources_by_conversion(std::vector<SourceCost>& sources) {
  std::stable_sort(sources.begin(), sources.end(), [](const SourceCost& a, const SourceCost& b) {
    if (a.conversion != b.conversion) return a.conversion > b.conversion;
    return a.leads > b.leads;
  });
}

// The sentences naming the best, the dearest and the weakest source.
std::string source_verdicts(const std::vector<SourceCost>& sorted) {
  std::string text;
  for (const SourceCost& source : sorted)
    if (source.leads >= 5 && source.enrolled >= 1) {
      text = "\n\n**" + source.name + "** brings the families who enrol: " + std::to_string(source.conversion) +
             "% of its leads did.";
      break;
    }
  const SourceCost* dearest = nullptr;
  for (const SourceCost& source : sorted)
    if (source.cost_per_enrolment && (!dearest || *source.cost_per_enrolment >= *dearest->cost_per_enrolment))
      dearest = &source;
  if (dearest)
    text += " **" + dearest->name + "** costs the most, " + db::format_som(*dearest->cost_per_enrolment) +
            " for each enrolment: look at it before the next budget.";
  const SourceCost* weakest = nullptr;
  for (const SourceCost& source : sorted) {
    if (source.leads < 5 || (dearest && source.name == dearest->name)) continue;
    if (!weakest || source.conversion < weakest->conversion) weakest = &source;
  }
  if (weakest && weakest->conversion <= 14)
    text += " **" + weakest->name + "** sends leads that rarely enrol (" + std::to_string(weakest->conversion) +
            "%): check how fast they are called.";
  return text;
}

// 00:00 on day 1 of the centre's current month, as an engine instant.
std::string local_month_start(std::int64_t now) {
  const std::string local = db::format_instant(now + db::CENTRE_OFFSET_SECONDS);
  const auto start = db::parse_instant(local.substr(0, 8) + "01T00:00:00Z");
  return db::format_instant(start.value_or(0) - db::CENTRE_OFFSET_SECONDS);
}

std::string goal_sentence(std::int64_t goal, std::int64_t projected) {
  if (goal == 0) return {};
  if (projected < goal)
    return " The team's goal is " + std::to_string(goal) + ": " +
           count_noun(goal - projected, "enrolment", "enrolments") +
           " short. The nearest are the leads in the last two stages below.";
  return " That meets the team's goal of " + std::to_string(goal) + ".";
}

}  // namespace

db::Result<std::string> answer_funnel(db::Connection& conn, const AskerScope& asker) {
  const std::string own = owner_filter(asker);
  const std::int64_t now = db::now_seconds();
  const Json stages = CRM_TRY(db::query_json(
      conn, std::string(kFunnelStages) + own + " GROUP BY s.id ORDER BY s.position", {db::format_instant(now)}));
  std::vector<std::string> lines;
  for (const Json& stage : stages) lines.push_back(funnel_line(stage));
  const std::string since = db::format_instant(now - kThirtyDays);
  const std::int64_t came_in = CRM_TRY(db::query_i64(conn, std::string(kCameIn) + owner_check(asker), {since}));
  const std::int64_t enrolled = CRM_TRY(db::query_i64(conn, std::string(WON_SINCE_COUNT) + own, {since}));
  const std::int64_t lost = CRM_TRY(db::query_i64(conn, std::string(LOST_SINCE_COUNT) + own, {since}));
  std::string text = "## The funnel now\n\n" + join_lines(lines) + "\n\nIn the last 30 days " + leads_text(came_in) +
                     " came in, " + std::to_string(enrolled) + " enrolled and " + std::to_string(lost) +
                     " were lost: " + std::to_string(share_percent(enrolled, enrolled + lost)) +
                     "% of what was decided went our way.";
  if (const Json* narrow = narrow_place(stages))
    text += "\n\nThe narrow place is **" + json_str(*narrow, "name") +
            "**: " + count_noun(json_int(*narrow, "late"), "lead has", "leads have") + " been there longer than the " +
            std::to_string(json_int(*narrow, "sla_hours")) +
            " hours allowed. [Open the pipeline](/pipeline) and move them or close them.";
  return text;
}

SourceCost source_stat(const Json& row) {
  SourceCost source{json_str(row, "name"), json_int(row, "leads"), json_int(row, "enrolled"), 0, std::nullopt};
  source.conversion = share_percent(source.enrolled, source.leads);
  source.cost_per_enrolment = cost_per_enrolment(json_int(row, "cost"), source.enrolled);
  return source;
}

db::Result<std::vector<SourceCost>> source_costs(db::Connection& conn) {
  const Json rows = CRM_TRY(db::query_json(conn, kSources, {db::format_instant(db::now_seconds() - kNinetyDays)}));
  std::vector<SourceCost> sources;
  for (const Json& row : rows) sources.push_back(source_stat(row));
  return sources;
}

db::Result<std::string> answer_sources(db::Connection& conn) {
  std::vector<SourceCost> sources = CRM_TRY(source_costs(conn));
  if (sources.empty())
    return std::string("## Sources\n\nNo lead has a source in the last 90 days, so there is nothing to compare yet.");
  sort_sources_by_conversion(sources);
  std::vector<std::string> lines;
  for (const SourceCost& source : sources) lines.push_back(source_line(source));
  return "## Sources, last 90 days\n\n" + join_lines(lines) + source_verdicts(sources) +
         "\n\n[Open the sources report](/reports/sources).";
}

db::Result<MonthForecast> forecast_month(db::Connection& conn) {
  MonthForecast forecast;
  forecast.enrolled = CRM_TRY(db::query_i64(conn, WON_SINCE_COUNT, {local_month_start(db::now_seconds())}));
  const Json pipeline = CRM_TRY(db::query_one(conn, kPipeline));
  const Json& expected = db::member_or_null(pipeline, "expected");
  forecast.expected = expected.is_number() ? expected.get<double>() : 0.0;
  forecast.fees = json_int(pipeline, "fees");
  forecast.goal = CRM_TRY(db::query_i64(conn, kGoal));
  return forecast;
}

db::Result<std::string> answer_forecast(db::Connection& conn) {
  const MonthForecast forecast = CRM_TRY(forecast_month(conn));
  const std::int64_t more = db::round_whole(forecast.expected);
  const std::int64_t projected = forecast.enrolled + more;
  const Json stages = CRM_TRY(db::query_json(conn, kForecastStages));
  std::vector<std::string> lines;
  for (const Json& stage : stages)
    lines.push_back("- **" + json_str(stage, "name") + "**: " + leads_text(json_int(stage, "leads")) + " at " +
                    std::to_string(json_int(stage, "chance")) + "% · " + db::format_som(json_int(stage, "fees")) +
                    " a month");
  return "## The month's forecast\n\n" + std::to_string(forecast.enrolled) + " enrolled so far this month, and about " +
         std::to_string(more) + " more expected from the open pipeline: **" + std::to_string(projected) +
         " enrolments**." + goal_sentence(forecast.goal, projected) +
         "\n\nExpected first-month fees from the pipeline: **" + db::format_som(forecast.fees) + "**.\n\n" +
         join_lines(lines) + "\n\n[Open the forecast](/reports/forecast).";
}

}  // namespace lumoai
