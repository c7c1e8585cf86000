#include "ai_remote/ai_remote.hpp"

#include <nlohmann/json.hpp>

#include "db/settings.hpp"

namespace ai_remote {
namespace {

using db::Json;

// The keys that may carry the centre's features inside a larger stored
// object, in the order they are trusted.
constexpr std::string_view kFeatureHolders[] = {"centre_link", "centre", "workspace", "centre_session"};

std::optional<Json> stored_features(db::Connection& conn) {
  if (auto features = db::stored_setting(conn, "centre_features"); features && features->is_object()) return features;
  for (std::string_view key : kFeatureHolders) {
    const auto holder = db::stored_setting(conn, key);
    if (!holder || !holder->is_object()) continue;
    const auto found = holder->find("features");
    if (found != holder->end() && found->is_object()) return *found;
  }
  return std::nullopt;
}

}  // namespace

bool centre_ai_enabled(db::Connection& conn) {
  const auto mode = db::stored_setting(conn, "workspace_mode");
  if (!mode || *mode != Json("centre")) return false;
  const auto features = stored_features(conn);
  if (!features) return false;
  const auto ai = features->find("ai");
  return ai != features->end() && *ai == Json(true);
}

}  // namespace ai_remote
