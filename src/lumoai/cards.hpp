// Inside the report cards: the team's figures of one period, the findings
// about one agent, and the small text helpers the cards are written with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/connection.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {

// ---- Figures of everyone over one period ---------------------------------------

struct TeamFigures {
  std::unordered_map<std::int64_t, AgentMetrics> by_user;
  std::int64_t best_calls = 0;  // the most finished calls any one user started
  AgentMetrics of(std::int64_t user_id) const;
};
// Every user's figures over [from, to), late follow-ups counted at `now`.
db::Result<TeamFigures> team_figures(db::Connection& conn, const std::string& from, const std::string& to,
                                     const std::string& now);

// ---- Findings -------------------------------------------------------------------

struct AgentFinding {
  std::string strength;
  std::string gap;
  std::string practice_title;
  std::string practice_detail;
  double standing = 0;  // -1..1; above 0 is good
  double weight = 0;    // importance, used only to order
};

// The findings about one agent beside the period's team, in rule order.
// Errors: a failing statement's text.
db::Result<std::vector<AgentFinding>> agent_findings(db::Connection& conn, const AgentStats& agent,
                                                     const std::vector<AgentStats>& team);

struct SplitFindings {
  std::vector<const AgentFinding*> strengths;  // at most three, best first
  std::vector<const AgentFinding*> gaps;       // at most three, worst first
};
// Points into `findings`, which must outlive the result.
SplitFindings split_findings(const std::vector<AgentFinding>& findings);

// The setting `first_response_minutes` when it is a whole number, else 5.
std::int64_t response_target(db::Connection& conn);
// The team's median first response over agents with samples; none without any.
std::optional<std::int64_t> team_response_median(const std::vector<AgentStats>& team);

// The sentence describing an average rubric mark: high from 8, middle from 6,
// else low; any key but the six named ones takes the sentences of "tone".
std::string rubric_level_text(std::string_view key, double mark);

// ---- Calling hours --------------------------------------------------------------

struct BestHour {
  std::int64_t hour = 0;     // 8..20, centre time
  std::int64_t rate = 0;     // answered share at that hour, whole percent
  std::int64_t calls = 0;    // calls at that hour
  std::int64_t overall = 0;  // answered share over all hours, whole percent
};
// The hour families answer best over the last 90 days' finished calls; none
// when no hour has enough calls. Errors: the statement's text.
db::Result<std::optional<BestHour>> answer_rate_by_hour(db::Connection& conn);

// ---- Words ----------------------------------------------------------------------

// "1 call", "2 calls".
std::string count_noun(std::int64_t n, std::string_view singular, std::string_view plural);
// "4 min", "2 h", "1 h 5 min", "3 days".
std::string format_minutes(std::int64_t minutes);
// The first character in lower case (full Unicode lower-casing).
std::string lowercase_first(std::string_view text);
// An insight card {id, tone, title, detail, metric, action: {label, route}}.
db::Json make_card(std::string_view id, std::string_view tone, std::string_view title, std::string_view detail,
                   std::string_view metric, std::string_view label, std::string_view route);
// A mark 0..10 to the nearest tenth, written with one decimal ("7.0").
double tenth(double mark);
std::string mark_text(double mark);

}  // namespace lumoai
