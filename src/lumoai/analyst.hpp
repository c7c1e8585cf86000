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
#include "lumoai/cards.hpp"
#include "lumoai/lead_intel.hpp"
#include "lumoai/lumoai.hpp"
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

// The wording turn of a question that asks for a message: the stored
// `lumoai_draft_turn`, the next one stored in its place, so that two messages
// in a row read differently; none for any other question. The only write of a
// local answer, made under the lock before the answer is read.
db::Result<std::optional<std::int64_t>> take_draft_turn(db::Connection& conn, std::string_view text);

// The Markdown answer to a trimmed, non-empty question, or the error text of
// the first step that failed; the agents' cards it reads are kept in `cards`.
// Takes the wording turn itself (see take_draft_turn).
db::Result<std::string> answer_locally(db::Connection& conn, const AskerScope& asker, std::string_view text);
db::Result<std::string> answer_locally(db::Connection& conn, const AskerScope& asker, std::string_view text,
                                       PeriodCards& cards);
// The same with the wording turn already taken (a message asked for without
// one is worded by the stored turn): reads only, so it may read a snapshot
// without the lock.
db::Result<std::string> answer_locally(db::Connection& conn, const AskerScope& asker, std::string_view text,
                                       PeriodCards& cards, std::optional<std::int64_t> draft_turn);

// "## The desk now": the asker's snapshot of the desk and six sample questions.
db::Result<std::string> answer_desk_now(db::Connection& conn, const AskerScope& asker);
// "## Today so far": since the centre's midnight, and the first thing to do.
db::Result<std::string> answer_today(db::Connection& conn, const AskerScope& asker);

// The sentence put before an agent's own card when they asked about a colleague.
inline constexpr std::string_view kOwnCardsNote = "The team's report cards are for leadership; these are yours.";
// The note and a blank line in front of an answer.
std::string own_cards_note(std::string_view answer);

// ---- Pieces the answers share ------------------------------------------------

// The text cut at Unicode white space, empty pieces dropped.
std::vector<std::string> split_at_white_space(std::string_view text);
// `prefix` and the asker's id for an agent ("… AND t.assignee_id = 7"), empty
// for leadership: scope fragments are built only from constants and the id.
std::string prefixed_filter(std::string_view prefix, const AskerScope& asker);

// Whole minutes from the instant to `now`, cut toward zero; 0 when the
// instant is later or unreadable.
std::int64_t minutes_since(std::string_view instant, std::int64_t now);
// A whole percent of part in whole, half away from zero; 0 when whole < 1.
std::int64_t share_percent(std::int64_t part, std::int64_t whole);
// The lines joined by single line feeds.
std::string join_lines(const std::vector<std::string>& lines);
// "[Full Name](/leads?lead=12)".
std::string lead_link(const db::Json& lead);
// The lead's non-empty stage and course names joined by " · ".
std::string stage_course_text(const db::Json& lead);

// A numbered list of at most eight leads, each listed once.
struct LeadLines {
  std::vector<std::int64_t> ids;
  std::vector<std::string> lines;
};
inline constexpr std::size_t kMaxLeadLines = 8;
// Appends "N. [name](/leads?lead=id) · stage · course: reason" unless the lead
// is listed already or eight lines stand.
void lead_link_line(LeadLines& list, const db::Json& lead, std::string reason);
// How many words (4 bytes or longer) of the lead's lower-cased full name are
// among the question's words; a name word that occurs twice counts twice.
std::int64_t name_match_score(const std::vector<std::string>& words, const db::Json& lead);
std::int64_t name_words_matched(const std::vector<std::string>& words, std::string_view full_name);
// " Families answer best at 18:00–20:00 (64% of calls)." or the fallback.
std::string best_hour_sentence(const std::optional<intel::BestHour>& best, std::string_view fallback);

// ---- The answers ---------------------------------------------------------------
// Each gives the Markdown text or the error text of the first step that failed.

// "## Who to call first": at most eight leads that need a call or reply now.
db::Result<std::string> answer_call_first(db::Connection& conn, const AskerScope& asker);
// "## Hot leads": open hot leads by score, the quiet ones counted.
db::Result<std::string> answer_hot_leads(db::Connection& conn, const AskerScope& asker);
// "## Why leads are lost, last 90 days", by written reason with advice.
db::Result<std::string> answer_lost_leads(db::Connection& conn, const AskerScope& asker);
// One reason row {reason, leads, fees} as a line, with its share of `total`.
std::string lost_reason_line(const db::Json& row, std::int64_t total, std::string_view window);
// The body quoted in Markdown: each line behind "> ", paragraphs apart.
std::string quoted_body(std::string_view body);
// A message written on request, worded by `turn` (see take_draft_turn): for
// the one lead the question names, or a template with the CRM's placeholders.
// Reads only.
db::Result<std::string> answer_message_request(db::Connection& conn, const AskerScope& asker, const Question& question,
                                               std::int64_t turn);

// One lead source over the last 90 days.
struct SourceCost {
  std::string name;
  std::int64_t leads = 0;
  std::int64_t enrolled = 0;
  std::int64_t conversion = 0;
  std::optional<std::int64_t> cost_per_enrolment;
};
// The sources with leads created in the last 90 days, in name order.
db::Result<std::vector<SourceCost>> source_costs(db::Connection& conn);
// One row {name, cost, leads, enrolled} of the sources statement as figures.
SourceCost source_stat(const db::Json& row);
// The current local month: enrolments so far, expected from the open pipeline.
struct MonthForecast {
  std::int64_t enrolled = 0;
  double expected = 0;
  std::int64_t goal = 0;
  std::int64_t fees = 0;
};
db::Result<MonthForecast> forecast_month(db::Connection& conn);
// "## The funnel now", scoped to the asker.
db::Result<std::string> answer_funnel(db::Connection& conn, const AskerScope& asker);
// "## Sources, last 90 days", whole desk.
db::Result<std::string> answer_sources(db::Connection& conn);
// "## The month's forecast", whole desk.
db::Result<std::string> answer_forecast(db::Connection& conn);

// Open hot leads that may be contacted, with no contact and no message for
// three days, highest score first (`limit` of them after the first `offset`);
// `filter` appended to the WHERE clause. And how many there are.
db::Result<db::Json> silent_hot_leads(db::Connection& conn, std::string_view filter, std::int64_t now,
                                      std::int64_t limit, std::int64_t offset = 0);
db::Result<std::int64_t> count_silent_hot_leads(db::Connection& conn, std::string_view filter, std::int64_t now);

// ---- Insight cards ----------------------------------------------------------------

// danger 0, warning 1, success 2, primary 3, anything else 4.
int tone_rank(const db::Json& card);
// By tone rank, cards of equal rank in the order they were made.
void sort_cards_by_tone(std::vector<db::Json>& cards);
// The source with the highest conversion among those with 5 leads and an
// enrolment, the later of equals; none without one.
const SourceCost* best_source(const std::vector<SourceCost>& sources);
// The smallest cost per enrolment, or none.
std::optional<std::int64_t> cheapest_cost(const std::vector<SourceCost>& sources);

// The cards with at least one measured first response that the asker may see.
std::vector<const AgentStats*> agents_in_scope(const std::vector<AgentStats>& cards, const AskerScope& asker);
// "## First response" over the 30-day cards.
db::Result<std::string> answer_first_response(db::Connection& conn, const AskerScope& asker,
                                              const std::vector<AgentStats>& cards);
// The same over the last 30 days, reading the agents' first responses alone
// unless two of them tie; `beside` as for list_agent_cards.
db::Result<std::string> answer_first_response(db::Connection& conn, const AskerScope& asker, db::BesideReaders* beside);
// One agent's figures and coaching for the period of `cards`.
db::Result<std::string> answer_agent(db::Connection& conn, const AgentStats& card, const std::vector<AgentStats>& cards,
                                     std::int64_t days, bool own);
// "## The team, last N days": the leaderboard, for leadership; `beside` as
// for team_coaching.
db::Result<std::string> answer_team(db::Connection& conn, std::int64_t days, db::BesideReaders* beside = nullptr);
// One agent card of the team report as a leaderboard line.
std::string leaderboard_line(const db::Json& card);

}  // namespace lumoai
