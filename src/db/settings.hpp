// Workspace settings: one JSON value per key, with engine defaults for nine keys.
#pragma once

#include <optional>
#include <string_view>

#include "db/connection.hpp"

namespace db {

// The nine default settings with stored values in their place. Never fails.
Json load_settings(Connection& conn);
// True when the key's value in load_settings is exactly JSON true.
bool setting(Connection& conn, std::string_view key);
// The stored value of a key, or none (no row, or a failed read).
std::optional<Json> stored_setting(Connection& conn, std::string_view key);
Result<void> save_setting(Connection& conn, std::string_view key, const Json& value);
// The defaults alone.
Json setting_defaults();

}  // namespace db
