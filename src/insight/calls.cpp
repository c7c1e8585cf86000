// The calls dispatcher and the call reads: one call, and the history of
// finished calls with its filters and scope.
#include <algorithm>

#include "core/core.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "db/text.hpp"
#include "db/transaction.hpp"
#include "insight/centre_day.hpp"
#include "insight/insight.hpp"
#include "insight/live.hpp"

namespace insight {
namespace {

using db::Json;

constexpr std::int64_t kDefaultLimit = 100;

// The history lists up to 500 calls, and shows of each its lead, person,
// times, outcome, script and grade; opening one reads the call itself
// (calls.get). So a listed call gives no transcript (up to 500 lines each)
// and only the first kListedNoteChars of its notes and of the centre's
// transcript: 500 calls with their lines were a hundred megabytes to send.
// A row names in `cut` the texts it gave cut, so the review opens them whole.
// CALL_SELECT's members.
constexpr std::size_t kListedNoteChars = 200;
const std::string kListedCallSelect = db::replaced(
    std::string(core::CALL_SELECT), "c.*",
    "c.id, c.lead_id, c.user_id, c.direction, c.started_at, c.ended_at, c.duration_sec, c.outcome, c.script_id, "
    "c.steps_done_json, c.steps_total, " +
        db::cut_text("c.notes", kListedNoteChars) + ", '[]' AS transcript_json, c.ai_json, c.external_id, " +
        db::cut_text("c.server_transcript", kListedNoteChars) + ", " +
        db::cut_mark({{"notes", db::cut_when("c.notes", kListedNoteChars)},
                      {"server_transcript", db::cut_when("c.server_transcript", kListedNoteChars)}}));

// A call keeps what was said at the desk (up to 500 lines) and may hold the
// centre's text transcript of it too, as long: together, at six bytes a
// character, they passed what one answer may be, and the call could not be
// opened. Beside lines the text is given up to kCentreTextBesideLines
// characters, far past the text of any call a person makes; alone, whole.
constexpr std::size_t kCentreTextBesideLines = 100'000;

void cut_centre_text_beside_lines(Json& call) {
  const auto text = call.find("server_transcript");
  if (text == call.end() || !text->is_string() || call.value("transcript", Json::array()).empty()) return;
  const std::string& kept = text->get_ref<const std::string&>();
  if (!db::longer_than_chars(kept, kCentreTextBesideLines)) return;
  *text = db::truncate_chars(kept, kCentreTextBesideLines) + "…";
}

db::Result<Json> calls_get(db::OpContext& ctx, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  Json call = CRM_TRY(load_call(ctx.conn, id));
  // The live call screen polls its call: that is how the call's window is heard of.
  note_call_window(ctx, call);
  return call;
}

// Finished calls, newest first. Someone who is not an admin sees their own
// calls, except when asking about one lead, whose whole call history is shared.
db::Result<Json> calls_list(db::OpContext& ctx, const Json& args) {
  const std::int64_t caller = CRM_TRY(db::require_user(ctx));
  const auto lead_id = db::arg_opt_i64(args, "lead_id");
  const auto user_id = db::arg_opt_i64(args, "user_id");
  const bool wide = db::is_admin(ctx) || lead_id.has_value();
  std::string where = "c.outcome IS NOT NULL";
  db::Values values;
  const auto add = [&](std::string_view condition, db::SqlValue value) {
    values.push_back(std::move(value));
    where += " AND " + std::string(condition) + std::to_string(values.size());
  };
  if (!wide) add("c.user_id = ?", caller);
  if (wide && user_id) add("c.user_id = ?", *user_id);
  if (lead_id) add("c.lead_id = ?", *lead_id);
  if (const auto outcome = db::arg_opt_str(args, "outcome")) add("c.outcome = ?", *outcome);
  if (const auto days = db::arg_opt_i64(args, "days")) {
    const std::int64_t span = std::clamp<std::int64_t>(*days, 1, 3660);
    add("c.started_at >= ?", db::format_instant(db::centre_day_start(db::centre_day(db::now_seconds()) - (span - 1))));
  }
  const auto limit = db::arg_opt_i64(args, "limit");
  const std::int64_t rows_wanted = limit ? std::clamp<std::int64_t>(*limit, 1, 500) : kDefaultLimit;
  const std::string sql = kListedCallSelect + " WHERE " + where + " ORDER BY c.started_at DESC, c.id DESC LIMIT " +
                          std::to_string(rows_wanted);
  Json rows = CRM_TRY(db::query_json_with(ctx.conn, sql, values));
  for (Json& row : rows) row = call_json(std::move(row));
  return rows;
}

db::Result<Json> calls_queue(db::OpContext& ctx, const Json& args) {
  const std::int64_t caller = CRM_TRY(db::require_user(ctx));
  const std::optional<std::int64_t> scope = db::is_admin(ctx) ? db::arg_opt_i64(args, "user_id") : caller;
  const auto candidates = CRM_TRY(build_call_queue(ctx.conn, scope));
  return render_queue_items(ctx.conn, candidates, ctx.reply_use);
}

db::Result<Json> reports_today(db::OpContext& ctx, const Json&) { return report_today(ctx.user, ctx.conn); }

db::Result<Json> reports_overview(db::OpContext& ctx, const Json& args) {
  if (ctx.beside) return report_overview(ctx.user, ctx.conn, args, *ctx.beside);
  return report_overview(ctx.user, ctx.conn, args, ctx.app);
}

using Handler = db::Result<Json> (*)(db::OpContext& ctx, const Json& args);

// A write runs as one transaction, so a failure half-way through finishing a
// call leaves neither the call nor its lead half-changed.
enum class Writes { no, yes };

struct Route {
  std::string_view op;
  Handler handler;
  Writes writes = Writes::no;
};

constexpr Route kRoutes[] = {
    {"calls.queue", &calls_queue},
    {"calls.get", &calls_get},
    {"calls.list", &calls_list},
    {"calls.start", &start_call, Writes::yes},
    {"calls.say", &say_step, Writes::yes},
    {"calls.objection", &answer_objection, Writes::yes},
    {"calls.cancel", &cancel_call, Writes::yes},
    {"calls.finish", &finish_call, Writes::yes},
    {"reports.today", &reports_today},
    {"reports.overview", &reports_overview},
};

}  // namespace

db::Result<Json> load_call(db::Connection& conn, std::int64_t call_id) {
  Json call = call_json(CRM_TRY(db::query_one(conn, std::string(core::CALL_SELECT) + " WHERE c.id = ?1", {call_id})));
  CRM_TRY(add_open_lines(conn, call));
  cut_centre_text_beside_lines(call);
  return call;
}

Json call_json(Json row) {
  for (const char* key : {"steps_done", "transcript"})
    if (!row.value(key, Json()).is_array()) row[key] = Json::array();
  return row;
}

std::vector<std::string_view> calls_op_names() {
  std::vector<std::string_view> names;
  for (const Route& route : kRoutes) names.push_back(route.op);
  return names;
}

namespace {

// A write as one transaction, after the count of what it adds.
template <class Write>
db::Result<Json> one_write(db::OpContext& ctx, std::string_view op, const Json& args, const Write& write) {
  return db::in_transaction(ctx.conn, [&]() -> db::Result<Json> {
    CRM_TRY(db::check_room(ctx, kRoomBounds, op, args));
    return write();
  });
}

}  // namespace

db::Result<Json> calls_ops(db::OpContext& ctx, const std::string& op, const Json& args) {
  for (const Route& route : kRoutes)
    if (route.op == op) {
      // Everything but reading one call needs a caller with a whole-number id.
      if (op != "calls.get") CRM_TRY(db::require_user(ctx));
      if (route.writes == Writes::no) return route.handler(ctx, args);
      return one_write(ctx, op, args, [&] { return route.handler(ctx, args); });
    }
  return db::unknown_operation(op);
}

db::Result<Json> finish_call_written(db::OpContext& ctx, const Json& args, std::optional<SaidSoFar> said) {
  CRM_TRY(db::require_user(ctx));
  return one_write(ctx, "calls.finish", args, [&] { return finish_call_said(ctx, args, std::move(said)); });
}

}  // namespace insight
