// Who the sample centre's leads are and where their histories end. Each agent's
// profile says how many leads it has open in each stage and how many it enrolled
// and lost in each of the last three months; the loss reasons are dealt from one
// shuffled deck, the families' unanswered messages from a short list, and the
// enrolments are spread over their month so that every week has some.
#include <algorithm>
#include <cmath>

#include "seed/sample.hpp"

namespace seed {
namespace {

constexpr std::string_view kFiveTries = "No answer after five tries";
constexpr std::string_view kChangedTheirMind = "Changed their mind";

// The stage a lost family had reached, drawn from the slots of its reason.
constexpr int kExpensiveReached[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 4, 4};
constexpr int kOtherCentreReached[] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 2};
constexpr int kScheduleReached[] = {0, 0, 0, 0, 0, 1, 1, 2, 2, 3};
constexpr int kFiveTriesReached[] = {0, 0, 1};
constexpr int kTooFarReached[] = {0, 0, 1};
constexpr int kChangedMindReached[] = {1, 1, 3, 4};

struct LostReason {
  std::string_view text;
  int weight;
  std::span<const int> reached;
};
constexpr LostReason LOST_REASONS[] = {
    {"Too expensive", 44, kExpensiveReached},        {"Chose another centre", 32, kOtherCentreReached},
    {"Schedule does not fit", 28, kScheduleReached}, {kFiveTries, 24, kFiveTriesReached},
    {"Too far from home", 12, kTooFarReached},       {kChangedTheirMind, 9, kChangedMindReached},
};

// Taken from the end: the ninth is the first to be given to a lead.
constexpr std::string_view WAITING_MESSAGES[] = {
    "Good afternoon! Can {{student}} still join the group that starts on Monday?",
    "Is there a discount if two children study?",
    "We would like to come for the trial lesson. Is Saturday still possible?",
    "Can we pay in two parts this month?",
    "Do you have a weekend group for this level?",
    "Hello, I wrote yesterday and nobody answered. Is the place still free?",
    "How much is the course and when does it start?",
    "{{student}} is ill; can we move the trial lesson to next week?",
    "Which documents do we need for the contract?",
};

// The road to enrolment: 0 twice, 1 four times, 2 nine times, 3 five times in 20.
constexpr int kEnrolmentPaths[] = {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3};

constexpr int kPeriods = 3;
constexpr double kSpread = 0.618034;
constexpr std::size_t kNoHorizon = 60;
constexpr std::int64_t kUnownedArrivals[] = {2, 9, 17};

using Window = std::vector<std::size_t>;

struct Windows {
  std::array<Window, kPeriods> enrolment;
  std::array<Window, kPeriods> loss;
  Window recent_loss;
  Window new_agent_loss;
  std::size_t horizon = kNoHorizon;
};

// The working-day indices whose age in days lies in [youngest, oldest].
Window window(const SampleContext& ctx, std::int64_t youngest, std::int64_t oldest) {
  Window indices;
  for (std::size_t i = 0; i < ctx.working_days.size(); ++i) {
    const std::int64_t age = day_age(ctx, ctx.working_days[i]);
    if (age >= youngest && age <= oldest) indices.push_back(i);
  }
  return indices;
}

Windows day_windows(const SampleContext& ctx) {
  Windows w;
  w.enrolment = {window(ctx, 0, 29), window(ctx, 30, 59), window(ctx, 60, 76)};
  w.loss = {window(ctx, 21, 29), window(ctx, 30, 59), window(ctx, 66, 88)};
  w.recent_loss = window(ctx, 1, 8);
  w.new_agent_loss = window(ctx, 3, 17);
  const Window horizon = window(ctx, 0, 89);
  if (!horizon.empty()) w.horizon = horizon.back();
  return w;
}

std::vector<std::string> shuffled_reasons(SampleContext& ctx) {
  std::vector<std::string> deck;
  for (const LostReason& reason : LOST_REASONS)
    deck.insert(deck.end(), static_cast<std::size_t>(reason.weight), std::string(reason.text));
  ctx.rng.shuffle(deck);
  return deck;
}

std::span<const int> reached_slots(std::string_view reason) {
  for (const LostReason& row : LOST_REASONS) {
    if (row.text == reason) return row.reached;
  }
  return kChangedMindReached;
}

std::int64_t day_gap_sum(const std::vector<SampleStep>& steps) {
  std::int64_t sum = 0;
  for (const SampleStep& step : steps) {
    if (step.gap_in_days && step.gap_lo > 0) sum += step.gap_lo;
  }
  return sum;
}

std::size_t pick_day(SampleContext& ctx, const Window& days) {
  return ctx.rng.pick(std::span<const std::size_t>(days));
}

class LeadRoster {
 public:
  explicit LeadRoster(SampleContext& ctx)
      : m_ctx(ctx),
        m_reasons(shuffled_reasons(ctx)),
        m_messages(std::begin(WAITING_MESSAGES), std::end(WAITING_MESSAGES)),
        m_windows(day_windows(ctx)) {}

  std::vector<SampleLead> plan();

 private:
  void open_leads(int profile);
  void enrolled_leads(int profile);
  void lost_leads(int profile);
  void unowned_leads();

  void take_waiting_message(SampleLead& lead, std::vector<int>& minutes);
  std::string take_reason(bool first_period);
  std::size_t enrolment_day(int profile, int period);
  std::size_t loss_day(int profile, int period);
  void place(SampleLead lead, const LeadAnchor& anchor);

  SampleContext& m_ctx;
  std::vector<std::string> m_reasons;
  std::vector<std::string_view> m_messages;
  Windows m_windows;
  std::array<int, kPeriods> m_enrolled_so_far{};
  std::vector<SampleLead> m_placed;
};

void LeadRoster::place(SampleLead lead, const LeadAnchor& anchor) {
  m_placed.push_back(schedule_call(m_ctx, std::move(lead), anchor));
}

// The agent's waiting replies go to its open leads past the stage new: always
// when just enough are left for the remaining stages, else on a coin.
void LeadRoster::take_waiting_message(SampleLead& lead, std::vector<int>& minutes) {
  if (minutes.empty()) return;
  const auto needed = static_cast<std::size_t>(5 - lead.group);
  if (minutes.size() < needed && !m_ctx.rng.chance(0.5)) return;
  const int age = minutes.back();
  minutes.pop_back();
  if (m_messages.empty()) return;
  lead.pending_message = std::string(m_messages.back());
  lead.pending_minutes_ago = age;
  m_messages.pop_back();
}

void LeadRoster::open_leads(int profile) {
  const AgentProfile& row = AGENT_PROFILES[static_cast<std::size_t>(profile)];
  std::vector<int> arrivals(row.new_lead_minutes.items().begin(), row.new_lead_minutes.items().end());
  std::vector<int> waiting(row.waiting_reply_minutes.items().begin(), row.waiting_reply_minutes.items().end());
  for (int stage = 0; stage < STAGE_ENROLLED; ++stage) {
    for (int n = 0; n < row.open_by_stage[static_cast<std::size_t>(stage)]; ++n) {
      SampleLead lead = seed_lead(m_ctx, profile, stage);
      if (stage == 0 && !arrivals.empty()) {
        lead.created_minutes_ago = arrivals.back();
        arrivals.pop_back();
      }
      if (stage > 0) take_waiting_message(lead, waiting);
      const LeadAnchor anchor = anchor_time(m_ctx, lead);
      lead.steps = seed_calls(m_ctx, lead);
      draw_gaps(m_ctx, lead.steps);
      place(std::move(lead), anchor);
    }
  }
}

// Spreads the enrolments of a period over its window by the golden ratio, so
// that they never bunch on a few days; the new agent's are all recent.
std::size_t LeadRoster::enrolment_day(int profile, int period) {
  if (profile == static_cast<int>(NEW_AGENT)) return static_cast<std::size_t>(m_ctx.rng.between(0, 6));
  const Window& days = m_windows.enrolment[static_cast<std::size_t>(period)];
  const double n = m_enrolled_so_far[static_cast<std::size_t>(period)];
  const double spread = n * kSpread - std::floor(n * kSpread);
  const auto at = static_cast<std::size_t>(std::floor(spread * static_cast<double>(days.size())));
  return at < days.size() ? days[at] : days.back();
}

void LeadRoster::enrolled_leads(int profile) {
  const AgentProfile& row = AGENT_PROFILES[static_cast<std::size_t>(profile)];
  for (int period = 0; period < kPeriods; ++period) {
    for (int n = 0; n < row.enrolled_by_period[static_cast<std::size_t>(period)]; ++n) {
      SampleLead lead = seed_lead(m_ctx, profile, STAGE_ENROLLED);
      lead.enrolment_path = m_ctx.rng.pick(std::span<const int>(kEnrolmentPaths));
      lead.steps = seed_calls(m_ctx, lead);
      draw_gaps(m_ctx, lead.steps);
      const auto span = static_cast<std::size_t>(day_gap_sum(lead.steps));
      ++m_enrolled_so_far[static_cast<std::size_t>(period)];
      std::size_t day = enrolment_day(profile, period);
      // The whole road to the enrolment must fit in the working days looked back on.
      if (day + span > m_windows.horizon) day = span > m_windows.horizon ? 0 : m_windows.horizon - span;
      place(std::move(lead), LeadAnchor{std::nullopt, static_cast<std::int64_t>(day)});
    }
  }
}

// Reasons come off the end of the deck. The agents' recent losses are families
// they talked to: the silent "five tries" is swapped for the next other reason.
std::string LeadRoster::take_reason(bool first_period) {
  if (m_reasons.empty()) return std::string(kChangedTheirMind);
  std::string reason = std::move(m_reasons.back());
  m_reasons.pop_back();
  if (!first_period || reason != kFiveTries) return reason;
  for (std::size_t i = m_reasons.size(); i-- > 0;) {
    if (m_reasons[i] != kFiveTries) {
      std::swap(m_reasons[i], reason);
      break;
    }
  }
  return reason;
}

// The day a lost lead's story starts. Mondays are preferred: that is when the
// weekend's enquiries are called.
std::size_t LeadRoster::loss_day(int profile, int period) {
  const Window* days = &m_windows.loss[static_cast<std::size_t>(period)];
  if (profile == static_cast<int>(NEW_AGENT))
    days = &m_windows.new_agent_loss;
  else if (period == 0 && m_ctx.rng.chance(0.04))
    days = &m_windows.recent_loss;
  std::size_t day = pick_day(m_ctx, *days);
  for (int redraws = 0; redraws < 6; ++redraws) {
    if (is_monday(m_ctx.working_days[day]) || m_ctx.rng.chance(0.6)) break;
    day = pick_day(m_ctx, *days);
  }
  return day;
}

void LeadRoster::lost_leads(int profile) {
  const AgentProfile& row = AGENT_PROFILES[static_cast<std::size_t>(profile)];
  for (int period = 0; period < kPeriods; ++period) {
    for (int n = 0; n < row.lost_by_period[static_cast<std::size_t>(period)]; ++n) {
      SampleLead lead = seed_lead(m_ctx, profile, STAGE_LOST);
      lead.lost_reason = take_reason(period == 0);
      lead.reached_stage = m_ctx.rng.pick(reached_slots(*lead.lost_reason));
      lead.steps = seed_calls(m_ctx, lead);
      draw_gaps(m_ctx, lead.steps);
      const auto span = static_cast<std::size_t>(day_gap_sum(lead.steps));
      const std::size_t start = loss_day(profile, period);
      const std::size_t anchor = span > start ? 0 : start - span;
      place(std::move(lead), LeadAnchor{std::nullopt, static_cast<std::int64_t>(anchor)});
    }
  }
}

// Three enquiries that arrived minutes ago and nobody has taken yet.
void LeadRoster::unowned_leads() {
  for (const std::int64_t minutes : kUnownedArrivals) {
    SampleLead lead = seed_lead(m_ctx, std::nullopt, 0);
    lead.created_minutes_ago = minutes;
    const LeadAnchor anchor = anchor_time(m_ctx, lead);
    lead.steps = seed_calls(m_ctx, lead);
    place(std::move(lead), anchor);
  }
}

std::vector<SampleLead> LeadRoster::plan() {
  for (int profile = 0; profile < static_cast<int>(std::size(AGENT_PROFILES)); ++profile) {
    open_leads(profile);
    enrolled_leads(profile);
    lost_leads(profile);
  }
  unowned_leads();
  // A lead's id is its place in arrival order.
  std::stable_sort(m_placed.begin(), m_placed.end(), [](const SampleLead& a, const SampleLead& b) {
    return a.step_times.front() < b.step_times.front();
  });
  return std::move(m_placed);
}

}  // namespace

std::vector<SampleLead> plan_sample_leads(SampleContext& ctx) { return LeadRoster(ctx).plan(); }

}  // namespace seed
