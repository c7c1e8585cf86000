// Changing the workspace settings from the settings page: a patch merged key by
// key into the current values. Only the default keys can change this way; the
// keys other parts of the engine keep in the same table stay out of reach.
#include "core/handlers.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"

namespace core {

using db::Json;

namespace {

// The most bytes one setting is kept in. A patch merges into what is kept, so
// patches of new members would otherwise grow a setting without end; every
// handler reads the settings, and every window reads them whole.
constexpr std::size_t kMostSettingBytes = 64 * 1024;

// Objects merge member by member; anything else replaces. At the deepest nesting
// the engine takes in, a patch replaces whole instead of recursing further.
void merge_at_depth(Json& target, const Json& patch, int depth) {
  if (!target.is_object() || !patch.is_object() || depth >= db::kMaxJsonDepth) {
    target = patch;
    return;
  }
  for (const auto& [key, value] : patch.items()) merge_at_depth(target[key], value, depth + 1);
}

}  // namespace

void merge_json(Json& target, const Json& patch) { merge_at_depth(target, patch, 1); }

db::Result<Json> set_settings(db::OpContext& ctx, const Json& args) {
  CRM_TRY(db::require_admin(ctx));
  const Json current = db::load_settings(ctx.conn);
  const Json& patch = member_or_null(args, "patch");
  if (!patch.is_object()) return db::load_settings(ctx.conn);
  // Keys come in byte order (the object is a sorted map); each is stored on its
  // own, so a failed write keeps the keys written before it.
  for (const auto& [key, value] : patch.items()) {
    if (key == "is_demo" || !current.contains(key)) continue;
    Json merged = current[key];
    merge_json(merged, value);
    if (db::to_json_text(merged).size() > kMostSettingBytes)
      return db::invalid("`" + key + "` would be too large to keep; it holds at most 64 KiB.");
    CRM_TRY(db::save_setting(ctx.conn, key, merged));
  }
  return db::load_settings(ctx.conn);
}

}  // namespace core
