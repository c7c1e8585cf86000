// The on-device analyst: it reads a question's words, picks one local answer
// by fixed keyword tables in English, Russian and Uzbek and by the agents'
// names, and builds that answer from the workspace alone. Internal to lumoai.
// Every function taking a connection expects the caller to hold the database
// lock; none keeps state between questions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "lumoai/texts.hpp"

namespace lumoai {

// A question as the analyst reads it: fully lower-cased, and cut into words at
// every character that is neither a letter, a digit nor one of the
// apostrophes ' ʻ ‘.
struct Question {
  std::string lower;
  std::vector<std::string> words;
};
Question read_question(std::string_view text);

// The keyword tables. A table matches when one of its entries occurs anywhere
// in the lower-cased question, byte for byte (so "explain" holds "plan").
using WordTable = std::span<const std::string_view>;
extern const WordTable WEEK_WORDS, QUARTER_WORDS, DRAFT_WORDS, TEAM_WORDS, OWN_SCORE_WORDS, CALL_FIRST_WORDS,
    LOST_WORDS, SOURCE_WORDS, FORECAST_WORDS, RESPONSE_WORDS, HOT_WORDS, FUNNEL_WORDS, TODAY_WORDS;
bool matches(const Question& question, WordTable table);

// 7 for a week, else 90 for a quarter, else 30 days.
std::int64_t question_period(const Question& question);

// An active agent as the router matches names against: id and full name.
struct AgentName {
  std::int64_t id = 0;
  std::string full_name;
};
// True when a word of at least 4 bytes of the lower-cased full name, cut at
// white space, is one of the question's words.
bool names_agent(const Question& question, std::string_view full_name);

enum class Route {
  message_request,
  agent_card,  // one agent's figures: `agent`, with `own` telling whose
  team,
  call_first,
  lost_leads,
  sources,
  forecast,
  first_response,
  hot_leads,
  funnel,
  today,
  desk_now,
};
struct RouteChoice {
  Route route = Route::desk_now;
  std::optional<AgentName> agent;
  bool own = false;       // the agent card is the asker's own
  bool own_note = false;  // an agent named a colleague: say the cards shown are theirs
};
// The first route that applies, in the fixed order; `agents` in their card order.
RouteChoice pick_route(const Question& question, const AskerScope& asker, const std::vector<AgentName>& agents);

// The active agents in card order.
db::Result<std::vector<AgentName>> load_agent_names(db::Connection& conn);

// The Markdown answer to a trimmed, non-empty question, or the error text of
// the first step that failed.
db::Result<std::string> answer_locally(db::Connection& conn, const AskerScope& asker, std::string_view text);

// "## The desk now": the asker's snapshot of the desk and six sample questions.
db::Result<std::string> answer_desk_now(db::Connection& conn, const AskerScope& asker);
// "## Today so far": since the centre's midnight, and the first thing to do.
db::Result<std::string> answer_today(db::Connection& conn, const AskerScope& asker);

// The sentence put before an agent's own card when they asked about a colleague.
inline constexpr std::string_view kOwnCardsNote = "The team's report cards are for leadership; these are yours.";

}  // namespace lumoai
