// The handlers the core dispatcher calls, by operation. Internal to src/core:
// other modules go through core_ops.
//
// Every handler runs on the request's worker with the database lock held by the
// router, and uses only ctx.conn. core_ops runs every writing handler (the
// import excepted) inside a db::Transaction, so a handler's failure undoes its
// earlier statements.
#pragma once

#include "core/core.hpp"
#include "core/hooks.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "seed/seed.hpp"

namespace core {

using Handler = db::Result<db::Json> (*)(db::OpContext& ctx, const db::Json& args);

// The refusals of a password change, and of team changes other than goals,
// while the workspace is linked.
inline constexpr std::string_view kPasswordIsTheCentres =
    "This app signs in with your Corvantis account: change your password in Orvel or Tamsk.";
inline constexpr std::string_view kTeamIsTheCentres =
    "Team accounts are your centre's: add people and give them roles in Orvel, and they sign in here with their "
    "Corvantis account.";

using db::member_or_null;

// ---- Sign-in (auth.cpp) -----------------------------------------------------

// The signed-in user, or null.
db::Result<db::Json> auth_me(db::OpContext& ctx, const db::Json& args);
// Ends every session of the signed-in user; null.
db::Result<db::Json> auth_logout(db::OpContext& ctx, const db::Json& args);
// The sample team with the sample password, or [] outside the sample.
db::Result<db::Json> auth_accounts(db::OpContext& ctx, const db::Json& args);

// ---- Workspace operations ---------------------------------------------------

// {seq, events, badges} (events.cpp).
db::Result<db::Json> events_since(db::OpContext& ctx, const db::Json& args);
// The caller's 50 newest notices (notices.cpp).
db::Result<db::Json> list_notices(db::OpContext& ctx, const db::Json& args);
// `notices.get` {id}: one notice whole, for the list that gave its body cut;
// only the caller's own or everyone's, else (or when it is gone) "not_found:
// That record no longer exists.". Reads only.
db::Result<db::Json> get_notice(db::OpContext& ctx, const db::Json& args);
// Marks one notice, or all of the caller's, read; null.
db::Result<db::Json> read_notices(db::OpContext& ctx, const db::Json& args);
// Merges `patch` into the default settings keys; gives every setting (settings_ops.cpp).
db::Result<db::Json> set_settings(db::OpContext& ctx, const db::Json& args);
// demo.reset with the real generator (reset.cpp).
db::Result<db::Json> reset_sample_op(db::OpContext& ctx, const db::Json& args);

// The regeneration step of the reset, replaceable in tests.
using SampleBuilder = db::Result<void> (*)(db::Connection& conn, const seed::BeforeCommit& before_commit);
// demo.reset: admin only; regenerates the sample with `build`, keeps only the
// sessions whose user id still names the same username, scores, announces.
db::Result<db::Json> reset_sample_with(db::OpContext& ctx, SampleBuilder build);

// ---- Handlers of the leads, team, catalog and library operations -----------

db::Result<db::Json> list_leads(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_leads_get(db::OpContext& ctx, const db::Json& args);
// The rows of a statement written as JSON text (append_query_json_with), as a
// reply value that is only written out (db::written_json); `rows`, when
// given, is set to how many there are.
db::Result<db::Json> written_rows(db::Connection& conn, std::string_view sql, const db::Values& values,
                                  std::size_t* rows = nullptr);
db::Result<db::Json> handle_leads_create(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_leads_update(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_leads_move(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_leads_bulk_tag(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_leads_delete(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_leads_duplicates(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_leads_note(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_leads_tags(db::OpContext& ctx);
db::Result<db::Json> handle_activities_recent(db::OpContext& ctx, const db::Json& args);
// One timeline entry whole (ACTIVITY_SELECT), for a list that showed it cut:
// `id` (whole number, required); an entry that is gone, or whose lead is, is
// "not_found: That record no longer exists.". Reads only.
db::Result<db::Json> handle_activities_get(db::OpContext& ctx, const db::Json& args);

db::Result<db::Json> handle_tasks_list(db::OpContext& ctx, const db::Json& args);
// `tasks.get` {id}: the follow-up whole, as TASK_SELECT gives it, for the
// dialog that edits it (the lists may cut its note); "invalid: `id` is
// required." without a whole-number id, not_found for no such follow-up.
db::Result<db::Json> handle_tasks_get(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_tasks_create(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_tasks_update(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_tasks_complete(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_tasks_delete(db::OpContext& ctx, const db::Json& args);

db::Result<db::Json> handle_users_list(db::OpContext& ctx, const db::Json& args);
// `password_hash` is the hash of the person's new password, made before the
// lock; none when the save sets no password.
db::Result<db::Json> handle_users_save(db::OpContext& ctx, const db::Json& args,
                                       const std::optional<std::string>& password_hash);
db::Result<db::Json> handle_users_save_linked(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_users_delete(db::OpContext& ctx, const db::Json& args);

// The kinds of the catalog whose switched-off rows are not bounded in number.
enum class SwitchedOffKind { users, sources, courses };
// SQL for the rows of `kind` a list gives, in `order`: every switched-on row
// whole, and of the switched-off ones the most recent that fit their share
// of one answer with their texts cut (switched_off.cpp). Every column but a
// user's password hash.
std::string rows_of_kind_sql(SwitchedOffKind kind, std::string_view order);

db::Result<db::Json> handle_catalog_get(db::OpContext& ctx);
db::Result<db::Json> handle_catalog_save_stage(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_catalog_reorder_stages(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_catalog_save_source(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_catalog_save_course(db::OpContext& ctx, const db::Json& args);
// `catalog.item` {table, id}: one person (without the password's hash), source
// or course whole, for the dialog that edits it: the catalog cuts the texts
// of switched-off rows. `table` is "users", "sources" or "courses", else
// invalid; not_found for no such row.
db::Result<db::Json> handle_catalog_item(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_catalog_delete(db::OpContext& ctx, const db::Json& args);

db::Result<db::Json> handle_scripts_list(db::OpContext& ctx);
db::Result<db::Json> load_script(db::Connection& conn, std::int64_t script_id);
db::Result<db::Json> handle_scripts_save(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_scripts_delete(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_scripts_for_lead(db::OpContext& ctx, const db::Json& args);

db::Result<db::Json> handle_templates_list(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_templates_save(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_templates_delete(db::OpContext& ctx, const db::Json& args);
db::Result<db::Json> handle_templates_render(db::OpContext& ctx, const db::Json& args);

}  // namespace core
