// The reports: today's dashboard and the overview of a period. Internal to
// src/insight; the dispatcher reaches them through report_today and
// report_overview (insight.hpp).
//
// The overview reads every stage, every lead, the whole stage history and the
// calls and messages of the period into a compact in-memory model, rebuilds
// each lead's journey through the pipeline once, and every section of the
// reply is computed from that model. Nothing is stored between requests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/app.hpp"
#include "db/beside.hpp"
#include "db/connection.hpp"

namespace insight {

// ---- Figures ------------------------------------------------------------------

// Rounds half away from zero to a whole number, saturating at the 64-bit ends.
// round(value x 10) / 10, halves away from zero.
double round_tenth(double value);
// 0 when `base` is below 1, else round_tenth(min(part / base x 100, 100)).
double capped_percentage(std::int64_t part, std::int64_t base);
// Sums and products of so'm that saturate instead of overflowing.
std::int64_t add_saturating(std::int64_t a, std::int64_t b);
std::int64_t multiply_saturating(std::int64_t a, std::int64_t b);
// "1 lead", "0 leads", "3 leads".
std::string count_phrase(std::int64_t n, std::string_view singular, std::string_view plural);

// ---- Today's dashboard --------------------------------------------------------

// report_today (insight.hpp) builds the day's figures, the head of the call
// queue, the follow-ups due, the newest leads, the waiting families, the user's
// recent work and one tip.

// ---- The overview's period ----------------------------------------------------

// The report's period: D local days ending today, and the D days before.
struct Period {
  std::int64_t days = 30;      // D
  std::int64_t now = 0;        // the instant of the request
  std::int64_t start_day = 0;  // local day number of the current period's first day
  std::int64_t prev_start_day = 0;
  std::int64_t since = 0;       // the instant the current period begins
  std::int64_t prev_since = 0;  // the instant the previous period begins

  // The day slot of an instant: 0..D-1 the previous period, D..2D-1 the
  // current one; none outside both.
  std::optional<std::int64_t> slot(std::int64_t instant) const;
  bool in_current(std::int64_t instant) const;
};

Period make_period(std::int64_t days, std::int64_t now);
// `days` read from the arguments: whole numbers clamped to 1..366; anything else 30.
std::int64_t overview_days(const db::Json& args);
// "2026-12-08" for a local day number.
std::string local_date_text(std::int64_t day);

// The optional owner filter of the overview.
struct OwnerFilter {
  bool active = false;
  std::optional<std::int64_t> owner;  // none while active: a number that owns nothing

  bool admits(const std::optional<std::int64_t>& lead_owner) const {
    return !active || (owner && lead_owner && *owner == *lead_owner);
  }
};
OwnerFilter overview_owner_filter(const db::Json& args);

// ---- The overview's model ------------------------------------------------------

enum class StageKind { open, won, other };

struct OverviewStage {
  std::int64_t id = 0;
  std::int64_t position = 0;
  std::int64_t probability = 0;
  std::string key, name, kind, color;
  StageKind kind_class = StageKind::other;
};

// Maps the texts and ids that name a stage to its index in the ordered list.
struct StageTables {
  std::unordered_map<std::string, std::size_t> by_text;  // trimmed, lower-cased name or key
  std::unordered_map<std::int64_t, std::size_t> by_id;
};
StageTables build_stage_tables(const std::vector<OverviewStage>& stages);
// The stage a stage-history `meta` names: the first of `members` whose value is
// a known text or a known id; none when none resolves.
std::optional<std::size_t> resolve_stage_ref(const db::Json& meta, const StageTables& tables,
                                             std::span<const std::string_view> members);

struct JourneyStep {
  std::int64_t at = 0;
  std::uint32_t stage = 0;
};

struct OverviewLead {
  std::int64_t id = 0;
  std::optional<std::int64_t> owner_id, source_id, course_id;
  std::optional<std::string> lost_reason;  // trimmed, never empty
  std::int64_t value = 0;
  std::int64_t months = 1;
  std::uint32_t stage = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> first_contact;
  std::vector<JourneyStep> journey;  // never empty; the last step is the current stage
};

// A stage move as the history records it, already resolved to stage indexes.
struct StageHop {
  std::optional<std::uint32_t> from;
  std::uint32_t to = 0;
  std::int64_t at = 0;
};

// The journey of a lead from its creation, its recorded moves and its current
// stage (the stage history may be missing or incomplete).
std::vector<JourneyStep> build_journey(std::int64_t created_at, std::uint32_t current,
                                       std::optional<std::int64_t> stage_changed_at, const StageHop* hops,
                                       std::size_t hop_count);

struct OverviewModel {
  Period period;
  OwnerFilter filter;
  std::vector<OverviewStage> stages;
  std::deque<OverviewLead> leads;  // every usable lead, by id

  bool is_kind(std::uint32_t stage, StageKind kind) const { return stages[stage].kind_class == kind; }
};

// Which leads the model holds: every one, or only those the owner filter
// admits, for figures that never count the others (not the leaderboard).
enum class ModelLeads { every, admitted };
// Reads the stages, the stage history and the leads. Errors: "invalid: This
// workspace has no pipeline stages yet." without stages; a failing statement's text.
// When `beside` gives a reader, part of it is read on that reader beside `conn`.
db::Result<OverviewModel> load_overview_model(db::Connection& conn, const Period& period, const OwnerFilter& filter,
                                              db::BesideReaders* beside = nullptr,
                                              ModelLeads which = ModelLeads::every);

// ---- KPIs and series -------------------------------------------------------------

db::Json kpi_with_trend(db::Json value, db::Json previous, db::Json spark);
// value = the current period's sum, previous = the previous period's, spark = the current slots.
db::Json series_kpi(const std::vector<std::int64_t>& series, std::int64_t days);
// The middle of a sorted copy; the two middles' mean to one decimal; 0 when empty.
double median(std::vector<std::int64_t> values);

// What the calls and messages of the current period add to the report.
struct HeatCell {
  std::int64_t calls = 0;
  std::int64_t answered = 0;
};
struct PeriodTraffic {
  std::vector<std::int64_t> calls;                                  // D counters, current period
  std::vector<std::int64_t> messages;                               // D counters, current period
  std::unordered_map<std::int64_t, std::int64_t> outbound_by_user;  // whatever the owner filter
  std::vector<HeatCell> heat;                                       // 7 weekdays x 12 hours (9..20)
};
// Every lead row (usable or not) with its owner, by id: calls and messages
// count only on leads that exist. Asked once for each call and message of
// the period (half a million in a busy year, in no order of lead), so each
// lead's owner is a two-byte place in the few owners' list, in a vector
// indexed by id (lead ids being row ids, dense from the first to the last)
// that stays in the processor's cache. A range with far more gaps than leads
// (ids given by hand), or more owners than two bytes count, keeps the leads
// sorted by id instead, so that memory follows the leads, not the ids.
class LeadOwners {
 public:
  static db::Result<LeadOwners> read(db::Connection& conn);
  // The owner of an existing lead; the outer none when no such lead exists.
  std::optional<std::optional<std::int64_t>> of(std::int64_t lead_id) const;

 private:
  using Owned = std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>;
  explicit LeadOwners(Owned owners);

  Owned m_sorted;                      // (id, owner) by id, when the ids are sparse
  std::int64_t m_first = 0;            // the smallest id, when dense
  std::vector<std::uint16_t> m_dense;  // by id - m_first: kNoLead, kNoOwner or kFirstOwner + place in m_owners
  std::vector<std::int64_t> m_owners;  // the owners' ids, when dense
};
// Reads the leads' owners and the calls and messages of the period; it needs
// nothing of the model, so it can be read beside it.
db::Result<PeriodTraffic> read_period_traffic(db::Connection& conn, const Period& period, const OwnerFilter& filter);

// {kpis, series} members of the reply.
struct KpisAndSeries {
  db::Json kpis;
  db::Json series;
};
KpisAndSeries build_kpis_and_series(const OverviewModel& model, const PeriodTraffic& traffic);

// ---- Breakdowns ------------------------------------------------------------------

// The assistant's score of one agent over the last `days` days.
struct AgentScore {
  std::int64_t score = 0;
  std::optional<std::string> grade;  // none for an agent with nothing to grade
};
using AgentScorer =
    std::function<db::Result<AgentScore>(db::Connection& conn, std::int64_t user_id, std::int64_t days)>;

db::Json build_funnel(const OverviewModel& model);
db::Json build_heatmap(const PeriodTraffic& traffic);
db::Json build_forecast(const OverviewModel& model);

// The sources, courses, leaderboard and lost reasons, from one pass over the leads.
struct Breakdowns {
  db::Json sources, courses, leaderboard, lost_reasons;
};
db::Result<Breakdowns> build_breakdowns(db::Connection& conn, const OverviewModel& model, const PeriodTraffic& traffic,
                                        const AgentScorer& scorer);

// The stays behind a stage's average: (instant the stay ended, days) pairs.
using Stays = std::vector<std::pair<std::int64_t, double>>;
std::vector<double> values_since(const Stays& stays, std::int64_t since);
std::optional<double> average_stay_days(const Stays& stays, std::int64_t since);
inline constexpr std::string_view kNoReasonGiven = "No reason given";

double forecast_expected_enrolments(const OverviewModel& model);
std::int64_t forecast_expected_revenue(const OverviewModel& model);
std::int64_t forecast_best_case(const OverviewModel& model);
std::int64_t forecast_committed(const OverviewModel& model);

// `reports.overview` with the agents scored by `scorer`.
db::Result<db::Json> report_overview_with(const std::optional<db::Json>& user, db::Connection& conn,
                                          const db::Json& args, const AgentScorer& scorer,
                                          db::BesideReaders* beside = nullptr);

}  // namespace insight
