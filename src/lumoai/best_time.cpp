// When a family picks up: the best two-hour window of answered calls on the
// centre's clock, for one lead or for the whole desk, and whether the lead's
// answered calls fall mostly on weekends.
#include <algorithm>
#include <array>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/thread_safety.hpp"
#include "lumoai/lead_intel.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai::intel {
namespace {

constexpr std::int64_t kFirstWindowHour = 8;
constexpr std::int64_t kLastWindowHour = 20;
constexpr std::int64_t kDeskDays = 90;
constexpr std::string_view kFallback = "Weekdays 18:00\u201320:00";

const std::string kLeadCalls = "SELECT started_at, " + any_of("outcome", ANSWERED_OUTCOMES) +
                               " FROM calls WHERE lead_id = ?1 AND outcome IS NOT NULL";
const std::string kDeskCalls = "SELECT started_at, outcome IN " + std::string(ANSWERED_OUTCOMES) +
                               " FROM calls WHERE outcome IS NOT NULL AND started_at >= ?1";

struct HourCounts {
  std::array<std::int64_t, 24> calls{};
  std::array<std::int64_t, 24> answered{};
  std::int64_t total = 0;
  std::int64_t total_answered = 0;

  void add(std::int64_t unix_seconds, bool was_answered) {
    const auto hour = static_cast<std::size_t>(db::centre_second_of_day(unix_seconds) / 3600);
    ++calls[hour];
    ++total;
    if (!was_answered) return;
    ++answered[hour];
    ++total_answered;
  }
};

enum class Scope { lead, desk };

std::int64_t percent(std::int64_t part, std::int64_t whole) {
  if (whole <= 0) return 0;
  return (200 * part + whole) / (2 * whole);  // half away from zero for non-negative values
}

// Whether window a beats window b: more answered calls for one lead, a higher
// answered share for the desk (compared without division).
bool better(Scope scope, std::int64_t answered_a, std::int64_t calls_a, std::int64_t answered_b, std::int64_t calls_b) {
  if (scope == Scope::lead) return answered_a > answered_b;
  return answered_a * calls_b > answered_b * calls_a;
}

std::optional<BestHour> best_window(const HourCounts& counts, Scope scope) {
  if (counts.total_answered == 0) return std::nullopt;
  const std::int64_t least = scope == Scope::lead ? 1 : std::clamp<std::int64_t>(counts.total / 20, 3, 12);
  std::optional<BestHour> best;
  std::int64_t best_answered = 0;
  for (std::int64_t h = kFirstWindowHour; h <= kLastWindowHour; ++h) {
    const auto at = static_cast<std::size_t>(h);
    const std::int64_t calls = counts.calls[at] + counts.calls[at + 1];
    const std::int64_t answered = counts.answered[at] + counts.answered[at + 1];
    if (calls < least || answered == 0) continue;
    if (best && !better(scope, answered, calls, best_answered, best->calls)) continue;
    best = BestHour{h, percent(answered, calls), calls, percent(counts.total_answered, counts.total)};
    best_answered = answered;
  }
  return best;
}

bool on_weekend(std::int64_t unix_seconds) {
  // Day 0, 1970-01-01, was a Thursday: weekday 3 when Monday is 0.
  const std::int64_t day = db::centre_day(unix_seconds);
  const std::int64_t weekday = ((day % 7) + 7 + 3) % 7;
  return weekday >= 5;
}

// A lead's finished calls, read once: their hours, and how many of the
// answered ones there are and fell on a weekend.
struct LeadCalls {
  HourCounts counts;
  std::int64_t answered = 0;  // every answered call, a start that cannot be read included
  std::int64_t weekend = 0;
};

db::Result<LeadCalls> lead_calls(db::Connection& conn, std::int64_t lead_id) {
  LeadCalls calls;
  CRM_TRY(db::for_each_row(conn, kLeadCalls, {lead_id}, [&calls](const db::RowView& row) {
    const auto text = row.text(0);
    const auto at = text ? db::parse_instant(*text) : std::nullopt;
    const bool answered = row.integer(1).value_or(0) != 0;
    if (at) calls.counts.add(*at, answered);
    if (!answered) return;
    ++calls.answered;
    if (at && on_weekend(*at)) ++calls.weekend;
  }));
  return calls;
}

std::string_view day_type(const LeadCalls& calls) {
  return calls.weekend > 0 && 2 * calls.weekend > calls.answered ? "Weekends" : "Weekdays";
}

// The desk's best window for leads without answered calls of their own reads
// every call of the last 90 days (150,000 on a large centre, some 40 ms): kept
// for ten minutes per workspace file while no call is added. An outcome set on
// an existing call shows within those ten minutes; a window over 90 days
// barely moves with one call. Workspaces in memory are read afresh each time.
class DeskWindowCache {
 public:
  struct Key {
    std::string file;
    std::int64_t last_call = 0;
    std::int64_t period = 0;
    bool operator==(const Key&) const = default;
  };

  std::optional<std::optional<BestHour>> find(const Key& key) {
    db::MutexLock hold(m_mutex);
    if (!m_best || !(m_key == key)) return std::nullopt;
    return *m_best;
  }
  void keep(Key key, std::optional<BestHour> best) {
    db::MutexLock hold(m_mutex);
    m_key = std::move(key);
    m_best = best;
  }

 private:
  db::Mutex m_mutex;
  Key m_key CRM_GUARDED_BY(m_mutex);
  std::optional<std::optional<BestHour>> m_best CRM_GUARDED_BY(m_mutex);
};

DeskWindowCache& desk_window_cache() {
  static DeskWindowCache cache;
  return cache;
}

constexpr std::string_view kWorkspaceFile = "SELECT file FROM pragma_database_list WHERE name = 'main'";
constexpr std::string_view kLastCall = "SELECT COALESCE(MAX(id), 0) FROM calls";
constexpr std::int64_t kDeskWindowSeconds = 600;

}  // namespace

db::Result<std::optional<BestHour>> desk_best_window(db::Connection& conn) {
  const std::string file = CRM_TRY(db::query_text(conn, kWorkspaceFile)).value_or("");
  if (file.empty()) return answer_rate_by_hour(conn, std::nullopt);
  // Read before the key's braces: a return from inside them would leave the copied name unfreed.
  const std::int64_t last_call = CRM_TRY(db::query_i64(conn, kLastCall));
  DeskWindowCache::Key key{file, last_call, db::now_seconds() / kDeskWindowSeconds};
  if (auto kept = desk_window_cache().find(key)) return *kept;
  const std::optional<BestHour> best = CRM_TRY(answer_rate_by_hour(conn, std::nullopt));
  desk_window_cache().keep(std::move(key), best);
  return best;
}

db::Result<std::optional<BestHour>> answer_rate_by_hour(db::Connection& conn, std::optional<std::int64_t> lead_id) {
  if (lead_id) return best_window(CRM_TRY(lead_calls(conn, *lead_id)).counts, Scope::lead);
  HourCounts counts;
  const std::string since = db::format_instant(db::now_seconds() - kDeskDays * db::kDaySeconds);
  CRM_TRY(db::for_each_row(conn, kDeskCalls, {since}, [&counts](const db::RowView& row) {
    const auto text = row.text(0);
    const auto at = text ? db::parse_instant(*text) : std::nullopt;
    if (at) counts.add(*at, row.integer(1).value_or(0) != 0);
  }));
  return best_window(counts, Scope::desk);
}

db::Result<std::string> best_time_to_call(db::Connection& conn, std::int64_t lead_id) {
  const LeadCalls calls = CRM_TRY(lead_calls(conn, lead_id));
  if (const auto own = best_window(calls.counts, Scope::lead))
    return std::string(day_type(calls)) + " " + hour_window(own->hour);
  if (const auto desk = CRM_TRY(desk_best_window(conn))) return "Weekdays " + hour_window(desk->hour);
  return std::string(kFallback);
}

}  // namespace lumoai::intel
