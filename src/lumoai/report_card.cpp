// One agent's report card: the score and its place on the team, the period's
// figures, the average mark of each rubric item, strengths, gaps, coaching
// challenges for the week and one summary paragraph; on request the best and
// the weakest reviewed calls and the spread of the calls over the day.
#include <algorithm>
#include <array>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "lumoai/cards.hpp"
#include "lumoai/graded.hpp"

namespace lumoai {
namespace {

using db::Json;

// One graded side of a call. The key finds the agent's average in rubric_averages; the three
// sentences are the comments for a high, a middle and a low mark.
struct RubricItem {
  const char* key;
  const char* label;
  const char* high;
  const char* middle;
  const char* low;
};

// The order matters: the card lists its rows in it, the first item wins a tie for the lowest mark,
// and the last one serves keys that are not found. A key that does not match rubric_averages reads
// as a mark of 0.
constexpr std::array<RubricItem, 7> kRubric{{
    {"greeting", "Greeting", "Opens with name, centre and reason, and uses the client's name.",
     "Opens properly on most calls; the client's name is not always used.",
     "Often starts without saying who is calling and why."},
    {"discovery", "Discovery", "Finds out the learner's level and goal before presenting.",
     "Asks about the learner on most calls, but not every question.",
     "Presents before asking: the level and the goal are rarely found out."},
    {"value", "Value before price", "Explains what the centre offers before the price comes up.",
     "Explains the offer, though sometimes after the price.", "The price tends to come before what the family gets."},
    {"objections", "Objections", "Answers objections calmly with the script's replies.",
     "Answers most objections; some are passed over.", "Objections are often left unanswered."},
    {"closing", "Closing", "Ends almost every call with a trial date or a call-back time.",
     "Agrees a next step on most calls.", "Calls often end without a next step."},
    {"script", "Script", "Follows the script closely.", "Follows most of the script; a step or two is missed.",
     "Large parts of the script are skipped."},
    {"tone", "Tone and balance", "Conversations are balanced: the client talks as much as the agent.",
     "The balance is usually fair, sometimes tipping to the agent.",
     "Does most of the talking; the client is not heard."},
}};

// An agent's reviewed calls from a start on, ordered by score (the order's
// direction is appended): the review figures' score indexes give the first
// three without reading every call of the period.
constexpr std::string_view kCallRows = R"sql(
SELECT c.*, l.full_name AS lead_name, l.phone AS lead_phone, u.full_name AS user_name, s.name AS script_name
FROM call_review_figures f JOIN calls c ON c.id = f.call_id JOIN leads l ON l.id = c.lead_id
  LEFT JOIN users u ON u.id = c.user_id LEFT JOIN scripts s ON s.id = c.script_id
WHERE f.user_id = ?1 AND f.started_at >= ?2
ORDER BY f.score )sql";
// Covers every call with an outcome, reviewed or not, so the hours can add up to more than the
// reviewed calls.
constexpr std::string_view kCallsAtHours = R"sql(
SELECT started_at FROM calls WHERE user_id = ?1 AND outcome IS NOT NULL AND started_at >= ?2)sql";

// 1st, 2nd, 3rd, 4th, 11th, 12th, 13th, 21st.
std::string ordinal(std::int64_t n) {
  // The last digit picks the ending unless the last two digits are 11, 12 or 13: 21 gives "21st",
  // while 111 has tens of 11 and stays "111th".
  const std::int64_t last = n % 10, tens = n % 100;
  const char* suffix = "th";
  if (last == 1 && tens != 11) suffix = "st";
  if (last == 2 && tens != 12) suffix = "nd";
  if (last == 3 && tens != 13) suffix = "rd";
  return std::to_string(n) + suffix;
}

// Made to be followed by "the N days before": 82 after 75 gives "up 7 points on", and equal scores
// give "level with". The sign lives in the word, so the count is always positive.
std::string change_words(std::int64_t score, std::int64_t previous) {
  if (score == previous) return "level with";
  const std::int64_t d = score - previous;
  const std::int64_t size = d < 0 ? -d : d;
  return (d > 0 ? "up " : "down ") + count_noun(size, "point", "points") + " on";
}

// Empty when the agent has no average under this key. The callers here turn that into 0.0, which
// makes a missing mark look like the worst one.
std::optional<double> average_of(const AgentStats& s, const char* key) {
  const auto found = s.rubric_averages.find(key);
  if (found == s.rubric_averages.end()) return std::nullopt;
  return found->second;
}

// Gives a row for each rubric item even when nothing was reviewed, so the shape of the card does
// not change.
Json rubric_rows(const AgentStats& s) {
  Json rows = Json::array();
  for (const RubricItem& item : kRubric) {
    const double average = average_of(s, item.key).value_or(0.0);
    // Without reviewed calls the averages would read as 0 and earn the low sentence, blaming the
    // agent for calls nobody marked.
    const std::string comment =
        s.reviewed_calls <= 0 ? "No reviewed calls in this period." : rubric_level_text(item.key, average);
    rows.push_back({{"key", item.key}, {"label", item.label}, {"score", tenth(average)}, {"comment", comment}});
  }
  return rows;
}

// Looks only at the last agent in the list, so the list's order decides who is named. That agent
// must be someone else with a lower score; otherwise the advice names nobody. The empty check has
// to come first, as back() needs an element.
std::string colleague_detail(const AgentStats& s, const std::vector<AgentStats>& agents) {
  if (!agents.empty() && json_id(agents.back()) != json_id(s) && agents.back().score < s.score)
    return "Sit in on two of " + first_name(agents.back()) +
           "'s calls this week and show how you open and close: the team learns fastest from its best calls.";
  return "Sit in on two of a newer colleague's calls this week and show how you open and close.";
}

// Always ends with three items. Gaps come first and the general challenges fill the rest: one gap
// leaves room for the first two of them, and no gaps for all three.
Json coaching_items(const SplitFindings& split, const AgentStats& s, const std::vector<AgentStats>& agents) {
  Json items = Json::array();
  const auto add = [&](const std::string& title, const std::string& detail) {
    // Two findings may share a practice; the first one keeps its detail and the later one is
    // dropped.
    for (const Json& item : items)
      if (item["title"] == title) return;
    if (items.size() < 3) items.push_back({{"title", title}, {"detail", detail}});
  };
  for (const AgentFinding* gap : split.gaps) add(gap->practice_title, gap->practice_detail);
  add("Coach a colleague", colleague_detail(s, agents));
  add("Record a model call",
      "Pick your best call of the week and mark it as the team's example for the first-call script.");
  add("Keep the trial pipeline full",
      "Offer the trial lesson on every first call and send the invitation the same hour: it is where the enrolments "
      "come from.");
  return items;
}

// "Nothing falls short of the team; the lowest mark on calls is closing, at 6.0/10".
std::string lowest_mark_sentence(const AgentStats& s) {
  const RubricItem* lowest = &kRubric[0];
  // The strict comparison keeps the earlier item on a tie. An item without an average counts as
  // 0.0 and would be named, so the caller asks for this sentence only when calls were reviewed.
  for (const RubricItem& item : kRubric)
    if (average_of(s, item.key).value_or(0.0) < average_of(s, lowest->key).value_or(0.0)) lowest = &item;
  return "Nothing falls short of the team; the lowest mark on calls is " + db::lower_case(lowest->label) + ", at " +
         mark_text(average_of(s, lowest->key).value_or(0.0)) + "/10";
}

// The response time is null when nothing was measured, so that a stored 0 is not shown as an
// instant reply.
Json metrics_json(const AgentMetrics& m) {
  return {{"leads_handled", m.leads_handled},
          {"calls", m.calls},
          {"talk_minutes", m.talk_minutes},
          {"avg_call_sec", m.avg_call_sec},
          {"answered_rate", m.answered_rate},
          {"messages", m.messages},
          {"response_minutes", measured_response(m) ? Json(m.response_minutes) : Json(nullptr)},
          {"conversion", m.conversion},
          {"enrolled", m.enrolled},
          {"revenue", m.revenue},
          {"tasks_done", m.tasks_done},
          {"tasks_overdue", m.tasks_overdue},
          {"script_adherence", m.script_adherence},
          {"avg_call_score", m.avg_call_score}};
}

// The agent's place on the team by score (1 for the best; agents with equal
// scores share a place), and the team's size, never below that place.
std::pair<std::int64_t, std::int64_t> team_rank(const AgentStats& s, const std::vector<AgentStats>& agents) {
  // With scores 90, 80, 80 and 70 both 80s are 2nd and the 70 is 4th. If the agent is missing from
  // the list and all three others score higher, the place is 4 and the size is raised from 3 to 4.
  const std::int64_t id = json_id(s);
  std::int64_t rank = 1;
  for (const AgentStats& other : agents)
    if (json_id(other) != id && other.score > s.score) ++rank;
  return {rank, std::max<std::int64_t>(rank, static_cast<std::int64_t>(agents.size()))};
}

// What the agent does well: the findings' strengths, or what they did at all.
Json strength_lines(const SplitFindings& split, const AgentStats& s) {
  // Never returns an empty list: coaching_plan reads the first line for its summary.
  Json strengths = Json::array();
  for (const AgentFinding* f : split.strengths) strengths.push_back(f->strength);
  if (strengths.empty())
    strengths.push_back("Made " + count_noun(s.metrics.calls, "call", "calls") + " and handled " +
                        count_noun(s.metrics.leads_handled, "lead", "leads") + " in the period");
  return strengths;
}

// What the agent should work on: the findings' gaps, or the lowest mark of
// their reviewed calls.
Json improvement_lines(const SplitFindings& split, const AgentStats& s) {
  Json improvements = Json::array();
  for (const AgentFinding* f : split.gaps) improvements.push_back(f->gap);
  // Can leave the list empty, when there is neither a gap nor a reviewed call; gap_sentence has
  // words for that case.
  if (split.gaps.empty() && s.reviewed_calls >= 1) improvements.push_back(lowest_mark_sentence(s));
  return improvements;
}

// Returns the sentence without its full stop, which the summary adds. The first gap wins, then the
// lowest mark, which improvement_lines puts in the list only when there are no gaps.
std::string gap_sentence(const SplitFindings& split, const Json& improvements) {
  if (!split.gaps.empty()) return "The gap to close: " + lowercase_first(split.gaps.front()->gap);
  if (!improvements.empty()) return improvements.front().get<std::string>();
  return "There are too few calls to name a gap";
}

// With nothing graded the card still names what the agent left undone: the
// team report points at an agent with overdue follow-ups for coaching, and
// their own card must say why.
std::string ungraded_summary(const AgentStats& s, std::int64_t days) {
  // Left without an ending because both outcomes continue it: "... in the last 30 days, so there
  // is nothing to grade yet." or "... in the last 30 days to grade, but 2 follow-ups are overdue."
  const std::string idle =
      first_name(s) + " has no calls, messages or leads in the last " + std::to_string(days) + " days";
  if (s.metrics.tasks_overdue <= 0) return idle + ", so there is nothing to grade yet.";
  return idle + " to grade, but " + count_noun(s.metrics.tasks_overdue, "follow-up is", "follow-ups are") + " overdue.";
}

// Appends to both lists, so coaching_plan empties them first and the overdue work becomes their
// only entry.
void add_undone_work(const AgentStats& s, Json& improvements, Json& coaching) {
  if (s.metrics.tasks_overdue <= 0) return;
  const AgentFinding overdue = follow_up_finding(s);
  improvements.push_back(overdue.gap);
  coaching.push_back({{"title", overdue.practice_title}, {"detail", overdue.practice_detail}});
}

}  // namespace

// Only activity counts. Overdue tasks do not make an agent gradable; add_undone_work brings them
// onto the card instead.
bool nothing_to_grade(const AgentMetrics& m) { return m.calls == 0 && m.messages == 0 && m.leads_handled == 0; }

bool nothing_to_grade(const AgentStats& s) { return nothing_to_grade(s.metrics); }

// Tells "no samples" apart from a real 0 minutes, which response_minutes alone cannot do.
std::optional<std::int64_t> measured_response(const AgentMetrics& m) {
  if (m.response_samples <= 0) return std::nullopt;
  return m.response_minutes;
}

// Three reads over the same period; the first to fail ends the whole call.
db::Result<Json> card_call_lists(db::Connection& conn, std::int64_t id, std::int64_t days) {
  const std::string from = db::days_ago(days);
  Json best = CRM_TRY(db::query_json(conn, std::string(kCallRows) + "DESC, f.started_at DESC LIMIT 3", {id, from}));
  Json lowest = CRM_TRY(db::query_json(conn, std::string(kCallRows) + "ASC, f.started_at DESC LIMIT 3", {id, from}));
  Json flagged = Json::array();
  for (Json& row : lowest) {
    // Keeps a call from being shown as both best and weak. With scores 90, 80, 70 and 60 the best
    // are the first three, so only the 60 is flagged. With three calls or fewer nothing is
    // flagged, nor when all scores are equal, since both queries then pick the same newest three.
    const bool in_best = std::any_of(best.begin(), best.end(), [&](const Json& b) { return b["id"] == row["id"]; });
    if (!in_best) flagged.push_back(std::move(row));
  }
  std::array<std::int64_t, 24> hours{};
  // Counts by the centre's own clock: 14:35 is second 52500, and 52500 / 3600 lands in slot 14. A
  // start time that cannot be parsed is skipped.
  CRM_TRY(db::for_each_row(conn, kCallsAtHours, {id, from}, [&](const db::RowView& row) {
    if (const auto at = db::parse_instant(row.text(0).value_or(std::string_view())))
      ++hours[static_cast<std::size_t>(db::centre_second_of_day(*at) / 3600)];
  }));
  return Json{{"best_calls", std::move(best)}, {"flagged_calls", std::move(flagged)}, {"hours", hours}};
}

// Takes the lists by value so that their contents can be moved into the card. A field of the same
// name already on the card is replaced.
void add_call_lists(Json& card, Json lists) {
  for (auto& [name, list] : lists.items()) card[name] = std::move(list);
}

// The limits belong to the upper level: 8.0 is high, 7.9 and 6.0 are middle, 5.9 is low. An
// unknown key gets the sentences of the last rubric item.
std::string rubric_level_text(std::string_view key, double mark) {
  const RubricItem* item = &kRubric.back();
  for (const RubricItem& candidate : kRubric)
    if (key == candidate.key) item = &candidate;
  if (mark >= 8) return item->high;
  if (mark >= 6) return item->middle;
  return item->low;
}

// Reads the findings context on each call. A caller with several agents can read it once and use
// the overload below.
db::Result<Json> coaching_plan(db::Connection& conn, const AgentStats& s, const std::vector<AgentStats>& agents,
                               std::int64_t days, CallLists lists) {
  const FindingsContext context = CRM_TRY(findings_context(conn));
  return coaching_plan(conn, context, s, agents, days, lists);
}

db::Result<Json> coaching_plan(db::Connection& conn, const FindingsContext& context, const AgentStats& s,
                               const std::vector<AgentStats>& agents, std::int64_t days, CallLists lists) {
  const std::int64_t id = json_id(s);
  const auto [rank, of] = team_rank(s, agents);
  // Must stay alive and unchanged while split is in use, because split holds pointers to findings,
  // not copies.
  const std::vector<AgentFinding> findings = agent_findings(context, s, agents);
  const SplitFindings split = split_findings(findings);
  Json coaching = coaching_items(split, s, agents);
  Json strengths = strength_lines(split, s);
  Json improvements = improvement_lines(split, s);
  const std::string gap = gap_sentence(split, improvements);
  const std::string name = first_name(s);
  const std::string grade = score_grade(s.score);
  // With 82 points after 75 and second of five over 30 days, the middle part reads "2nd of 5 on
  // the team, up 7 points on the 30 days before". It has to be built before strengths is moved
  // into the card.
  std::string summary = name + " scores " + std::to_string(s.score) + " (" + grade + "), " + ordinal(rank) + " of " +
                        std::to_string(of) + " on the team, " + change_words(s.score, s.previous_score) + " the " +
                        std::to_string(days) + " days before. " + strengths.front().get<std::string>() + ". " + gap +
                        ".";
  const bool ungraded = nothing_to_grade(s);
  // Replaces all the texts built above, which would otherwise praise "Made 0 calls". The lists are
  // cleared before the overdue work is added, or it would be wiped too.
  if (ungraded) {
    summary = ungraded_summary(s, days);
    strengths = Json::array();
    improvements = Json::array();
    coaching = Json::array();
    add_undone_work(s, improvements, coaching);
  }
  // An ungraded agent gets a null grade, but the score, the place and the change are still filled
  // in.
  Json card = {{"user", s.user},
               {"days", days},
               {"score", s.score},
               {"grade", ungraded ? Json(nullptr) : Json(grade)},
               {"rank", rank},
               {"delta", s.score - s.previous_score},
               {"trend", s.trend},
               {"metrics", metrics_json(s.metrics)},
               {"rubric", rubric_rows(s)},
               {"strengths", std::move(strengths)},
               {"improvements", std::move(improvements)},
               {"summary", summary},
               {"coaching", std::move(coaching)}};
  // The lists cost three more queries, so they are read only on request. If one fails, the error
  // is returned and not a card without lists.
  if (lists == CallLists::with) add_call_lists(card, CRM_TRY(card_call_lists(conn, id, days)));
  return card;
}

}  // namespace lumoai
