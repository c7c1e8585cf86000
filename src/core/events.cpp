// The events feed that every open window polls every two seconds, with the
// four navigation badges. It only reads.
#include "core/handlers.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"

namespace core {
namespace {

using db::Json;

constexpr std::int64_t kPageSize = 100;

constexpr std::string_view kNewest = "SELECT COALESCE(MAX(seq), 0) FROM events";
// A toast shows the start of an event's text, and the text it repeats (a
// family's reply) is read whole where it is kept; a page of a hundred stays
// small to send whatever was stored.
constexpr std::size_t kShownBodyChars = 500;
const std::string kEventsAfter = "SELECT seq, kind, title, " + db::cut_text("body", kShownBodyChars) +
                                 ", lead_id, user_id, notify, data_json, at FROM events WHERE seq > ?1 ORDER BY seq "
                                 "LIMIT 100";

constexpr std::string_view kInboxAll = "SELECT COUNT(*) FROM messages WHERE direction = 'in' AND seen = 0";
// An agent's unseen messages and everyone's open tasks are kept per person
// (db's badge figures): after any write the reader that answers has lost its
// pages, and counted from the rows these read thousands of them again. Of
// the tasks, those of every earlier day are summed from the figure and only
// those of the bound's own date (its first ten characters) are counted.
constexpr std::string_view kInboxOwned =
    "SELECT COALESCE((SELECT unseen_n FROM owner_unseen_messages WHERE owner_id = ?1), 0)";
constexpr std::string_view kTasksAll = R"sql(
  SELECT (SELECT COALESCE(SUM(open_n), 0) FROM open_task_days WHERE due_day < substr(?1, 1, 10))
       + (SELECT COUNT(*) FROM tasks WHERE done_at IS NULL AND due_at >= substr(?1, 1, 10) AND due_at < ?1))sql";
constexpr std::string_view kTasksAssigned = R"sql(
  SELECT (SELECT COALESCE(SUM(open_n), 0) FROM open_task_days WHERE assignee_id = ?2 AND due_day < substr(?1, 1, 10))
       + (SELECT COUNT(*) FROM tasks
          WHERE assignee_id = ?2 AND done_at IS NULL AND due_at >= substr(?1, 1, 10) AND due_at < ?1))sql";
constexpr std::string_view kUnreadNotices =
    "SELECT COUNT(*) FROM notices WHERE read = 0 AND (user_id = ?1 OR user_id IS NULL)";

enum class Scope { everyone, own };

db::Result<Json> badges(db::Connection& conn, Scope scope, std::int64_t caller) {
  const bool own = scope == Scope::own;
  const std::string end_of_today = today_bounds().second;
  const std::int64_t inbox =
      own ? CRM_TRY(db::query_i64(conn, kInboxOwned, {caller})) : CRM_TRY(db::query_i64(conn, kInboxAll));
  const std::int64_t tasks = own ? CRM_TRY(db::query_i64(conn, kTasksAssigned, {end_of_today, caller}))
                                 : CRM_TRY(db::query_i64(conn, kTasksAll, {end_of_today}));
  // The badge is a hint: a queue that cannot be built shows as empty rather
  // than failing the poll that carries the events.
  const auto queue = call_queue_size(conn, own, caller);
  const std::int64_t notifications = CRM_TRY(db::query_i64(conn, kUnreadNotices, {caller}));
  return Json{
      {"inbox", inbox}, {"tasks", tasks}, {"queue", queue.ok() ? queue.value() : 0}, {"notifications", notifications}};
}

}  // namespace

db::Result<Json> events_since(db::OpContext& ctx, const Json& args) {
  const std::int64_t caller = CRM_TRY(db::require_user(ctx));
  const Scope scope = db::is_admin(ctx) ? Scope::everyone : Scope::own;
  const std::int64_t newest = CRM_TRY(db::query_i64(ctx.conn, kNewest));
  const std::int64_t requested = db::arg_opt_i64(args, "seq").value_or(-1);
  // A position beyond the newest event means the feed was emptied and renumbered
  // (a sample reset): serve the client from the start again.
  const std::int64_t since = requested <= newest ? requested : 0;
  Json events = Json::array();
  if (since >= 0) events = CRM_TRY(db::query_json(ctx.conn, kEventsAfter, {since}));
  static_assert(kPageSize == 100, "the page size is written into kEventsAfter");
  const Json seq = events.empty() ? Json(newest) : events.back().value("seq", Json(newest));
  Json counts = CRM_TRY(badges(ctx.conn, scope, caller));
  return Json{{"seq", seq}, {"events", std::move(events)}, {"badges", std::move(counts)}};
}

}  // namespace core
