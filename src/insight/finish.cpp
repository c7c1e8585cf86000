// Finishing a call: the outcome and everything it means for the lead, in a
// fixed order — the call closed, the timeline entry, the contact bookkeeping,
// the promised call-back, the stage move, the local review, the event and the
// automations, and last the lines said into the call's row. Checks come
// first, so a refused finish writes nothing; the operation runs as one
// transaction (see calls_ops).
#include <iostream>
#include <limits>

#include "core/core.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/text.hpp"
#include "insight/centre_day.hpp"
#include "insight/insight.hpp"
#include "insight/live.hpp"
#include "lumoai/lumoai.hpp"

namespace insight {
namespace {

using db::Json;

constexpr std::string_view kLeadUntouched = "UPDATE leads SET updated_at = ?1 WHERE id = ?2";
constexpr std::string_view kLeadReached = "UPDATE leads SET last_contact_at = ?1, updated_at = ?1 WHERE id = ?2";
constexpr std::string_view kCallFollowUpsDue =
    "SELECT id FROM tasks WHERE lead_id = ?1 AND kind = 'call' AND done_at IS NULL AND due_at < ?2";
constexpr std::string_view kCloseFollowUp = "UPDATE tasks SET done_at = ?1 WHERE id = ?2";
constexpr std::string_view kClearDueNextAction =
    "UPDATE leads SET next_action_at = NULL WHERE id = ?1 AND next_action_at <= ?2";
constexpr std::string_view kSetNextAction = "UPDATE leads SET next_action_at = ?1 WHERE id = ?2";
constexpr std::string_view kWonStage =
    "SELECT key FROM stages WHERE kind = 'won' ORDER BY (key = 'enrolled') DESC, position LIMIT 1";
constexpr std::string_view kStagePosition = "SELECT position FROM stages WHERE key = ?1";
constexpr std::string_view kCurrentStageKey =
    "SELECT s.key FROM leads l JOIN stages s ON s.id = l.stage_id WHERE l.id = ?1";
constexpr std::string_view kStageByKey = "SELECT id, name, kind FROM stages WHERE key = ?1";
constexpr std::string_view kMoveLead = R"sql(
  UPDATE leads SET stage_id = ?1, stage_changed_at = ?2, updated_at = ?2,
                   lost_reason = CASE WHEN ?3 = 'lost' THEN lost_reason ELSE NULL END
  WHERE id = ?4)sql";

constexpr std::int64_t kMaxCallSeconds = 24 * 3600;

struct Outcome {
  std::string_view key;
  std::string_view label;
};
constexpr Outcome kOutcomes[] = {
    {"interested", "Call: interested"},
    {"trial_booked", "Call: trial lesson booked"},
    {"enrolled", "Call: enrolled"},
    {"callback", "Call: asked to be called back"},
    {"no_answer", "Call: no answer"},
    {"busy", "Call: the line was busy"},
    {"not_interested", "Call: not interested"},
    {"wrong_number", "Call: wrong number"},
};

bool is_outcome(std::string_view text) {
  for (const Outcome& o : kOutcomes)
    if (o.key == text) return true;
  return false;
}

// Every outcome but these means someone in the family was spoken to.
bool reached(std::string_view outcome) {
  return outcome != "busy" && outcome != "no_answer" && outcome != "wrong_number";
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// The call-back time in the engine's form, none when not asked for.
db::Result<std::optional<std::string>> callback_time(const Json& args) {
  // Like the other optional texts, a value that is not a text counts as not given.
  const auto text = db::arg_opt_str(args, "callback_at");
  if (!text || db::trim(*text).empty()) return std::optional<std::string>();
  const auto seconds = db::parse_instant(db::trim(*text));
  if (!seconds) return db::invalid("The call-back time could not be read.");
  return std::optional<std::string>(db::format_instant(*seconds));
}

// A call is never shorter than its conversation, and never counted as longer
// than a day: one absurd duration would otherwise overflow every sum of talk time.
std::int64_t call_duration(const Json& args, const Json& call, const Json& lines, std::int64_t now) {
  std::int64_t duration = 0;
  if (const auto given = db::arg_opt_i64(args, "duration_sec")) {
    duration = std::max<std::int64_t>(*given, 0);
  } else if (const auto started = instant_of(call.value("started_at", Json()))) {
    duration = std::max<std::int64_t>(now - *started, 0);
  }
  if (!lines.empty() && lines.back().is_object()) {
    const auto last = db::whole_number(lines.back().value("at", Json()));
    if (last && *last >= 0) duration = std::max(duration, saturating_add(*last, 2));
  }
  return std::min(duration, kMaxCallSeconds);
}

std::optional<std::int64_t> stage_position(db::Connection& conn, const std::string& key, db::Result<void>& failure) {
  auto row = db::query_opt(conn, kStagePosition, {key});
  if (!row.ok()) {
    failure = std::move(row).error();
    return std::nullopt;
  }
  if (!row.value()) return std::nullopt;
  const auto position = db::whole_number(row.value()->value("position", Json()));
  return position && *position >= 0 ? position : std::nullopt;
}

// Closes the lead's call follow-ups due by the end of today: the call answers them.
db::Result<void> close_call_follow_ups(db::Connection& conn, std::int64_t lead_id, std::int64_t caller,
                                       const std::string& now) {
  const std::string end_of_today =
      db::format_instant(db::centre_day_start(db::centre_day(db::parse_instant(now).value()) + 1));
  const Json due = CRM_TRY(db::query_json(conn, kCallFollowUpsDue, {lead_id, end_of_today}));
  std::int64_t closed = 0;
  for (const Json& row : due) {
    const auto task_id = db::whole_number(row.value("id", Json()));
    if (!task_id) continue;
    CRM_TRY(db::execute_sql(conn, kCloseFollowUp, {now, *task_id}));
    core::announce_lead_event(conn, core::LeadTaskDone{lead_id, *task_id});
    ++closed;
  }
  if (closed == 0) return {};
  CRM_TRY(db::execute_sql(conn, kClearDueNextAction, {lead_id, now}));
  CRM_TRY(db::emit_event(conn, "task.changed", "Call made", "", lead_id, caller, db::Notify::no,
                         Json{{"completed", closed}}));
  return {};
}

db::Result<void> add_call_back(db::Connection& conn, const Json& lead, std::int64_t caller, const std::string& due,
                               const std::string& notes, const std::string& now) {
  const std::int64_t lead_id = lead["id"].get<std::int64_t>();
  const std::string title = "Call back " + db::first_word(db::json_text(lead.value("full_name", Json())));
  const bool hot = lead.value("temperature", Json()) == Json("hot");
  const std::int64_t task_id = CRM_TRY(db::insert_row(conn, "tasks",
                                                      Json{{"lead_id", lead_id},
                                                           {"assignee_id", caller},
                                                           {"created_by", caller},
                                                           {"title", title},
                                                           {"kind", "call"},
                                                           {"priority", hot ? "high" : "normal"},
                                                           {"due_at", due},
                                                           {"note", notes},
                                                           {"created_at", now}}));
  CRM_TRY(db::execute_sql(conn, kSetNextAction, {due, lead_id}));
  CRM_TRY(db::emit_event(conn, "task.changed", title, "", lead_id, caller, db::Notify::no, Json{{"task_id", task_id}}));
  return {};
}

// The stage the outcome moves the lead to, if any.
db::Result<std::optional<std::string>> target_stage(db::Connection& conn, const Json& lead, const std::string& outcome,
                                                    const std::optional<std::string>& asked) {
  if (asked) return asked;
  const std::string key = db::json_text(lead.value("stage_key", Json()));
  const std::string kind = db::json_text(lead.value("stage_kind", Json()));
  if (outcome == "enrolled" && kind != "won") return db::query_text(conn, kWonStage);
  if (outcome == "trial_booked") {
    db::Result<void> failure;
    const auto trial = stage_position(conn, "trial", failure);
    const auto current = stage_position(conn, key, failure);
    if (!failure.ok()) return std::move(failure).error();
    if (trial && kind == "open" && current && *current < *trial) return std::optional<std::string>("trial");
    return std::optional<std::string>();
  }
  if (reached(outcome) && key == "new" && CRM_TRY(db::query_opt(conn, kStageByKey, {"contacted"})))
    return std::optional<std::string>("contacted");
  return std::optional<std::string>();
}

db::Result<bool> move_stage_after_call(db::Connection& conn, std::int64_t lead_id, const std::string& key,
                                       std::int64_t actor) {
  const auto from = CRM_TRY(db::query_one(conn, kCurrentStageKey, {lead_id}));
  const std::string from_key = db::json_text(from.value("key", Json()));
  if (from_key == key) return false;
  const auto stage = CRM_TRY(db::query_opt(conn, kStageByKey, {key}));
  if (!stage) return db::invalid("There is no stage `" + key + "`.");
  const std::string kind = db::json_optional_text(stage->value("kind", Json())).value_or("open");
  const std::string now = db::now_iso();
  CRM_TRY(db::execute_sql(conn, kMoveLead, {(*stage)["id"].get<std::int64_t>(), now, kind, lead_id}));
  const std::string title = "Moved to " + db::json_optional_text(stage->value("name", Json())).value_or(key);
  const Json moves{{"from", from_key}, {"to", key}};
  CRM_TRY(db::log_activity_now(conn, lead_id, actor, "stage", std::nullopt, title, "", moves));
  CRM_TRY(db::emit_event(conn, "lead.updated", title, "", lead_id, std::nullopt, db::Notify::no, moves));
  core::announce_lead_event(conn, core::LeadStageChanged{from_key, key, lead_id});
  return true;
}

constexpr std::string_view kStoreTranscript = "UPDATE calls SET transcript_json = ?1 WHERE id = ?2";

// What was said in the open call `call`: `before`, read before the lock,
// while it still holds (no line added or gone since); else read here.
db::Result<SaidSoFar> all_said(db::Connection& conn, const Json& call, std::int64_t id,
                               std::optional<SaidSoFar> before) {
  if (before && CRM_TRY(still_said(conn, *before, call))) return std::move(*before);
  auto said = CRM_TRY(read_said_so_far(conn, id));
  if (!said) return db::app_error(db::ErrorCode::conflict, "This call has already ended.");
  return std::move(*said);
}

// The lines said while the call was open go into its row last, as text
// written out before, and then stop waiting beside it: until then the row
// is small, and each write of it before (its closing columns, its review)
// costs that, not the whole record of hundreds of long lines again. Every
// reader in between still sees them waiting (add_open_lines).
db::Result<void> keep_transcript(db::Connection& conn, std::int64_t id, SaidSoFar& said) {
  if (said.lines == 0) return {};
  CRM_TRY(db::execute_sql(conn, kStoreTranscript, {std::move(said.text), id}));
  return forget_open_lines(conn, id);
}

// The finished call as calls.get gives it, its transcript the one just
// stored rather than read and parsed once more.
db::Result<Json> load_finished_call(db::Connection& conn, std::int64_t id, Json transcript) {
  const std::string columns = CRM_TRY(db::columns_but(conn, "calls", "c", "transcript_json", "'[]'"));
  const std::string sql = db::replaced(std::string(core::CALL_SELECT), "c.*", columns) + " WHERE c.id = ?1";
  Json call = call_json(CRM_TRY(db::query_one(conn, sql, {id})));
  call["transcript"] = std::move(transcript);
  return call;
}

}  // namespace

std::string outcome_label(std::string_view outcome) {
  for (const Outcome& o : kOutcomes)
    if (o.key == outcome) return std::string(o.label);
  return "Call";
}

db::Result<Json> finish_call(db::OpContext& ctx, const Json& args) { return finish_call_said(ctx, args, std::nullopt); }

db::Result<Json> finish_call_said(db::OpContext& ctx, const Json& args, std::optional<SaidSoFar> before) {
  const std::int64_t caller = CRM_TRY(db::require_user(ctx));
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  Json call = CRM_TRY(load_open_call(ctx, id));
  const std::string outcome = CRM_TRY(db::arg_str(args, "outcome"));
  if (!is_outcome(outcome)) return db::invalid("Choose how the call ended.");
  const std::int64_t lead_id = db::whole_number(call.value("lead_id", Json())).value_or(0);
  const Json lead = CRM_TRY(core::load_lead(ctx.conn, lead_id));
  const auto call_back = CRM_TRY(callback_time(args));
  const auto stage_key = db::arg_opt_str(args, "stage_key");
  if (stage_key) CRM_TRY(core::stage_id_by_key(ctx.conn, *stage_key));

  SaidSoFar said = CRM_TRY(all_said(ctx.conn, call, id, std::move(before)));
  const std::int64_t now_seconds = db::now_seconds();
  const std::string now = db::format_instant(now_seconds);
  const std::int64_t duration = call_duration(args, call, said.transcript, now_seconds);
  const std::string notes = db::trim(db::json_text(args.is_object() ? args.value("notes", Json()) : Json()));
  // The lead record shows a call's notes whole only up to this bound, so no
  // longer ones are kept.
  CRM_TRY(db::check_text_length("notes", notes, db::kMaxCallNoteChars));
  CRM_TRY(db::update_row(ctx.conn, "calls", id,
                         Json{{"ended_at", now}, {"duration_sec", duration}, {"outcome", outcome}, {"notes", notes}}));
  CRM_TRY(db::log_activity_now(
      ctx.conn, lead_id, caller, "call", db::json_optional_text(call.value("direction", Json())).value_or("out"),
      outcome_label(outcome), notes, Json{{"call_id", id}, {"outcome", outcome}, {"duration_sec", duration}}));
  if (reached(outcome)) {
    CRM_TRY(db::execute_sql(ctx.conn, kLeadReached, {now, lead_id}));
    CRM_TRY(close_call_follow_ups(ctx.conn, lead_id, caller, now));
  } else {
    CRM_TRY(db::execute_sql(ctx.conn, kLeadUntouched, {now, lead_id}));
  }
  if (call_back) CRM_TRY(add_call_back(ctx.conn, lead, caller, *call_back, notes, now));
  if (const auto target = CRM_TRY(target_stage(ctx.conn, lead, outcome, stage_key)))
    CRM_TRY(move_stage_after_call(ctx.conn, lead_id, *target, caller));
  if (auto review = lumoai::review_call_locally(ctx.conn, id, said.transcript, said.heard); !review.ok())
    std::cerr << "[crm] call review: " << review.error().text() << std::endl;
  CRM_TRY(db::emit_event(ctx.conn, "call.finished", outcome_label(outcome),
                         db::json_text(lead.value("full_name", Json())), lead_id, std::nullopt, db::Notify::no,
                         Json{{"call_id", id}, {"outcome", outcome}, {"user_id", caller}}));
  core::announce_lead_event(ctx.conn, core::LeadCallEnded{outcome, id, lead_id});
  CRM_TRY(keep_transcript(ctx.conn, id, said));
  return load_finished_call(ctx.conn, id, std::move(said.transcript));
}

}  // namespace insight
