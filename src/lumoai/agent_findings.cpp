// The coaching points about one agent: ten fixed rules, each setting one of
// the agent's figures beside the team's, in a fixed order. Each point carries
// the sentence to show as a strength and the one to show as a gap, and a
// practice item; the standing (-1..1) decides which, if either, it becomes.
#include <algorithm>
#include <cmath>

#include "db/args.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "lumoai/cards.hpp"

namespace lumoai {
namespace {

using db::Json;

constexpr std::string_view kFirstCallTitle = "First call within five minutes";
// Shared by script() and discovery(), so an agent weak on both is given the same practice item
// under the same title.
constexpr std::string_view kAskBeforeTell = "Ask before you tell";
constexpr std::string_view kAskBeforeTellDetail =
    "Start every call this week with the two discovery questions (the learner's level, and the goal) before any "
    "price, and tick each script step as you say it.";

double clamp1(double v) { return std::clamp(v, -1.0, 1.0); }
std::string num(std::int64_t n) { return std::to_string(n); }

// A figure of one record, or none when the record has nothing to measure it by.
using Figure = std::optional<double> (*)(const AgentStats&);

// Without samples the stored minutes are no measurement. Returning none keeps such a record out of
// is_team_best, where a 0 would otherwise look like the fastest response.
std::optional<double> response_of(const AgentStats& s) {
  if (s.metrics.response_samples <= 0) return std::nullopt;
  return static_cast<double>(s.metrics.response_minutes);
}
std::optional<double> adherence_of(const AgentStats& s) {
  if (s.reviewed_calls <= 0) return std::nullopt;
  return static_cast<double>(s.metrics.script_adherence);
}
std::optional<double> call_score_of(const AgentStats& s) {
  if (s.reviewed_calls <= 0) return std::nullopt;
  return static_cast<double>(s.metrics.avg_call_score);
}
// Under three handled leads a percentage says little: one enrolment out of two would read as 50%.
// agent_findings() uses the same limit of three before it runs conversion(), so keep the two in
// step.
std::optional<double> conversion_of(const AgentStats& s) {
  if (s.metrics.leads_handled < 3) return std::nullopt;
  return static_cast<double>(s.metrics.conversion);
}
// Always has a value, because zero calls is a real figure and not a missing one.
std::optional<double> calls_of(const AgentStats& s) { return static_cast<double>(s.metrics.calls); }

// The rounded mean of a figure over the records that have it; 0 when none has.
std::int64_t team_average(const std::vector<AgentStats>& team, Figure figure) {
  double sum = 0;
  std::int64_t n = 0;
  for (const AgentStats& s : team)
    if (const auto v = figure(s)) sum += *v, ++n;
  // The 0 for "nobody measured" looks the same as a true average of 0. The rules that call this
  // run only for an agent who has the figure, so when the agent is in the team at least one value
  // is counted.
  return n == 0 ? 0 : db::round_whole(sum / static_cast<double>(n));
}

enum class Better { lower, higher };

// Strictly the best of a team of two or more: every other record with a value is worse; a tie is not best.
bool is_team_best(const AgentStats& agent, const std::vector<AgentStats>& team, Figure figure, Better better) {
  const auto own = figure(agent);
  if (!own || team.size() < 2) return false;
  for (const AgentStats& other : team) {
    // The agent is recognised by id, not by address, because the caller may pass a record that is
    // separate from the one in the team. Without this skip the agent would tie with itself and
    // never be best.
    if (json_id(other) == json_id(agent)) continue;
    const auto v = figure(other);
    if (!v) continue;
    // The negated strict comparison is what makes a tie fail: with 4 minutes each and
    // Better::lower, 4 > 4 is false, so the function returns false. If no other record has a
    // value, nothing fails and the agent counts as best.
    if (better == Better::lower ? !(*v > *own) : !(*v < *own)) return false;
  }
  return true;
}

// A criterion absent from the averages reads as 0.0. The rules built on it then give their lowest
// standing, just as for a real mark of 0.
double mark_of(const AgentStats& s, const std::string& key) {
  const auto found = s.rubric_averages.find(key);
  return found == s.rubric_averages.end() ? 0.0 : tenth(found->second);
}

// Holds references to the caller's agent and team, so it must not outlive them; agent_findings()
// builds it on the stack for one pass over the rules. The window text is its own copy.
struct Context {
  const AgentStats& agent;
  const std::vector<AgentStats>& team;
  std::int64_t target;
  std::string window;
};

AgentFinding first_response(const Context& c) {
  const std::int64_t own = c.agent.metrics.response_minutes;
  // With no team median the agent's own figure stands in, so the difference is 0 and only the
  // fixed limits below can move the standing.
  const std::int64_t med = team_response_median(c.team).value_or(own);
  // Positive when the agent is faster than the median: 12 minutes against 20 gives 8/20 = 0.4. The
  // divisor is at least 10, which rules out division by zero and softens small gaps: 6 minutes
  // against 4 gives -0.2, not -0.5.
  double standing = clamp1(static_cast<double>(med - own) / static_cast<double>(std::max<std::int64_t>(med, 10)));
  // Meeting the target counts as a strength even in a team that is faster still. The 30-minute
  // limit comes second and so has the last word: with a target of 45, an agent at 30 is first
  // raised to 0.55 and then lowered to -0.55.
  if (own <= c.target) standing = std::max(standing, 0.55);
  if (own >= 30) standing = std::min(standing, -0.55);
  AgentFinding f;
  f.strength =
      is_team_best(c.agent, c.team, response_of, Better::lower)
          ? "Reaches a new lead in " + format_minutes(own) + ", the fastest on the team"
          : "Reaches a new lead in " + format_minutes(own) + " (the team's median is " + format_minutes(med) + ")";
  f.gap = "Takes " + format_minutes(own) + " to reach a new lead; the team's median is " + format_minutes(med) +
          " and the target is " + num(c.target) + " min";
  f.practice_title = kFirstCallTitle;
  f.practice_detail = "Keep the call queue open and take new leads as they arrive. Your median first response is " +
                      format_minutes(own) + "; a lead reached in the first five minutes is far more likely to enrol.";
  f.standing = standing;
  f.weight = 0.9;
  return f;
}

// Needs at least one reviewed call, since the skipped share is divided by that count;
// agent_findings() checks this first.
AgentFinding script(const Context& c) {
  const std::int64_t own = c.agent.metrics.script_adherence;
  const std::int64_t avg = team_average(c.team, adherence_of);
  // Scaled to calls out of ten for the sentence: 5 skipped in 12 reviewed is 4.17, shown as 4. The
  // gap text mentions skipping only from 3 upwards, after rounding.
  const std::int64_t skipped = db::round_whole(10.0 * static_cast<double>(c.agent.discovery_skipped) /
                                               static_cast<double>(c.agent.reviewed_calls));
  // A lead or lag of 25 points gives the full standing, so 70% against 80% is -0.4. The two limits
  // below then override the team comparison: 88% or more is at least 0.4 and 60% or less at most
  // -0.6, however the team does.
  double standing = clamp1(static_cast<double>(own - avg) / 25.0);
  if (own >= 88) standing = std::max(standing, 0.4);
  if (own <= 60) standing = std::min(standing, -0.6);
  AgentFinding f;
  f.strength = is_team_best(c.agent, c.team, adherence_of, Better::higher)
                   ? "Covers " + num(own) + "% of the script on calls, the most on the team"
                   : "Covers " + num(own) + "% of the script on calls";
  f.gap = skipped >= 3 ? "Covers " + num(own) + "% of the script; the questions about level and goal are skipped in " +
                             num(skipped) + " of 10 calls"
                       : "Covers " + num(own) + "% of the script against the team's " + num(avg) + "%";
  f.practice_title = kAskBeforeTell;
  f.practice_detail = kAskBeforeTellDetail;
  f.standing = standing;
  f.weight = 1.0;
  return f;
}

AgentFinding call_score(const Context& c) {
  const std::int64_t own = c.agent.metrics.avg_call_score;
  const std::int64_t avg = team_average(c.team, call_score_of);
  const std::int64_t diff = own - avg;
  AgentFinding f;
  // The comparison is worded only when it favours the sentence: a strength mentions the team only
  // if the agent is above it, and the gap prints -diff so that the number shown is positive.
  f.strength = diff > 0 ? "Average call score " + num(own) + ", " + num(diff) + " above the team's average"
                        : "Average call score " + num(own);
  f.gap = diff < 0 ? "Average call score " + num(own) + ", " + num(-diff) + " below the team's " + num(avg)
                   : "Average call score " + num(own) + "; the team is at " + num(avg);
  f.practice_title = "Listen to your two lowest calls";
  f.practice_detail =
      "Open the flagged calls and read LumoAI's review of each: note the first step where the script was left, and "
      "say that step aloud ten times.";
  // Fifteen points make a full standing: 72 against 78 is -6/15 = -0.4. An exact match gives 0,
  // which split_findings() lists on neither side.
  f.standing = clamp1(static_cast<double>(diff) / 15.0);
  f.weight = 0.5;
  return f;
}

AgentFinding closing(const Context& c) {
  const double m = mark_of(c.agent, "closing");
  const std::string mark = mark_text(m);
  AgentFinding f;
  f.strength = "Ends calls with an agreed next step (" + mark + "/10 on closing)";
  f.gap = m < 5 ? "Ends most calls without a clear next step (" + mark + "/10 on closing)"
                : "Some calls end without an agreed next step (" + mark + "/10 on closing)";
  f.practice_title = "End every call with a date";
  f.practice_detail =
      "Before hanging up, agree one of two things: a trial lesson date or a time to call back, and put it in "
      "follow-ups while still on the line.";
  // Measured against a fixed mark of 7, not against the team: 10 gives 1, 7 gives 0, and 4 or less
  // gives -1.
  f.standing = clamp1((m - 7.0) / 3.0);
  f.weight = 0.75;
  return f;
}

AgentFinding discovery(const Context& c) {
  const double m = mark_of(c.agent, "discovery");
  const std::string mark = mark_text(m);
  AgentFinding f;
  f.strength = "Finds out the learner's level and goal before presenting (" + mark + "/10 on discovery)";
  // Tests for a third or more of the reviewed calls by multiplying, which avoids integer division:
  // 3 calls out of 9 qualify, 3 out of 10 do not. This case is tried first, so it replaces the
  // mark-based wording even when the mark is high.
  if (3 * c.agent.price_first >= c.agent.reviewed_calls) {
    f.gap = "Names the price before asking about the learner in " + num(c.agent.price_first) + " of " +
            num(c.agent.reviewed_calls) + " calls (" + mark + "/10 on discovery)";
  } else if (m < 5) {
    f.gap = "Presents before asking about the learner (" + mark + "/10 on discovery)";
  } else {
    f.gap = "Leaves out a discovery question on some calls (" + mark + "/10 on discovery)";
  }
  f.practice_title = kAskBeforeTell;
  f.practice_detail = kAskBeforeTellDetail;
  // The factor caps the standing at 0.95 either way, so at a mark of 10, or of 4 and below,
  // closing() ranks ahead of this point despite its lower weight.
  f.standing = clamp1((m - 7.0) / 3.0) * 0.95;
  f.weight = 0.8;
  return f;
}

AgentFinding objections(const Context& c) {
  const double m = mark_of(c.agent, "objections");
  const std::string mark = mark_text(m);
  AgentFinding f;
  f.strength = "Answers objections with the script's replies (" + mark + "/10)";
  f.gap = m < 5 ? "Leaves objections unanswered (" + mark + "/10 on objections)"
                : "Answers some objections and passes over others (" + mark + "/10 on objections)";
  f.practice_title = "Practise the price objection";
  f.practice_detail =
      "Rehearse the script's reply to \u201cIt is expensive\u201d until it is natural: what the family gets first, "
      "then the free trial, then the price.";
  // The neutral mark is 7.5 here, and the factor narrows the range: a 10 gives about 0.67, and 4.5
  // or less gives -0.8.
  f.standing = clamp1((m - 7.5) / 3.0) * 0.8;
  f.weight = 0.4;
  return f;
}

// Needs at least one word spoken by either side, because the total is the divisor;
// agent_findings() checks for that.
AgentFinding talk_balance(const Context& c) {
  const double words = static_cast<double>(c.agent.agent_words) + static_cast<double>(c.agent.client_words);
  const std::int64_t share = db::round_whole(100.0 * static_cast<double>(c.agent.agent_words) / words);
  // Taken from the rounded share, so the limits below agree with the percentage printed: 60.4% is
  // shown as 60 and is treated as exactly 0.6, which is not over the limit.
  const double w = static_cast<double>(share) / 100.0;
  AgentFinding f;
  f.strength = "Keeps calls balanced: clients do " + num(100 - share) + "% of the talking";
  f.gap = w > 0.6
              ? "Does " + num(share) + "% of the talking on calls; the client should have about half the words"
              : "Says little on calls (" + num(share) + "% of the words): families hear too little about the centre";
  f.practice_title = "Let the client talk";
  f.practice_detail = "After each question, wait. Aim for the client to have half the words: you are at " + num(share) +
                      "%. Ask an open question, then repeat back what you heard.";
  // Both extremes are gaps. Above 60% the standing falls steeply: 61% gives -0.4 and 70% or more
  // gives -1. Below 36% it is a flat -0.3, and from 36% to 60% a flat 0.45. In that middle band
  // the gap text is still filled in, but the positive standing keeps it out of the gaps.
  f.standing = w > 0.6 ? -std::min((w - 0.55) / 0.15, 1.0) : (w < 0.36 ? -0.3 : 0.45);
  f.weight = 0.7;
  return f;
}

AgentFinding conversion(const Context& c) {
  const std::int64_t own = c.agent.metrics.conversion;
  const std::int64_t avg = team_average(c.team, conversion_of);
  const std::int64_t diff = own - avg;
  const std::string enrolments = count_noun(c.agent.metrics.enrolled, "enrolment", "enrolments");
  AgentFinding f;
  f.strength = diff > 0 ? "Enrols " + num(own) + "% of the leads handled (" + enrolments + "), " + num(diff) +
                              " points above the team"
                        : "Enrols " + num(own) + "% of the leads handled (" + enrolments + ")";
  f.gap = "Enrols " + num(own) + "% of the leads handled; the team is at " + num(avg) + "%";
  f.practice_title = "Offer the trial on every call";
  f.practice_detail =
      "Families who come to a trial lesson enrol most often. Offer a date for the free trial before the call ends, "
      "and send the invitation within the hour.";
  // Works on the difference in percentage points, not on a ratio: 30% against 24% is 6/12 = 0.5,
  // and 12 points reach the limit.
  f.standing = clamp1(static_cast<double>(diff) / 12.0);
  f.weight = 0.85;
  return f;
}

AgentFinding calls(const Context& c) {
  double mean = 0;
  // Averages the whole team, members without calls included. The mean stays unrounded for the
  // standing and is rounded only in the sentence.
  for (const AgentStats& s : c.team) mean += static_cast<double>(s.metrics.calls);
  if (!c.team.empty()) mean /= static_cast<double>(c.team.size());
  const std::string made = count_noun(c.agent.metrics.calls, "call", "calls");
  const std::string talk = " (" + num(c.agent.metrics.talk_minutes) + " min on the phone)";
  AgentFinding f;
  f.strength = is_team_best(c.agent, c.team, calls_of, Better::higher)
                   ? "Made " + made + talk + ", the most on the team"
                   : "Made " + made + talk;
  f.gap = "Made " + made + "; the team averages " + num(db::round_whole(mean));
  f.practice_title = "More conversations a day";
  f.practice_detail =
      "Block two calling hours when families answer best (" + c.window + ") and work the queue from the top.";
  // Relative to the mean: 30 calls against 20 gives 0.5 * 0.8 = 0.4, and no calls at all gives
  // -0.8. A mean of 0, from an empty or idle team, gives a neutral 0 instead of a division by
  // zero.
  f.standing = mean > 0 ? clamp1((static_cast<double>(c.agent.metrics.calls) - mean) / mean) * 0.8 : 0.0;
  f.weight = 0.3;
  return f;
}

// `findings` ordered by `key`, highest first, equal keys keeping rule order.
template <class Key>
std::vector<const AgentFinding*> ordered(const std::vector<AgentFinding>& findings, Key key) {
  // Points at the elements of `findings` without copying them, so the result is usable only while
  // that vector lives and is not resized.
  std::vector<const AgentFinding*> order;
  for (const AgentFinding& f : findings) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(),
                   [&](const AgentFinding* a, const AgentFinding* b) { return key(*a) > key(*b); });
  return order;
}

}  // namespace

std::int64_t response_target(db::Connection& conn) {
  const Json settings = db::load_settings(conn);
  // Falls back to 5 minutes when the setting yields no whole number.
  return db::whole_number(db::member_or_null(settings, "first_response_minutes")).value_or(5);
}

// Returns none, not 0, when no record has response samples, so that a caller can choose its own
// substitute, as first_response() does.
std::optional<std::int64_t> team_response_median(const std::vector<AgentStats>& team) {
  std::vector<std::int64_t> values;
  for (const AgentStats& s : team)
    if (s.metrics.response_samples > 0) values.push_back(s.metrics.response_minutes);
  if (values.empty()) return std::nullopt;
  return median_minutes(std::move(values));
}

// Gathers all that the rules need from the database. One context can then serve several agents
// through the overload that takes no connection.
db::Result<FindingsContext> findings_context(db::Connection& conn) {
  FindingsContext context;
  context.best = CRM_TRY(answer_rate_by_hour(conn));
  context.target = response_target(conn);
  return context;
}

AgentFinding follow_up_finding(const AgentStats& agent) {
  const std::int64_t o = agent.metrics.tasks_overdue;
  // The noun carries its verb, so that both sentences built from it agree in number.
  const std::string overdue = count_noun(o, "follow-up is", "follow-ups are");
  AgentFinding f;
  f.strength = "No overdue follow-ups; " + num(agent.metrics.tasks_done) + " closed in the period";
  f.gap = overdue + " overdue";
  f.practice_title = "Clear the overdue follow-ups";
  f.practice_detail =
      overdue + " past due. Close or reschedule them today, then end each day by setting tomorrow's first three calls.";
  // The practice detail already opens with the overdue count, which is the gap itself. No other
  // rule here sets this flag.
  f.detail_says_gap = true;
  // The power keeps a few late tasks mild and lets the standing drop faster as they pile up: 1
  // overdue gives about -0.07, 3 about -0.35, and 6 or more -1. With none overdue it is a fixed
  // 0.5.
  f.standing = o > 0 ? -std::min(std::pow(static_cast<double>(o) / 6.0, 1.5), 1.0) : 0.5;
  f.weight = 0.6;
  return f;
}

db::Result<std::vector<AgentFinding>> agent_findings(db::Connection& conn, const AgentStats& agent,
                                                     const std::vector<AgentStats>& team) {
  const FindingsContext context = CRM_TRY(findings_context(conn));
  return agent_findings(context, agent, team);
}

std::vector<AgentFinding> agent_findings(const FindingsContext& context, const AgentStats& agent,
                                         const std::vector<AgentStats>& team) {
  // Without a best hour the advice on calling hours names a fixed evening window.
  const Context c{agent, team, context.target, context.best ? hour_window(context.best->hour) : "18:00\u201320:00"};
  std::vector<AgentFinding> out;
  // These checks are the preconditions of the rules they guard, including the divisions in
  // script() and talk_balance(). The order of the calls is the rule order that decides ties when
  // the points are sorted.
  if (agent.metrics.response_samples > 0) out.push_back(first_response(c));
  if (agent.reviewed_calls > 0) {
    out.push_back(script(c));
    out.push_back(call_score(c));
    out.push_back(closing(c));
    out.push_back(discovery(c));
    out.push_back(objections(c));
  }
  if (agent.agent_words + agent.client_words > 0) out.push_back(talk_balance(c));
  if (agent.metrics.leads_handled >= 3) out.push_back(conversion(c));
  // The last two rules have no condition, so even an agent with no activity gets two points.
  out.push_back(follow_up_finding(agent));
  out.push_back(calls(c));
  return out;
}

// The result points into `findings`, which the caller must keep alive and unchanged. Either list
// may be empty, and no point can land in both. A standing from 0 to 0.05 is left out of both as
// too close to neutral.
SplitFindings split_findings(const std::vector<AgentFinding>& findings) {
  SplitFindings split;
  // Weight adds at most 0.1 here, enough to settle close cases: a first response at 0.55 with
  // weight 0.9 scores 0.64 and passes objections at 0.587 with weight 0.4, which scores about
  // 0.63.
  for (const AgentFinding* f : ordered(findings, [](const AgentFinding& f) { return f.standing + 0.1 * f.weight; }))
    if (f->standing > 0.05 && split.strengths.size() < 3) split.strengths.push_back(f);
  // The sign is turned so that the worst standing comes first, and weight counts twice as much as
  // for strengths: script at -0.4 scores 0.6 and goes ahead of calls at -0.5, which scores 0.56.
  for (const AgentFinding* f : ordered(findings, [](const AgentFinding& f) { return 0.2 * f.weight - f.standing; }))
    if (f->standing < 0 && split.gaps.size() < 3) split.gaps.push_back(f);
  return split;
}

}  // namespace lumoai
