// Placing a lead's story in time. The last step is fixed first (an exact moment,
// or a drawn working minute some working days back) and every earlier step is
// worked out backwards from the one after it: minute gaps on the same clock,
// day gaps as fresh working minutes on an older working day. Going backwards is
// what lets every history end exactly where the sample wants it to end.
#include <algorithm>

#include "seed/sample.hpp"

namespace seed {
namespace {

using Kind = SampleStep::Kind;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kNineOClock = 9 * 3600;

// How a run of steps on one day is placed: the hours of its first call, and the
// minutes from that call to the run's last step.
struct RunTiming {
  CallHours mode = CallHours::any;
  int offset = 0;
};

std::int64_t duration_of(const SampleStep& step) { return step.call ? step.call->duration_sec : 0; }

bool is_call(const SampleStep& step) { return step.kind == Kind::call || step.kind == Kind::missed_call; }

// The run of steps joined by minute gaps that ends at `last`.
RunTiming same_day_run(const std::vector<SampleStep>& steps, std::size_t last) {
  std::size_t first = last;
  while (first > 0 && !steps[first].gap_in_days) --first;
  std::size_t call = first;
  while (call <= last && !is_call(steps[call])) ++call;
  if (call > last) return {};
  std::int64_t gap_minutes = 0;
  std::int64_t call_seconds = duration_of(steps[call]);
  for (std::size_t i = call + 1; i <= last; ++i) {
    gap_minutes += steps[i].gap_lo;
    call_seconds += duration_of(steps[i]);
  }
  const CallHours mode = steps[call].kind == Kind::call ? CallHours::answered : CallHours::missed;
  return {mode, static_cast<int>(gap_minutes + call_seconds / kMinute)};
}

// The index of the newest working day on or before the local date of `moment`.
std::size_t working_day_index(const SampleContext& ctx, Moment moment) {
  const LocalDate date = local_date(moment);
  const auto& days = ctx.working_days;
  for (std::size_t i = 0; i < days.size(); ++i) {
    if (days[i] <= date) return i;
  }
  return 0;
}

Moment local_day_start(Moment moment) { return local_to_utc(local_date(moment) * kDay); }

// The earlier step of a minute gap: on the same clock, but not before nine in
// the morning when the later one is after nine, and always strictly earlier.
Moment minutes_before(SampleContext& ctx, Moment later_start, std::int64_t gap) {
  Moment earlier = later_start - gap * kMinute;
  const Moment nine = local_day_start(later_start) + kNineOClock;
  if (later_start > nine && earlier < nine) earlier = nine + ctx.rng.between(8, 23) * kMinute;
  if (earlier >= later_start) earlier = later_start - kMinute;
  return earlier;
}

// A fresh enquiry arrives a known number of minutes ago: the steps joined by a
// zero gap to its anchor instant (the enquiry and its welcome messages) all lie
// at that instant, since moving them a minute apart would date the arrival
// earlier than the sample promises.
bool shares_arrival(const SampleStep& step, Moment start, std::optional<Moment> arrival) {
  return arrival && !step.gap_in_days && step.gap_lo == 0 && start == *arrival;
}

// `arrival`: the exact arrival instant of a fresh enquiry, none for other leads.
void place_backwards(SampleContext& ctx, SampleLead& lead, std::optional<Moment> arrival) {
  for (std::size_t i = lead.steps.size() - 1; i > 0; --i) {
    const SampleStep& step = lead.steps[i];
    const Moment start = lead.step_times[i] - duration_of(step);
    if (shares_arrival(step, start, arrival)) {
      lead.step_times[i - 1] = start;
      continue;
    }
    if (!step.gap_in_days) {
      lead.step_times[i - 1] = minutes_before(ctx, start, step.gap_lo);
      continue;
    }
    const std::size_t later_day = working_day_index(ctx, lead.step_times[i]);
    const RunTiming run = same_day_run(lead.steps, i - 1);
    const auto back = static_cast<std::size_t>(std::max<std::int64_t>(step.gap_lo, 1));
    lead.step_times[i - 1] = working_time(ctx, later_day + back, run.mode, run.offset);
  }
}

// Some online families write on a Sunday and are called on Monday morning: the
// steps before that first call move to the Sunday evening, keeping their spacing.
void previous_day(SampleContext& ctx, SampleLead& lead) {
  if (lead.created_minutes_ago || !is_online_source(lead.source_index)) return;
  const auto first_call = std::find_if(lead.steps.begin(), lead.steps.end(), is_call);
  if (first_call == lead.steps.end()) return;
  const auto call_index = static_cast<std::size_t>(first_call - lead.steps.begin());
  const LocalDate call_day = local_date(lead.step_times[call_index]);
  if (!is_monday(call_day) || !ctx.rng.chance(0.42)) return;
  const Moment sunday = local_to_utc((call_day - 1) * kDay) + ctx.rng.between(600, 1289) * kMinute;
  const Moment shift = sunday - lead.step_times.front();
  for (std::size_t i = 0; i < call_index; ++i) lead.step_times[i] += shift;
}

// The new agent's calls are told anew for their age: its older calls show the
// habits it had when it started.
void retell_new_agent_calls(SampleContext& ctx, SampleLead& lead) {
  for (std::size_t i = 0; i < lead.steps.size(); ++i) {
    SampleStep& step = lead.steps[i];
    if (step.kind != Kind::call) continue;
    const double age_days = static_cast<double>((ctx.now - lead.step_times[i]) / kDay);
    lead.freshness = 1.0 - std::min(age_days / 16.0, 1.0);
    step.call = call_transcript(ctx, lead, step.outcome, step.script, step.objection);
  }
}

}  // namespace

SampleLead schedule_call(SampleContext& ctx, SampleLead lead, const LeadAnchor& anchor) {
  lead.step_times.assign(lead.steps.size(), 0);
  if (anchor.at) {
    lead.step_times.back() = *anchor.at;
  } else {
    lead.freshness = 1.0 - std::min(static_cast<double>(anchor.days_back) / 14.0, 1.0);
    const RunTiming run = same_day_run(lead.steps, lead.steps.size() - 1);
    lead.step_times.back() = working_time(ctx, static_cast<std::size_t>(anchor.days_back), run.mode, run.offset);
  }
  place_backwards(ctx, lead, lead.created_minutes_ago ? anchor.at : std::nullopt);
  previous_day(ctx, lead);
  if (lead.owner == static_cast<int>(NEW_AGENT)) retell_new_agent_calls(ctx, lead);
  return lead;
}

}  // namespace seed
