// Checking the values an edit is about to write against the columns they go to.
//
// SQLite stores whatever it is given, so a text in an integer column or a text
// where a flag belongs would be kept as sent and quietly break every read that
// expects the column's type. Edits run their fields through this check first.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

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
// Texts longer than their column's limit are refused as well (see
// check_text_lengths).
Result<void> check_field_types(Connection& conn, std::string_view table, nlohmann::json& fields);

// The longest texts the columns keep, in characters (db::named_text_limits):
// far past anything a person writes, so that no stored name or body can grow
// a filled message, a list or a report into something huge. Names 300,
// phones 40, e-mail addresses 254, subjects 500, descriptions 2,000, message
// bodies and notes 20,000 (a channel's own limit, lower, applies when a
// message is filled in).
// Refuses the first member of `fields` (in the limits' order) that is a text
// over its limit: "invalid: `{name}` is longer than {n} characters."; then
// `tags` of more than kMaxTags: holds_more_than's "invalid: `tags` holds more
// than 50 values."; then a tag of `tags` longer than a name: "invalid: `tags`
// holds a tag longer than 300 characters.".
// Members of other types and other names are left to the type check.
Result<void> check_text_lengths(const nlohmann::json& fields);

}  // namespace db
