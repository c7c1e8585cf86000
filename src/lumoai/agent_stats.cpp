// Each agent's record for the report cards: the figures of the period, the
// score of the period and of the one before, and what the period's call
// reviews say (average marks, a day-by-day score line, a few counts).
//
// The reviews are counted and summed in the query: a year of a busy team is
// hundreds of thousands of reviews.
#include <algorithm>
#include <memory>
#include <numeric>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/text.hpp"
#include "lumoai/cards.hpp"

namespace lumoai {
namespace {

using db::Json;

constexpr std::string_view kActiveAgents = "SELECT * FROM users WHERE role = 'agent' AND active = 1 ORDER BY id";
constexpr std::string_view kUser = "SELECT * FROM users WHERE id = ?1";
// The parts a team's reviews are read in, one on the caller's connection.
constexpr std::size_t kReviewParts = 4;

// The reviews are read from the figures kept per person and day
// (`user_day_reviews`, `user_day_marks`) for the period's whole days, and from
// the figures each review yields (`call_review_figures`, `call_review_marks`,
// in agent and start order) for the days it starts and ends within: the
// bindings ?4 to ?7 are the period's KeptDays. One agent's year is one short
// range of a few hundred small rows.

// Everyone's reviewed calls of the period, whatever their outcome; the people
// with reviews found one seek at a time. A list (IN) of them, not a join: a
// join made SQLite build a filter from every row of the table joined first.
constexpr std::string_view kReviewedByUser = R"sql(
WITH RECURSIVE reviewers(id) AS (
  SELECT (SELECT MIN(user_id) FROM user_day_reviews)
  UNION ALL
  SELECT (SELECT MIN(user_id) FROM user_day_reviews WHERE user_id > r.id) FROM reviewers r WHERE r.id IS NOT NULL)
SELECT user_id, SUM(n) AS n FROM (
  SELECT user_id, reviews AS n FROM user_day_reviews
  WHERE user_id IN (SELECT id FROM reviewers) AND day > ?4 AND day < ?5
  UNION ALL
  SELECT user_id, 1 FROM call_review_figures
  WHERE user_id IN (SELECT id FROM reviewers) AND started_at >= ?1 AND started_at < ?6
  UNION ALL
  SELECT user_id, 1 FROM call_review_figures
  WHERE user_id IN (SELECT id FROM reviewers) AND started_at >= ?7 AND started_at < ?2)
GROUP BY user_id)sql";

// One agent's (?3) reviews of the period. Sums of stored amounts use TOTAL()
// cast back to a whole number, which saturates where SUM() would fail the
// statement with "integer overflow".
constexpr std::string_view kReviewCounts = R"sql(
SELECT COALESCE(SUM(n), 0) AS reviewed, COALESCE(SUM(discovery_skipped), 0) AS discovery_skipped,
  COALESCE(SUM(price_first), 0) AS price_first, CAST(TOTAL(agent_words) AS INTEGER) AS agent_words,
  CAST(TOTAL(client_words) AS INTEGER) AS client_words
FROM (
  SELECT reviews AS n, discovery_skipped, price_first, agent_words, client_words FROM user_day_reviews
  WHERE user_id = ?3 AND day > ?4 AND day < ?5
  UNION ALL
  SELECT 1, discovery_skipped, price_first, agent_words, client_words FROM call_review_figures
  WHERE user_id = ?3 AND started_at >= ?1 AND started_at < ?6
  UNION ALL
  SELECT 1, discovery_skipped, price_first, agent_words, client_words FROM call_review_figures
  WHERE user_id = ?3 AND started_at >= ?7 AND started_at < ?2))sql";

// The review scores summed per centre day (UTC+5); a start that is no instant has no day.
constexpr std::string_view kDailyScores = R"sql(
SELECT centre_day AS day, CAST(TOTAL(score_whole) AS INTEGER) AS total, SUM(n) AS n FROM (
  SELECT NULLIF(centre_day, '') AS centre_day, score_whole, reviews AS n FROM user_day_reviews
  WHERE user_id = ?3 AND day > ?4 AND day < ?5
  UNION ALL
  SELECT date(started_at, '+5 hours'), score_whole, 1 FROM call_review_figures
  WHERE user_id = ?3 AND started_at >= ?1 AND started_at < ?6
  UNION ALL
  SELECT date(started_at, '+5 hours'), score_whole, 1 FROM call_review_figures
  WHERE user_id = ?3 AND started_at >= ?7 AND started_at < ?2)
GROUP BY centre_day)sql";

// Marks summed per rubric key.
constexpr std::string_view kRubricMarks = R"sql(
SELECT key, TOTAL(marks) AS marks FROM (
  SELECT key, marks FROM user_day_marks WHERE user_id = ?3 AND day > ?4 AND day < ?5
  UNION ALL
  SELECT key, marks FROM call_review_marks WHERE user_id = ?3 AND started_at >= ?1 AND started_at < ?6
  UNION ALL
  SELECT key, marks FROM call_review_marks WHERE user_id = ?3 AND started_at >= ?7 AND started_at < ?2)
GROUP BY key)sql";

// The period of `days` days ending now and the one before it, with everyone's figures in each.
struct Periods {
  std::int64_t days = 1;
  std::int64_t now = 0;
  std::string from, to, before_from;
  TeamFigures current, before;
};

// The two periods' bounds, ending at `now`.
Periods period_bounds(std::int64_t days, std::int64_t now) {
  Periods p;
  p.days = days;
  p.now = now;
  p.to = db::format_instant(p.now);
  p.from = db::format_instant(p.now - days * db::kDaySeconds);
  p.before_from = db::format_instant(p.now - 2 * days * db::kDaySeconds);
  return p;
}

// The two periods' bounds, from one reading of the clock.
Periods period_bounds(std::int64_t days) { return period_bounds(days, db::now_seconds()); }

// Everyone's figures of the period, and of the period before either
// everyone's or, when only one record needs its previous score, that user's.
// Late follow-ups are counted now for both periods.
db::Result<void> read_figures(db::Connection& conn, Periods& p, db::BesideReaders* beside,
                              std::optional<std::int64_t> before_of = std::nullopt) {
  const Periods& bounds = p;
  if (!before_of) {
    // The two periods at once: the one before on a connection beside this one.
    db::ReadBeside<TeamFigures> before(beside, [&bounds, beside](db::Connection& own) {
      return team_figures(own, bounds.before_from, bounds.from, bounds.to, beside);
    });
    p.current = CRM_TRY(team_figures(conn, p.from, p.to, p.to, beside));
    p.before = CRM_TRY(before.get(conn));
    return {};
  }
  const std::int64_t id = *before_of;
  db::ReadBeside<TeamFigures> before(beside, [&bounds, id](db::Connection& own) -> db::Result<TeamFigures> {
    TeamFigures figures;
    figures.by_user[id] = CRM_TRY(agent_metrics(own, id, bounds.before_from, bounds.from));
    figures.best_calls = CRM_TRY(most_finished_calls(own, bounds.before_from, bounds.from));
    return figures;
  });
  p.current = CRM_TRY(team_figures(conn, p.from, p.to, p.to, beside));
  p.before = CRM_TRY(before.get(conn));
  return {};
}

double mean(std::vector<std::int64_t>::const_iterator first, std::vector<std::int64_t>::const_iterator last) {
  const auto n = static_cast<double>(last - first);
  return static_cast<double>(std::accumulate(first, last, std::int64_t{0})) / n;
}

struct DayScore {
  std::int64_t total = 0;
  std::int64_t count = 0;
};

// One entry per centre day of the period, oldest first: the day's mean review
// score, days without one taking the nearest earlier value (the first value
// before it), and every day the call score when no day has a review.
std::vector<std::int64_t> daily_line(const std::map<std::string, DayScore>& by_day, const Periods& p,
                                     std::int64_t fallback) {
  std::vector<std::optional<std::int64_t>> line;
  for (std::int64_t i = p.days - 1; i >= 0; --i) {
    const std::string day = db::format_instant(p.now + db::CENTRE_OFFSET_SECONDS - i * db::kDaySeconds).substr(0, 10);
    const auto found = by_day.find(day);
    if (found == by_day.end()) {
      line.push_back(std::nullopt);
    } else {
      line.push_back(found->second.total / std::max<std::int64_t>(found->second.count, 1));
    }
  }
  const auto first = std::find_if(line.begin(), line.end(), [](const auto& v) { return v.has_value(); });
  std::vector<std::int64_t> out;
  std::int64_t last = first == line.end() ? std::max<std::int64_t>(fallback, 0) : **first;
  for (const auto& v : line) out.push_back(last = v.value_or(last));
  return out;
}

// The score the period before would have had, read off the line: the mean of
// its last third against its first third.
std::int64_t estimated_previous(const AgentStats& s) {
  const auto k = static_cast<std::ptrdiff_t>(std::max<std::size_t>(s.trend.size() / 3, 1));
  if (s.reviewed_calls < 1 || s.trend.empty()) return std::clamp<std::int64_t>(s.score, 0, 100);
  const std::int64_t diff =
      db::round_whole(mean(s.trend.end() - k, s.trend.end()) - mean(s.trend.begin(), s.trend.begin() + k));
  return std::clamp<std::int64_t>(s.score - diff, 0, 100);
}

// What one agent's reviews of the period say, before it is set on the record:
// the trend needs the record's figures for a period without reviews.
struct ReviewReading {
  std::int64_t id = 0;
  Json counts;
  Json marks;
  std::map<std::string, DayScore> by_day;
};

db::Result<ReviewReading> read_reviews(db::Connection& conn, std::int64_t id, const Periods& p) {
  ReviewReading r;
  r.id = id;
  const KeptDays d = kept_days(p.from, p.to);
  const db::Params params = {p.from, p.to, id, d.first_day, d.last_day, d.first_end, d.last_start};
  r.counts = CRM_TRY(db::query_one(conn, kReviewCounts, params));
  r.marks = CRM_TRY(db::query_json(conn, kRubricMarks, params));
  for (const Json& row : CRM_TRY(db::query_json(conn, kDailyScores, params)))
    if (row.value("day", Json()).is_string())
      r.by_day[row["day"].get<std::string>()] = {db::json_to_i64(row["total"]), db::json_to_i64(row["n"])};
  return r;
}

void set_reviews(AgentStats& s, const ReviewReading& r, const Periods& p) {
  const Json& counts = r.counts;
  s.reviewed_calls = db::json_to_i64(counts.value("reviewed", Json()));
  s.discovery_skipped = db::json_to_i64(counts.value("discovery_skipped", Json()));
  s.price_first = db::json_to_i64(counts.value("price_first", Json()));
  s.agent_words = db::json_to_i64(counts.value("agent_words", Json()));
  s.client_words = db::json_to_i64(counts.value("client_words", Json()));
  const auto divisor = static_cast<double>(std::max<std::int64_t>(s.reviewed_calls, 1));
  for (const Json& row : r.marks)
    s.rubric_averages[db::json_text(row.value("key", Json()))] = row.value("marks", Json(0.0)).get<double>() / divisor;
  s.trend = daily_line(r.by_day, p, s.metrics.avg_call_score);
}

// The record's figures and score; `previous_score` as the period before scored.
AgentStats scored(const Json& user, const Periods& p) {
  AgentStats s;
  s.user = user;
  const std::int64_t id = db::json_to_i64(db::member_or_null(user, "id"));
  const std::int64_t goal = db::json_to_i64(db::member_or_null(user, "daily_call_goal"));
  s.metrics = p.current.of(id);
  s.score = agent_score(s.metrics, p.days, goal, p.current.best_calls);
  s.previous_score = agent_score(p.before.of(id), p.days, goal, p.before.best_calls);
  return s;
}

// The whole record of one user, from the period's figures and the user's reviews.
AgentStats stats_of(const Json& user, const ReviewReading& reviews, const Periods& p) {
  AgentStats s = scored(user, p);
  set_reviews(s, reviews, p);
  const AgentMetrics before = p.before.of(json_id(s));
  if (before.calls == 0 && before.leads_handled == 0 && before.messages == 0) s.previous_score = estimated_previous(s);
  return s;
}

using Readings = std::vector<ReviewReading>;

// The reviews of the users [first, last) of `users`.
db::Result<Readings> read_reviews_of(db::Connection& conn, const Json& users, std::size_t first, std::size_t last,
                                     const Periods& p) {
  Readings part;
  for (std::size_t i = first; i < last && i < users.size(); ++i)
    part.push_back(CRM_TRY(read_reviews(conn, db::json_to_i64(db::member_or_null(users[i], "id")), p)));
  return part;
}

void sort_by_score(std::vector<AgentStats>& list) {
  std::stable_sort(list.begin(), list.end(), [](const AgentStats& a, const AgentStats& b) {
    if (a.score != b.score) return a.score > b.score;
    return json_id(a) < json_id(b);
  });
}

}  // namespace

std::int64_t json_id(const AgentStats& stats) { return db::json_to_i64(db::member_or_null(stats.user, "id")); }

std::string first_name(const AgentStats& stats) {
  return db::first_word(db::json_text(db::member_or_null(stats.user, "full_name")));
}

db::Result<std::vector<AgentStats>> list_agent_cards(db::Connection& conn, std::int64_t days,
                                                     db::BesideReaders* beside) {
  const Json users = CRM_TRY(db::query_json(conn, kActiveAgents));
  Periods periods = period_bounds(days);
  // The agents' reviews do not depend on the figures: they are read in parts
  // beside the connection while it reads the figures of both periods.
  const Periods& bounds = periods;
  const std::size_t per_part = users.size() / kReviewParts + 1;
  std::vector<std::unique_ptr<db::ReadBeside<Readings>>> parts;
  for (std::size_t first = 0; first < users.size(); first += per_part)
    parts.push_back(
        std::make_unique<db::ReadBeside<Readings>>(beside, [&users, &bounds, first, per_part](db::Connection& own) {
          return read_reviews_of(own, users, first, first + per_part, bounds);
        }));
  CRM_TRY(read_figures(conn, periods, beside));
  std::vector<AgentStats> list;
  std::size_t i = 0;
  for (auto& part : parts)
    for (const ReviewReading& reviews : CRM_TRY(part->get(conn)))
      list.push_back(stats_of(db::without_password(users[i++]), reviews, periods));
  sort_by_score(list);
  return list;
}

db::Result<std::vector<AgentStats>> agents_by_score(db::Connection& conn, std::int64_t days, std::int64_t now,
                                                    const TeamFigures* responses, db::BesideReaders* beside) {
  const Json users = CRM_TRY(db::query_json(conn, kActiveAgents));
  Periods periods = period_bounds(days, now);
  periods.current = CRM_TRY(team_figures(conn, periods.from, periods.to, periods.to, beside, responses));
  std::vector<AgentStats> list;
  for (const Json& user : users) list.push_back(scored(db::without_password(user), periods));
  sort_by_score(list);
  return list;
}

db::Result<const std::vector<AgentStats>*> PeriodCards::of(db::Connection& conn, std::int64_t days) {
  auto found = m_read.find(days);
  if (found == m_read.end()) found = m_read.emplace(days, CRM_TRY(list_agent_cards(conn, days, m_beside))).first;
  return &found->second;
}

db::Result<AgentAmongTeam> agent_among_team(db::Connection& conn, std::int64_t user_id, std::int64_t days,
                                            db::BesideReaders* beside) {
  const Json users = CRM_TRY(db::query_json(conn, kActiveAgents));
  Periods periods = period_bounds(days);
  // The agent's own reviews and everyone's count of them are read beside the
  // team's figures; only the agent's own score is compared with the period before.
  const Periods& bounds = periods;
  db::ReadBeside<ReviewReading> own_reviews(
      beside, [&bounds, user_id](db::Connection& own) { return read_reviews(own, user_id, bounds); });
  db::ReadBeside<Json> reviewed_rows(beside, [&bounds](db::Connection& own) {
    const KeptDays d = kept_days(bounds.from, bounds.to);
    return db::query_json(own, kReviewedByUser,
                          {bounds.from, bounds.to, nullptr, d.first_day, d.last_day, d.first_end, d.last_start});
  });
  CRM_TRY(read_figures(conn, periods, beside, user_id));
  std::unordered_map<std::int64_t, std::int64_t> reviewed;
  for (const Json& row : CRM_TRY(reviewed_rows.get(conn)))
    reviewed[db::json_to_i64(row.value("user_id", Json()))] = db::json_to_i64(row.value("n", Json()));
  AgentAmongTeam out;
  std::optional<Json> own;
  for (const Json& user : users) {
    AgentStats s = scored(db::without_password(user), periods);
    s.reviewed_calls = reviewed[json_id(s)];
    if (json_id(s) == user_id) own = s.user;
    out.team.push_back(std::move(s));
  }
  sort_by_score(out.team);
  const ReviewReading reviews = CRM_TRY(own_reviews.get(conn));
  if (!own) own = db::without_password(CRM_TRY(db::query_one(conn, kUser, {user_id})));
  out.agent = stats_of(*own, reviews, periods);
  return out;
}

}  // namespace lumoai
