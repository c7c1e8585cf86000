// The team's report for leadership: a team score and grade, the period's
// totals, one summary paragraph, every agent's card and up to six insight
// cards (whom to praise, whom to coach, who is slowest to a new lead, the
// overdue follow-ups, who is improving and when families answer best).
#include <algorithm>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "lumoai/cards.hpp"
#include "lumoai/graded.hpp"

namespace lumoai {
namespace {

using db::Json;

constexpr std::string_view kNewLeads = "SELECT COUNT(*) FROM leads WHERE created_at >= ?1 AND created_at < ?2";

struct PeriodCounts {
  std::int64_t leads = 0, calls = 0, messages = 0;
};

db::Result<PeriodCounts> period_counts(db::Connection& conn, const std::string& from, const std::string& to) {
  PeriodCounts counts;
  counts.leads = CRM_TRY(db::query_i64(conn, kNewLeads, {from, to}));
  counts.calls = CRM_TRY(finished_calls(conn, from, to));
  counts.messages = CRM_TRY(sent_messages(conn, from, to));
  return counts;
}

struct Sums {
  std::int64_t leads_handled = 0, calls = 0, enrolled = 0, revenue = 0, overdue = 0, score = 0;
};

Sums sums_of(const std::vector<AgentStats>& agents) {
  Sums sum;
  for (const AgentStats& a : agents) {
    sum.leads_handled += a.metrics.leads_handled;
    sum.calls += a.metrics.calls;
    sum.enrolled += a.metrics.enrolled;
    sum.revenue += a.metrics.revenue;
    sum.overdue += a.metrics.tasks_overdue;
    sum.score += a.score;
  }
  return sum;
}

// The report shows at most this many insight cards.
constexpr std::size_t kMostInsights = 6;

std::string num(std::int64_t n) { return std::to_string(n); }
std::string team_route(const AgentStats& a) { return "/team/" + num(json_id(a)); }

const AgentStats& stats_of(const AgentStats& a) { return a; }
const AgentStats& stats_of(const AgentStats* a) { return *a; }

// The last of the candidates (records or pointers to them) with the largest
// `value` (a later one wins a tie).
template <class Agents, class Value>
const AgentStats* last_largest(const Agents& agents, Value value) {
  const AgentStats* best = nullptr;
  for (const auto& entry : agents) {
    const AgentStats& a = stats_of(entry);
    if (value(a) && (!best || *value(a) >= *value(*best))) best = &a;
  }
  return best;
}

// The agents with something to grade, in list order (best score first).
std::vector<const AgentStats*> graded_agents(const std::vector<AgentStats>& agents) {
  std::vector<const AgentStats*> graded;
  for (const AgentStats& a : agents)
    if (!nothing_to_grade(a)) graded.push_back(&a);
  return graded;
}

// The agents a coach looks at, in list order: those with something to grade,
// and those who left follow-ups overdue whether graded or not. An agent who
// made no call in the period but let five promised calls pass needs
// attention more than anyone.
std::vector<const AgentStats*> agents_to_watch(const std::vector<AgentStats>& agents) {
  std::vector<const AgentStats*> watched;
  for (const AgentStats& a : agents)
    if (!nothing_to_grade(a) || a.metrics.tasks_overdue > 0) watched.push_back(&a);
  return watched;
}

// The score and grade of the agent the summary names for the leak; nothing
// for an agent with nothing graded, whose gap (the overdue follow-ups) says
// the count that would stand here.
std::string leak_standing(const AgentStats& a) {
  return nothing_to_grade(a) ? std::string() : " (" + num(a.score) + ", " + score_grade(a.score) + ")";
}

// The coach card's text: the gap, then what to practise, unless the practice
// already says the gap in its own words.
std::string coach_detail(const AgentFinding& gap) {
  return gap.detail_says_gap ? gap.practice_detail : gap.gap + ". " + gap.practice_detail;
}

// Everything the insight cards and the summary need from the first agent with
// something to grade and the last of the agents to watch.
struct Story {
  const AgentStats* first = nullptr;
  const AgentStats* last = nullptr;
  std::vector<AgentFinding> first_findings, last_findings;
  SplitFindings first_split, last_split;
  const AgentStats* slowest = nullptr;
  const AgentFinding* coach_gap = nullptr;
};

// `graded` must not be empty, and its agents are among `watched`; the
// findings weigh each agent against the whole team.
void tell_story(const FindingsContext& context, const std::vector<AgentStats>& agents,
                const std::vector<const AgentStats*>& graded, const std::vector<const AgentStats*>& watched,
                Story& story) {
  story.first = graded.front();
  story.last = watched.back();
  story.first_findings = agent_findings(context, *story.first, agents);
  story.last_findings = agent_findings(context, *story.last, agents);
  story.first_split = split_findings(story.first_findings);
  story.last_split = split_findings(story.last_findings);
  const AgentStats* slowest = last_largest(agents, [](const AgentStats& a) -> std::optional<std::int64_t> {
    if (a.metrics.response_samples <= 0) return std::nullopt;
    return a.metrics.response_minutes;
  });
  if (slowest && slowest->metrics.response_minutes >= 11) story.slowest = slowest;
  const auto& gaps = story.last_split.gaps;
  const bool skip_first_call = story.slowest && json_id(*story.slowest) == json_id(*story.last);
  for (const AgentFinding* gap : gaps) {
    if (skip_first_call && gap->practice_title == "First call within five minutes") continue;
    story.coach_gap = gap;
    break;
  }
  if (!story.coach_gap && !gaps.empty()) story.coach_gap = gaps.front();
}

std::string praise_text(const Story& s) {
  return s.first_split.strengths.empty() ? "The highest score on the team" : s.first_split.strengths.front()->strength;
}

std::string praise_detail(const Story& s) {
  if (s.first_split.strengths.empty()) return praise_text(s) + ".";
  std::string detail;
  for (std::size_t i = 0; i < s.first_split.strengths.size() && i < 2; ++i)
    detail += (i ? " " : "") + s.first_split.strengths[i]->strength + ".";
  return detail;
}

// "a median first response of 8 min", or that none was measured.
std::string median_words(std::optional<std::int64_t> median) {
  return median ? "a median first response of " + format_minutes(*median) : "no first response measured yet";
}

std::string summary_of(const Story& s, const Sums& sum, const Json& totals, std::optional<std::int64_t> median,
                       std::int64_t team_score, std::int64_t days) {
  std::string text = "The team scores " + num(team_score) + " (" + score_grade(team_score) + ") over the last " +
                     num(days) + " days: " + count_noun(sum.calls, "call", "calls") + ", " +
                     count_noun(sum.enrolled, "enrolment", "enrolments") + " from " +
                     count_noun(sum.leads_handled, "lead", "leads") + " handled (" +
                     num(totals["conversion"].get<std::int64_t>()) + "%), and " + median_words(median) + ". " +
                     first_name(*s.first) + " leads on " + num(s.first->score) + " (" + score_grade(s.first->score) +
                     "): " + lowercase_first(praise_text(s)) + ".";
  if (s.last != s.first && !s.last_split.gaps.empty())
    text += " The leak is with " + first_name(*s.last) + leak_standing(*s.last) + ": " +
            lowercase_first(s.last_split.gaps.front()->gap) + ".";
  return text;
}

void add_overdue_card(const std::vector<AgentStats>& agents, const Sums& sum, Json& insights) {
  if (sum.overdue <= 0) return;
  const AgentStats* most =
      last_largest(agents, [](const AgentStats& a) -> std::optional<std::int64_t> { return a.metrics.tasks_overdue; });
  insights.push_back(make_card("overdue", sum.overdue < 5 ? "warning" : "danger",
                               count_noun(sum.overdue, "follow-up is", "follow-ups are") + " overdue",
                               num(most->metrics.tasks_overdue) + " of them are " + first_name(*most) +
                                   "'s. A promised call that is not made is the quickest way to lose a family.",
                               num(sum.overdue), "Open follow-ups", "/tasks"));
}

// The coach card's figure: the grade, or the follow-ups an agent with nothing
// graded left overdue.
std::string coach_value(const AgentStats& a) {
  return nothing_to_grade(a) ? num(a.metrics.tasks_overdue) : score_grade(a.score);
}

// The cards about agents; the one naming whom to praise comes from the agents
// with something to grade, the one naming whom to coach from those to watch
// (the story), none when nobody is graded.
void add_agent_cards(const std::vector<AgentStats>& agents, const std::vector<const AgentStats*>& graded,
                     const Story* story, const Sums& sum, std::optional<std::int64_t> median, std::int64_t target,
                     std::int64_t days, Json& insights) {
  if (!story) return add_overdue_card(agents, sum, insights);
  const Story& s = *story;
  const AgentStats& first = *s.first;
  const AgentStats& last = *s.last;
  insights.push_back(make_card("praise", "success", "Praise " + first_name(first), praise_detail(s),
                               score_grade(first.score), "Open the report", team_route(first)));
  if (&last != &first && s.coach_gap)
    insights.push_back(make_card("coach", last.score < 58 ? "danger" : "warning",
                                 first_name(last) + " needs coaching: " + lowercase_first(s.coach_gap->practice_title),
                                 coach_detail(*s.coach_gap), coach_value(last), "Open the report", team_route(last)));
  if (s.slowest)
    insights.push_back(make_card("response", "warning", first_name(*s.slowest) + " is the slowest to a new lead",
                                 "A median of " + format_minutes(s.slowest->metrics.response_minutes) +
                                     " to the first call, against " + format_minutes(median.value_or(0)) +
                                     " for the team. The target is " + num(target) + " minutes.",
                                 format_minutes(s.slowest->metrics.response_minutes), "Open the call queue", "/calls"));
  add_overdue_card(agents, sum, insights);
  const AgentStats* rising = last_largest(
      graded, [](const AgentStats& a) -> std::optional<std::int64_t> { return a.score - a.previous_score; });
  if (rising && rising->score - rising->previous_score >= 3 && json_id(*rising) != json_id(first) &&
      json_id(*rising) != json_id(last)) {
    const std::int64_t rise = rising->score - rising->previous_score;
    insights.push_back(make_card("improved", "success", first_name(*rising) + " is improving",
                                 "Up " + num(rise) + " points on the " + num(days) + " days before, now at " +
                                     num(rising->score) + " (" + score_grade(rising->score) + ").",
                                 "+" + num(rise), "Open the report", team_route(*rising)));
  }
}

db::Result<Json> coaching_plans(db::Connection& conn, const FindingsContext& context,
                                const std::vector<AgentStats>& agents, std::int64_t days) {
  Json cards = Json::array();
  for (const AgentStats& a : agents)
    cards.push_back(CRM_TRY(coaching_plan(conn, context, a, agents, days, CallLists::without)));
  return cards;
}

// A team with nothing to grade has no score rather than the score of idleness.
std::optional<std::int64_t> team_score_of(const std::vector<AgentStats>& agents,
                                          const std::vector<const AgentStats*>& graded, const Sums& sum) {
  if (graded.empty()) return std::nullopt;
  return db::round_whole(static_cast<double>(sum.score) / static_cast<double>(agents.size()));
}

Json team_totals(const PeriodCounts& counts, const Sums& sum, std::optional<std::int64_t> median) {
  const std::int64_t most = std::max(sum.leads_handled, sum.enrolled);
  return {{"leads", counts.leads},
          {"calls", counts.calls},
          {"messages", counts.messages},
          {"enrolled", sum.enrolled},
          {"revenue", sum.revenue},
          {"response_minutes", median ? Json(*median) : Json(nullptr)},
          {"conversion", most < 1 ? 0 : db::round_whole(100.0 * sum.enrolled / static_cast<double>(most))}};
}

// The summary of a team without a score: no agents yet, or nothing any of them did.
std::string nothing_to_grade(const std::vector<AgentStats>& agents, std::int64_t days) {
  if (agents.empty())
    return "No agents are active yet, so there is nothing to grade for the last " + num(days) + " days.";
  return "No agent has calls, messages or leads in the last " + num(days) + " days, so there is nothing to grade yet.";
}

void add_best_hour_card(const FindingsContext& context, Json& insights) {
  const auto& best = context.best;
  if (!best) return;
  insights.push_back(make_card("best-hour", "primary", "Families answer best at " + hour_window(best->hour),
                               num(best->rate) + "% of calls are answered then, against " + num(best->overall) +
                                   "% across the day. Plan the calling blocks there.",
                               num(best->rate) + "%", "Open calls", "/calls"));
}

}  // namespace

db::Result<Json> team_coaching(db::Connection& conn, std::int64_t days, db::BesideReaders* beside) {
  days = std::clamp<std::int64_t>(days, 1, 365);
  const std::string from = db::days_ago(days), to = db::now_iso();
  // The hours families answer and the period's counts are read beside the agents' records.
  db::ReadBeside<FindingsContext> read_context(beside, [](db::Connection& own) { return findings_context(own); });
  db::ReadBeside<PeriodCounts> read_counts(beside,
                                           [&from, &to](db::Connection& own) { return period_counts(own, from, to); });
  const std::vector<AgentStats> agents = CRM_TRY(list_agent_cards(conn, days, beside));
  // Every card of the report calls at the same hours and aims at the same target.
  const FindingsContext context = CRM_TRY(read_context.get(conn));
  Json cards = CRM_TRY(coaching_plans(conn, context, agents, days));

  const Sums sum = sums_of(agents);
  const std::optional<std::int64_t> median = team_response_median(agents);
  const std::vector<const AgentStats*> graded = graded_agents(agents);
  const std::optional<std::int64_t> team_score = team_score_of(agents, graded, sum);
  Json totals = team_totals(CRM_TRY(read_counts.get(conn)), sum, median);

  std::string summary = nothing_to_grade(agents, days);
  Json insights = Json::array();
  std::optional<Story> story;
  if (team_score) {
    tell_story(context, agents, graded, agents_to_watch(agents), story.emplace());
    summary = summary_of(*story, sum, totals, median, *team_score, days);
  }
  add_agent_cards(agents, graded, story ? &*story : nullptr, sum, median, context.target, days, insights);
  add_best_hour_card(context, insights);
  if (insights.size() > kMostInsights) insights.erase(insights.begin() + kMostInsights, insights.end());
  return Json{{"days", days},
              {"generated_at", db::now_iso()},
              {"summary", summary},
              {"team_score", team_score ? Json(*team_score) : Json(nullptr)},
              {"team_grade", team_score ? Json(score_grade(*team_score)) : Json(nullptr)},
              {"totals", std::move(totals)},
              {"agents", std::move(cards)},
              {"insights", std::move(insights)}};
}

}  // namespace lumoai
