// Calls and reports: the call queue, live calls, finishing a call, call history.
//
// Every function here runs with the database lock held by its caller and uses
// only the connection it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/room.hpp"
#include "db/said_lines.hpp"
#include "db/session.hpp"
#include "lumoai/forward.hpp"

namespace insight {

// How many lines the transcript of the call ?1 holds, those of its row (none
// for a call that does not exist or a transcript that is not a list) and those
// said while it is open, and how many it may.
inline constexpr std::string_view kTranscriptLines =
    "SELECT COALESCE((SELECT json_array_length(CASE WHEN json_valid(transcript_json) THEN transcript_json "
    "ELSE '[]' END) FROM calls WHERE id = ?1), 0) + (SELECT COUNT(*) FROM call_lines WHERE call_id = ?1)";
// The bounds are db's, which the centre's calls are stored under too.
using db::kMostLineChars;
using db::kMostTranscriptLines;

// Runs one `calls.` or `reports.` operation. The router calls it under its lock
// for every such operation but `calls.finish`, which reaches it through
// finish_call_road (also under the lock). Unknown names give
// "not_found: Unknown operation `{op}`.". The `calls.` operations that write run
// as one transaction each.
db::Result<db::Json> calls_ops(db::OpContext& ctx, const std::string& op, const db::Json& args);
// The names calls_ops knows.
std::vector<std::string_view> calls_op_names();
// How many calls one lead holds, and how many lines one call's transcript
// holds (see core::kRoomBounds): every window that opens a lead reads its
// newest calls whole. A real centre calls a family a few dozen times and a
// call says a few dozen lines; a script run in a loop would add without end.
// calls_ops checks them under the lock, the router before it.
inline constexpr db::RoomBound kRoomBounds[] = {
    {.op = "calls.start",
     .parent = "lead_id",
     .count_sql = "SELECT COUNT(*) FROM calls WHERE lead_id = ?1",
     .most = 2'000,
     .refusal = "One lead can hold at most {n} calls.",
     .adds = db::Adds::always},
    {.op = "calls.say",
     .parent = "id",
     .count_sql = kTranscriptLines,
     .most = kMostTranscriptLines,
     .refusal = "One call can hold at most {n} transcript lines.",
     .adds = db::Adds::always},
    {.op = "calls.objection",
     .parent = "id",
     .count_sql = kTranscriptLines,
     .most = kMostTranscriptLines,
     .refusal = "One call can hold at most {n} transcript lines.",
     .adds = db::Adds::always},
};
static_assert(db::are_whole(kRoomBounds));

// ---- Reports ----------------------------------------------------------------

// `reports.today` for the signed-in user (the whole centre for an admin).
// Errors: "unauthorized: Sign in to continue." without a user carrying a
// whole-number id; otherwise the first failing query's text.
db::Result<db::Json> report_today(const std::optional<db::Json>& user, db::Connection& conn);
// `reports.overview` {days?, owner_id?}: the period's KPIs, series and
// breakdowns. Errors: "unauthorized: Sign in to continue.", "invalid: This
// workspace has no pipeline stages yet.", or a failing statement's text.
// With the workspace's `app`, the agents' figures are read on a second
// connection beside the caller's; the reply is the same either way. The
// caller holds the database lock.
db::Result<db::Json> report_overview(const std::optional<db::Json>& user, db::Connection& conn, const db::Json& args,
                                     const db::App* app = nullptr);
// The readers `reports.overview` reads on at once beside its own: the
// traffic, the three kinds of first touch, the leads, two parts of the stage
// history and the team's figures, and beside those the readers of the team's
// figures themselves.
inline constexpr std::size_t kOverviewReaders = 1 + 3 + 1 + 2 + 1 + lumoai::kPeriodFiguresReaders;
// As above with the readers beside taken from `beside`: with the readers of a
// pinned snapshot, `conn` being its own reader, it runs without the lock.
db::Result<db::Json> report_overview(const std::optional<db::Json>& user, db::Connection& conn, const db::Json& args,
                                     db::BesideReaders& beside);
// The overview's figures as the context's user: its days, kpis, funnel,
// sources, courses, lost reasons and forecast, as above. The leaderboard, the
// series and the heatmap are left out, and with them the longest reads: the
// agents' scores (the facts brief reads the team's figures itself) and the
// period's calls and messages.
db::Result<db::Json> overview_figures(db::OpContext& ctx, const db::Json& args);

// ---- The call queue ---------------------------------------------------------

// One proposal of whom to call, held in memory only.
struct QueueCandidate {
  std::int64_t lead_id = 0;
  std::string kind;  // new, callback, follow_up, retry, trial or hot
  std::string reason;
  std::optional<std::int64_t> task_id;
  std::optional<std::string> due_at;
  std::int64_t priority = 0;
  std::int64_t waited = 0;  // minutes a new lead has waited; 0 for other kinds
};

// The queue for one user's share (their leads, unowned leads, their follow-ups)
// or, with no scope, for everyone: one candidate per lead, highest priority
// first (then lead id), at most 40. Errors: the first failing query's text.
db::Result<std::vector<QueueCandidate>> build_call_queue(db::Connection& conn, std::optional<std::int64_t> scope);
// The candidates as QueueItem objects {lead, reason, kind, task_id, due_at,
// priority, script_id}, in order; leads deleted in the meantime are left out.
// For a reply that is only written out (`use`), the list comes as written
// text (db::written_json) of the same bytes.
db::Result<db::Json> render_queue_items(db::Connection& conn, const std::vector<QueueCandidate>& candidates,
                                        db::ReplyUse use = db::ReplyUse::read);
// The size of build_call_queue's answer (0 to 40); restricted to the user's
// share when `only_user`. Used for the queue badge of the events feed.
db::Result<std::int64_t> call_queue_items(db::Connection& conn, bool only_user, std::int64_t user_id);
// The active script suggested for a lead's stage (see the purpose rule; an
// enrolled lead in a won stage gets a follow-up script), else the lowest-id
// active script, else none.
db::Result<std::optional<std::int64_t>> pick_script_for_lead(db::Connection& conn, const std::string& stage_key,
                                                             const std::string& stage_kind);
// "5 min" (at least 1), "2 h", "1 day", "3 days".
std::string format_duration_minutes(std::int64_t minutes);

// ---- Calls ------------------------------------------------------------------

// The Call: every calls column with lead_name, lead_phone, user_name and
// script_name; "not_found: That record no longer exists." when the call or its
// lead is gone.
db::Result<db::Json> load_call(db::Connection& conn, std::int64_t call_id);
// The row with `steps_done` and `transcript` made arrays when they are not.
db::Json call_json(db::Json row);
// The caller's open call (or, for an admin, anyone's) as a plain calls row.
// Errors in this order: "unauthorized: Sign in to continue.", "not_found: That
// record no longer exists.", "conflict: This call has already ended.",
// "forbidden: This is someone else's call.".
db::Result<db::Json> load_open_call(const db::OpContext& ctx, std::int64_t call_id);

// ---- Finishing a call -------------------------------------------------------

// `calls.finish`: closes the caller's open call with its outcome and carries out
// its consequences for the lead; gives the finished Call.
db::Result<db::Json> finish_call(db::OpContext& ctx, const db::Json& args);
// `calls.finish` from the router, before any lock: checks the session, finishes
// the call under the lock, then asks for the centre's review with the lock free.
db::Result<db::Json> finish_call_road(const std::shared_ptr<db::App>& app, const db::Json& args,
                                      const std::optional<std::string>& token);
// "Call: interested", ...; "Call" for a text that is no outcome.
std::string outcome_label(std::string_view outcome);

}  // namespace insight
