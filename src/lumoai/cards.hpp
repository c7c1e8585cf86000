// Inside the report cards: the team's figures of one period, the findings
// about one agent, and the small text helpers the cards are written with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/app.hpp"
#include "db/beside.hpp"
#include "db/connection.hpp"
#include "lumoai/lumoai.hpp"
#include "lumoai/texts.hpp"  // count_noun, format_minutes, lowercase_first

namespace lumoai {

// ---- The agents' cards of one request ----------------------------------------

// The active agents' cards of a period, read at most once for one request: a
// question's local answer and the facts brief that goes with it to the centre
// need the same team's figures, the longest reads of either. `beside`, when
// given, reads part of them on other connections at once.
class PeriodCards {
 public:
  explicit PeriodCards(db::BesideReaders* beside = nullptr) : m_beside(beside) {}
  // The cards of `days` days, highest score first (see list_agent_cards);
  // valid while this lives.
  db::Result<const std::vector<AgentStats>*> of(db::Connection& conn, std::int64_t days);
  db::BesideReaders* beside() const { return m_beside; }

 private:
  db::BesideReaders* m_beside;
  std::unordered_map<std::int64_t, std::vector<AgentStats>> m_read;
};

// ---- Figures of everyone over one period ---------------------------------------

struct TeamFigures {
  std::unordered_map<std::int64_t, AgentMetrics> by_user;
  std::int64_t best_calls = 0;  // the most finished calls any one user started
  AgentMetrics of(std::int64_t user_id) const;
};
// Every user's figures over [from, to), late follow-ups counted at `now`.
// `beside`, when given, reads part of them on other connections at once.
// `responses`, when given, are everyone's first responses of the same period
// (see first_responses), taken as they are instead of read again.
db::Result<TeamFigures> team_figures(db::Connection& conn, const std::string& from, const std::string& to,
                                     const std::string& now, db::BesideReaders* beside = nullptr,
                                     const TeamFigures* responses = nullptr);
// A period [from, to) as the figures kept per day read it (days are the first
// ten characters of an instant): its whole days strictly between `first_day`
// and `last_day` from the kept figures, the rest from the rows, those from
// `from` up to `first_end` and those from `last_start` up to `to`.
struct KeptDays {
  std::string first_day, last_day, first_end, last_start;
};
KeptDays kept_days(const std::string& from, const std::string& to);

// Everyone's finished calls over [from, to), counted whoever made them.
db::Result<std::int64_t> finished_calls(db::Connection& conn, const std::string& from, const std::string& to);
// Everyone's outgoing messages over [from, to), the staff's and the desk's own.
db::Result<std::int64_t> sent_messages(db::Connection& conn, const std::string& from, const std::string& to);
// The most finished calls any one user (or nobody) made over [from, to).
db::Result<std::int64_t> most_finished_calls(db::Connection& conn, const std::string& from, const std::string& to);
// Each user's first response alone over [from, to) (`response_minutes` and
// `response_samples`; every other figure 0), of everyone or of one user.
db::Result<TeamFigures> first_responses(db::Connection& conn, const std::string& from, const std::string& to,
                                        std::optional<std::int64_t> user, db::BesideReaders* beside = nullptr);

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

// One agent's whole record and, beside it, the period's active agents with
// what a card compares against (figures, score and reviewed calls; no day
// line, marks or previous score), in score order. The agent need not be
// active. Errors: "not_found: That record no longer exists." for no such
// user, or a failing statement's text.
struct AgentAmongTeam {
  AgentStats agent;
  std::vector<AgentStats> team;
};
db::Result<AgentAmongTeam> agent_among_team(db::Connection& conn, std::int64_t user_id, std::int64_t days,
                                            db::BesideReaders* beside = nullptr);
// The active agents with their figures and score of the last `days` days
// alone, in the order of their cards (see list_agent_cards): neither the
// period before nor the reviews are read, so the records' previous score and
// review figures stand for nothing. The period ends at `now` (seconds);
// `responses`, when given, are everyone's first responses of that period,
// already read (see team_figures).
db::Result<std::vector<AgentStats>> agents_by_score(db::Connection& conn, std::int64_t days, std::int64_t now,
                                                    const TeamFigures* responses = nullptr,
                                                    db::BesideReaders* beside = nullptr);

// ---- Findings -------------------------------------------------------------------

struct AgentFinding {
  std::string strength;
  std::string gap;
  std::string practice_title;
  std::string practice_detail;
  // Set when the practice's detail already says what the gap says (the
  // overdue follow-ups, counted in both): a text holding both gives the detail alone.
  bool detail_says_gap = false;
  double standing = 0;  // -1..1; above 0 is good
  double weight = 0;    // importance, used only to order
};

// What the agent's overdue follow-ups say: a strength with none, a gap and
// its practice with some. Read from the agent's figures alone.
AgentFinding follow_up_finding(const AgentStats& agent);

// What every agent's findings of one request share: the first-response
// target and the hour families answer best. Read once for a whole team.
struct FindingsContext {
  std::int64_t target = 5;
  std::optional<BestHour> best;
};
db::Result<FindingsContext> findings_context(db::Connection& conn);

// The findings about one agent beside the period's team, in rule order.
// Errors: a failing statement's text.
db::Result<std::vector<AgentFinding>> agent_findings(db::Connection& conn, const AgentStats& agent,
                                                     const std::vector<AgentStats>& team);
std::vector<AgentFinding> agent_findings(const FindingsContext& context, const AgentStats& agent,
                                         const std::vector<AgentStats>& team);
// As `coaching_plan`, with the findings' context read beforehand.
db::Result<db::Json> coaching_plan(db::Connection& conn, const FindingsContext& context, const AgentStats& stats,
                                   const std::vector<AgentStats>& agents, std::int64_t days, CallLists lists);

// An agent's call lists of the last `days` days: {best_calls, flagged_calls,
// hours} as a card with call lists holds them. Errors: a failing statement's text.
db::Result<db::Json> card_call_lists(db::Connection& conn, std::int64_t user_id, std::int64_t days);
// Sets each member of `lists` on the card.
void add_call_lists(db::Json& card, db::Json lists);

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

// ---- Words ----------------------------------------------------------------------

// An insight card {id, tone, title, detail, metric, action: {label, route}}.
db::Json make_card(std::string_view id, std::string_view tone, std::string_view title, std::string_view detail,
                   std::string_view metric, std::string_view label, std::string_view route);
// A mark 0..10 to the nearest tenth, written with one decimal ("7.0").
double tenth(double mark);
std::string mark_text(double mark);

// ---- Card texts from the centre --------------------------------------------------
//
// An agent's card and the team's report may carry sentences written by the
// centre's AI service. The operations never wait for it: a stored text that is
// still good for the card is applied at once; otherwise a coach job asks the
// centre on a thread of its own, stores the answer in `ai_text_cache` and
// writes the event `call.coaching`, and the next request finds the text.

// The parse step of a job: the text to store from the centre's answer object,
// or none when the answer is not usable.
using CoachParse = std::function<std::optional<db::Json>(const db::Json& answer)>;

struct CoachJob {
  std::string system;
  std::string prompt;
  std::string key;    // "agent:{user}:{days}:{lang}" or "team:{days}:{lang}"
  std::string story;  // hashes of what the text was written for
  std::string exact;
  CoachParse parse;
};

// How a workspace reaches the centre's AI service for coach texts: whether it
// is on (asked under the database lock), and the ask itself (made without the
// lock): the answer's JSON object, none when the answer holds none, or an error.
struct CoachRoad {
  std::function<bool(db::Connection&)> enabled;
  std::function<db::Result<std::optional<db::Json>>(const std::string& system, const std::string& prompt)> ask;
};

// FNV-1a (64-bit) of the value's compact JSON text with sorted keys, as 16
// lower-case hexadecimal digits.
std::string facts_hash(const db::Json& value);

// Looks the key up in the text cache (creating the table when missing): a row
// whose exact hash matches, or whose story hash matches and is younger than 30
// minutes, is handed to `apply` with its `created_at`; otherwise, unless the
// key's last job failed less than 600 s ago or a job for it still runs, a
// coach job is started with the texts `prompt` gives. Never waits for the
// centre. Errors: a failed statement's text. Caller holds the database lock.
db::Result<void> cached_ai_text(db::Connection& conn, db::App* app, const CoachRoad& road, const std::string& key,
                                const db::Json& exact, const db::Json& story,
                                const std::function<void(const db::Json& text, const std::string& stored_at)>& apply,
                                const std::function<std::pair<std::string, std::string>()>& prompt,
                                const CoachParse& parse);
// Stores the text for the key, replacing its row. Caller holds the database lock.
db::Result<void> store_ai_text(db::Connection& conn, const std::string& key, const std::string& story,
                               const std::string& exact, const db::Json& text);
// Records that the key's job ended without a text at `at` (now by default).
void finish_coach_job(const std::string& key,
                      std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
// The body of a coach job's thread: asks, stores and announces the text, or
// logs and holds the key back; always ends the key's running mark. `app`
// outlives the thread: it is the process's own.
void run_coach_worker(db::App* app, const CoachRoad& road, const CoachJob& job);

// The road of the person behind an operation: their own centre session,
// never another's. Off while the desk has no client for the centre's AI jobs.
CoachRoad coach_road(const db::OpContext& ctx);

// The facts of an agent's card as they are sent to the centre.
db::Json agent_card_json(const db::Json& card);
// True when the card's figures show no calls, messages or leads handled.
bool card_is_idle(const db::Json& card);
std::pair<std::string, std::string> agent_card_prompt(std::int64_t days, const std::string& lang, const db::Json& facts,
                                                      const std::string& full_name);
std::pair<std::string, std::string> team_card_prompt(std::int64_t days, const std::string& lang, const db::Json& facts);
std::optional<db::Json> parse_agent_card_answer(const db::Json& answer);
std::optional<db::Json> parse_team_card_answer(const db::Json& answer);
void apply_agent_card_text(db::Json& card, const db::Json& text);
void apply_team_card_text(db::Json& report, const db::Json& text, const std::string& stored_at);
// The centre's words on a card or the team's report when the road is on and
// there is something to write about; the card is changed in place. Errors: the cache's.
db::Result<void> agent_report_card(db::Connection& conn, db::App* app, const CoachRoad& road, db::Json& card,
                                   const std::string& lang);
db::Result<void> team_report_cards(db::Connection& conn, db::App* app, const CoachRoad& road, db::Json& report,
                                   const std::string& lang);

}  // namespace lumoai
