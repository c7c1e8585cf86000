// The list behind the bell. A notice addressed to everyone is one shared row:
// once anyone reads it, it is read for all.
#include "core/handlers.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"

namespace core {
namespace {

using db::Json;

// The bell lists the start of a notice's text, marked when it is cut; what
// it repeats (a family's reply, a change that was not sent) opens whole in
// place through notices.get.
constexpr std::size_t kShownBodyChars = 500;
const std::string kLatest = "SELECT id, kind, title, " + db::cut_text("body", kShownBodyChars) +
                            ", lead_id, read, created_at, " +
                            db::cut_mark({{"body", db::cut_when("body", kShownBodyChars)}}) +
                            " FROM notices WHERE user_id = ?1 OR user_id IS NULL "
                            "ORDER BY created_at DESC, id DESC LIMIT 50";
// One of the notices the list may give: the caller's own or everyone's.
constexpr std::string_view kOneWhole =
    "SELECT id, kind, title, body, lead_id, read, created_at FROM notices "
    "WHERE id = ?1 AND (user_id = ?2 OR user_id IS NULL)";
constexpr std::string_view kReadOne = "UPDATE notices SET read = 1 WHERE id = ?1 AND (user_id = ?2 OR user_id IS NULL)";
constexpr std::string_view kReadAll =
    "UPDATE notices SET read = 1 WHERE read = 0 AND (user_id = ?1 OR user_id IS NULL)";

}  // namespace

db::Result<Json> list_notices(db::OpContext& ctx, const Json&) {
  const std::int64_t caller = CRM_TRY(db::require_user(ctx));
  return db::query_json(ctx.conn, kLatest, {caller});
}

db::Result<Json> get_notice(db::OpContext& ctx, const Json& args) {
  const std::int64_t caller = CRM_TRY(db::require_user(ctx));
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  return db::query_one(ctx.conn, kOneWhole, {id, caller});
}

db::Result<Json> read_notices(db::OpContext& ctx, const Json& args) {
  const std::int64_t caller = CRM_TRY(db::require_user(ctx));
  if (const auto id = db::arg_opt_i64(args, "id")) {
    CRM_TRY(db::execute_sql(ctx.conn, kReadOne, {*id, caller}));
  } else {
    CRM_TRY(db::execute_sql(ctx.conn, kReadAll, {caller}));
  }
  return Json(nullptr);
}

}  // namespace core
