// The overview's eight KPIs and its daily series, bucketed by the centre's
// local day, and the calls and messages of the current period.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "insight/centre_day.hpp"
#include "insight/reports.hpp"

namespace insight {
namespace {

using db::Json;

// The order by id matters: LeadOwners takes its id range from the first and last rows, and
// searches the rows by bisection when it keeps them as a list.
constexpr std::string_view kLeadOwners = "SELECT id, owner_id FROM leads ORDER BY id";
constexpr std::string_view kPeriodCalls = R"sql(
  SELECT lead_id, started_at, outcome, direction, user_id FROM calls
  WHERE outcome IS NOT NULL AND started_at >= ?1)sql";
// The same COALESCE selects the row and is returned as its instant, so a message without sent_at
// is both filtered and bucketed by created_at.
constexpr std::string_view kPeriodMessages = R"sql(
  SELECT lead_id, COALESCE(sent_at, created_at) FROM messages
  WHERE direction = 'out' AND status NOT IN ('queued', 'failed') AND COALESCE(sent_at, created_at) >= ?1)sql";

constexpr std::int64_t kFirstHeatHour = 9;
constexpr std::int64_t kLastHeatHour = 20;
// Both end hours count, so this is 20 - 9 + 1 = 12 columns per weekday, and a call at 20:59 still
// lands in the last one.
constexpr std::int64_t kHeatHours = kLastHeatHour - kFirstHeatHour + 1;

// An absent outcome differs from all three texts and so counts as reached; kPeriodCalls leaves out
// the rows where it is null.
bool reached_family(std::optional<std::string_view> outcome) {
  return !(outcome == "busy" || outcome == "wrong_number" || outcome == "no_answer");
}

// Monday is 0: day 0 gives 3. The second modulo keeps days before 1970 in range, as day -4 gives
// (-1 + 7) % 7 = 6, a Sunday.
std::int64_t weekday_of(std::int64_t day) { return ((day + 3) % 7 + 7) % 7; }  // 1970-01-01 was a Thursday

void count_heat(PeriodTraffic& traffic, std::int64_t started, std::optional<std::string_view> outcome) {
  const std::int64_t hour = db::centre_second_of_day(started) / 3600;
  if (hour < kFirstHeatHour || hour > kLastHeatHour) return;
  // Cells lie weekday by weekday, 12 hours each: a Tuesday call at 14:xx goes to 1 * 12 + 5 = 17.
  // The hour check above keeps the index within the 7 * kHeatHours cells that read_period_traffic
  // allocates.
  HeatCell& cell = traffic.heat[weekday_of(db::centre_day(started)) * kHeatHours + (hour - kFirstHeatHour)];
  ++cell.calls;
  if (reached_family(outcome)) ++cell.answered;
}

// The day series of the filtered leads, 2D slots each.
struct DaySeries {
  // Slots [0, days) are the previous period and [days, 2 * days) the current one, in the numbering
  // of Period::slot.
  std::vector<std::int64_t> new_leads, contacted, trials, enrolled, revenue;
  std::vector<std::vector<std::int64_t>> response_minutes;

  explicit DaySeries(std::int64_t days)
      : new_leads(2 * days),
        contacted(2 * days),
        trials(2 * days),
        enrolled(2 * days),
        revenue(2 * days),
        response_minutes(2 * days) {}
};

// The stages whose first step a KPI counts: a trial lesson, an enrolment.
struct CountedStages {
  // Indexed by stage index, the same number a JourneyStep carries, so both must have one entry per
  // stage of the model.
  std::vector<bool> trial, won;

  explicit CountedStages(const OverviewModel& model) : trial(model.stages.size()), won(model.stages.size()) {
    for (std::size_t i = 0; i < model.stages.size(); ++i) {
      trial[i] = model.stages[i].key == "trial";
      won[i] = model.stages[i].kind_class == StageKind::won;
    }
  }
};

// Gives the earliest matching step in journey order, so a lead that enters a stage twice counts
// once, on its first entry. The pointer refers into the lead's journey and lives no longer than
// it.
const JourneyStep* first_step(const OverviewLead& lead, const std::vector<bool>& wanted) {
  for (const JourneyStep& step : lead.journey)
    if (wanted[step.stage]) return &step;
  return nullptr;
}

void add_lead(DaySeries& series, const OverviewModel& model, const CountedStages& counted, const OverviewLead& lead) {
  const Period& p = model.period;
  // Each event is slotted by its own instant: a lead created before both periods adds nothing to
  // new_leads but can still count as contacted, trial or enrolled.
  const auto created = p.slot(lead.created_at);
  if (created) ++series.new_leads[*created];
  if (lead.first_contact) {
    if (const auto contacted = p.slot(*lead.first_contact)) ++series.contacted[*contacted];
    // The wait is filed under the day the lead came in, not the day it was contacted, in whole
    // minutes: 119 seconds give 1. A contact earlier than the creation gives no wait.
    if (created && *lead.first_contact >= lead.created_at)
      series.response_minutes[*created].push_back((*lead.first_contact - lead.created_at) / 60);
  }
  const auto trial = first_step(lead, counted.trial);
  if (trial)
    if (const auto slot = p.slot(trial->at)) ++series.trials[*slot];
  const auto won = first_step(lead, counted.won);
  if (won)
    if (const auto slot = p.slot(won->at)) {
      ++series.enrolled[*slot];
      // Revenue is booked in full on the day of the first won step, months times value, and clamps
      // at the integer limits instead of overflowing.
      series.revenue[*slot] = add_saturating(series.revenue[*slot], multiply_saturating(lead.months, lead.value));
    }
}

// Adds the half-open range [first, last), so neighbouring ranges share no slot.
std::int64_t sum(const std::vector<std::int64_t>& series, std::int64_t first, std::int64_t last) {
  std::int64_t total = 0;
  for (std::int64_t i = first; i < last; ++i) total = add_saturating(total, series[i]);
  return total;
}

Json conversion_kpi(const DaySeries& series, std::int64_t days) {
  Json spark = Json::array();
  for (std::int64_t d = days; d < 2 * days; ++d) {
    // Each spark point covers seven days ending on day d. Early points reach back into the
    // previous period: with 30 days, d = 30 sums slots 24 to 30. The clamp to 0 matters for
    // periods shorter than six days.
    const std::int64_t from = std::max<std::int64_t>(d - 6, 0);
    // Enrolments and new leads are counted independently, so enrolments of older leads can
    // outnumber the new ones; the cap holds the result at 100.
    spark.push_back(capped_percentage(sum(series.enrolled, from, d + 1), sum(series.new_leads, from, d + 1)));
  }
  return kpi_with_trend(capped_percentage(sum(series.enrolled, days, 2 * days), sum(series.new_leads, days, 2 * days)),
                        capped_percentage(sum(series.enrolled, 0, days), sum(series.new_leads, 0, days)),
                        std::move(spark));
}

// Pools the single waits, so that the median is taken over leads and not over daily medians.
std::vector<std::int64_t> minutes_of(const DaySeries& series, std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> all;
  for (std::int64_t i = first; i < last; ++i)
    all.insert(all.end(), series.response_minutes[i].begin(), series.response_minutes[i].end());
  return all;
}

// A median over no minutes is unknown rather than an instant answer, so it is null.
Json median_or_null(const std::vector<std::int64_t>& minutes) {
  return minutes.empty() ? Json(nullptr) : Json(median(minutes));
}

Json response_kpi(const DaySeries& series, std::int64_t days) {
  const std::vector<std::int64_t> current_minutes = minutes_of(series, days, 2 * days);
  const std::vector<std::int64_t> previous_minutes = minutes_of(series, 0, days);
  // The spark starts from the previous period's median, or from the current one's when the
  // previous has no waits. With neither it stays null throughout.
  Json carried = median_or_null(previous_minutes.empty() ? current_minutes : previous_minutes);
  Json spark = Json::array();
  for (std::int64_t d = days; d < 2 * days; ++d) {
    // A day without waits repeats the last known value, so the line neither drops to 0 nor breaks.
    if (!series.response_minutes[d].empty()) carried = median(series.response_minutes[d]);
    spark.push_back(carried);
  }
  return kpi_with_trend(median_or_null(current_minutes), median_or_null(previous_minutes), std::move(spark));
}

// The open pipeline at the end of each current-period day: a lead counts from
// its creation until its last move when it is closed, and for good while open.
Json pipeline_kpi(const OverviewModel& model) {
  const Period& p = model.period;
  std::int64_t now_value = 0, at_since = 0;
  // A difference array: a lead adds its value on its first day and takes it off after its last.
  // The extra slot takes the removal of leads that still count on the final day.
  std::vector<std::int64_t> change(p.days + 1);
  // Floor division puts instants before p.since on negative days; truncation would put the last
  // hours before it on day 0.
  const auto day_of = [&](std::int64_t instant) { return db::floor_div(instant - p.since, kDaySeconds); };
  for (const OverviewLead& lead : model.leads) {
    if (!model.filter.admits(lead.owner_id)) continue;
    const bool open = model.is_kind(lead.stage, StageKind::open);
    // The journey has at least one step, because build_journey starts it with the creation; back()
    // relies on that.
    const std::int64_t closed_at = lead.journey.back().at;
    if (open) now_value = add_saturating(now_value, lead.value);
    // The comparison value is what stood at the start of the period: leads created before it that
    // are still open or had their last move at or after it.
    if (lead.created_at < p.since && (open || closed_at >= p.since)) at_since = add_saturating(at_since, lead.value);
    // Day k ends at since + (k + 1) days; the lead counts on days [first, last].
    const std::int64_t first = std::max<std::int64_t>(day_of(lead.created_at), 0);
    // A lead closed on day 5 is gone by the end of that day, so it last counts on day 4. Created
    // on day 2 with value 100, it adds 100 at change[2] and takes it off at change[5].
    const std::int64_t last = open ? p.days - 1 : std::min<std::int64_t>(day_of(closed_at) - 1, p.days - 1);
    // Skips leads closed on the day they came in, or before the period; for the latter, last + 1
    // could be a negative index.
    if (first > last) continue;
    change[first] = add_saturating(change[first], lead.value);
    change[last + 1] = add_saturating(change[last + 1], multiply_saturating(lead.value, -1));
  }
  Json spark = Json::array();
  std::int64_t running = 0;
  // The running sum turns the daily changes into the value standing at the end of each day.
  for (std::int64_t k = 0; k < p.days; ++k) spark.push_back(running = add_saturating(running, change[k]));
  return kpi_with_trend(now_value, at_since, std::move(spark));
}

// Drops the previous period's half and keeps the current one's daily values.
Json current_slots(const std::vector<std::int64_t>& series, std::int64_t days) {
  return Json(std::vector<std::int64_t>(series.begin() + days, series.end()));
}

}  // namespace

// Halves round away from zero: 0.25 becomes 0.3.
double round_tenth(double value) { return std::round(value * 10) / 10; }

double capped_percentage(std::int64_t part, std::int64_t base) {
  // Without a base the percentage is 0, which also avoids a division by zero.
  if (base < 1) return 0;
  return round_tenth(std::min(static_cast<double>(part) / static_cast<double>(base) * 100, 100.0));
}

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // A sum overflows only when both terms have the same sign, so the sign of b alone tells which
  // limit was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t multiply_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  // Neither factor can be 0 when the product overflows, so differing signs mean it fell below the
  // minimum.
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

Json kpi_with_trend(Json value, Json previous, Json spark) {
  return Json{{"value", std::move(value)}, {"previous", std::move(previous)}, {"spark", std::move(spark)}};
}

Json series_kpi(const std::vector<std::int64_t>& series, std::int64_t days) {
  return kpi_with_trend(sum(series, days, 2 * days), sum(series, 0, days), current_slots(series, days));
}

// Takes its own copy because it sorts. An empty list gives 0, which is why median_or_null checks
// for that first.
double median(std::vector<std::int64_t> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return static_cast<double>(values[mid]);
  // An even count averages the two middle values: {3, 4} gives 3.5. The sum saturates, so two huge
  // values do not wrap to a negative one.
  return round_tenth(static_cast<double>(add_saturating(values[mid - 1], values[mid])) * 0.5);
}

namespace {

// What a slot of the dense vector holds: no lead has that id, the lead has
// no owner, or its owner's place in the owners' list from kFirstOwner up.
constexpr std::uint16_t kNoLead = 0;
constexpr std::uint16_t kNoOwner = 1;
constexpr std::uint16_t kFirstOwner = 2;
// 65535 - 2 + 1 = 65534 owners fit in 16 bits beside the two reserved marks.
constexpr std::size_t kMostOwners = std::numeric_limits<std::uint16_t>::max() - kFirstOwner + 1;
// Ids may have this many gaps per lead, and a few thousand more, before the
// vector indexed by id costs more than the sorted one.
constexpr std::uint64_t kGapsPerLead = 4;
constexpr std::uint64_t kSpareGaps = 4096;

}  // namespace

db::Result<LeadOwners> LeadOwners::read(db::Connection& conn) {
  Owned owners;
  CRM_TRY(db::for_each_row(conn, kLeadOwners, {}, [&](const db::RowView& row) {
    // A lead without an owner is kept with an empty one, so that it can be told from an id that
    // does not exist.
    if (const auto id = row.integer(0)) owners.emplace_back(*id, row.integer(1));
  }));
  return LeadOwners(std::move(owners));
}

LeadOwners::LeadOwners(Owned owners) {
  if (owners.empty()) return;
  // Unsigned, so that no difference of two ids overflows.
  const std::uint64_t span =
      static_cast<std::uint64_t>(owners.back().first) - static_cast<std::uint64_t>(owners.front().first);
  // Numbers the distinct owners from kFirstOwner up in order of appearance. It may take one owner
  // more than fits; that surplus is the sign to use the sorted list, so its wrapped place is never
  // read.
  std::unordered_map<std::int64_t, std::uint16_t> places;
  for (const auto& [id, owner] : owners)
    if (owner && places.size() <= kMostOwners)
      places.emplace(*owner, static_cast<std::uint16_t>(kFirstOwner + places.size()));
  // The dense vector is used while the id range stays below five times the leads plus 4096: 1000
  // leads allow a span up to 9095. Beyond that, or with too many owners, the sorted pairs are
  // kept.
  if (places.size() > kMostOwners || span >= owners.size() * (kGapsPerLead + 1) + kSpareGaps) {
    m_sorted = std::move(owners);
    return;
  }
  m_first = owners.front().first;
  m_owners.resize(places.size());
  // The reverse table, from an owner's place back to the owner id, which of() reads.
  for (const auto& [owner, place] : places) m_owners[place - kFirstOwner] = owner;
  // The span is last minus first, so one more slot is needed to hold both ends.
  m_dense.assign(span + 1, kNoLead);
  for (const auto& [id, owner] : owners)
    m_dense[static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(m_first)] =
        owner ? places.at(*owner) : kNoOwner;
}

// The outer optional is empty when there is no such lead, the inner one when the lead has no
// owner. Callers must keep the two apart.
std::optional<std::optional<std::int64_t>> LeadOwners::of(std::int64_t lead_id) const {
  // An empty dense vector means the sorted list is in use, or that there are no leads; the search
  // then finds nothing.
  if (m_dense.empty()) {
    const auto found = std::lower_bound(m_sorted.begin(), m_sorted.end(), lead_id,
                                        [](const auto& entry, std::int64_t id) { return entry.first < id; });
    if (found == m_sorted.end() || found->first != lead_id) return std::nullopt;
    return found->second;
  }
  // Must come before the unsigned subtraction, which would wrap for a smaller id.
  if (lead_id < m_first) return std::nullopt;
  const std::uint64_t at = static_cast<std::uint64_t>(lead_id) - static_cast<std::uint64_t>(m_first);
  if (at >= m_dense.size() || m_dense[at] == kNoLead) return std::nullopt;
  if (m_dense[at] == kNoOwner) return std::optional<std::int64_t>();
  return m_owners[m_dense[at] - kFirstOwner];
}

// Reads the owners first, then matches each call and message to its lead in memory, so neither
// statement joins the leads.
db::Result<PeriodTraffic> read_period_traffic(db::Connection& conn, const Period& p, const OwnerFilter& filter) {
  const LeadOwners owners = CRM_TRY(LeadOwners::read(conn));
  PeriodTraffic traffic;
  traffic.calls.assign(p.days, 0);
  traffic.messages.assign(p.days, 0);
  traffic.heat.assign(7 * kHeatHours, HeatCell{});
  const std::string since = db::format_instant(p.since);
  const auto current_day = [&](std::int64_t instant) -> std::optional<std::int64_t> {
    const auto slot = p.slot(instant);
    // Slots below p.days belong to the previous period; the rest shift down to index the current
    // period's days from 0.
    if (!slot || *slot < p.days) return std::nullopt;
    return *slot - p.days;
  };
  CRM_TRY(db::for_each_row(conn, kPeriodCalls, {since}, [&](const db::RowView& row) {
    const auto lead_id = row.integer(0);
    const auto owner = lead_id ? owners.of(*lead_id) : std::nullopt;
    const auto started_text = row.text(1);
    const auto started = started_text ? db::parse_instant(*started_text) : std::nullopt;
    if (!owner || !started) return;  // no such lead, or no readable time
    const bool outbound = row.text(3) == "out";
    const auto user_id = row.integer(4);
    // Counted before the owner filter, so a user's outbound calls include those to leads the
    // filter leaves out.
    if (user_id && outbound) ++traffic.outbound_by_user[*user_id];
    if (!filter.admits(*owner)) return;
    if (const auto day = current_day(*started)) ++traffic.calls[*day];
    // The heat map takes outbound calls only, while the daily count above takes both directions.
    if (outbound) count_heat(traffic, *started, row.text(2));
  }));
  CRM_TRY(db::for_each_row(conn, kPeriodMessages, {since}, [&](const db::RowView& row) {
    const auto lead_id = row.integer(0);
    const auto owner = lead_id ? owners.of(*lead_id) : std::nullopt;
    const auto left_text = row.text(1);
    const auto left = left_text ? db::parse_instant(*left_text) : std::nullopt;
    if (!owner || !left || !filter.admits(*owner)) return;
    if (const auto day = current_day(*left)) ++traffic.messages[*day];
  }));
  return traffic;
}

KpisAndSeries build_kpis_and_series(const OverviewModel& model, const PeriodTraffic& traffic) {
  const std::int64_t days = model.period.days;
  DaySeries series(days);
  const CountedStages counted(model);
  // The filter is applied here for the daily series; pipeline_kpi walks the model's leads itself
  // and applies it again.
  for (const OverviewLead& lead : model.leads)
    if (model.filter.admits(lead.owner_id)) add_lead(series, model, counted, lead);
  KpisAndSeries out;
  out.kpis = Json{{"new_leads", series_kpi(series.new_leads, days)}, {"contacted", series_kpi(series.contacted, days)},
                  {"trials", series_kpi(series.trials, days)},       {"enrolled", series_kpi(series.enrolled, days)},
                  {"conversion", conversion_kpi(series, days)},      {"response_minutes", response_kpi(series, days)},
                  {"revenue", series_kpi(series.revenue, days)},     {"pipeline_value", pipeline_kpi(model)}};
  // Each list has one entry per day of the current period; calls and messages come from the
  // traffic already cut to it, so they are not sliced.
  out.series = Json{{"leads", current_slots(series.new_leads, days)},
                    {"enrolled", current_slots(series.enrolled, days)},
                    {"calls", traffic.calls},
                    {"messages", traffic.messages}};
  return out;
}

}  // namespace insight
