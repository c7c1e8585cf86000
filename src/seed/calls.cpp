// The story of one sample lead as a list of steps: the enquiry, the owner's
// first call within the agent's usual response time, missed calls and the text
// the automation sends after them, the calls that qualify the family and book
// the trial lesson, the reminder and the visit, the call after the trial, and
// the ending its group calls for. Each step carries the range of its gap to the
// step before; the driver draws the gaps and schedule_call places them in time.
#include "seed/sample.hpp"

namespace seed {
namespace {

using Kind = SampleStep::Kind;

constexpr std::string_view kFiveTries = "No answer after five tries";

constexpr std::string_view kManagerText =
    "{{name}}, as promised: the evening group of {{course}} meets on Monday, Wednesday and Friday, 17:30\u201319:00. "
    "The fee is {{price}} a month, books included. {{manager}}";
constexpr std::string_view kRepliesToText[] = {
    "Thank you! Could you send the timetable for the evening groups too?",
    "Is the teacher the same one who gives the trial lesson?",
    "Thank you, we will think it over and write back.",
    "Where exactly are you? Is it close to the metro?",
    "Thank you. Can the lessons be on Saturday and Sunday?",
};
constexpr std::string_view kMessagesAfterTrial[] = {
    "Thank you for the lesson! Which books do we need to buy?",
    "It was very good, thank you. Is it possible to pay for two months at once?",
    "We liked it. Which days does the evening group meet?",
    "Thank you! We will come on Saturday to sign. Where exactly is the entrance?",
};

// The objection a family gives when it says no, by the reason it is lost for.
struct RefusalObjection {
  std::string_view reason;
  int objection;
};
constexpr RefusalObjection kRefusalObjections[] = {
    {"Too expensive", 0}, {"Too far from home", 2}, {"Schedule does not fit", 3}, {"Chose another centre", 4}};
constexpr int kOtherRefusals[] = {1, 5};
constexpr int kEverydayObjections[] = {0, 1, 3};

constexpr int kOnlineSources[] = {0, 1, 2, 6};  // instagram, telegram, website, facebook
constexpr int kWalkIn = 4;
constexpr int kReferral = 3;

struct Gap {
  bool days;
  std::int64_t lo;
  std::int64_t hi;
};
constexpr Gap minutes(std::int64_t lo, std::int64_t hi) { return {false, lo, hi}; }
constexpr Gap days(std::int64_t lo, std::int64_t hi) { return {true, lo, hi}; }
constexpr Gap kAtOnce = minutes(0, 0);

void push_step(std::vector<SampleStep>& steps, Gap gap, SampleStep step) {
  step.gap_in_days = gap.days;
  step.gap_lo = gap.lo;
  step.gap_hi = gap.hi;
  steps.push_back(std::move(step));
}

SampleStep step_of(Kind kind) {
  SampleStep step;
  step.kind = kind;
  return step;
}

// A call nobody answers: busy one time in four, otherwise not picked up.
SampleStep missed_call_step(SampleContext& ctx) {
  SampleStep step = step_of(Kind::missed_call);
  step.outcome = ctx.rng.chance(0.25) ? "busy" : "no_answer";
  return step;
}

std::optional<int> maybe_objection(SampleContext& ctx) {
  if (!ctx.rng.chance(0.22)) return std::nullopt;
  return ctx.rng.pick(std::span<const int>(kEverydayObjections));
}

// Builds one lead's steps. The order of the draws below is the order of the
// rules, which is what makes a sample reproducible.
class StoryPlanner {
 public:
  StoryPlanner(SampleContext& ctx, const SampleLead& lead)
      : m_ctx(ctx),
        m_lead(lead),
        m_profile(profile_of(lead.owner)),
        m_missed_factor(m_profile.reach_share),
        m_open(lead.group < STAGE_ENROLLED),
        m_lost(lead.group == STAGE_LOST),
        m_enrolled(lead.group == STAGE_ENROLLED),
        m_reached(m_lost ? lead.reached_stage : lead.group),
        m_warm(lead.owner == static_cast<int>(NEW_AGENT) || lead.source_index == kWalkIn ||
               lead.source_index == kReferral) {}

  std::vector<SampleStep> plan();

 private:
  Gap first_call_gap() const { return minutes(m_profile.first_call_minutes.least, m_profile.first_call_minutes.most); }
  // A warm family answers the next day; an open lead's calls are spaced wider.
  Gap by_warmth(Gap open, Gap otherwise) const { return m_warm ? days(1, 1) : m_open ? open : otherwise; }
  double first_miss_chance() const { return 0.4 + 0.25 * m_missed_factor; }

  void missed(Gap gap) { push_step(m_steps, gap, missed_call_step(m_ctx)); }
  void call(Gap gap, std::string_view outcome, int script, std::optional<int> objection,
            std::optional<std::string> next_stage);
  void template_message(Gap gap, std::optional<std::int64_t> automation, std::string_view channel,
                        std::int64_t template_id);
  void family_message(Gap gap, std::string text, bool seen);
  void stage_change(Gap gap, std::string_view key);
  Gap maybe_missed_first(Gap planned, bool flagged);

  void never_reached();
  void five_tries();
  Gap first_attempt();
  int refusal_objection();
  void refusal(Gap otherwise, int script, int objection);
  void follow_through();
  void qualify();
  void book_trial_by_call();
  void trial_messages();
  bool trial_and_after(int objection);
  void welcome_to_the_family();
  void open_ending();

  SampleContext& m_ctx;
  const SampleLead& m_lead;
  const AgentProfile& m_profile;
  double m_missed_factor;  // the profile's reach_share: the higher, the more of its calls go unanswered
  bool m_open;
  bool m_lost;
  bool m_enrolled;
  int m_reached;
  bool m_warm;
  std::vector<SampleStep> m_steps;
};

void StoryPlanner::call(Gap gap, std::string_view outcome, int script, std::optional<int> objection,
                        std::optional<std::string> next_stage) {
  SampleStep step = step_of(Kind::call);
  step.outcome = std::string(outcome);
  step.script = script;
  step.objection = objection;
  step.next_stage = std::move(next_stage);
  step.call = call_transcript(m_ctx, m_lead, outcome, script, objection);
  push_step(m_steps, gap, std::move(step));
}

void StoryPlanner::template_message(Gap gap, std::optional<std::int64_t> automation, std::string_view channel,
                                    std::int64_t template_id) {
  SampleStep step = step_of(Kind::template_message);
  step.automation = automation;
  step.channel = std::string(channel);
  step.template_id = template_id;
  push_step(m_steps, gap, std::move(step));
}

void StoryPlanner::family_message(Gap gap, std::string text, bool seen) {
  SampleStep step = step_of(Kind::family_message);
  step.text = std::move(text);
  step.seen = seen;
  push_step(m_steps, gap, std::move(step));
}

void StoryPlanner::stage_change(Gap gap, std::string_view key) {
  SampleStep step = step_of(Kind::stage_change);
  step.stage_key = std::string(key);
  push_step(m_steps, gap, std::move(step));
}

// Calls that go unanswered before a planned call. When they happen, the
// answered call comes later the same day instead of at the planned gap.
Gap StoryPlanner::maybe_missed_first(Gap planned, bool flagged) {
  const double chance = first_miss_chance() * (flagged ? 0.55 : 1.0);
  if (!m_ctx.rng.chance(chance)) return planned;
  missed(planned);
  if (m_ctx.rng.chance(0.22)) missed(minutes(50, 120));
  return minutes(70, 200);
}

// A new lead the owner has not reached yet.
void StoryPlanner::never_reached() {
  missed(first_call_gap());
  template_message(minutes(2, 2), 2, "sms", 9);
  if (m_ctx.rng.chance(0.3 + 0.4 * m_missed_factor)) missed(minutes(90, 200));
  missed(days(1, 2));
}

void StoryPlanner::five_tries() {
  missed(first_call_gap());
  template_message(minutes(2, 2), 2, "sms", 9);
  missed(minutes(100, 220));
  missed(days(1, 1));
  missed(days(1, 2));
  template_message(days(1, 2), 5, "sms", 10);
  missed(days(1, 2));
  stage_change(minutes(2, 6), "lost");
}

// The first attempt may go unanswered and be followed by the missed-call text;
// gives the gap of the first answered call.
Gap StoryPlanner::first_attempt() {
  if (!m_ctx.rng.chance(first_miss_chance() * (m_open ? 0.55 : 1.0))) return first_call_gap();
  missed(first_call_gap());
  template_message(minutes(2, 2), 2, "sms", 9);
  return m_ctx.rng.chance(0.6) ? minutes(80, 190) : days(1, 1);
}

int StoryPlanner::refusal_objection() {
  for (const RefusalObjection& row : kRefusalObjections) {
    if (m_lead.lost_reason == row.reason) return row.objection;
  }
  return m_ctx.rng.pick(std::span<const int>(kOtherRefusals));
}

void StoryPlanner::refusal(Gap otherwise, int script, int objection) {
  const Gap gap = maybe_missed_first(m_warm ? days(1, 1) : otherwise, false);
  call(gap, "not_interested", script, objection, "lost");
}

// The manager sends what was promised in the call, and the family may answer.
void StoryPlanner::follow_through() {
  if (!m_ctx.rng.chance(m_profile.follow_through_share)) return;
  SampleStep text = step_of(Kind::manager_text);
  text.text = std::string(kManagerText);
  push_step(m_steps, minutes(4, 25), std::move(text));
  if (m_ctx.rng.chance(0.35)) family_message(minutes(20, 160), std::string(pick(m_ctx, kRepliesToText)), true);
}

void StoryPlanner::qualify() {
  if (m_ctx.rng.chance(m_open ? 0.05 : 0.1 + 0.2 * m_missed_factor)) {
    call(by_warmth(days(3, 5), days(1, 2)), "callback", 0, std::nullopt, std::nullopt);
    call(days(1, 1), "interested", 0, std::nullopt, "qualified");
    return;
  }
  const std::optional<int> objection = maybe_objection(m_ctx);
  const Gap gap = maybe_missed_first(by_warmth(days(3, 6), days(1, 3)), m_open);
  call(gap, "interested", 0, objection, "qualified");
}

void StoryPlanner::trial_messages() {
  template_message(kAtOnce, 3, "app", 3);
  template_message(kAtOnce, 3, "email", 4);
}

void StoryPlanner::book_trial_by_call() {
  const std::optional<int> objection = maybe_objection(m_ctx);
  const Gap gap = maybe_missed_first(by_warmth(days(3, 6), days(1, 3)), m_open);
  call(gap, "trial_booked", 1, objection, "trial");
  trial_messages();
}

void StoryPlanner::welcome_to_the_family() {
  template_message(kAtOnce, 6, "app", 15);
  template_message(kAtOnce, 6, "email", 14);
}

// The reminder, the lesson, and what follows it. True when the story ends here.
bool StoryPlanner::trial_and_after(int objection) {
  template_message(by_warmth(days(3, 5), days(1, 2)), std::nullopt, "best", 5);
  push_step(m_steps, days(1, 1), step_of(Kind::visit));
  if (m_enrolled && m_lead.enrolment_path == 3) {
    stage_change(minutes(50, 90), "enrolled");
    welcome_to_the_family();
    return true;
  }
  const Gap after_trial = m_ctx.rng.chance(0.5) ? minutes(120, 300) : days(1, 1);
  call(after_trial, "interested", 2, std::nullopt, "negotiation");
  template_message(minutes(60, 60), 4, "app", 7);
  if (m_ctx.rng.chance(0.4)) family_message(minutes(15, 200), std::string(pick(m_ctx, kMessagesAfterTrial)), true);
  if (m_lost && m_reached == 4) {
    refusal(days(1, 4), 3, objection);
    return true;
  }
  if (!m_enrolled) return false;
  if (m_ctx.rng.chance(0.14)) call(m_warm ? days(1, 1) : days(1, 2), "callback", 3, std::nullopt, std::nullopt);
  const Gap gap = maybe_missed_first(m_warm ? days(1, 1) : days(1, 4), false);
  call(gap, "enrolled", 3, std::nullopt, "enrolled");
  welcome_to_the_family();
  return true;
}

// An open lead: more attempts for a contacted family, the family's unanswered
// message when it has one, or sometimes one last unanswered call.
void StoryPlanner::open_ending() {
  if (m_lead.group == 1 && !m_lead.pending_message && m_ctx.rng.chance(0.85)) {
    const std::int64_t attempts = m_ctx.rng.between(1, 2);
    for (std::int64_t i = 0; i < attempts; ++i) {
      if (m_ctx.rng.chance(0.4))
        missed(days(4, 7));
      else
        template_message(days(4, 7), 5, "sms", 10);
    }
  }
  if (m_lead.pending_message) {
    const Gap gap = m_lead.outside_hours ? days(1, 1) : m_ctx.rng.chance(0.5) ? minutes(40, 240) : days(1, 1);
    family_message(gap, *m_lead.pending_message, false);
    return;
  }
  if (m_ctx.rng.chance(0.4 * m_missed_factor)) missed(m_warm ? days(1, 1) : days(3, 5));
}

std::vector<SampleStep> StoryPlanner::plan() {
  push_step(m_steps, kAtOnce, step_of(Kind::enquiry));
  if (is_online_source(m_lead.source_index)) push_step(m_steps, kAtOnce, step_of(Kind::welcome_run));
  if (!m_lead.owner || m_lead.created_minutes_ago) return std::move(m_steps);
  if (m_lead.group == 0) {
    never_reached();
    return std::move(m_steps);
  }
  if (m_lead.lost_reason == kFiveTries) {
    five_tries();
    return std::move(m_steps);
  }
  const Gap first = first_attempt();
  const int objection = refusal_objection();
  if (m_lost && m_reached == 0) {
    call(first, "not_interested", 0, objection, "lost");
    return std::move(m_steps);
  }
  if (m_enrolled && m_lead.enrolment_path >= 2) {
    call(first, "trial_booked", 0, maybe_objection(m_ctx), "trial");
    trial_messages();
  } else {
    call(first, "interested", 0, maybe_objection(m_ctx), "contacted");
    follow_through();
    if (m_lost && m_reached == 1) {
      refusal(days(1, 3), 0, objection);
      return std::move(m_steps);
    }
    if (m_reached >= 2 && !(m_enrolled && m_lead.enrolment_path == 1)) qualify();
    if (m_lost && m_reached == 2) {
      refusal(days(1, 4), 1, objection);
      return std::move(m_steps);
    }
    if (m_reached >= 3) book_trial_by_call();
    if (m_lost && m_reached == 3) {
      refusal(days(1, 3), 2, objection);
      return std::move(m_steps);
    }
  }
  if (m_reached >= 4 && trial_and_after(objection)) return std::move(m_steps);
  open_ending();
  return std::move(m_steps);
}

}  // namespace

bool is_online_source(int source_index) {
  for (const int online : kOnlineSources) {
    if (online == source_index) return true;
  }
  return false;
}

std::vector<SampleStep> seed_calls(SampleContext& ctx, const SampleLead& lead) {
  return StoryPlanner(ctx, lead).plan();
}

void draw_gaps(SampleContext& ctx, std::vector<SampleStep>& steps) {
  for (SampleStep& step : steps) {
    if (step.gap_lo < step.gap_hi) step.gap_lo = step.gap_hi = ctx.rng.between(step.gap_lo, step.gap_hi);
  }
}

}  // namespace seed
