// The analyst's answers about people: how fast new leads get their first
// call, one agent's figures and coaching, and the team's leaderboard. They
// build on the agents' records and report cards and only read.
#include <algorithm>

#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "lumoai/analyst.hpp"
#include "lumoai/cards.hpp"

namespace lumoai {
namespace {

using db::Json;

// "- text" for each text of a list; nothing for anything else.
std::string bullet_lines(const Json& list) {
  // Items that are not strings are skipped, so ["a", 3, "b"] gives two lines.
  std::vector<std::string> lines;
  if (list.is_array())
    for (const Json& item : list)
      if (item.is_string()) lines.push_back("- " + item.get<std::string>());
  return join_lines(lines);
}

// "- **title**: detail" for each element of a list.
std::string bold_title_lines(const Json& list) {
  // Unlike bullet_lines, this adds a line for every element without checking its type; each must
  // carry the title and detail read below.
  std::vector<std::string> lines;
  if (list.is_array())
    for (const Json& item : list) lines.push_back("- **" + json_str(item, "title") + "**: " + json_str(item, "detail"));
  return join_lines(lines);
}

// True when two of the agents share a first response: their order is then the
// order of their cards.
bool responses_tie(std::vector<const AgentStats*> agents) {
  // The vector is taken by value, so sorting it leaves the caller's order alone. Sorting puts
  // equal minutes side by side, which is what the adjacent search needs: 12, 5, 12 becomes 5, 12,
  // 12.
  std::sort(agents.begin(), agents.end(), [](const AgentStats* a, const AgentStats* b) {
    return a->metrics.response_minutes < b->metrics.response_minutes;
  });
  // With no agent or only one there is no pair to compare, so the answer is false.
  return std::adjacent_find(agents.begin(), agents.end(), [](const AgentStats* a, const AgentStats* b) {
           return a->metrics.response_minutes == b->metrics.response_minutes;
         }) != agents.end();
}

// The minutes are printed without a check, so the card needs at least one response sample;
// agents_in_scope lets only such cards through.
std::string first_response_line(const AgentStats& card) {
  return "- " + json_str(card.user, "full_name") + ": " + format_minutes(card.metrics.response_minutes) +
         " to the first call (" + count_noun(card.metrics.response_samples, "lead", "leads") + " measured)";
}

}  // namespace

// Keeps the order of the cards, which later settles ties. The pointers lead into `cards`, so that
// vector must outlive the result and must not be changed meanwhile. An agent with no sample is
// left out, so an unmeasured time enters neither the median nor the tie check. Without leadership
// only the asker's own card can pass.
std::vector<const AgentStats*> agents_in_scope(const std::vector<AgentStats>& cards, const AskerScope& asker) {
  std::vector<const AgentStats*> kept;
  for (const AgentStats& card : cards)
    if (card.metrics.response_samples >= 1 && (asker.leadership || json_id(card) == asker.id)) kept.push_back(&card);
  return kept;
}

// Writes the answer from cards already at hand. They must cover 30 days, since the text names that
// period, and stand in the order wanted for agents with equal times.
db::Result<std::string> answer_first_response(db::Connection& conn, const AskerScope& asker,
                                              const std::vector<AgentStats>& cards) {
  const std::int64_t target = response_target(conn);
  // The count is narrowed by the asker's owner scope and measured from the present moment, not
  // from the period of the cards.
  const std::int64_t beyond = CRM_TRY(
      count_waiting_new_leads(conn, owner_scope_filter(asker), waiting_beyond_target(target, db::now_seconds())));
  std::vector<const AgentStats*> agents = agents_in_scope(cards, asker);
  // The sort has to be stable: two agents at 12 minutes stay in the order of their cards, which a
  // plain sort would not promise.
  std::stable_sort(agents.begin(), agents.end(), [](const AgentStats* a, const AgentStats* b) {
    return a->metrics.response_minutes < b->metrics.response_minutes;
  });
  std::vector<std::int64_t> minutes;
  std::vector<std::string> lines;
  for (const AgentStats* agent : agents) {
    minutes.push_back(agent->metrics.response_minutes);
    lines.push_back(first_response_line(*agent));
  }
  // The median is taken over one figure per agent, not over leads: agents at 5, 12 and 40 minutes
  // give 12, however many leads each had. With nobody measured the words stand in and
  // median_minutes is not called.
  const std::string median = agents.empty() ? "not measured yet" : format_minutes(median_minutes(minutes));
  const std::string agent_lines = lines.empty() ? "No new lead was reached in the period." : join_lines(lines);
  return "## First response\n\nThe target is " + std::to_string(target) +
         " minutes. The median over the last 30 days is **" + median + "**.\n\n" + agent_lines + "\n\n" +
         count_noun(beyond, "new lead is", "new leads are") +
         " waiting longer than the target right now. [Open the call queue](/calls).";
}

// Reads the first responses itself, then leaves selection, sorting and wording to the overload
// above.
db::Result<std::string> answer_first_response(db::Connection& conn, const AskerScope& asker,
                                              db::BesideReaders* beside) {
  // The clock is read once, so the period's bounds and the scores fetched on a tie are reckoned
  // from the same instant.
  const std::int64_t now = db::now_seconds();
  const std::string from = db::format_instant(now - 30 * db::kDaySeconds), to = db::format_instant(now);
  // An agent sees their own line alone: nobody else's figures are read.
  const std::optional<std::int64_t> only = asker.leadership ? std::nullopt : std::optional(asker.id);
  const TeamFigures responses = CRM_TRY(first_responses(conn, from, to, only, beside));
  std::vector<AgentStats> agents;
  // Each agent gets an entry, whoever asks; agents_in_scope does the narrowing. Only the id, the
  // name and the response metrics are filled in, which is enough for the listing but not for a
  // report card.
  for (const AgentName& name : CRM_TRY(load_agent_names(conn))) {
    AgentStats& agent = agents.emplace_back();
    agent.user = Json{{"id", name.id}, {"full_name", name.full_name}};
    agent.metrics = responses.of(name.id);
  }
  // Agents with the same first response are listed in the order of their
  // cards, which needs the period's whole figures and scores; the first
  // responses just read are everyone's of the same period (a tie needs two
  // agents, so leadership asks), and are not read again.
  if (responses_tie(agents_in_scope(agents, asker)))
    agents = CRM_TRY(agents_by_score(conn, 30, now, only ? nullptr : &responses, beside));
  // The pointers taken for the tie check are no longer in use when `agents` is replaced; the call
  // selects its own from the final vector.
  return answer_first_response(conn, asker, agents);
}

// `cards` is the team the coaching plan is made against. `own` changes nothing but the heading;
// whether the asker may see this card is decided by the caller.
db::Result<std::string> answer_agent(db::Connection& conn, const AgentStats& card, const std::vector<AgentStats>& cards,
                                     std::int64_t days, bool own) {
  const Json plan = CRM_TRY(coaching_plan(conn, card, cards, days, CallLists::without));
  const AgentMetrics& m = card.metrics;
  // Without a sample the minutes mean nothing, so words take their place.
  const std::string first_response =
      m.response_samples >= 1 ? format_minutes(m.response_minutes) : "no new leads in the period";
  // The empty entries become the blank lines that set headings, paragraphs and lists apart in the
  // Markdown. A list's bullets arrive already joined, as a single entry.
  const std::vector<std::string> lines = {
      "## " + (own ? std::string("Your figures") : json_str(card.user, "full_name")),
      "",
      json_str(plan, "summary"),
      "",
      "- " + count_noun(m.calls, "call", "calls") + " · " + format_minutes(m.talk_minutes) + " on the phone · " +
          std::to_string(m.answered_rate) + "% answered",
      "- " + count_noun(m.leads_handled, "lead", "leads") + " handled, " +
          count_noun(m.enrolled, "enrolment", "enrolments") + " (" + std::to_string(m.conversion) + "%)",
      "- First response: " + first_response,
      "- Script covered: " + std::to_string(m.script_adherence) + "% · average call score " +
          std::to_string(m.avg_call_score),
      "",
      "### What goes well",
      "",
      bullet_lines(db::member_or_null(plan, "strengths")),
      "",
      "### What to work on",
      "",
      bullet_lines(db::member_or_null(plan, "improvements")),
      "",
      "### This week",
      "",
      bold_title_lines(db::member_or_null(plan, "coaching")),
      "",
      "[Open the full report](/team/" + std::to_string(json_id(card)) + ").",
  };
  return join_lines(lines);
}

namespace {

// An agent with nothing graded may still have left work undone: the line
// says so rather than that there is nothing to look at.
std::string ungraded_words(const Json& metrics) {
  // Zero overdue tasks gives the plain wording, while 3 gives "nothing graded yet, but 3
  // follow-ups are overdue".
  const std::int64_t overdue = json_int(metrics, "tasks_overdue");
  if (overdue <= 0) return "nothing to grade yet";
  return "nothing graded yet, but " + count_noun(overdue, "follow-up is", "follow-ups are") + " overdue";
}

}  // namespace

// Works on the report's JSON rather than on AgentStats, so members may be missing or null and are
// checked before use.
std::string leaderboard_line(const Json& card) {
  const Json& user = db::member_or_null(card, "user");
  const Json& metrics = db::member_or_null(card, "metrics");
  const Json& strengths = db::member_or_null(card, "strengths");
  // Only the first strength is shown, in lower case because it continues the line. The emptiness
  // check must come before front(), which is undefined on an empty array.
  const std::string strength = strengths.is_array() && !strengths.empty() && strengths.front().is_string()
                                   ? lowercase_first(strengths.front().get<std::string>())
                                   : std::string();
  const std::string who = std::to_string(json_int(card, "rank")) + ". [" + json_str(user, "full_name") + "](/team/" +
                          std::to_string(json_int(user, "id")) + ")";
  // A grade that is not a string marks an ungraded agent; returning here keeps a score and
  // percentages from being shown for them.
  if (!db::member_or_null(card, "grade").is_string()) return who + " · " + ungraded_words(metrics);
  // A graded agent may still have no response time, so this is tested apart from the grade.
  const bool measured = db::member_or_null(metrics, "response_minutes").is_number();
  return who + " · **" + json_str(card, "grade") + "** (" + std::to_string(json_int(card, "score")) + ") · " +
         std::to_string(json_int(metrics, "conversion")) + "% enrolled · first response " +
         (measured ? format_minutes(json_int(metrics, "response_minutes")) : "not measured yet") + " · " + strength;
}

// Lines follow the order of the report's agents, and the rank printed is the one each card
// carries; nothing is sorted or counted here.
db::Result<std::string> answer_team(db::Connection& conn, std::int64_t days, db::BesideReaders* beside) {
  const Json report = CRM_TRY(team_coaching(conn, days, beside));
  std::vector<std::string> lines;
  if (const Json& agents = db::member_or_null(report, "agents"); agents.is_array())
    for (const Json& card : agents) lines.push_back(leaderboard_line(card));
  // Stays empty unless an insight has the id "coach"; the first such insight is used and the rest
  // are passed over.
  std::string hint;
  if (const Json& insights = db::member_or_null(report, "insights"); insights.is_array())
    for (const Json& card : insights)
      if (db::member_or_null(card, "id") == Json("coach")) {
        // The leading blank line belongs to the hint, so the answer has no gap when there is none.
        hint = "\n\n**" + json_str(card, "title") + ".** " + json_str(card, "detail");
        break;
      }
  return "## The team, last " + std::to_string(days) + " days\n\n" + json_str(report, "summary") + "\n\n" +
         join_lines(lines) + hint + "\n\n[Open the team's report cards](/team).";
}

}  // namespace lumoai
