// The analyst's router: the first route that applies gives the whole answer.
#include <algorithm>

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

const AgentStats* card_of(const std::vector<AgentStats>& cards, std::int64_t user_id) {
  for (const AgentStats& card : cards)
    if (json_id(card) == user_id) return &card;
  return nullptr;
}

// The active agents by name and, once a question needed them, their cards
// for the period, read once per question.
struct Agents {
  std::vector<AgentName> names;
  const std::vector<AgentStats>* cards = nullptr;
};

// The agent card the choice names, or the asker's own card, against the
// period's team; the desk when the card is gone meanwhile. Unless the cards
// were read to tell two named agents apart, only the team's figures of the
// period and the one agent's period before are read, as for the agent's report card.
db::Result<std::string> answer_card(db::Connection& conn, const AskerScope& asker, const RouteChoice& choice,
                                    std::int64_t period, const Agents& agents, const PeriodCards& cards) {
  const std::int64_t id = choice.own ? asker.id : choice.agent->id;
  if (!agents.cards) {
    const AgentAmongTeam among = CRM_TRY(agent_among_team(conn, id, period, cards.beside()));
    return answer_agent(conn, among.agent, among.team, period, choice.own);
  }
  const AgentStats* card = card_of(*agents.cards, id);
  if (!card) return answer_desk_now(conn, asker);
  return answer_agent(conn, *card, *agents.cards, period, choice.own);
}

db::Result<std::string> answer_for(db::Connection& conn, const AskerScope& asker, const RouteChoice& choice,
                                   std::int64_t period, Agents& agents, PeriodCards& cards) {
  switch (choice.route) {
    case Route::message_request:
      break;  // answered before the agents are read
    case Route::agent_card:
      return answer_card(conn, asker, choice, period, agents, cards);
    case Route::team:
      return answer_team(conn, period, cards.beside());
    case Route::call_first:
      return answer_call_first(conn, asker);
    case Route::lost_leads:
      return answer_lost_leads(conn, asker);
    case Route::sources:
      return answer_sources(conn);
    case Route::forecast:
      return answer_forecast(conn);
    case Route::first_response:
      return answer_first_response(conn, asker, cards.beside());
    case Route::hot_leads:
      return answer_hot_leads(conn, asker);
    case Route::funnel:
      return answer_funnel(conn, asker);
    case Route::today:
      return answer_today(conn, asker);
    case Route::desk_now:
      break;
  }
  return answer_desk_now(conn, asker);
}

// The active agents in the order of their cards for the period, which decides
// who a question naming two of them means. The cards are built only when the
// question names two or more: for every other question the names suffice.
db::Result<Agents> agents_for(db::Connection& conn, const Question& question, std::int64_t period, PeriodCards& cards) {
  Agents agents{CRM_TRY(load_agent_names(conn)), nullptr};
  const auto named = std::count_if(agents.names.begin(), agents.names.end(),
                                   [&](const AgentName& agent) { return names_agent(question, agent.full_name); });
  if (named < 2) return agents;
  agents.cards = CRM_TRY(cards.of(conn, period));
  agents.names.clear();
  for (const AgentStats& card : *agents.cards)
    agents.names.push_back({json_id(card), json_str(card.user, "full_name")});
  return agents;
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
  PeriodCards cards;
  return answer_locally(conn, asker, text, cards);
}

db::Result<std::string> answer_locally(db::Connection& conn, const AskerScope& asker, std::string_view text,
                                       PeriodCards& cards) {
  const std::optional<std::int64_t> turn = CRM_TRY(take_draft_turn(conn, text));
  return answer_locally(conn, asker, text, cards, turn);
}

db::Result<std::string> answer_locally(db::Connection& conn, const AskerScope& asker, std::string_view text,
                                       PeriodCards& cards, std::optional<std::int64_t> draft_turn) {
  const Question question = read_question(text);
  if (matches(question, DRAFT_WORDS))
    return answer_message_request(conn, asker, question, draft_turn.value_or(intel::stored_draft_turn(conn)));
  const std::int64_t period = question_period(question);
  Agents agents = CRM_TRY(agents_for(conn, question, period, cards));
  const RouteChoice choice = pick_route(question, asker, agents.names);
  std::string answer = CRM_TRY(answer_for(conn, asker, choice, period, agents, cards));
  if (choice.own_note) answer = own_cards_note(answer);
  return answer;
}

}  // namespace lumoai
