// The live call operations. Internal to src/insight; each runs under the
// router's lock and is reached only through calls_ops, which has already made
// sure the caller carries a whole-number id.
#pragma once

#include <optional>
#include <string>

#include "db/connection.hpp"
#include "db/session.hpp"
#include "lumoai/lumoai.hpp"

namespace insight {

// calls.start {lead_id, script_id?, replaces?, take_over?} → the new open Call.
// Refuses a do-not-contact family before writing, and "conflict: A call with
// {name} is still open in another window. Finish it there first." while the
// caller has an open call other than `replaces` whose window is still heard
// of (note_call_window), unless `take_over` is true; then the caller's open
// calls are discarded.
db::Result<db::Json> start_call(db::OpContext& ctx, const db::Json& args);
// Notes that the window of the caller's own open call showed it is there (a
// press or a poll of it); a start may take over a call whose window is no
// longer heard of.
void note_call_window(const db::OpContext& ctx, const db::Json& call);
// calls.say {id, step_id} → {steps_done, client_line, hint}.
db::Result<db::Json> say_step(db::OpContext& ctx, const db::Json& args);
// calls.objection {id, objection_id} → {steps_done, client_line, hint}.
db::Result<db::Json> answer_objection(db::OpContext& ctx, const db::Json& args);
// calls.cancel {id} → null; deletes the open call when the caller may.
db::Result<db::Json> cancel_call(db::OpContext& ctx, const db::Json& args);

struct ScriptItems {
  db::Json steps = db::Json::array();
  db::Json objections = db::Json::array();
};
// The steps and objections of a script; empty lists without a script or row.
db::Result<ScriptItems> load_script_items(db::Connection& conn, std::optional<std::int64_t> script_id);
// While a call is open, the lines said in it wait in `call_lines`, one row
// each, and its row keeps the transcript it was started with; finishing the
// call puts them into the row. A reader of the whole transcript of a call that
// may be open adds them with add_open_lines.
//
// Appends the waiting lines of `call` (a calls row as call_json gives it, with
// its `id`) to its `transcript`, in the order they were said; gives how many.
db::Result<std::size_t> add_open_lines(db::Connection& conn, db::Json& call);
// Deletes the waiting lines of the call `call_id`, once its row holds them.
db::Result<void> forget_open_lines(db::Connection& conn, std::int64_t call_id);

// The whole transcript of an open call, read and written out as its row will
// keep it before the finish takes the lock: hundreds of long lines cost tens
// of milliseconds to read and write, which no window should wait behind.
struct SaidSoFar {
  std::int64_t call_id = 0;
  db::Json row_transcript;  // the transcript the row itself held
  std::int64_t lines = 0;   // how many lines were waiting, and the last one's id
  std::int64_t last_line_id = 0;
  db::Json transcript;  // row_transcript and the waiting lines after it
  std::string text;     // transcript as the row keeps it (db::to_json_text)
  // What `transcript` tells the call's review, when read before the lock.
  std::optional<lumoai::HeardLines> heard;
};
// Reads the call `call_id`'s transcript and waiting lines on `conn` (a reader
// beside the lock will do); none for a call that is not there or has ended.
db::Result<std::optional<SaidSoFar>> read_said_so_far(db::Connection& conn, std::int64_t call_id);
// Whether `said` is still the whole transcript of `call` (a calls row as
// call_json gives it, read under the lock): the same row transcript and the
// same lines waiting, none added, none gone.
db::Result<bool> still_said(db::Connection& conn, const SaidSoFar& said, const db::Json& call);

// `calls.finish` as finish_call runs it, given what was said read before the
// lock (none: read here); a `said` that no longer holds is read again.
db::Result<db::Json> finish_call_said(db::OpContext& ctx, const db::Json& args, std::optional<SaidSoFar> said);
// finish_call_said as calls_ops runs `calls.finish`: for a caller with a
// whole-number id, in one transaction, after the count of what it adds.
db::Result<db::Json> finish_call_written(db::OpContext& ctx, const db::Json& args, std::optional<SaidSoFar> said);
// The `at` of the next transcript line: the seconds since the call started,
// and always after the last line's `at`.
std::int64_t transcript_offset(const db::Json& call, const db::Json& lines);

}  // namespace insight
