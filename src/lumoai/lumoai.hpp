// The LumoAI assistant: questions, drafts, lead scoring and call reviews.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "lumoai/forward.hpp"

namespace core {
struct NewLeadScore;
}

namespace lumoai {

// `ai.ask` and `ai.draft`: called WITHOUT the database lock; checks
// the session itself and takes the lock only around its database steps, so
// that a question to the centre never holds the database.
db::Result<db::Json> assistant_ops(const std::shared_ptr<db::App>& app, const std::string& op, const db::Json& args,
                                   const std::optional<std::string>& token);
// The names assistant_ops knows.
std::vector<std::string_view> assistant_op_names();
// Every other `ai.` operation, under the router's lock, for a signed-in user:
// `ai.status`, `ai.lead`, `ai.insights`, `ai.team`, `ai.agent` and the
// conversation operations.
db::Result<db::Json> assistant_report_ops(db::OpContext& ctx, const std::string& op, const db::Json& args);
// The names assistant_report_ops knows.
std::vector<std::string_view> assistant_report_op_names();

// The readers `ai.agent` reads on at once beside its own: the team's figures,
// and beside them the agent's period before, own reviews, call lists,
// everyone's count of reviews and the hours families answer.
inline constexpr std::size_t kAgentCardReaders = kPeriodFiguresReaders + 5;
// The readers `ai.team` reads on at once beside its own: the figures of two
// periods (one more reader for the period before) beside the agents' reviews
// in four parts, the answering hours and the period's counts.
inline constexpr std::size_t kTeamReportReaders = 2 * kPeriodFiguresReaders + 1 + 4 + 1 + 1;

// What a question's facts brief reads of the calls and the reports. They are
// insight's, which stands above the assistant (finishing a call asks for its
// review), so the assistant cannot call them: lib hands them in once, at
// start-up, before other threads exist. Each reads as the context's user on
// the context's connection; a reader not handed in leaves its part out of the
// brief, as a read that fails does.
struct CallsAndReports {
  // The context's user's call queue, as `calls.queue` without arguments gives it.
  std::function<db::Result<db::Json>(db::OpContext&)> call_queue;
  // `reports.overview` over the last `days` days, counting `owner_id`'s leads
  // only or, for none, the whole centre's, without the leaderboard, the series
  // and the heatmap.
  std::function<db::Result<db::Json>(db::OpContext&, std::int64_t days, std::optional<std::int64_t> owner_id)>
      overview_figures;
};
// Replaces the readers. Call before any question is asked.
void set_calls_and_reports(CallsAndReports readers);

// ---- Entry points the assistant's operations route to ---------------------------
//
// Each runs under the database lock unless it says otherwise. Their roles and
// arguments are checked by the operations before they are called.

// `ai.draft`, first half, under the lock: the local draft and, when the
// centre's AI is on, what to ask it. Errors: the draft's refusals.
db::Result<db::Json> draft_message(db::OpContext& ctx, const db::Json& args);
// `ai.draft`, second half, WITHOUT the lock: the prepared draft, or the
// centre's draft when it answers in time. Its result is the operation's.
db::Result<db::Json> draft_remotely(const std::shared_ptr<db::App>& app, std::int64_t user_id, db::Json prepared);
// `ai.insights`: the desk's insight cards.
db::Result<db::Json> build_nudges(db::Connection& conn);
// `ai.team` for leadership: the team report over `days` (1..365) in `language`.
db::Result<db::Json> team_report(db::OpContext& ctx, std::int64_t days, const std::string& language);
// `ai.agent`: the report card of `user_id` over `days` (1..365) in `language`;
// the caller is that user or leadership.
db::Result<db::Json> agent_report(db::OpContext& ctx, std::int64_t user_id, std::int64_t days,
                                  const std::string& language);
// Scores one lead again and stores `score` and `temperature` when they changed
// (no event, `updated_at` untouched). A missing lead is
// "not_found: That record no longer exists."; a failed statement its error text.
db::Result<void> save_lead_score(db::Connection& conn, std::int64_t lead_id);
// The score and temperature of a lead about to be created, from the Lead
// record it will have (stage, source, value, tags, flags, `created_at`): a new
// lead has no calls or messages, so nothing is read.
core::NewLeadScore score_new_lead(const db::Json& lead);
// The lead panel's brief of one lead: {lead_id, score, temperature, reasons,
// summary, next_best_action, best_time, risk}. A missing lead is
// "not_found: That record no longer exists."; a failed read its error text.
db::Result<db::Json> build_lead_brief(db::Connection& conn, std::int64_t lead_id);
// The same brief of a lead whose Lead record (as core::load_lead gives it) the
// caller has just read under the lock it still holds.
db::Result<db::Json> brief_of_lead(db::Connection& conn, const db::Json& lead);
// The dossier of one lead for the centre's AI service: the lead as stored, the
// brief's summary, next action, best time and risk, its latest 6 activities
// and first 3 open follow-ups. None for any failure (a lead deleted meanwhile
// simply does not appear). Caller holds the lock.
std::optional<db::Json> lead_facts_json(db::Connection& conn, std::int64_t lead_id);
// The daily scoring pass, once per centre-local day: reviews the answered calls
// that have none, re-scores every lead and records the day in
// `lumoai_scored_on`, in one transaction (a savepoint inside the caller's).
// A lead that cannot be scored is logged and skipped. Does nothing when today
// was scored and no answered call waits for a review. Errors: a failed
// statement of the pass itself (the lead list, a review, the date).
db::Result<void> score_daily_pass(db::Connection& conn);

// The local half of `ai.draft` under the caller's lock: checks `lead_id`, the
// lead and `channel` before the wording turn moves, then composes
// {subject, body}. Errors: "invalid: `lead_id` is required.", "not_found: That
// record no longer exists.", "invalid: A message goes by the Corvantis app,
// SMS or e-mail.", or a failed statement's text.
db::Result<db::Json> draft_ops(db::OpContext& ctx, const db::Json& args);

// ---- Agent figures --------------------------------------------------------------
//
// A period is the half-open range [from, to) of engine instants (the 20-character
// UTC texts), so every period test is a comparison of texts. Nothing here writes
// or keeps state; the caller holds the database lock.

// The grade of any score of the assistant: 93 or more "A+", 85 "A", 72 "B",
// 58 "C", 45 "D", else "F". Pure.
std::string score_grade(std::int64_t score);

// One user's figures over one period.
struct AgentMetrics {
  std::int64_t leads_handled = 0;     // owned leads the user worked on in the period
  std::int64_t calls = 0;             // finished calls started in the period
  std::int64_t talk_minutes = 0;      // their duration, rounded to minutes
  std::int64_t avg_call_sec = 0;      // mean duration of the answered ones that lasted
  std::int64_t answered_rate = 0;     // percent of `calls` that reached the family
  std::int64_t messages = 0;          // outgoing messages written in the period
  std::int64_t response_minutes = 0;  // median minutes from a new lead to the first contact
  std::int64_t response_samples = 0;  // how many leads that median was taken over
  std::int64_t conversion = 0;        // enrolments as a percent of leads handled, at most 100
  std::int64_t enrolled = 0;          // owned leads that reached a won stage in the period
  std::int64_t revenue = 0;           // value x course months of those leads, in so'm
  std::int64_t tasks_done = 0;        // follow-ups done in the period
  std::int64_t tasks_overdue = 0;     // follow-ups open and late now, whatever the period
  std::int64_t script_adherence = 0;  // mean percent of script steps ticked on reviewed calls
  std::int64_t avg_call_score = 0;    // mean review score of the reviewed finished calls
  std::int64_t reviewed = 0;          // finished calls of the period with a review
};

// The user's figures over [from, to). Errors: the text of the first statement
// that fails; nothing partial.
db::Result<AgentMetrics> agent_metrics(db::Connection& conn, std::int64_t user_id, const std::string& from,
                                       const std::string& to);
// Whole minutes from a lead's creation to its first contact: 0 when negative,
// and 0 when either text is not an RFC 3339 instant. Pure.
std::int64_t first_response_minutes(std::string_view created_at, std::string_view first_at);
// The median of first-response values: the middle one, or the two middle ones
// summed and halved with whole-number division; 0 for none. Pure.
std::int64_t median_minutes(std::vector<std::int64_t> values);
// The agent score 0..100 of one period's figures, the period's length in days,
// the user's daily call goal and the most finished calls any one user
// (whatever the role) started in the period. Pure.
std::int64_t agent_score(const AgentMetrics& metrics, std::int64_t days, std::int64_t daily_call_goal,
                         std::int64_t best_calls);

struct OwnerScore {
  std::int64_t score = 0;
  std::optional<std::string> grade;  // none when the user had nothing to grade
};
// The agent score and grade of one user over the `days` days ending now, with
// `days` held to 1..365; a user id that names no user scores with a call goal
// of 0. A user with no calls, messages or leads in the period still scores (an
// order needs it) but has no grade. Errors: a failing statement's text.
db::Result<OwnerScore> owner_score(db::Connection& conn, std::int64_t user_id, std::int64_t days);

// Scores many users over one period: the period's ends, everyone's figures and
// the team's best call count are read once, so every user is measured over the
// same days against the same best, and each table is read once for the team.
class PeriodScorer {
 public:
  // The `days` days (held to 1..365) ending at `now` (Unix seconds); when
  // `beside` gives a reader, part of the figures is read on it beside `conn`.
  // Errors: a failing statement's text.
  static db::Result<PeriodScorer> start(db::Connection& conn, std::int64_t days, std::int64_t now,
                                        db::BesideReaders* beside = nullptr);
  // As `owner_score` over this period; late follow-ups count at its end.
  db::Result<OwnerScore> score(db::Connection& conn, std::int64_t user_id) const;

 private:
  std::int64_t days_ = 1;
  std::string from_;
  std::string to_;
  std::int64_t best_calls_ = 0;
  std::unordered_map<std::int64_t, AgentMetrics> figures_;
};

// ---- Calls ---------------------------------------------------------------------
//
// The assistant's part in a call: live advice and the review of a finished
// call. `calls.finish` asks for the centre's review with the lock free, so that
// it never waits with the database lock held.

// A one-sentence hint for the manager on a live call, given the family's latest
// words (or none); none when there is nothing to say. Caller holds the lock.
db::Result<std::optional<std::string>> script_step_advice(db::Connection& conn, std::int64_t call_id,
                                                          const std::optional<std::string>& family_words);
// Reviews a finished call on this computer and stores the review in its
// `ai_json`; gives the review, or null for a call that did not reach the family.
// Caller holds the lock.
db::Result<db::Json> review_call_locally(db::Connection& conn, std::int64_t call_id);
// What a call's lines tell its review on this computer: every line
// lower-cased, its words counted and searched, the review's slow part for a
// call of hundreds of long lines. It rests on the lines, the lead's name and
// the script's objections only, so it can be read before the lock.
struct CallHeard {
  bool has_transcript = false;
  std::int64_t agent_words = 0, client_words = 0;
  double agent_share = 0.5;
  std::int64_t talk_percent = 50;
  std::int64_t questions = 0;
  bool price_first = false, benefit_before_price = true, name_used = false;
  std::int64_t objections_raised = 0, objections_answered = 0;
  std::int64_t positive_hits = 0, negative_hits = 0;
};
// A CallHeard with what it was read with, for the review to check.
struct HeardLines {
  std::string lead_name;  // the lead's full name
  db::Json objections;    // the call's script's objections; null without one
  CallHeard heard;
};
// Reads the call `call_id`'s lead name and script's objections on `conn` (a
// reader beside the lock will do) and what `transcript`, its whole
// transcript, tells with them; none for a call that is not there.
db::Result<std::optional<HeardLines>> hear_call(db::Connection& conn, std::int64_t call_id, const db::Json& transcript);
// The same review for a call whose transcript the caller holds already:
// `transcript` is what the row's transcript reads as, and the row is read
// without it, so a call of hundreds of long lines is not read and parsed
// again. `heard`, when given and read with the lead name and objections the
// call has now, stands for reading the lines again. Caller holds the lock.
db::Result<db::Json> review_call_locally(db::Connection& conn, std::int64_t call_id, const db::Json& transcript,
                                         const std::optional<HeardLines>& heard);
// The answered calls that have no review yet, in id order.
db::Result<std::vector<std::int64_t>> unreviewed_calls(db::Connection& conn);
// Reviews each call on this computer (the daily pass, inside its transaction).
// A call that cannot be reviewed is logged "[crm] call review: ..." and
// skipped, so one bad call never keeps the desk from opening.
void review_calls_locally(db::Connection& conn, const std::vector<std::int64_t>& call_ids);

// The call score 0..100 of a review's `rubric` (marks times weights, over 10),
// the outcome's bonus and the penalty of a call of 1 to 44 seconds. Pure.
std::int64_t call_score(const db::Json& rubric, std::string_view outcome, std::int64_t duration_sec);
// A call outcome in words ("trial lesson booked"); "unfinished" for anything else. Pure.
std::string outcome_phrase(std::string_view outcome);
// True when a text from the centre's AI service still holds a placeholder: a
// brace anywhere, or a short bracketed part of letters, underscores and blanks. Pure.
bool has_placeholder(std::string_view text);
// A JSON text trimmed and cut to `max_chars` code points, when it is not
// blank and holds no placeholder; none otherwise. Pure.
std::optional<std::string> clean_ai_text(const db::Json& value, std::size_t max_chars);
// The usable texts of a JSON list (as `clean_ai_text`), at most `count`. Pure.
std::vector<std::string> clean_ai_list(const db::Json& value, std::size_t count, std::size_t max_chars);
// A mark 0..10 from a number, or from an object's `score` or else `mark`
// number; rounded half away from zero; none for anything else. Pure.
std::optional<std::int64_t> rubric_mark(const db::Json& value);
// Merges the centre's grading of a call's recording into the call's review
// (every mark and comment but the script's, the texts, score and grade), stores
// it and writes the event "LumoAI graded the recording"; gives the review.
// Errors: "not_found: That record no longer exists." or a failed statement's
// text (the review stays stored when only the event failed). Caller holds the lock.
db::Result<db::Json> score_call_rubric(db::Connection& conn, std::int64_t call_id, const db::Json& grading);

// The answer language: `lang` (trimmed) when it is "uz", "ru" or "en", else
// the stored setting `ui_language` when it is one of those, else "en".
std::string answer_language(db::Connection& conn, const db::Json& args);

// What the centre's AI service is asked about one finished call: built under
// the lock, then owned by calls.finish and, when the answer is late, by the
// review worker.
struct ReviewRequest {
  std::int64_t call_id = 0;
  std::int64_t lead_id = 0;
  std::int64_t user_id = 0;  // whose centre key asks: the call's own agent
  std::string outcome;
  std::int64_t duration_sec = 0;
  bool has_transcript = false;  // the facts carry a recording transcript, so marks are asked for
  std::string system;
  std::string prompt;
};
// ---- Workers waiting on the centre ------------------------------------------------

// At most this many workers wait on the centre's AI service at once.
inline constexpr std::size_t kMaxAiWorkers = 4;
enum class WorkerStart { started, already_running, too_many, refused };
// Runs `body` on a detached thread under `key` ("review:42", "coach:…"),
// unless a worker with that key runs or kMaxAiWorkers do; the key is held from
// here until `body` returns. A thread that cannot start frees its key, is
// logged and gives `refused`. `body` must not hold the database lock while it
// waits. Any thread may call this.
WorkerStart start_ai_worker(const std::string& key, std::function<void()> body);
// Whether a worker holds `key` now.
bool ai_worker_running(const std::string& key);

// The request for the centre's review of the call, or none when the workspace
// has no centre review available. Caller holds the lock.
db::Result<std::optional<ReviewRequest>> build_review_request(db::OpContext& ctx, std::int64_t call_id,
                                                              const std::string& language);
// Reads the finished call again for the person who finished it, under the
// lock the caller holds: the call, none when that read was refused, or an
// error when the person's session could not be looked up.
using CallReader = std::function<db::Result<std::optional<db::Json>>(db::Connection& conn)>;
// Called WITHOUT the lock, after calls.finish: asks the centre's AI service
// (on the key of the call's own agent) and waits up to 6 s. A quick usable
// answer is merged and the call read again by `read_call` is the result; a
// late one is left to a worker "review:{call id}" that waits up to 90 s more
// and announces its merge with "LumoAI reviewed the call". Otherwise `reply`
// unchanged; failures are printed "[crm] LumoAI review: ...". Errors: a
// poisoned lock, or `read_call`'s.
db::Result<db::Json> request_call_review(const std::shared_ptr<db::App>& app, db::Json reply,
                                         const std::optional<ReviewRequest>& request, const CallReader& read_call);
// Merges one answer text of the centre's AI service (JSON, fenced or not) into
// the call's stored review; true when it was stored and announced. Every
// failure is printed. Caller holds the lock.
bool review_call(db::Connection& conn, const ReviewRequest& request, std::string_view answer);
// How long calls.finish and then the worker wait for the centre (6 s, 90 s).
// Tests shorten them; the engine never does.
void set_review_waits(std::chrono::milliseconds inline_wait, std::chrono::milliseconds worker_wait);

// ---- Report cards ---------------------------------------------------------------
//
// LumoAI's judgement of the admissions agents: each agent's record over a
// period, the agent's report card and the team's report. All of it is
// computed afresh for each request from the workspace; the caller holds the
// database lock.

// One agent's record for a period of `days` days ending now.
struct AgentStats {
  db::Json user;  // the users row, without password_hash
  AgentMetrics metrics;
  std::int64_t score = 0;                         // the agent score of the period, 0..100
  std::int64_t previous_score = 0;                // of the period before, or estimated from `trend` when it was silent
  std::map<std::string, double> rubric_averages;  // mean mark 0..10 per rubric key over `reviewed_calls`
  std::vector<std::int64_t> trend;                // day-by-day review score, oldest first, `days` entries
  std::int64_t reviewed_calls = 0;                // reviewed calls of the period, whatever their outcome
  std::int64_t discovery_skipped = 0;             // of those, the ones that left a discovery question out
  std::int64_t price_first = 0;                   // of those, the ones that named the price first
  std::int64_t agent_words = 0;
  std::int64_t client_words = 0;
};

// Every active agent's record, highest score first, equal scores by lower
// user id. Errors: the first failing statement's text.
// `beside`, when given, reads part of the figures on other connections at once.
db::Result<std::vector<AgentStats>> list_agent_cards(db::Connection& conn, std::int64_t days,
                                                     db::BesideReaders* beside = nullptr);
// The record's user id (0 when missing) and the first word of its full name.
std::int64_t json_id(const AgentStats& stats);
std::string first_name(const AgentStats& stats);
// "09:00–11:00" for 9: the hour and the hour two later, not wrapped at 24.
std::string hour_window(std::int64_t hour);

enum class CallLists { without, with };
// One agent's report card {user, days, score, grade, rank, delta, trend,
// metrics, rubric, strengths, improvements, summary, coaching} against the
// period's active agents (which may or may not hold the agent), with the call
// lists when asked; no grade (null) with nothing to grade. Errors: a statement's text.
db::Result<db::Json> coaching_plan(db::Connection& conn, const AgentStats& stats, const std::vector<AgentStats>& agents,
                                   std::int64_t days, CallLists lists);
// The team's report over `days` (held to 1..365): {days, generated_at, summary,
// team_score, team_grade (both null with nothing graded), totals, agents,
// insights}. Errors: a failing statement's text; there is no partial report.
db::Result<db::Json> team_coaching(db::Connection& conn, std::int64_t days, db::BesideReaders* beside = nullptr);

}  // namespace lumoai
