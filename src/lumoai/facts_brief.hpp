// The facts brief that goes with a question to the centre's AI service, and
// the rows its lists are made of. Internal to lumoai; tests include it to
// reach the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/session.hpp"
#include "lumoai/cards.hpp"
#include "lumoai/lumoai.hpp"
#include "lumoai/texts.hpp"

namespace lumoai {

// The brief for `asker`: the desk now, the call queue, the last 30 days'
// figures, funnel, sources, lost reasons and forecast, the best time to call,
// the agents' figures (leadership) or the asker's own, the insight cards
// (leadership), the leads and the person the question names, and the local
// answer cut to 4,000 characters. The queue and the overview are left out
// when they cannot be read; any other failed step is the brief's error.
// Caller holds the database lock.
// The agents' 30-day cards come from `cards`, read there when not yet read.
db::Result<db::Json> build_assistant_brief(db::OpContext& ctx, const AskerScope& asker, std::string_view question,
                                           std::string_view local_answer, PeriodCards& cards);

// The rows of the brief's lists; none fails.
db::Json waiting_lead_row(const db::Json& lead, std::int64_t now);
db::Json queue_item_row(const db::Json& item);
db::Json funnel_stage_row(const db::Json& stage);
// None for a source without leads.
std::optional<db::Json> source_row(const db::Json& source);
// One agent's 30-day record at its 1-based position among all agents.
db::Json leaderboard_row(const AgentStats& card, std::int64_t rank);
db::Json insight_row(const db::Json& card);
// {last_30_days, the_30_days_before} of one KPI of the overview, null when absent.
db::Json kpis_with_previous(const db::Json& overview, std::string_view key);

// The question's lower-cased words of at least four characters.
std::vector<std::string> brief_question_words(std::string_view question);
// How many white-space pieces of the lower-cased text are question words.
std::int64_t count_matching_words(std::string_view text, const std::vector<std::string>& words);
struct NamedLeadMatch {
  std::int64_t score = 0;
  std::int64_t lead_id = 0;
};
// Hits of the row's `full_name` and `student_name`; none without any.
std::optional<NamedLeadMatch> named_lead_match(const db::Json& row, const std::vector<std::string>& words);
// Highest score first, equal scores in their order.
void sort_by_match_score(std::vector<NamedLeadMatch>& matches);

}  // namespace lumoai
