/*
 * Holds the fields of an edit against the columns they go to, as SQLite itself declares them.
 * check_field_types runs the length checks first, since they need no database, then reads the
 * table's columns and walks them in their order; the first refusal ends the walk. The only change
 * made to the fields is an instant rewritten in its stored form, and a refusal at a later column
 * leaves the rewrites before it in place.
 */
#include "db/field_types.hpp"

#include "db/arg_bounds.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"

namespace db {
namespace {

constexpr std::string_view kJsonSuffix = "_json";
constexpr std::string_view kInstantSuffix = "_at";
// The `_json` columns that hold a list of texts.
constexpr std::string_view kTextListColumns[] = {"tags_json"};

struct ColumnInfo {
  std::string name;
  std::string type;  // as declared, upper case
  bool not_null;
};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_text_list_column(std::string_view name) {
  return std::ranges::find(kTextListColumns, name) != std::end(kTextListColumns);
}

Result<std::vector<ColumnInfo>> column_infos(Connection& conn, std::string_view table) {
  CRM_TRY(table_columns(conn, table));  // refuses names that are not plain identifiers
  const Json rows = CRM_TRY(query_json(conn, "PRAGMA table_info(" + std::string(table) + ")"));
  std::vector<ColumnInfo> columns;
  for (const Json& row : rows) {
    std::string type = json_text(row.value("type", Json()));
    // SQLite gives the type as the schema spells it; in upper case, `integer` meets the exact
    // comparisons of check_value too.
    for (char& ch : type) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    columns.push_back(
        {json_text(row.value("name", Json())), std::move(type), json_to_i64(row.value("notnull", Json())) != 0});
  }
  return columns;
}

AppError wrong(std::string_view key, std::string_view what) {
  return invalid("`" + std::string(key) + "` " + std::string(what));
}

bool is_text_list(const Json& value) {
  return value.is_array() && std::ranges::all_of(value, [](const Json& item) { return item.is_string(); });
}

// Checks one value against its column; an instant is rewritten in stored form.
Result<void> check_value(const ColumnInfo& column, std::string_view key, Json& value) {
  // Settled before any type, so the checks below have a value to look at.
  if (value.is_null()) return column.not_null ? wrong(key, "needs a value.") : Result<void>();
  // Goes before the declared type: a `_json` column declared TEXT would otherwise be asked for a
  // string.
  if (ends_with(column.name, kJsonSuffix)) {
    if (is_text_list_column(column.name) && !is_text_list(value)) return wrong(key, "must be a list of texts.");
    return {};
  }
  // Goes before INTEGER, or a flag kept in an INTEGER column would be asked for a whole number.
  if (is_bool_column(column.name)) return value.is_boolean() ? Result<void>() : wrong(key, "must be true or false.");
  if (column.type == "INTEGER") return whole_number(value) ? Result<void>() : wrong(key, "must be a whole number.");
  // Columns of other declared types, REAL for one, take the value unchecked.
  if (column.type != "TEXT") return {};
  if (!ends_with(column.name, kInstantSuffix)) return value.is_string() ? Result<void>() : wrong(key, "must be text.");
  // get_ref throws on a value that is not a string, hence the test before it.
  const auto seconds = value.is_string() ? parse_instant(trim(value.get_ref<const std::string&>())) : std::nullopt;
  if (!seconds) return wrong(key, "must be an instant such as 2026-12-08T11:53:00Z.");
  value = format_instant(*seconds);
  return {};
}

// Each tag of a `tags` list is a name: a lead's tags are copied into every
// search of the register and every list of the tags in use.
Result<void> check_tag_lengths(const Json& fields) {
  const auto tags = fields.find("tags");
  if (tags == fields.end() || !tags->is_array()) return {};
  if (tags->size() > kMaxTags) return holds_more_than("tags", kMaxTags, "values");
  // An item that is not a string is passed over here; for a table with a `tags_json` column,
  // check_value refuses the list.
  for (const Json& tag : *tags)
    if (tag.is_string() && longer_than_chars(tag.get_ref<const std::string&>(), kMaxNameChars))
      return wrong("tags", "holds a tag longer than " + std::to_string(kMaxNameChars) + " characters.");
  return {};
}

}  // namespace

Result<void> check_text_lengths(const Json& fields) {
  if (!fields.is_object()) return {};
  for (const auto& [key, limit] : named_text_limits()) {
    const auto member = fields.find(key);
    if (member != fields.end() && member->is_string())
      CRM_TRY(check_text_length(key, member->get_ref<const std::string&>(), limit));
  }
  return check_tag_lengths(fields);
}

Result<void> check_field_types(Connection& conn, std::string_view table, Json& fields) {
  if (!fields.is_object()) return {};
  CRM_TRY(check_text_lengths(fields));
  const auto columns = CRM_TRY(column_infos(conn, table));
  for (const ColumnInfo& column : columns) {
    if (column.name == "id") continue;
    // `tags_json` less the 5 characters of `_json` is looked up as `tags`; `due_at` keeps its
    // whole name.
    const std::string key = ends_with(column.name, kJsonSuffix)
                                ? column.name.substr(0, column.name.size() - kJsonSuffix.size())
                                : column.name;
    const auto member = fields.find(key);
    if (member != fields.end()) CRM_TRY(check_value(column, key, *member));
  }
  return {};
}

}  // namespace db
