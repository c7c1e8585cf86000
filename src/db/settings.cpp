// Workspace settings: one JSON value per key, with engine defaults for nine keys.
#include <array>

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"

namespace db {
namespace {

// Rows from this text are read below by the member "value", not "value_json": that is the name
// under which the row helpers hand the parsed column over.
constexpr std::string_view kReadAll = "SELECT key, value_json FROM settings";
constexpr std::string_view kReadOne = "SELECT value_json FROM settings WHERE key = ?1";
// A key has at most one row: saving it again overwrites the value in place. The conflict clause
// needs a unique index or primary key on settings.key.
constexpr std::string_view kSave = R"sql(
  INSERT INTO settings (key, value_json) VALUES (?1, ?2)
  ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json)sql";

Json channel(std::string_view sender) { return Json{{"enabled", true}, {"mode", "sandbox"}, {"sender", sender}}; }

}  // namespace

Json setting_defaults() {
  return Json{
      {"centre_name", "Tavrin Academy"},
      {"branch", "Chilonzor branch"},
      {"timezone", "Asia/Tashkent"},
      {"first_response_minutes", 5},
      {"working_hours", {{"from", "09:00"}, {"to", "20:00"}}},
      {"channels",
       {{"app", channel("Corvantis app")},
        {"sms", channel("TAVRIN")},
        {"email", channel("admissions@tavrin-academy.uz")}}},
      {"demo_activity", false},
      {"demo_speed", 60},
      {"is_demo", false},
  };
}

Json load_settings(Connection& conn) {
  Json settings = setting_defaults();
  auto rows = query_json(conn, kReadAll);
  // A failed read is not reported; the caller gets the plain defaults.
  if (!rows.ok()) return settings;
  for (const Json& row : rows.value()) {
    const Json key = row.value("key", Json());
    // Rows whose key has no default are passed over, so the result keeps exactly the default keys.
    // Such a row can still be read through stored_setting.
    if (!key.is_string() || !settings.contains(key.get<std::string>())) continue;
    // The stored value replaces the default whole, without merging: working_hours saved with only
    // "from" has no "to" here.
    settings[key.get<std::string>()] = row.value("value", Json());
  }
  return settings;
}

bool setting(Connection& conn, std::string_view key) {
  const Json settings = load_settings(conn);
  const auto it = settings.find(key);
  // The type is checked before get<bool>, which throws on other types, so a stored 1 or "true"
  // counts as false.
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

std::optional<Json> stored_setting(Connection& conn, std::string_view key) {
  auto row = query_opt(conn, kReadOne, {key});
  if (!row.ok() || !row.value()) return std::nullopt;
  return row.value()->value("value", Json());
}

Result<void> save_setting(Connection& conn, std::string_view key, const Json& value) {
  CRM_TRY(execute_sql(conn, kSave, {key, to_json_text(value)}));
  return {};
}

}  // namespace db
