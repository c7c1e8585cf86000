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
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/app.hpp"
#include "db/args.hpp"
#include "db/beside.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "lumoai/cards.hpp"
#include "lumoai/graded.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {
namespace {

using db::Json;

// Each statement below reads the figures of every user at once, one row per
// user or per lead, or of one user when ?3 is bound: the leaderboard scores the
// whole team from one pass over each table instead of one pass per person.

// Each owned lead its owner touched since the period's start (?1), everyone's
// or ?3's, from each lead's latest touch by its owner kept beside the leads
// (`lead_owner_touches`): a lead whose latest touch lies before the period's
// end (?2) was touched in the period; one touched again at or after its end
// (`late`) is asked whether it was touched in the period too.
constexpr std::string_view kOwnerTouchesSince = R"sql(
SELECT t.lead_id, t.owner_id, t.last_at >= ?2 AS late FROM lead_owner_touches t
WHERE t.last_at >= ?1 AND (?3 IS NULL OR t.owner_id = ?3))sql";

// The late leads among the ids ?4 to ?5 that their owner touched in [?1, ?2),
// asked of the rows: a seek in each table's (lead, person) index. Walked in id
// order, so that the seeks move forward through the indexes; in the order of
// the latest touch they jump about them, several times slower on a large centre.
constexpr std::string_view kLateLeadsTouched = R"sql(
SELECT t.owner_id AS user_id FROM lead_owner_touches t NOT INDEXED
WHERE t.lead_id >= ?4 AND t.lead_id <= ?5 AND t.last_at >= ?2 AND (?3 IS NULL OR t.owner_id = ?3) AND (
  EXISTS(SELECT 1 FROM activities a
         WHERE a.lead_id = t.lead_id AND a.user_id = t.owner_id AND a.created_at >= ?1 AND a.created_at < ?2)
  OR EXISTS(SELECT 1 FROM calls c
            WHERE c.lead_id = t.lead_id AND c.user_id = t.owner_id AND c.started_at >= ?1 AND c.started_at < ?2)
  OR EXISTS(SELECT 1 FROM messages m WHERE m.lead_id = t.lead_id AND m.user_id = t.owner_id AND m.direction = 'out'
            AND m.created_at >= ?1 AND m.created_at < ?2)))sql";

// Who touched which lead in the period: a timeline entry, a call or an
// outgoing message, read from the days kept for each person and lead
// (`lead_touch_days`), walked in day order over the days from ?3 up to, not
// including, ?4 (a part of the period's days). A day counts when its first or
// last touch lies in the period; when both lie outside it (a period that starts
// and ends within the day) the rows themselves say whether one lies between. A
// lead touched on several days comes once for each of them.
constexpr std::string_view kTouches = R"sql(
SELECT t.user_id, t.lead_id FROM lead_touch_days t
WHERE t.day >= ?3 AND t.day < ?4
  AND t.last_at >= ?1 AND t.first_at < ?2 AND (t.first_at >= ?1 OR t.last_at < ?2
  OR EXISTS(SELECT 1 FROM activities a
            WHERE a.lead_id = t.lead_id AND a.user_id = t.user_id AND a.created_at >= ?1 AND a.created_at < ?2)
  OR EXISTS(SELECT 1 FROM calls c
            WHERE c.lead_id = t.lead_id AND c.user_id = t.user_id AND c.started_at >= ?1 AND c.started_at < ?2)
  OR EXISTS(SELECT 1 FROM messages m WHERE m.lead_id = t.lead_id AND m.user_id = t.user_id AND m.direction = 'out'
            AND m.created_at >= ?1 AND m.created_at < ?2)))sql";

// The kept touch days from ?1 up to, not including, ?2, counted up to ?3.
constexpr std::string_view kTouchDaysUpTo = R"sql(
SELECT COUNT(*) FROM (SELECT 1 FROM lead_touch_days WHERE day >= ?1 AND day < ?2 LIMIT ?3))sql";

// The finished calls of the period, a row per user (and one for calls nobody
// made, which only counts towards the busiest caller). The answered outcomes
// are all those in which somebody in the family was spoken to. The period's
// whole days are read from the figures kept per day and person
// (`user_day_calls`, days strictly between ?4 and ?5), the rest from the calls
// from its start to ?6 and from ?7 to its end (see KeptDays). Sums of stored
// amounts use TOTAL() cast back to a whole number, which saturates where SUM()
// would fail the statement with "integer overflow".
constexpr std::string_view kCalls = R"sql(
SELECT user_id, SUM(calls) AS calls, CAST(TOTAL(seconds) AS INTEGER) AS seconds, SUM(answered) AS answered,
  COALESCE(TOTAL(answered_seconds) / NULLIF(SUM(answered_timed), 0), 0) AS average
FROM (
  SELECT user_id, calls, seconds, answered, answered_timed, answered_seconds FROM user_day_calls
  WHERE day > ?4 AND day < ?5 AND (?3 IS NULL OR user_id = ?3)
  UNION ALL
  SELECT user_id, 1, duration_sec, outcome IN ('interested','trial_booked','enrolled','callback','not_interested'), outcome IN ('interested','trial_booked','enrolled','callback','not_interested') AND duration_sec > 0,
    CASE WHEN outcome IN ('interested','trial_booked','enrolled','callback','not_interested') AND duration_sec > 0 THEN duration_sec END
  FROM calls WHERE outcome IS NOT NULL AND started_at >= ?1 AND started_at < ?6 AND (?3 IS NULL OR user_id = ?3)
  UNION ALL
  SELECT user_id, 1, duration_sec, outcome IN ('interested','trial_booked','enrolled','callback','not_interested'), outcome IN ('interested','trial_booked','enrolled','callback','not_interested') AND duration_sec > 0,
    CASE WHEN outcome IN ('interested','trial_booked','enrolled','callback','not_interested') AND duration_sec > 0 THEN duration_sec END
  FROM calls WHERE outcome IS NOT NULL AND started_at >= ?7 AND started_at < ?2 AND (?3 IS NULL OR user_id = ?3))
GROUP BY user_id)sql";

// The reviewed ones among them, apart: only they need the review, whose
// figures are kept per day beside the calls (`user_day_reviews`, from the
// figures of each review, `call_review_figures`, for the days at the ends),
// so neither a call nor its review is read. The people with reviews are
// found one seek at a time (`reviewers`), and each one's days read by key (a
// list of them, not a join, which made SQLite filter every row first).
constexpr std::string_view kReviewedCalls = R"sql(
WITH RECURSIVE reviewers(id) AS (
  SELECT (SELECT MIN(user_id) FROM user_day_reviews)
  UNION ALL
  SELECT (SELECT MIN(user_id) FROM user_day_reviews WHERE user_id > r.id) FROM reviewers r WHERE r.id IS NOT NULL)
SELECT user_id, SUM(n) AS reviewed, COALESCE(TOTAL(score) / NULLIF(SUM(scored), 0), 0) AS quality,
  COALESCE(TOTAL(adherence) / NULLIF(SUM(adhered), 0), 0) AS adherence
FROM (
  SELECT user_id, reviews AS n, scored, score, adhered, adherence FROM user_day_reviews
  WHERE user_id IN (SELECT id FROM reviewers) AND day > ?4 AND day < ?5 AND finished = 1
    AND (?3 IS NULL OR user_id = ?3)
  UNION ALL
  SELECT user_id, 1, score IS NOT NULL, score, adherence IS NOT NULL, adherence FROM call_review_figures
  WHERE user_id IN (SELECT id FROM reviewers) AND started_at >= ?1 AND started_at < ?6 AND finished = 1
    AND (?3 IS NULL OR user_id = ?3)
  UNION ALL
  SELECT user_id, 1, score IS NOT NULL, score, adherence IS NOT NULL, adherence FROM call_review_figures
  WHERE user_id IN (SELECT id FROM reviewers) AND started_at >= ?7 AND started_at < ?2 AND finished = 1
    AND (?3 IS NULL OR user_id = ?3))
GROUP BY user_id)sql";

// The outgoing messages of the period, a row per person, read as the calls are
// (`user_day_messages` keeps those nobody sent under the person '').
constexpr std::string_view kMessages = R"sql(
SELECT user_id, SUM(n) AS n FROM (
  SELECT user_id, sent AS n FROM user_day_messages
  WHERE day > ?4 AND day < ?5 AND user_id <> '' AND (?3 IS NULL OR user_id = ?3)
  UNION ALL
  SELECT user_id, 1 FROM messages
  WHERE user_id IS NOT NULL AND (?3 IS NULL OR user_id = ?3) AND direction = 'out' AND created_at >= ?1
    AND created_at < ?6
  UNION ALL
  SELECT user_id, 1 FROM messages
  WHERE user_id IS NOT NULL AND (?3 IS NULL OR user_id = ?3) AND direction = 'out' AND created_at >= ?7
    AND created_at < ?2)
GROUP BY user_id)sql";

// Everyone's finished calls and outgoing messages of the period, read as above.
constexpr std::string_view kTeamCalls = R"sql(
SELECT (SELECT COALESCE(SUM(calls), 0) FROM user_day_calls WHERE day > ?3 AND day < ?4)
  + (SELECT COUNT(*) FROM calls WHERE outcome IS NOT NULL AND started_at >= ?1 AND started_at < ?5)
  + (SELECT COUNT(*) FROM calls WHERE outcome IS NOT NULL AND started_at >= ?6 AND started_at < ?2))sql";
constexpr std::string_view kTeamMessages = R"sql(
SELECT (SELECT COALESCE(SUM(sent), 0) FROM user_day_messages WHERE day > ?3 AND day < ?4)
  + (SELECT COUNT(*) FROM messages WHERE direction = 'out' AND created_at >= ?1 AND created_at < ?5)
  + (SELECT COUNT(*) FROM messages WHERE direction = 'out' AND created_at >= ?6 AND created_at < ?2))sql";

// Each lead given to someone in the period, among the ids ?4 to ?5, with the
// owner's first contact on it at any time: the first call, outgoing message or
// contact entry, whichever came first, as kept for each person and lead
// (`lead_first_contacts`); null when the owner never made contact. Walked in
// id order, so that the seeks move forward through the kept contacts; reaching
// the period's leads through the creation-time index instead reads their rows
// in no order at all, which costs more than reading every row in order.
constexpr std::string_view kFirstContacts = R"sql(
SELECT l.owner_id AS user_id, l.created_at AS created_at, f.first_at AS first_at
FROM leads l NOT INDEXED LEFT JOIN lead_first_contacts f ON f.lead_id = l.id AND f.user_id = l.owner_id
WHERE l.id >= ?4 AND l.id <= ?5 AND l.owner_id IS NOT NULL AND (?3 IS NULL OR l.owner_id = ?3)
  AND l.created_at >= ?1 AND l.created_at < ?2)sql";

// Each end apart: SQLite finds a lone MIN or MAX at one end of the table, but
// walks a whole index for both in one query.
constexpr std::string_view kLeadIds = R"sql(
SELECT COALESCE((SELECT MIN(id) FROM leads), 0) AS first, COALESCE((SELECT MAX(id) FROM leads), 0) AS last)sql";

// The first contacts are read in this many parts of the leads' ids, one on
// the caller's connection and the others beside it when readers are given;
// one user's figures in one part.
constexpr std::int64_t kFirstContactParts = 3;
// The late leads of a period are asked in this many parts at once, of their
// ids or of the period's days, one on the caller's connection.
constexpr std::int64_t kLateParts = 3;
// read_period_figures reads its calls, messages and reviews beside, each on one
// reader, and its first contacts and leads handled on one reader per part.
static_assert(kPeriodFiguresReaders == 3 + kFirstContactParts + kLateParts);
// The late leads are asked of the period's kept touch days when those are at
// most this many a late lead, else of each late lead's rows: a row of the days
// costs a small part of a lead's three seeks, and the days of a period long
// ago may be few where the leads touched since are most of the centre's.
constexpr std::int64_t kTouchDaysPerLateLead = 2;

// The leads won in the period, reached through the won stages' ids: the
// period's moves of every stage are read otherwise, each with its lead's row.
// `value` is never null; saying so lets the read use its own index of the
// owned leads' stage changes with their value and course.
constexpr std::string_view kEnrolments = R"sql(
SELECT l.owner_id AS user_id, COUNT(*) AS enrolled, CAST(TOTAL(l.value * COALESCE(c.duration_months, 1)) AS INTEGER) AS revenue
FROM leads l LEFT JOIN courses c ON c.id = l.course_id
WHERE l.stage_id IN (SELECT id FROM stages WHERE kind = 'won') AND l.owner_id IS NOT NULL AND l.value IS NOT NULL
  AND (?3 IS NULL OR l.owner_id = ?3) AND l.stage_changed_at >= ?1 AND l.stage_changed_at < ?2
GROUP BY l.owner_id)sql";

constexpr std::string_view kTasksDone = R"sql(
SELECT assignee_id AS user_id, COUNT(*) AS n FROM tasks
WHERE assignee_id IS NOT NULL AND (?3 IS NULL OR assignee_id = ?3) AND done_at >= ?1 AND done_at < ?2
GROUP BY assignee_id)sql";

// Late follow-ups are counted at this instant (?1), not over the period.
constexpr std::string_view kTasksOverdue = R"sql(
SELECT assignee_id AS user_id, COUNT(*) AS n FROM tasks
WHERE assignee_id IS NOT NULL AND (?2 IS NULL OR assignee_id = ?2) AND done_at IS NULL AND due_at < ?1
GROUP BY assignee_id)sql";

constexpr std::string_view kCallGoal = "SELECT daily_call_goal FROM users WHERE id = ?1";

using db::kDaySeconds;
constexpr std::int64_t kLongestPeriodDays = 365;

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
  if (value.is_number_float()) return db::round_whole(value.get<double>());
  return 0;
}

std::int64_t member(const Json& row, const char* name) { return read_whole(row.value(name, Json())); }

// round(part / whole x 100) as a real division; 0 below a whole of 1.
std::int64_t percent(std::int64_t part, std::int64_t whole) {
  if (whole < 1) return 0;
  return db::round_whole(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

using Figures = std::unordered_map<std::int64_t, AgentMetrics>;

// The figures of one period for everyone (no `user`) or for one user, and the
// most finished calls any one user started in it (counted only for everyone).
struct PeriodFigures {
  Figures by_user;
  std::int64_t best_calls = 0;
};

struct IdRange {
  std::int64_t first = 0;
  std::int64_t last = -1;
};

struct Period {
  const std::string& from;
  const std::string& to;
  const std::string& now;  // the instant late follow-ups are counted at
  std::optional<std::int64_t> user;
  // Everyone's first responses of this very period when they have been read
  // already: they are then taken as they are instead of read again.
  const Figures* responses = nullptr;
};

// Hands each row of a statement that gives one row per user to `take` with
// that user's figures; rows without a user are left out.
template <class Take>
db::Result<void> for_each_user(db::Connection& conn, std::string_view sql, db::Params params, Figures& figures,
                               Take take) {
  const Json rows = CRM_TRY(db::query_json(conn, sql, params));
  for (const Json& row : rows)
    if (const auto id = db::whole_number(row.value("user_id", Json()))) take(row, figures[*id]);
  return {};
}

db::Result<std::int64_t> read_calls(db::Connection& conn, const Period& p, Figures& figures) {
  std::int64_t best = 0;
  const KeptDays d = kept_days(p.from, p.to);
  const Json rows =
      CRM_TRY(db::query_json(conn, kCalls, {p.from, p.to, p.user, d.first_day, d.last_day, d.first_end, d.last_start}));
  for (const Json& row : rows) {
    best = std::max(best, member(row, "calls"));
    const auto id = db::whole_number(row.value("user_id", Json()));
    if (!id) continue;
    AgentMetrics& m = figures[*id];
    m.calls = member(row, "calls");
    m.talk_minutes = db::round_whole(static_cast<double>(member(row, "seconds")) / 60.0);
    m.avg_call_sec = member(row, "average");
    m.answered_rate = percent(member(row, "answered"), m.calls);
  }
  return best;
}

db::Result<void> read_reviewed_calls(db::Connection& conn, const Period& p, Figures& figures) {
  const KeptDays d = kept_days(p.from, p.to);
  const db::Params params = {p.from, p.to, p.user, d.first_day, d.last_day, d.first_end, d.last_start};
  return for_each_user(conn, kReviewedCalls, params, figures, [](const Json& row, AgentMetrics& m) {
    m.reviewed = member(row, "reviewed");
    m.avg_call_score = member(row, "quality");
    m.script_adherence = member(row, "adherence");
  });
}

// Some of the figures into a map of their own, so that they can be read beside.
template <class Read>
db::Result<Figures> read_apart(db::Connection& conn, const Period& p, Read read) {
  Figures apart;
  CRM_TRY(read(conn, p, apart));
  return apart;
}

void take_reviews(const Figures& apart, Figures& figures) {
  for (const auto& [id, m] : apart) {
    AgentMetrics& into = figures[id];
    into.reviewed = m.reviewed;
    into.avg_call_score = m.avg_call_score;
    into.script_adherence = m.script_adherence;
  }
}

// Minutes from each new lead to its owner's first contact, by owner, over the
// leads the owner has contacted.
using ResponseMinutes = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;

db::Result<ResponseMinutes> read_response_minutes(db::Connection& conn, const Period& p, IdRange ids) {
  ResponseMinutes minutes;
  CRM_TRY(
      db::for_each_row(conn, kFirstContacts, {p.from, p.to, p.user, ids.first, ids.last}, [&](const db::RowView& row) {
        const auto id = row.integer(0);
        const auto first_at = row.text(2);
        if (!id || !first_at) return;
        minutes[*id].push_back(first_response_minutes(row.text(1).value_or(std::string_view()), *first_at));
      }));
  return minutes;
}

// The leads' id range cut into `parts` consecutive ranges, the last one longest.
std::vector<IdRange> split_ids(IdRange all, std::int64_t parts) {
  const std::int64_t size = all.last >= all.first ? (all.last - all.first) / parts + 1 : 0;
  std::vector<IdRange> ranges;
  for (std::int64_t k = 0; k < parts; ++k) {
    const std::int64_t first = all.first + k * size;
    ranges.push_back({first, k + 1 == parts ? all.last : first + size - 1});
  }
  return ranges;
}

void take_minutes(ResponseMinutes part, ResponseMinutes& into) {
  for (auto& [id, values] : part) {
    std::vector<std::int64_t>& kept = into[id];
    kept.insert(kept.end(), values.begin(), values.end());
  }
}

// `read` over each of `ranges`, every range but the first beside `conn` when
// `beside` gives readers, the parts joined by `take(part, into)` in no
// particular order.
template <class T, class Range, class Read, class Take>
db::Result<T> read_in_ranges(db::Connection& conn, const Period& p, db::BesideReaders* beside,
                             const std::vector<Range>& ranges, Read read, Take take) {
  std::vector<std::unique_ptr<db::ReadBeside<T>>> others;
  for (std::size_t k = 1; k < ranges.size(); ++k)
    others.push_back(std::make_unique<db::ReadBeside<T>>(
        beside, [p, read, range = ranges[k]](db::Connection& own) { return read(own, p, range); }));
  T all = CRM_TRY(read(conn, p, ranges[0]));
  for (auto& other : others) take(CRM_TRY(other->get(conn)), all);
  return all;
}

// `read` over each of `parts` parts of the leads' id range (one for one user).
template <class T, class Read, class Take>
db::Result<T> read_in_parts(db::Connection& conn, const Period& p, db::BesideReaders* beside, std::int64_t parts,
                            Read read, Take take) {
  const Json bounds = CRM_TRY(db::query_one(conn, kLeadIds));
  const std::vector<IdRange> ranges = split_ids({member(bounds, "first"), member(bounds, "last")}, p.user ? 1 : parts);
  return read_in_ranges<T>(conn, p, beside, ranges, read, take);
}

// The median does not depend on the order the minutes come in.
db::Result<ResponseMinutes> read_all_response_minutes(db::Connection& conn, const Period& p,
                                                      db::BesideReaders* beside) {
  return read_in_parts<ResponseMinutes>(conn, p, beside, kFirstContactParts, &read_response_minutes, &take_minutes);
}

// Days from `first` up to, not including, `end`, as the kept touches name them.
struct DayRange {
  std::string first;
  std::string end;
};

// The smallest text after `day`: every text up to `day` sorts before it and
// every later one after it, so "days before it" means "days up to `day`".
std::string after(std::string_view day) { return std::string(day) + '\0'; }

// The period's days (the first ten characters of each end) cut into `parts`
// consecutive ranges at days spread evenly over the period; one range when
// the ends are not instants.
std::vector<DayRange> split_days(const Period& p, std::int64_t parts) {
  const std::string first = p.from.substr(0, 10), end = after(p.to.substr(0, 10));
  const auto from = db::parse_instant(p.from), to = db::parse_instant(p.to);
  std::vector<DayRange> ranges;
  std::string start = first;
  for (std::int64_t k = 1; from && to && *to > *from && k < parts; ++k) {
    std::string cut = db::format_instant(*from + (*to - *from) / parts * k).substr(0, 10);
    if (cut <= start || cut >= end) continue;
    ranges.push_back({start, cut});
    start = std::move(cut);
  }
  ranges.push_back({start, end});
  return ranges;
}

// The owned leads their owner touched since the period began: those whose
// latest touch lies in the period, counted by owner, and the late ones
// (touched again at or after its end) with their owners, by lead id.
struct OwnerTouches {
  Figures handled;
  std::vector<std::pair<std::int64_t, std::int64_t>> late;

  // Where the late lead is among `late`; none for a lead that is not late.
  std::optional<std::size_t> late_slot(std::int64_t lead) const {
    const auto found =
        std::lower_bound(late.begin(), late.end(), std::pair(lead, std::numeric_limits<std::int64_t>::min()));
    if (found == late.end() || found->first != lead) return std::nullopt;
    return static_cast<std::size_t>(found - late.begin());
  }
};

db::Result<OwnerTouches> read_owner_touches(db::Connection& conn, const Period& p) {
  OwnerTouches touches;
  CRM_TRY(db::for_each_row(conn, kOwnerTouchesSince, {p.from, p.to, p.user}, [&](const db::RowView& row) {
    const auto lead = row.integer(0), owner = row.integer(1);
    if (!lead || !owner) return;
    if (row.integer(2).value_or(0) != 0)
      touches.late.emplace_back(*lead, *owner);
    else
      ++touches.handled[*owner].leads_handled;
  }));
  std::sort(touches.late.begin(), touches.late.end());
  return touches;
}

// Which late leads (by their place among them) their owner touched on the days given.
using Touched = std::vector<bool>;

db::Result<Touched> read_touches(db::Connection& conn, const Period& p, const OwnerTouches& touches,
                                 const DayRange& days) {
  Touched touched(touches.late.size(), false);
  CRM_TRY(db::for_each_row(conn, kTouches, {p.from, p.to, days.first, days.end}, [&](const db::RowView& row) {
    const auto user = row.integer(0), lead = row.integer(1);
    if (!user || !lead) return;
    if (const auto slot = touches.late_slot(*lead); slot && touches.late[*slot].second == *user) touched[*slot] = true;
  }));
  return touched;
}

void take_touched(const Touched& part, Touched& touched) {
  for (std::size_t slot = 0; slot < touched.size(); ++slot)
    if (part[slot]) touched[slot] = true;
}

// The late leads touched in the period, from the period's kept touch days:
// each counted once, however many days its owner touched it.
db::Result<Figures> late_leads_from_days(db::Connection& conn, const Period& p, const OwnerTouches& touches,
                                         db::BesideReaders* beside) {
  const Touched touched = CRM_TRY(read_in_ranges<Touched>(
      conn, p, beside, split_days(p, p.user ? 1 : kLateParts),
      [&touches](db::Connection& own, const Period& period, const DayRange& days) {
        return read_touches(own, period, touches, days);
      },
      &take_touched));
  Figures figures;
  for (std::size_t slot = 0; slot < touched.size(); ++slot)
    if (touched[slot]) ++figures[touches.late[slot].second].leads_handled;
  return figures;
}

db::Result<Figures> read_late_leads(db::Connection& conn, const Period& p, IdRange ids) {
  Figures figures;
  CRM_TRY(db::for_each_row(conn, kLateLeadsTouched, {p.from, p.to, p.user, ids.first, ids.last},
                           [&](const db::RowView& row) {
                             if (const auto id = row.integer(0)) ++figures[*id].leads_handled;
                           }));
  return figures;
}

void take_leads_handled(const Figures& apart, Figures& figures) {
  for (const auto& [id, m] : apart) figures[id].leads_handled += m.leads_handled;
}

// The late leads touched in the period, from each one's rows, in parts of their ids.
db::Result<Figures> late_leads_from_rows(db::Connection& conn, const Period& p, const OwnerTouches& touches,
                                         db::BesideReaders* beside) {
  const IdRange ids{touches.late.front().first, touches.late.back().first};
  return read_in_ranges<Figures>(conn, p, beside, split_ids(ids, p.user ? 1 : kLateParts), &read_late_leads,
                                 &take_leads_handled);
}

// The owned leads each owner (or the one user) touched in the period: those
// whose latest touch lies in it, and the late ones asked either of the
// period's kept touch days or of their own rows, whichever reads less.
db::Result<Figures> read_all_leads_handled(db::Connection& conn, const Period& p, db::BesideReaders* beside) {
  OwnerTouches touches = CRM_TRY(read_owner_touches(conn, p));
  if (touches.late.empty()) return std::move(touches.handled);
  const std::int64_t most_days = static_cast<std::int64_t>(touches.late.size()) * kTouchDaysPerLateLead;
  const std::int64_t days =
      CRM_TRY(db::query_i64(conn, kTouchDaysUpTo, {p.from.substr(0, 10), after(p.to.substr(0, 10)), most_days + 1}));
  const Figures late = CRM_TRY(days <= most_days ? late_leads_from_days(conn, p, touches, beside)
                                                 : late_leads_from_rows(conn, p, touches, beside));
  take_leads_handled(late, touches.handled);
  return std::move(touches.handled);
}

void take_first_responses(ResponseMinutes minutes, Figures& figures) {
  for (auto& [id, values] : minutes) {
    AgentMetrics& m = figures[id];
    m.response_samples = static_cast<std::int64_t>(values.size());
    m.response_minutes = median_minutes(std::move(values));
  }
}

void take_known_responses(const Figures& responses, Figures& figures) {
  for (const auto& [id, known] : responses) {
    AgentMetrics& m = figures[id];
    m.response_samples = known.response_samples;
    m.response_minutes = known.response_minutes;
  }
}

db::Result<PeriodFigures> read_calls_apart(db::Connection& conn, const Period& p) {
  PeriodFigures calls;
  calls.best_calls = CRM_TRY(read_calls(conn, p, calls.by_user));
  return calls;
}

db::Result<void> read_messages(db::Connection& conn, const Period& p, Figures& figures) {
  const KeptDays d = kept_days(p.from, p.to);
  return for_each_user(conn, kMessages, {p.from, p.to, p.user, d.first_day, d.last_day, d.first_end, d.last_start},
                       figures, [](const Json& row, AgentMetrics& m) { m.messages = member(row, "n"); });
}

void take_messages(const Figures& apart, Figures& figures) {
  for (const auto& [id, m] : apart) figures[id].messages = m.messages;
}

// The figures of every user the period concerns; a user who is not among them
// has none and scores as idle. Every read but the short ones (enrolments and
// follow-ups) is made beside the caller's connection when `beside` gives
// readers, the longest (first contacts and leads handled) in parts at once;
// without readers they run one after another in the order they are taken.
db::Result<PeriodFigures> read_period_figures(db::Connection& conn, const Period& p, db::BesideReaders* beside) {
  db::ReadBeside<PeriodFigures> calls(beside, [p](db::Connection& own) { return read_calls_apart(own, p); });
  db::ReadBeside<Figures> messages(beside, [p](db::Connection& own) { return read_apart(own, p, &read_messages); });
  std::optional<db::ReadBeside<ResponseMinutes>> responses;
  if (!p.responses)
    responses.emplace(beside, [p, beside](db::Connection& own) { return read_all_response_minutes(own, p, beside); });
  db::ReadBeside<Figures> handled(beside,
                                  [p, beside](db::Connection& own) { return read_all_leads_handled(own, p, beside); });
  db::ReadBeside<Figures> reviewed(beside,
                                   [p](db::Connection& own) { return read_apart(own, p, &read_reviewed_calls); });
  PeriodFigures out = CRM_TRY(calls.get(conn));
  Figures& figures = out.by_user;
  take_messages(CRM_TRY(messages.get(conn)), figures);
  CRM_TRY(for_each_user(conn, kEnrolments, {p.from, p.to, p.user}, figures, [](const Json& row, AgentMetrics& m) {
    m.enrolled = member(row, "enrolled");
    m.revenue = member(row, "revenue");
  }));
  CRM_TRY(for_each_user(conn, kTasksDone, {p.from, p.to, p.user}, figures,
                        [](const Json& row, AgentMetrics& m) { m.tasks_done = member(row, "n"); }));
  CRM_TRY(for_each_user(conn, kTasksOverdue, {p.now, p.user}, figures,
                        [](const Json& row, AgentMetrics& m) { m.tasks_overdue = member(row, "n"); }));
  take_leads_handled(CRM_TRY(handled.get(conn)), figures);
  take_reviews(CRM_TRY(reviewed.get(conn)), figures);
  if (responses)
    take_first_responses(CRM_TRY(responses->get(conn)), figures);
  else
    take_known_responses(*p.responses, figures);
  for (auto& [id, m] : figures) m.conversion = percent(m.enrolled, std::max(m.enrolled, m.leads_handled));
  return out;
}

AgentMetrics figures_of(const Figures& figures, std::int64_t user_id) {
  const auto found = figures.find(user_id);
  return found == figures.end() ? AgentMetrics{} : found->second;
}

// 0.15 within five minutes, falling in a straight line to nothing at an hour;
// a little over half of it when the period brought the user no new lead.
double response_part(const AgentMetrics& m) {
  if (m.response_samples == 0) return 0.09;
  if (m.response_minutes <= 5) return 0.15;
  if (m.response_minutes >= 60) return 0.0;
  return (1.0 - static_cast<double>(m.response_minutes - 5) / 55.0) * 0.15;
}

}  // namespace

KeptDays kept_days(const std::string& from, const std::string& to) {
  KeptDays days{from.substr(0, 10), to.substr(0, 10), "", ""};
  // Every text below the first day with its last character moved one up
  // has the first day's first ten characters, or fewer.
  std::string past_first_day = days.first_day;
  if (!past_first_day.empty()) ++past_first_day.back();
  days.first_end = std::min(to, past_first_day);
  days.last_start = std::max(days.last_day, days.first_end);
  return days;
}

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
  const std::string now = db::now_iso();
  const PeriodFigures period = CRM_TRY(read_period_figures(conn, Period{from, to, now, user_id}, nullptr));
  return figures_of(period.by_user, user_id);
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
  return std::clamp<std::int64_t>(db::round_whole(s * 100.0), 0, 100);
}

db::Result<PeriodScorer> PeriodScorer::start(db::Connection& conn, std::int64_t days, std::int64_t now,
                                             db::BesideReaders* beside) {
  PeriodScorer scorer;
  scorer.days_ = std::clamp<std::int64_t>(days, 1, kLongestPeriodDays);
  scorer.from_ = db::format_instant(now - scorer.days_ * kDaySeconds);
  scorer.to_ = db::format_instant(now);
  // The period ends at the instant late follow-ups are counted at.
  PeriodFigures period =
      CRM_TRY(read_period_figures(conn, Period{scorer.from_, scorer.to_, scorer.to_, std::nullopt}, beside));
  scorer.figures_ = std::move(period.by_user);
  scorer.best_calls_ = period.best_calls;
  return scorer;
}

db::Result<OwnerScore> PeriodScorer::score(db::Connection& conn, std::int64_t user_id) const {
  const std::int64_t goal = read_whole(CRM_TRY(db::query_value(conn, kCallGoal, {user_id})));
  const AgentMetrics metrics = figures_of(figures_, user_id);
  const std::int64_t score = agent_score(metrics, days_, goal, best_calls_);
  if (nothing_to_grade(metrics)) return OwnerScore{score, std::nullopt};
  return OwnerScore{score, score_grade(score)};
}

AgentMetrics TeamFigures::of(std::int64_t user_id) const { return figures_of(by_user, user_id); }

db::Result<TeamFigures> team_figures(db::Connection& conn, const std::string& from, const std::string& to,
                                     const std::string& now, db::BesideReaders* beside, const TeamFigures* responses) {
  const Period period_read{from, to, now, std::nullopt, responses ? &responses->by_user : nullptr};
  PeriodFigures period = CRM_TRY(read_period_figures(conn, period_read, beside));
  return TeamFigures{std::move(period.by_user), period.best_calls};
}

db::Result<TeamFigures> first_responses(db::Connection& conn, const std::string& from, const std::string& to,
                                        std::optional<std::int64_t> user, db::BesideReaders* beside) {
  TeamFigures figures;
  take_first_responses(CRM_TRY(read_all_response_minutes(conn, Period{from, to, to, user}, beside)), figures.by_user);
  return figures;
}

db::Result<std::int64_t> finished_calls(db::Connection& conn, const std::string& from, const std::string& to) {
  const KeptDays d = kept_days(from, to);
  return db::query_i64(conn, kTeamCalls, {from, to, d.first_day, d.last_day, d.first_end, d.last_start});
}

db::Result<std::int64_t> sent_messages(db::Connection& conn, const std::string& from, const std::string& to) {
  const KeptDays d = kept_days(from, to);
  return db::query_i64(conn, kTeamMessages, {from, to, d.first_day, d.last_day, d.first_end, d.last_start});
}

db::Result<std::int64_t> most_finished_calls(db::Connection& conn, const std::string& from, const std::string& to) {
  Figures scratch;
  return read_calls(conn, Period{from, to, to, std::nullopt}, scratch);
}

db::Result<OwnerScore> owner_score(db::Connection& conn, std::int64_t user_id, std::int64_t days) {
  // One reading of the clock for both ends, so the period is exactly `days` days long.
  const PeriodScorer scorer = CRM_TRY(PeriodScorer::start(conn, days, db::now_seconds()));
  return scorer.score(conn, user_id);
}

}  // namespace lumoai
