// Checking the values an edit is about to write against the columns they go to.
//
// SQLite stores whatever it is given, so a text in an integer column or a text
// where a flag belongs would be kept as sent and quietly break every read that
// expects the column's type. Edits run their fields through this check first.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/result.hpp"

namespace db {

class Connection;

// Checks each member of `fields` that names a column of `table` (a `_json`
// column by its name without the suffix; `id` and other members are left alone):
// - null: refused for a NOT NULL column;
// - the flag columns (see is_bool_column): JSON true or false;
// - other INTEGER columns: a JSON integer that fits 64 bits (3.0 is not one);
// - TEXT columns whose name ends in `_at`: an instant, rewritten in place in the
//   engine's 20-character form;
// - other TEXT columns: a JSON string;
// - `tags`: an array of strings; other `_json` columns take any JSON.
// Refusals name the member: "invalid: `{name}` must be true or false.",
// "... must be a whole number.", "... must be text.", "... must be a list of
// texts.", "... must be an instant such as 2026-12-08T11:53:00Z." or
// "invalid: `{name}` needs a value."; the first member in column order that
// fails is the one named. A failed schema read gives its error text. Writes nothing.
Result<void> check_field_types(Connection& conn, std::string_view table, nlohmann::json& fields);

}  // namespace db
