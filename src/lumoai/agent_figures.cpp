// Agent figures: one user's numbers over a period, read straight from the
// workspace tables, and the agent score built from them. Every figure is
// computed again for each request; nothing is cached or written.
//
// The score weighs volume 10 points, follow-ups 10, conversion 25, call
// quality 40 and first response 15. Someone with no work in the period and no
// late follow-up still gets 39: the follow-ups are in order, an unreviewed desk
// is given half the quality part, and no new lead means no slow answer either.
#include <algorithm>
#include <cmath>
#include <limits>

#include "lumoai/lumoai.hpp"

namespace lumoai {
namespace {

using db::Json;

// Owned leads the user touched in the period: a timeline entry, a call or an
// outgoing message by the user. Asked lead by lead over the user's own leads,
// each check one short seek in a (lead, user, instant) index, rather than
// gathering every lead the user touched across the whole workspace first.
constexpr std::string_view kLeadsHandled = R"sql(
SELECT COUNT(*) FROM leads l WHERE l.owner_id = ?1 AND (
  EXISTS(SELECT 1 FROM activities a
         WHERE a.lead_id = l.id AND a.user_id = ?1 AND a.created_at >= ?2 AND a.created_at < ?3)
  OR EXISTS(SELECT 1 FROM calls c
            WHERE c.lead_id = l.id AND c.user_id = ?1 AND c.started_at >= ?2 AND c.started_at < ?3)
  OR EXISTS(SELECT 1 FROM messages m WHERE m.lead_id = l.id AND m.user_id = ?1 AND m.direction = 'out'
            AND m.created_at >= ?2 AND m.created_at < ?3)))sql";

// The finished calls of the period in one row. The answered outcomes are all
// those in which somebody in the family was spoken to.
constexpr std::string_view kCalls = R"sql(
SELECT COUNT(*) AS calls, COALESCE(SUM(duration_sec), 0) AS seconds,
  COALESCE(SUM(CASE WHEN outcome IN ('interested','trial_booked','enrolled','callback','not_interested')
    THEN 1 ELSE 0 END), 0) AS answered,
  COALESCE(AVG(CASE WHEN outcome IN ('interested','trial_booked','enrolled','callback','not_interested')
    AND duration_sec > 0 THEN duration_sec END), 0) AS average,
  COALESCE(SUM(CASE WHEN ai_json IS NOT NULL THEN 1 ELSE 0 END), 0) AS reviewed,
  COALESCE(AVG(CASE WHEN ai_json IS NOT NULL THEN json_extract(ai_json, '$.score') END), 0) AS quality,
  COALESCE(AVG(CASE WHEN ai_json IS NOT NULL AND steps_total > 0
    THEN 100.0 * json_array_length(steps_done_json) / steps_total END), 0) AS adherence
FROM calls WHERE user_id = ?1 AND outcome IS NOT NULL AND started_at >= ?2 AND started_at < ?3)sql";

constexpr std::string_view kMessages = R"sql(
SELECT COUNT(*) FROM messages WHERE user_id = ?1 AND direction = 'out' AND created_at >= ?2 AND created_at < ?3)sql";

// Each lead the user was given in the period with the user's first contact on
// it at any time: the first call, outgoing message or contact entry, whichever
// came first; null when the user never made contact.
constexpr std::string_view kFirstContacts = R"sql(
SELECT l.created_at AS created_at, NULLIF(MIN(
  COALESCE((SELECT MIN(started_at) FROM calls c WHERE c.lead_id = l.id AND c.user_id = ?1), '9999'),
  COALESCE((SELECT MIN(created_at) FROM messages m
            WHERE m.lead_id = l.id AND m.user_id = ?1 AND m.direction = 'out'), '9999'),
  COALESCE((SELECT MIN(created_at) FROM activities a
            WHERE a.lead_id = l.id AND a.user_id = ?1 AND a.kind IN ('call','sms','email','app')), '9999')),
  '9999') AS first_at
FROM leads l WHERE l.owner_id = ?1 AND l.created_at >= ?2 AND l.created_at < ?3)sql";

constexpr std::string_view kEnrolments = R"sql(
SELECT COUNT(*) AS enrolled, COALESCE(SUM(l.value * COALESCE(c.duration_months, 1)), 0) AS revenue
FROM leads l JOIN stages s ON s.id = l.stage_id LEFT JOIN courses c ON c.id = l.course_id
WHERE l.owner_id = ?1 AND s.kind = 'won' AND l.stage_changed_at >= ?2 AND l.stage_changed_at < ?3)sql";

constexpr std::string_view kTasksDone = R"sql(
SELECT COUNT(*) FROM tasks WHERE assignee_id = ?1 AND done_at >= ?2 AND done_at < ?3)sql";

// Late follow-ups are counted at this instant, not over the period.
constexpr std::string_view kTasksOverdue = R"sql(
SELECT COUNT(*) FROM tasks WHERE assignee_id = ?1 AND done_at IS NULL AND due_at < ?2)sql";

constexpr std::string_view kTeamBestCalls = R"sql(
SELECT COALESCE(MAX(n), 0) FROM (SELECT COUNT(*) AS n FROM calls
  WHERE outcome IS NOT NULL AND started_at >= ?1 AND started_at < ?2 GROUP BY user_id))sql";

constexpr std::string_view kCallGoal = "SELECT daily_call_goal FROM users WHERE id = ?1";

constexpr std::int64_t kDaySeconds = 86400;
constexpr std::int64_t kLongestPeriodDays = 365;

// Half away from zero; NaN is 0 and values past the 64-bit range saturate.
std::int64_t round_whole(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::round(value));
}

// Integers as they are, real numbers rounded, anything else (null, text, a
// missing member) 0: the figures never fail on a badly typed value.
std::int64_t read_whole(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return round_whole(value.get<double>());
  return 0;
}

std::int64_t member(const Json& row, const char* name) { return read_whole(row.value(name, Json())); }

// round(part / whole x 100) as a real division; 0 below a whole of 1.
std::int64_t percent(std::int64_t part, std::int64_t whole) {
  if (whole < 1) return 0;
  return round_whole(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

struct FirstResponse {
  std::int64_t minutes = 0;
  std::int64_t samples = 0;
};

db::Result<FirstResponse> read_first_response(db::Connection& conn, std::int64_t user_id, const std::string& from,
                                              const std::string& to) {
  std::vector<std::int64_t> values;
  CRM_TRY(db::for_each_row(conn, kFirstContacts, {user_id, from, to}, [&](const db::RowView& row) {
    const auto first_at = row.text(1);
    if (!first_at) return;
    values.push_back(first_response_minutes(row.text(0).value_or(std::string_view()), *first_at));
  }));
  const auto samples = static_cast<std::int64_t>(values.size());
  return FirstResponse{median_minutes(std::move(values)), samples};
}

// 0.15 within five minutes, falling in a straight line to nothing at an hour;
// a little over half of it when the period brought the user no new lead.
double response_part(const AgentMetrics& m) {
  if (m.response_samples == 0) return 0.09;
  if (m.response_minutes <= 5) return 0.15;
  if (m.response_minutes >= 60) return 0.0;
  return (1.0 - static_cast<double>(m.response_minutes - 5) / 55.0) * 0.15;
}

db::Result<AgentMetrics> metrics_at(db::Connection& conn, std::int64_t user_id, const std::string& from,
                                    const std::string& to, const std::string& now);

}  // namespace

std::string score_grade(std::int64_t score) {
  if (score >= 93) return "A+";
  if (score >= 85) return "A";
  if (score >= 72) return "B";
  if (score >= 58) return "C";
  if (score >= 45) return "D";
  return "F";
}

std::int64_t first_response_minutes(std::string_view created_at, std::string_view first_at) {
  const auto created = db::parse_instant(created_at);
  const auto first = db::parse_instant(first_at);
  if (!created || !first) return 0;
  return std::max<std::int64_t>((*first - *created) / 60, 0);
}

std::int64_t median_minutes(std::vector<std::int64_t> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) return values[middle];
  // Halve before adding so that two huge values cannot overflow; the sum of
  // the remainders puts back what whole-number division of the sum would keep.
  const std::int64_t a = values[middle - 1], b = values[middle];
  return a / 2 + b / 2 + (a % 2 + b % 2) / 2;
}

db::Result<AgentMetrics> agent_metrics(db::Connection& conn, std::int64_t user_id, const std::string& from,
                                       const std::string& to) {
  return metrics_at(conn, user_id, from, to, db::now_iso());
}

namespace {

// `now` is the instant late follow-ups are counted at.
db::Result<AgentMetrics> metrics_at(db::Connection& conn, std::int64_t user_id, const std::string& from,
                                    const std::string& to, const std::string& now) {
  AgentMetrics m;
  m.leads_handled = CRM_TRY(db::query_i64(conn, kLeadsHandled, {user_id, from, to}));

  const Json calls = CRM_TRY(db::query_one(conn, kCalls, {user_id, from, to}));
  m.calls = member(calls, "calls");
  m.talk_minutes = round_whole(static_cast<double>(member(calls, "seconds")) / 60.0);
  m.avg_call_sec = member(calls, "average");
  m.answered_rate = percent(member(calls, "answered"), m.calls);
  m.reviewed = member(calls, "reviewed");
  m.avg_call_score = member(calls, "quality");
  m.script_adherence = member(calls, "adherence");

  m.messages = CRM_TRY(db::query_i64(conn, kMessages, {user_id, from, to}));

  const FirstResponse response = CRM_TRY(read_first_response(conn, user_id, from, to));
  m.response_minutes = response.minutes;
  m.response_samples = response.samples;

  const Json enrolments = CRM_TRY(db::query_one(conn, kEnrolments, {user_id, from, to}));
  m.enrolled = member(enrolments, "enrolled");
  m.revenue = member(enrolments, "revenue");
  m.conversion = percent(m.enrolled, std::max(m.enrolled, m.leads_handled));

  m.tasks_done = CRM_TRY(db::query_i64(conn, kTasksDone, {user_id, from, to}));
  m.tasks_overdue = CRM_TRY(db::query_i64(conn, kTasksOverdue, {user_id, now}));
  return m;
}

}  // namespace

db::Result<std::int64_t> team_best_calls(db::Connection& conn, const std::string& from, const std::string& to) {
  return db::query_i64(conn, kTeamBestCalls, {from, to});
}

std::int64_t agent_score(const AgentMetrics& m, std::int64_t days, std::int64_t daily_call_goal,
                         std::int64_t best_calls) {
  const double calls = static_cast<double>(m.calls);
  // A week's pace expects six working days; a period shorter than a working day counts as one.
  const double working_days = std::max(static_cast<double>(days) * 6.0 / 7.0, 1.0);
  const double pace =
      daily_call_goal > 0 ? std::min(calls / working_days / static_cast<double>(daily_call_goal), 1.0) : 0.0;
  const double team_share = best_calls > 0 ? std::min(calls / static_cast<double>(best_calls), 1.0) * 0.9 : 0.0;
  const double volume = std::max(pace, team_share);
  const double overdue = std::min(static_cast<double>(m.tasks_overdue) * 0.125, 1.0);
  const double conversion = std::min(static_cast<double>(m.conversion) / 30.0, 1.0);
  const double quality = m.reviewed >= 1 ? static_cast<double>(m.avg_call_score) / 100.0 * 0.4 : 0.2;

  double s = conversion * 0.25 + quality + response_part(m);
  s = (1.0 - overdue) * 0.1 + s;
  s = volume * 0.1 + s;
  return std::clamp<std::int64_t>(round_whole(s * 100.0), 0, 100);
}

db::Result<PeriodScorer> PeriodScorer::start(db::Connection& conn, std::int64_t days, std::int64_t now) {
  PeriodScorer scorer;
  scorer.days_ = std::clamp<std::int64_t>(days, 1, kLongestPeriodDays);
  scorer.from_ = db::format_instant(now - scorer.days_ * kDaySeconds);
  scorer.to_ = db::format_instant(now);
  scorer.best_calls_ = CRM_TRY(team_best_calls(conn, scorer.from_, scorer.to_));
  return scorer;
}

db::Result<OwnerScore> PeriodScorer::score(db::Connection& conn, std::int64_t user_id) const {
  const std::int64_t goal = read_whole(CRM_TRY(db::query_value(conn, kCallGoal, {user_id})));
  // The period ends at the instant late follow-ups are counted at.
  const AgentMetrics metrics = CRM_TRY(metrics_at(conn, user_id, from_, to_, to_));
  const std::int64_t score = agent_score(metrics, days_, goal, best_calls_);
  return OwnerScore{score, score_grade(score)};
}

db::Result<OwnerScore> owner_score(db::Connection& conn, std::int64_t user_id, std::int64_t days) {
  // One reading of the clock for both ends, so the period is exactly `days` days long.
  const PeriodScorer scorer = CRM_TRY(PeriodScorer::start(conn, days, db::now_seconds()));
  return scorer.score(conn, user_id);
}

}  // namespace lumoai
