// The analyst's router: the first route that applies gives the whole answer.
// Answers that are not built yet give a short placeholder with a link to the
// page where the figures already are.
#include "db/rows.hpp"
#include "lumoai/analyst.hpp"

namespace lumoai {
namespace {

using db::Json;

std::optional<AgentName> own_card(const AskerScope& asker, const std::vector<AgentName>& agents) {
  for (const AgentName& agent : agents)
    if (agent.id == asker.id) return agent;
  return std::nullopt;
}

// The asker's own card, or the desk when they have none (leadership has no card).
RouteChoice own_card_or_desk(const AskerScope& asker, const std::vector<AgentName>& agents, bool note) {
  if (auto own = own_card(asker, agents)) return {Route::agent_card, own, true, note};
  return {Route::desk_now, std::nullopt, false, note};
}

std::optional<RouteChoice> named_agent_route(const Question& question, const AskerScope& asker,
                                             const std::vector<AgentName>& agents) {
  for (const AgentName& agent : agents) {
    if (!names_agent(question, agent.full_name)) continue;
    const bool own = agent.id == asker.id;
    if (asker.leadership || own) return RouteChoice{Route::agent_card, agent, own, false};
    return own_card_or_desk(asker, agents, true);
  }
  return std::nullopt;
}

struct TableRoute {
  const WordTable* table;
  Route route;
};
// Routes 4 to 11, after the message request, the named agent and the team.
const TableRoute kTableRoutes[] = {
    {&CALL_FIRST_WORDS, Route::call_first},   {&LOST_WORDS, Route::lost_leads},
    {&SOURCE_WORDS, Route::sources},          {&FORECAST_WORDS, Route::forecast},
    {&RESPONSE_WORDS, Route::first_response}, {&HOT_WORDS, Route::hot_leads},
    {&FUNNEL_WORDS, Route::funnel},           {&TODAY_WORDS, Route::today},
};

std::string placeholder(std::string_view heading, std::string_view link) {
  return "## " + std::string(heading) +
         "\n\nThe analyst on this computer cannot answer this one yet. Meanwhile the figures are on " +
         std::string(link) + ".";
}

db::Result<std::string> placeholder_answer(const RouteChoice& choice) {
  switch (choice.route) {
    case Route::message_request:
      return placeholder("A message", "the lead's page: [open the leads](/leads)");
    case Route::agent_card:
      return placeholder(
          choice.agent ? choice.agent->full_name : "Your figures",
          "the agent's card: [open the team](/team/" + std::to_string(choice.agent ? choice.agent->id : 0) + ")");
    case Route::team:
      return placeholder("The team", "the team page: [open the team](/team)");
    case Route::call_first:
      return placeholder("Who to call first", "the call queue: [open the call queue](/calls)");
    case Route::lost_leads:
      return placeholder("Lost leads", "the reports: [open the reports](/reports)");
    case Route::sources:
      return placeholder("Sources", "the reports: [open the reports](/reports)");
    case Route::forecast:
      return placeholder("Forecast", "the reports: [open the reports](/reports)");
    case Route::first_response:
      return placeholder("First response", "the reports: [open the reports](/reports)");
    case Route::hot_leads:
      return placeholder("Hot leads", "the leads page: [open the leads](/leads)");
    case Route::funnel:
      return placeholder("The funnel", "the pipeline: [open the pipeline](/pipeline)");
    case Route::today:
    case Route::desk_now:
      break;
  }
  return placeholder("The desk now", "the reports: [open the reports](/reports)");
}

db::Result<std::string> answer_for(db::Connection& conn, const AskerScope& asker, const RouteChoice& choice) {
  switch (choice.route) {
    case Route::today:
      return answer_today(conn, asker);
    case Route::desk_now:
      return answer_desk_now(conn, asker);
    default:
      return placeholder_answer(choice);
  }
}

}  // namespace

RouteChoice pick_route(const Question& question, const AskerScope& asker, const std::vector<AgentName>& agents) {
  if (matches(question, DRAFT_WORDS)) return {Route::message_request};
  if (auto named = named_agent_route(question, asker, agents)) return *named;
  if (matches(question, TEAM_WORDS)) {
    if (asker.leadership && !matches(question, OWN_SCORE_WORDS)) return {Route::team};
    return own_card_or_desk(asker, agents, false);
  }
  for (const TableRoute& entry : kTableRoutes)
    if (matches(question, *entry.table)) return {entry.route};
  return {Route::desk_now};
}

db::Result<std::vector<AgentName>> load_agent_names(db::Connection& conn) {
  const Json rows =
      CRM_TRY(db::query_json(conn, "SELECT id, full_name FROM users WHERE role = 'agent' AND active = 1 ORDER BY id"));
  std::vector<AgentName> agents;
  for (const Json& row : rows) agents.push_back({json_int(row, "id"), json_str(row, "full_name")});
  return agents;
}

db::Result<std::string> answer_locally(db::Connection& conn, const AskerScope& asker, std::string_view text) {
  const Question question = read_question(text);
  if (matches(question, DRAFT_WORDS)) return placeholder_answer({Route::message_request});
  const std::vector<AgentName> agents = CRM_TRY(load_agent_names(conn));
  const RouteChoice choice = pick_route(question, asker, agents);
  std::string answer = CRM_TRY(answer_for(conn, asker, choice));
  if (choice.own_note) answer = std::string(kOwnCardsNote) + "\n\n" + answer;
  return answer;
}

}  // namespace lumoai
