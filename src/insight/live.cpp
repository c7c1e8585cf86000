// The live call: starting it with a script, the steps the manager says, the
// objections the family raises (with the transcript they leave), and
// abandoning it. Every change is written at once, so a reloaded screen can
// rebuild the conversation from calls.get.
#include <iostream>
#include <random>
#include <unordered_map>

#include "core/core.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/said_lines.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "db/text.hpp"
#include "db/thread_safety.hpp"
#include "insight/centre_day.hpp"
#include "insight/insight.hpp"
#include "insight/live.hpp"
#include "lumoai/lumoai.hpp"

namespace insight {
namespace {

using db::Json;

// What is said on a call names the person calling as its {{manager}}, not the
// lead's owner: leadership may call an agent's lead.
constexpr core::ManagerVoice kSpoken = core::ManagerVoice::speaker;

constexpr std::string_view kScriptExists = "SELECT id FROM scripts WHERE id = ?1";
constexpr std::string_view kScriptItems = "SELECT steps_json, objections_json FROM scripts WHERE id = ?1";
constexpr std::string_view kDiscardOpenCalls = "DELETE FROM calls WHERE user_id = ?1 AND outcome IS NULL";
constexpr std::string_view kOpenCallsOf = R"sql(
  SELECT c.id, c.started_at, l.full_name FROM calls c LEFT JOIN leads l ON l.id = c.lead_id
  WHERE c.user_id = ?1 AND c.outcome IS NULL ORDER BY c.id DESC)sql";
constexpr std::string_view kCallById = "SELECT * FROM calls WHERE id = ?1";
constexpr std::string_view kCancelAny = "DELETE FROM calls WHERE id = ?1 AND outcome IS NULL";
constexpr std::string_view kCancelOwn = "DELETE FROM calls WHERE id = ?1 AND outcome IS NULL AND user_id = ?2";
constexpr std::string_view kAddLine = "INSERT INTO call_lines (call_id, line_json) VALUES (?1, ?2)";
constexpr std::string_view kOpenLines = "SELECT line_json FROM call_lines WHERE call_id = ?1 ORDER BY id";
constexpr std::string_view kLastOpenLine =
    "SELECT line_json FROM call_lines WHERE call_id = ?1 ORDER BY id DESC LIMIT 1";
constexpr std::string_view kForgetOpenLines = "DELETE FROM call_lines WHERE call_id = ?1";
constexpr std::string_view kOpenCallTranscript = "SELECT transcript_json FROM calls WHERE id = ?1 AND outcome IS NULL";
constexpr std::string_view kOpenLinesWithIds = "SELECT id, line_json FROM call_lines WHERE call_id = ?1 ORDER BY id";
constexpr std::string_view kOpenLinesNow = R"sql(
  SELECT COUNT(*) AS lines, COALESCE(MAX(id), 0) AS last,
         (SELECT line_json FROM call_lines WHERE call_id = ?1 ORDER BY id DESC LIMIT 1) AS last_line_json
  FROM call_lines WHERE call_id = ?1)sql";

// When the window of each open call last showed it was there: the start, its
// presses and its polls of the call. A window that has not been heard of for
// this long was closed or lost (a crash, a restart of the program), and its
// call may be taken over. A hidden browser tab may run its timers only once a
// minute, so the wait is longer than that.
constexpr std::int64_t kWindowGoneAfterSeconds = 90;
// Past this many calls noted, the ones whose windows are gone are forgotten.
constexpr std::size_t kMostSightings = 512;

struct Sighting {
  std::string started_at;  // with the id, names the call whatever workspace is open
  std::int64_t at = 0;
};

struct Sightings {
  db::Mutex mutex;
  std::unordered_map<std::int64_t, Sighting> by_call CRM_GUARDED_BY(mutex);
};

Sightings& sightings() {
  static Sightings kept;
  return kept;
}

struct CallMark {
  std::int64_t id = 0;
  std::string started_at;
};

std::optional<CallMark> mark_of(const Json& call) {
  const auto id = db::whole_number(call.value("id", Json()));
  if (!id) return std::nullopt;
  return CallMark{*id, db::json_text(call.value("started_at", Json()))};
}

void forget_gone_windows(Sightings& kept, std::int64_t now) CRM_REQUIRES(kept.mutex) {
  if (kept.by_call.size() < kMostSightings) return;
  std::erase_if(kept.by_call, [now](const auto& entry) { return now - entry.second.at > kWindowGoneAfterSeconds; });
}

bool window_still_there(const Json& call) {
  const auto mark = mark_of(call);
  if (!mark) return false;
  Sightings& kept = sightings();
  const db::MutexLock hold(kept.mutex);
  const auto found = kept.by_call.find(mark->id);
  if (found == kept.by_call.end() || found->second.started_at != mark->started_at) return false;
  return db::now_seconds() - found->second.at <= kWindowGoneAfterSeconds;
}

// The first item whose text `id` equals the one asked for.
const Json* find_item(const Json& items, const std::string& id) {
  for (const Json& item : items)
    if (item.is_object() && item.value("id", Json()) == Json(id)) return &item;
  return nullptr;
}

// The text elements of the call's covered steps, in order.
std::vector<std::string> call_steps_done(const Json& call) {
  std::vector<std::string> steps;
  const Json& done = call.value("steps_done", Json());
  if (!done.is_array()) return steps;
  for (const Json& step : done)
    if (step.is_string()) steps.push_back(step.get<std::string>());
  return steps;
}

Json line(std::int64_t at, const char* who, std::string_view text) {
  return Json{{"at", at}, {"who", who}, {"text", db::bounded_line(text)}};
}

// The assistant's advice for the moment; a failure only costs the hint.
Json live_hint(db::Connection& conn, std::int64_t call_id, const std::optional<std::string>& family_text) {
  auto advice = lumoai::script_step_advice(conn, call_id, family_text);
  if (!advice.ok()) {
    std::cerr << "[crm] live hint: " << advice.error().text() << std::endl;
    return nullptr;
  }
  return advice.value() ? Json(*advice.value()) : Json(nullptr);
}

std::int64_t simulated_reply_delay() {
  static thread_local std::mt19937 random{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(3, 8)(random);
}

// Offsets of later lines; a stored transcript could hold any number, so the sum saturates.
std::int64_t later(std::int64_t at, std::int64_t seconds) {
  return at > INT64_MAX - seconds ? INT64_MAX : at + seconds;
}

std::int64_t lead_of(const Json& call) {
  const auto lead = db::whole_number(call.value("lead_id", Json()));
  return lead && *lead >= 0 ? *lead : 0;
}

// What the next line's `at` follows: the last line added while the call is
// open, else the lines of its row. Only that line is read, however long the
// call has gone on.
db::Result<Json> lines_before_next(db::Connection& conn, std::int64_t call_id, const Json& call) {
  const auto last = CRM_TRY(db::query_opt(conn, kLastOpenLine, {call_id}));
  if (last) return Json::array({db::member_or_null(*last, "line")});
  return call["transcript"];
}

// Each line in a row of its own: adding one costs that line, not the
// transcript it joins.
db::Result<void> add_lines(db::Connection& conn, std::int64_t call_id, const Json& lines) {
  for (const Json& added : lines) CRM_TRY(db::execute_sql(conn, kAddLine, {call_id, db::to_json_text(added)}));
  return {};
}

}  // namespace

db::Result<ScriptItems> load_script_items(db::Connection& conn, std::optional<std::int64_t> script_id) {
  ScriptItems items;
  if (!script_id) return items;
  const auto row = CRM_TRY(db::query_opt(conn, kScriptItems, {*script_id}));
  if (!row) return items;
  if (row->value("steps", Json()).is_array()) items.steps = (*row)["steps"];
  if (row->value("objections", Json()).is_array()) items.objections = (*row)["objections"];
  return items;
}

std::int64_t transcript_offset(const Json& call, const Json& lines) {
  std::int64_t elapsed = 0;
  if (const auto started = instant_of(call.value("started_at", Json())))
    elapsed = std::max<std::int64_t>(0, db::now_seconds() - *started);
  if (!lines.is_array() || lines.empty()) return elapsed;
  const auto last = db::whole_number(lines.back().is_object() ? lines.back().value("at", Json()) : Json());
  if (last && *last >= 0 && *last < INT64_MAX) return std::max(elapsed, *last + 1);
  return elapsed;
}

db::Result<std::size_t> add_open_lines(db::Connection& conn, Json& call) {
  const auto id = db::whole_number(call.value("id", Json()));
  if (!id) return std::size_t{0};
  const Json rows = CRM_TRY(db::query_json(conn, kOpenLines, {*id}));
  Json& lines = call["transcript"];
  for (const Json& row : rows) lines.push_back(db::member_or_null(row, "line"));
  return rows.size();
}

db::Result<void> forget_open_lines(db::Connection& conn, std::int64_t call_id) {
  CRM_TRY(db::execute_sql(conn, kForgetOpenLines, {call_id}));
  return {};
}

db::Result<std::optional<SaidSoFar>> read_said_so_far(db::Connection& conn, std::int64_t call_id) {
  const auto row = CRM_TRY(db::query_opt(conn, kOpenCallTranscript, {call_id}));
  if (!row) return std::optional<SaidSoFar>();
  SaidSoFar said{.call_id = call_id, .row_transcript = call_json(*row)["transcript"]};
  said.transcript = said.row_transcript;
  const Json rows = CRM_TRY(db::query_json(conn, kOpenLinesWithIds, {call_id}));
  for (const Json& line : rows) {
    said.transcript.push_back(db::member_or_null(line, "line"));
    said.last_line_id = db::whole_number(db::member_or_null(line, "id")).value_or(0);
  }
  said.lines = static_cast<std::int64_t>(rows.size());
  said.text = db::to_json_text(said.transcript);
  return std::optional<SaidSoFar>(std::move(said));
}

// A line's id is used again once the line with the highest is gone, so the
// last line itself is compared too, not only how many there are and its id.
db::Result<bool> still_said(db::Connection& conn, const SaidSoFar& said, const Json& call) {
  if (db::whole_number(call.value("id", Json())) != said.call_id) return false;
  if (call.value("transcript", Json()) != said.row_transcript) return false;
  const Json waiting = CRM_TRY(db::query_one(conn, kOpenLinesNow, {said.call_id}));
  if (db::whole_number(waiting.value("lines", Json())) != said.lines) return false;
  if (db::whole_number(waiting.value("last", Json())) != said.last_line_id) return false;
  return said.lines == 0 || db::member_or_null(waiting, "last_line") == said.transcript.back();
}

void note_call_window(const db::OpContext& ctx, const Json& call) {
  const auto caller = db::require_user(ctx);
  if (!caller.ok() || !call.value("outcome", Json()).is_null()) return;
  if (db::whole_number(call.value("user_id", Json())) != caller.value()) return;
  const auto mark = mark_of(call);
  if (!mark) return;
  const std::int64_t now = db::now_seconds();
  Sightings& kept = sightings();
  const db::MutexLock hold(kept.mutex);
  forget_gone_windows(kept, now);
  kept.by_call.insert_or_assign(mark->id, Sighting{mark->started_at, now});
}

db::Result<Json> load_open_call(const db::OpContext& ctx, std::int64_t call_id) {
  const std::int64_t caller = CRM_TRY(db::require_user(ctx));
  Json call = call_json(CRM_TRY(db::query_one(ctx.conn, kCallById, {call_id})));
  if (!call.value("outcome", Json()).is_null())
    return db::app_error(db::ErrorCode::conflict, "This call has already ended.");
  if (db::whole_number(call.value("user_id", Json())) != caller && !db::is_admin(ctx))
    return db::app_error(db::ErrorCode::forbidden, "This is someone else's call.");
  note_call_window(ctx, call);
  return call;
}

// A member of staff has one open call, and it stays with the window that
// started it: another start is refused while it is open, naming it, so that
// window goes on and finishes it. The window's own call gives way to its next
// start (`replaces`: a script switch, or the window reloaded), a call whose
// window is no longer heard of to any start, and any open call to a start the
// person chose to end it with (`take_over` true).
db::Result<void> refuse_beside_open_call(db::Connection& conn, std::int64_t caller, const Json& args) {
  if (db::member_or_null(args, "take_over") == Json(true)) return {};
  const std::optional<std::int64_t> replaces = db::arg_opt_i64(args, "replaces");
  for (const Json& open : CRM_TRY(db::query_json(conn, kOpenCallsOf, {caller}))) {
    if (replaces && db::whole_number(open.value("id", Json())) == replaces) continue;
    if (!window_still_there(open)) continue;
    const std::string name = db::trim(db::json_text(open.value("full_name", Json())));
    return db::app_error(db::ErrorCode::conflict, (name.empty() ? std::string("A call") : "A call with " + name) +
                                                      " is still open in another window. Finish it there first.");
  }
  return {};
}

db::Result<Json> start_call(db::OpContext& ctx, const Json& args) {
  const std::int64_t caller = CRM_TRY(db::require_user(ctx));
  const std::int64_t lead_id = CRM_TRY(db::arg_i64(args, "lead_id"));
  const Json lead = CRM_TRY(core::load_lead(ctx.conn, lead_id));
  if (lead.value("do_not_contact", Json(false)) == Json(true))
    return db::invalid("This family asked not to be contacted.");
  std::optional<std::int64_t> script_id;
  if (const auto asked = db::arg_opt_i64(args, "script_id")) {
    if (CRM_TRY(db::query_opt(ctx.conn, kScriptExists, {*asked}))) script_id = asked;
  }
  if (!script_id)
    script_id = CRM_TRY(pick_script_for_lead(ctx.conn, db::json_text(lead.value("stage_key", Json())),
                                             db::json_text(lead.value("stage_kind", Json()))));
  const ScriptItems items = CRM_TRY(load_script_items(ctx.conn, script_id));
  CRM_TRY(refuse_beside_open_call(ctx.conn, caller, args));
  CRM_TRY(db::execute_sql(ctx.conn, kDiscardOpenCalls, {caller}));
  const std::int64_t id = CRM_TRY(db::insert_row(ctx.conn, "calls",
                                                 Json{{"lead_id", lead_id},
                                                      {"user_id", caller},
                                                      {"direction", "out"},
                                                      {"started_at", db::now_iso()},
                                                      {"script_id", script_id ? Json(*script_id) : Json(nullptr)},
                                                      {"steps_done", Json::array()},
                                                      {"steps_total", items.steps.size()},
                                                      {"notes", ""},
                                                      {"transcript", Json::array()}}));
  Json call = CRM_TRY(load_call(ctx.conn, id));
  note_call_window(ctx, call);
  return call;
}

db::Result<Json> say_step(db::OpContext& ctx, const Json& args) {
  const std::int64_t caller = CRM_TRY(db::require_user(ctx));
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  const std::string step_id = CRM_TRY(db::arg_str(args, "step_id"));
  const Json call = CRM_TRY(load_open_call(ctx, id));
  const ScriptItems items = CRM_TRY(load_script_items(ctx.conn, db::whole_number(call.value("script_id", Json()))));
  const Json* step = find_item(items.steps, step_id);
  if (!step) return db::invalid("That step is not in this call's script.");
  std::vector<std::string> done = call_steps_done(call);
  if (std::find(done.begin(), done.end(), step_id) != done.end())
    return Json{{"steps_done", done}, {"client_line", nullptr}, {"hint", nullptr}};
  done.push_back(step_id);
  Json lines = Json::array();
  const std::int64_t at = transcript_offset(call, CRM_TRY(lines_before_next(ctx.conn, id, call)));
  const std::int64_t lead_id = lead_of(call);
  const std::string said = CRM_TRY(core::render_template(ctx.conn, db::json_text(step->value("say", Json())), lead_id,
                                                         caller, core::kMaxFilledChars, kSpoken));
  if (!db::trim(said).empty()) lines.push_back(line(at, "agent", said));
  Json client_line(nullptr);
  // Only the sample centre has a simulated family to answer the manager.
  const std::string answer = db::trim(db::json_text(step->value("client_says", Json())));
  if (db::setting(ctx.conn, "is_demo") && !answer.empty()) {
    const std::string filled =
        CRM_TRY(core::render_template(ctx.conn, answer, lead_id, caller, core::kMaxFilledChars, kSpoken));
    client_line = line(later(at, simulated_reply_delay()), "client", filled);
    lines.push_back(client_line);
  }
  CRM_TRY(db::update_row(ctx.conn, "calls", id, Json{{"steps_done", done}}));
  CRM_TRY(add_lines(ctx.conn, id, lines));
  const Json hint =
      client_line.is_null() ? Json(nullptr) : live_hint(ctx.conn, id, client_line["text"].get<std::string>());
  return Json{{"steps_done", done}, {"client_line", client_line}, {"hint", hint}};
}

db::Result<Json> answer_objection(db::OpContext& ctx, const Json& args) {
  const std::int64_t caller = CRM_TRY(db::require_user(ctx));
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  const std::string objection_id = CRM_TRY(db::arg_str(args, "objection_id"));
  const Json call = CRM_TRY(load_open_call(ctx, id));
  const std::int64_t lead_id = lead_of(call);
  const ScriptItems items = CRM_TRY(load_script_items(ctx.conn, db::whole_number(call.value("script_id", Json()))));
  const Json* objection = find_item(items.objections, objection_id);
  if (!objection) return db::invalid("That objection is not in this call's script.");
  const std::int64_t at = transcript_offset(call, CRM_TRY(lines_before_next(ctx.conn, id, call)));
  const std::string trigger = db::json_text(objection->value("trigger", Json()));
  const Json client_line = line(at, "client", trigger);
  Json lines = Json::array({client_line});
  const std::string reply = CRM_TRY(core::render_template(ctx.conn, db::json_text(objection->value("reply", Json())),
                                                          lead_id, caller, core::kMaxFilledChars, kSpoken));
  if (!db::trim(reply).empty()) lines.push_back(line(later(at, 4), "agent", reply));
  CRM_TRY(add_lines(ctx.conn, id, lines));
  const std::string tip = db::trim(db::json_text(objection->value("tip", Json())));
  const Json hint = tip.empty() ? live_hint(ctx.conn, id, trigger) : Json(tip);
  return Json{{"steps_done", call_steps_done(call)}, {"client_line", client_line}, {"hint", hint}};
}

db::Result<Json> cancel_call(db::OpContext& ctx, const Json& args) {
  const std::int64_t caller = CRM_TRY(db::require_user(ctx));
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  if (db::is_admin(ctx)) {
    CRM_TRY(db::execute_sql(ctx.conn, kCancelAny, {id}));
  } else {
    CRM_TRY(db::execute_sql(ctx.conn, kCancelOwn, {id, caller}));
  }
  return Json(nullptr);
}

}  // namespace insight
