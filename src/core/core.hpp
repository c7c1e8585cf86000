// The core dispatcher: sign-in, team, catalog, leads, follow-ups, the library,
// and the workspace operations (events, notices, settings, saved files, reset),
// with the small helpers their handlers share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace core {

// Runs one core operation under the database lock the router holds. The name is
// matched whole and case-sensitively; unknown names give
// "not_found: Unknown operation `{op}`.". Refusals come in a fixed order: the
// linked-workspace refusal, then the role, then the arguments. An operation
// that writes runs as one transaction (a savepoint when one is already open);
// `leads.import` commits what it has read even when a later row fails.
db::Result<db::Json> core_ops(db::OpContext& ctx, const std::string& op, const db::Json& args);
// The names core_ops knows, in its table's order.
std::vector<std::string_view> core_op_names();

// ---- Helpers shared by the core's handlers ---------------------------------

// The signed-in user's id when it is a whole number; none otherwise.
std::optional<std::int64_t> user_id(const db::OpContext& ctx);
// A new object with the listed keys that `value` has, copied as they are (nulls
// included); an empty object when `value` is not an object.
db::Json pick_fields(const db::Json& value, std::initializer_list<std::string_view> keys);
// A stage or source key from a display name: "Instagram Ads!!" gives
// "instagram_ads"; a name with no ASCII letter or digit gives "item".
std::string key_from_name(std::string_view name);
// The first of base, base_2, base_3, ... not yet used as `key` in the table.
// `table` must be one of the fixed names "stages" or "sources".
db::Result<std::string> unique_key(db::Connection& conn, std::string_view table, std::string_view base);
// A quiet event (empty title and body, no user, no notice) that only makes open
// windows refresh the data behind `kind` ("lead.updated" or "task.changed").
db::Result<void> emit_lead_change(db::Connection& conn, std::string_view kind, std::optional<std::int64_t> lead_id);

// ---- Leads -------------------------------------------------------------------

// `leads.list`: one page of Lead records and the count of all that match
// {items, total}. Arguments of the wrong type are not applied; a failed
// statement is its error text.
db::Result<db::Json> list_leads(db::OpContext& ctx, const db::Json& args);

struct LeadMove {
  db::Json lead;  // the Lead after the call
  bool moved;
};
// Moves one lead to the stage with `stage_key`: a lead already there comes back
// unmoved with nothing written; otherwise the stage, `stage_changed_at`,
// `updated_at` and `lost_reason` (kept only for a lost stage) are written, with
// a "stage" activity by `actor`, a re-score, a quiet "lead.updated" event and the
// automations' stage-changed hand-off. Errors: "not_found: That record no longer
// exists.", "invalid: There is no stage `{key}`.", "invalid: Say why the lead was
// lost." (a lost stage without a reason), or a statement's error text. No transaction.
db::Result<LeadMove> move_lead_stage(db::Connection& conn, std::int64_t lead_id, std::string_view stage_key,
                                     std::optional<std::string> lost_reason, std::optional<std::int64_t> actor);
// The Lead records (newest first, at most 20) whose stored phone has the same key
// as `phone`, leaving out `exclude`; empty without a query when the key has
// fewer than 7 digits.
db::Result<db::Json> find_duplicate_leads(db::Connection& conn, std::string_view phone,
                                          std::optional<std::int64_t> exclude);

// ---- The centre's day ------------------------------------------------------

// Start and end of today's centre day (UTC+5) as instants, for example
// 2026-12-10T19:00:00Z and 2026-12-11T19:00:00Z for the local day 2026-12-11.
std::pair<std::string, std::string> today_bounds();

// ---- Follow-ups ----------------------------------------------------------------

// The follow-up as a Task (TASK_SELECT), or "not_found: That record no longer exists.".
db::Result<db::Json> load_task(db::Connection& conn, std::int64_t task_id);
// Sets the lead's `next_action_at` to the due time of its earliest open
// follow-up, or to null when it has none. A missing lead changes nothing.
db::Result<void> refresh_next_action(db::Connection& conn, std::int64_t lead_id);

// ---- Team -------------------------------------------------------------------

// The users row without `password_hash`, or "not_found: That record no longer exists.".
db::Result<db::Json> load_user(db::Connection& conn, std::int64_t id);
// Each users row without `password_hash`, in the same order.
db::Json strip_password_hashes(db::Json rows);

// ---- Workspace operations ---------------------------------------------------

// Merges `patch` into `target`: objects key by key, recursively; anything else
// (arrays, scalars, null) replaces the target whole. At db::kMaxJsonDepth levels
// the recursion stops and the patch's value there replaces the target's.
void merge_json(db::Json& target, const db::Json& patch);
// Replaces control characters and \ / : * ? " < > | with "-".
std::string safe_file_name(std::string_view name);

}  // namespace core
