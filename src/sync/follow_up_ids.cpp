// Which desk task stands for which follow-up of the centre. A task gets a
// new follow-up when the centre cannot change the old one (reopened,
// renamed), and the answer naming the new one may arrive after the pull has
// already listed it; both must leave one task per follow-up.
#include <array>

#include "db/args.hpp"
#include "db/rows.hpp"
#include "sync/follow_up.hpp"
#include "sync/outbox.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kTaskCentreId = "SELECT external_id FROM tasks WHERE id = ?1";
constexpr std::string_view kOtherHolders = "SELECT id FROM tasks WHERE external_id = ?1 AND id <> ?2";
constexpr std::string_view kRememberReplaced =
    "INSERT OR REPLACE INTO sync_replaced_follow_ups (id, task_id) VALUES (?1, ?2)";
constexpr std::string_view kForgetReplaced = "DELETE FROM sync_replaced_follow_ups WHERE id = ?1";
constexpr std::string_view kIsGivenUp = R"sql(
  SELECT EXISTS (SELECT 1 FROM sync_replaced_follow_ups WHERE id = ?1)
      OR EXISTS (SELECT 1 FROM sync_outbox WHERE tbl = 'tasks' AND deleted = 1 AND ext = ?1))sql";
constexpr std::string_view kStoreCentreId = "UPDATE tasks SET external_id = ?1 WHERE id = ?2";
constexpr std::string_view kTaskLead = "SELECT lead_id FROM tasks WHERE id = ?1";
constexpr std::string_view kForgetCentreId = "UPDATE tasks SET external_id = NULL WHERE id = ?1 AND external_id = ?2";
constexpr std::array<std::string_view, 3> kDuplicateRemoval = {
    "DELETE FROM tasks WHERE id = ?1", "DELETE FROM sync_meta WHERE tbl = 'tasks' AND row_id = ?1",
    "DELETE FROM sync_outbox WHERE tbl = 'tasks' AND row_id = ?1"};

db::Result<void> remove_duplicate(db::Connection& conn, std::int64_t duplicate) {
  const auto lead = CRM_TRY(db::query_opt(conn, kTaskLead, {duplicate}));
  for (const std::string_view statement : kDuplicateRemoval) CRM_TRY(db::execute_sql(conn, statement, {duplicate}));
  CRM_TRY(forget_request_keys(conn, "tasks", duplicate));
  if (const auto lead_id = db::whole_number(db::member_or_null(lead.value_or(Json()), "lead_id")))
    CRM_TRY(db::execute_sql(conn, kLeadNextAction, {*lead_id}));
  return {};
}

}  // namespace

db::Result<void> give_follow_up_id(db::Connection& conn, std::int64_t task_id, const std::string& centre_id) {
  const auto task = CRM_TRY(db::query_opt(conn, kTaskCentreId, {task_id}));
  const std::string held = task ? db::json_text(db::member_or_null(*task, "external_id")) : std::string();
  if (!held.empty() && held != centre_id) CRM_TRY(db::execute_sql(conn, kRememberReplaced, {held, task_id}));
  for (const Json& other : CRM_TRY(db::query_json(conn, kOtherHolders, {centre_id, task_id})))
    CRM_TRY(remove_duplicate(conn, db::whole_number(db::member_or_null(other, "id")).value_or(0)));
  // A follow-up made for a task deleted since is given up with it: the push
  // cancels it, and no pull brings it back meanwhile, or after a refusal.
  if (task)
    CRM_TRY(db::execute_sql(conn, kForgetReplaced, {centre_id}));
  else
    CRM_TRY(db::execute_sql(conn, kRememberReplaced, {centre_id, task_id}));
  CRM_TRY(db::execute_sql(conn, kStoreCentreId, {centre_id, task_id}));
  // The next change of this task is another request: it must not find the
  // creation's key and be answered with the creation's reply.
  CRM_TRY(forget_request_key(conn, {"tasks", task_id, std::string(kCreateRequest)}));
  return forget_request_key(conn, {"tasks", task_id, std::string(kCreateUnassignedRequest)});
}

db::Result<bool> is_given_up_follow_up(db::Connection& conn, const std::string& centre_id) {
  return CRM_TRY(db::query_i64(conn, kIsGivenUp, {centre_id})) > 0;
}

db::Result<void> keep_task_on_desk(db::Connection& conn, std::int64_t task_id, const std::string& centre_id) {
  CRM_TRY(db::execute_sql(conn, kRememberReplaced, {centre_id, task_id}));
  CRM_TRY(db::execute_sql(conn, kForgetCentreId, {task_id, centre_id}));
  return {};
}

db::Result<void> give_up_follow_up(db::Connection& conn, const std::string& centre_id, std::int64_t task_id) {
  CRM_TRY(db::execute_sql(conn, kRememberReplaced, {centre_id, task_id}));
  return {};
}

}  // namespace crm_sync
