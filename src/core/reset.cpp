// Throwing the sample centre away and generating a fresh one. The rebuild
// renumbers the team, so a kept session could suddenly belong to somebody else:
// only sessions whose user id still names the same username survive, and that
// clean-up commits together with the rebuild.
#include <map>

#include "core/handlers.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"

namespace core {
namespace {

using db::Json;

constexpr std::string_view kSessionOwners = R"sql(
  SELECT DISTINCT s.user_id AS user_id, u.username AS username
  FROM sessions s LEFT JOIN users u ON u.id = s.user_id)sql";
constexpr std::string_view kEndSessions = "DELETE FROM sessions WHERE user_id = ?1";

// The username each session's user id names; none for an id with no user.
using Owners = std::map<std::int64_t, std::optional<std::string>>;

db::Result<Owners> session_owners(db::Connection& conn) {
  const Json rows = CRM_TRY(db::query_json(conn, kSessionOwners));
  Owners owners;
  for (const Json& row : rows) {
    owners[db::json_to_i64(row.value("user_id", Json()))] = db::json_optional_text(row.value("username", Json()));
  }
  return owners;
}

// Deletes every session whose user id no longer names the username it named before.
db::Result<void> drop_changed_sessions(db::Connection& conn, const Owners& before) {
  const Owners after = CRM_TRY(session_owners(conn));
  for (const auto& [user_id, username] : after) {
    const auto was = before.find(user_id);
    const bool same_person = was != before.end() && was->second && was->second == username;
    if (!same_person) CRM_TRY(db::execute_sql(conn, kEndSessions, {user_id}));
  }
  return {};
}

}  // namespace

db::Result<Json> reset_sample_with(db::OpContext& ctx, SampleBuilder build) {
  CRM_TRY(db::require_admin(ctx));
  const Owners before = CRM_TRY(session_owners(ctx.conn));
  CRM_TRY(build(ctx.conn, [&before](db::Connection& conn) { return drop_changed_sessions(conn, before); }));
  CRM_TRY(daily_score_pass(ctx.conn));
  CRM_TRY(db::emit_event(ctx.conn, "data.reset", "The sample centre is fresh again", "", std::nullopt, std::nullopt,
                         db::Notify::no, Json::object()));
  return Json(nullptr);
}

db::Result<Json> reset_sample_op(db::OpContext& ctx, const Json&) {
  return reset_sample_with(ctx, [](db::Connection& conn, const seed::BeforeCommit& before_commit) {
    return seed::reset_sample(conn, before_commit);
  });
}

}  // namespace core
