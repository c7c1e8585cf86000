// The keeper of the sets of data kept by triggers. A set's tables and column
// are compared as the schema holds them, its triggers word for word, and its
// fill by a fingerprint stored when the set was last built: the schema does
// not hold the fill, and a fill changed by a new program must reach the rows
// an older one filled.
#include "db/kept_sets.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "db/rows.hpp"
#include "db/schema.hpp"
#include "db/transaction.hpp"

namespace db {
namespace {

constexpr std::string_view kFingerprints = R"sql(
  CREATE TABLE IF NOT EXISTS kept_sets (
    name TEXT PRIMARY KEY,
    fill TEXT NOT NULL  -- the fingerprint of the statements that filled the set
  ))sql";
constexpr std::string_view kStoredFingerprint = "SELECT fill FROM kept_sets WHERE name = ?1";
constexpr std::string_view kStoreFingerprint = R"sql(
  INSERT INTO kept_sets (name, fill) VALUES (?1, ?2) ON CONFLICT DO UPDATE SET fill = excluded.fill)sql";
constexpr std::string_view kStoredSql = "SELECT sql FROM sqlite_master WHERE name = ?1";
constexpr std::string_view kTriggersNamed = R"sql(
  SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND substr(name, 1, length(?1)) = ?1)sql";
constexpr std::string_view kColumnShape = R"sql(
  SELECT type, "notnull", dflt_value FROM pragma_table_xinfo(?1) WHERE name = ?2)sql";
// The indexes that name a column must go before the column can; the batches
// of indexes made at every start, or the build after it, make them again.
constexpr std::string_view kIndexesNaming = R"sql(
  SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?1 AND instr(sql, ?2) > 0)sql";

// FNV-1a of 64 bits, in hexadecimal: the same from build to build, which
// std::hash does not promise. A byte UTF-8 never holds ends each statement.
std::string fingerprint(const KeptSet& set) {
  std::uint64_t hash = 14695981039346656037ULL;
  const auto add = [&hash](std::string_view text) {
    for (const unsigned char ch : text) hash = (hash ^ ch) * 1099511628211ULL;
    hash = (hash ^ 0xFFU) * 1099511628211ULL;
  };
  add(set.fill);
  for (const FigureFill& slice : set.slices) {
    for (const std::string& sql : slice.statements) add(sql);
    if (!slice.fresh_groups.empty()) add(slice.fresh_groups);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// A table or an index of a set, named by its CREATE statement.
struct SchemaObject {
  std::string_view kind;  // "TABLE" or "INDEX"
  std::string name;
};

SchemaObject object_of(std::string_view create) {
  const bool index = create.starts_with("CREATE INDEX ");
  const std::string_view kind = index ? "INDEX" : "TABLE";
  const auto at = create.find(kind) + kind.size() + 1;
  const auto end = create.find_first_of(" (\n", at);
  return {kind, std::string(create.substr(at, end - at))};
}

struct StoredTriggers {
  std::vector<std::string> names;
  std::vector<std::string> texts;  // in order
};

Result<StoredTriggers> stored_triggers(Connection& conn, std::string_view prefix) {
  const Json rows = CRM_TRY(query_json(conn, kTriggersNamed, {prefix}));
  StoredTriggers stored;
  for (const Json& row : rows) {
    stored.names.push_back(json_text(row["name"]));
    stored.texts.push_back(json_text(row["sql"]));
  }
  std::sort(stored.texts.begin(), stored.texts.end());
  return stored;
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

Result<bool> tables_differ(Connection& conn, const KeptSet& set) {
  for (const std::string& create : set.tables)
    if (CRM_TRY(query_text(conn, kStoredSql, {object_of(create).name})) != create) return true;
  return false;
}

Result<bool> fill_differs(Connection& conn, const KeptSet& set) {
  return CRM_TRY(query_text(conn, kStoredFingerprint, {set.name})) != fingerprint(set);
}

Result<bool> column_differs(Connection& conn, const KeptColumn& column) {
  const auto shape = CRM_TRY(query_opt(conn, kColumnShape, {column.table, column.column}));
  if (!shape) return true;
  const std::optional<std::string> default_value = json_optional_text((*shape)["dflt_value"]);
  return json_text((*shape)["type"]) != column.type || (json_to_i64((*shape)["notnull"]) != 0) != column.not_null ||
         default_value != column.default_value;
}

std::string definition_of(const KeptColumn& column) {
  std::string definition(column.type);
  if (column.not_null) definition += " NOT NULL";
  if (column.default_value) definition += " DEFAULT " + std::string(*column.default_value);
  return definition;
}

Result<void> drop_column(Connection& conn, const KeptColumn& column) {
  const auto columns = CRM_TRY(table_columns(conn, column.table));
  if (std::find(columns.begin(), columns.end(), column.column) == columns.end()) return {};
  const Json indexes = CRM_TRY(query_json(conn, kIndexesNaming, {column.table, column.column}));
  for (const Json& index : indexes) CRM_TRY(execute_batch(conn, "DROP INDEX " + quoted_name(json_text(index["name"]))));
  return execute_batch(conn, "ALTER TABLE " + quoted_name(column.table) + " DROP COLUMN " + quoted_name(column.column));
}

// How a set is filled after a large workspace opens.
std::vector<FigureFill> fills_of(const KeptSet& set) {
  if (!set.slices.empty()) return set.slices;
  return {{set.name, "", {set.fill}}};
}

// Fills the set's emptied tables now, or marks them to be filled later.
Result<void> fill_or_mark(Connection& conn, const KeptSet& set, FillMode mode) {
  for (const FigureFill& fill : fills_of(set))
    CRM_TRY(mode == FillMode::later ? mark_unfilled(conn, fill) : mark_filled(conn, fill));
  return mode == FillMode::later ? Result<void>() : execute_batch(conn, set.fill);
}

// What differs between the workspace's set and the program's.
struct Difference {
  bool any = false;
  bool column = false;  // the column is missing or of another shape
};

Result<Difference> difference(Connection& conn, const KeptSet& set, const StoredTriggers& stored) {
  Difference found;
  found.column = set.column && CRM_TRY(column_differs(conn, *set.column));
  found.any = found.column || stored.texts != sorted(set.triggers) || CRM_TRY(tables_differ(conn, set)) ||
              CRM_TRY(fill_differs(conn, set));
  return found;
}

Result<void> drop_set(Connection& conn, const KeptSet& set, const StoredTriggers& stored, const Difference& found) {
  for (const std::string& name : stored.names) CRM_TRY(execute_batch(conn, "DROP TRIGGER " + quoted_name(name)));
  for (const std::string& create : set.tables) {
    const SchemaObject object = object_of(create);
    CRM_TRY(execute_batch(conn, "DROP " + std::string(object.kind) + " IF EXISTS " + quoted_name(object.name)));
  }
  if (found.column) CRM_TRY(drop_column(conn, *set.column));
  return {};
}

Result<void> make_set(Connection& conn, const KeptSet& set, const Difference& found, FillMode mode) {
  for (const std::string& create : set.tables) CRM_TRY(execute_batch(conn, create));
  if (found.column)
    CRM_TRY(add_column_if_missing(conn, set.column->table, set.column->column, definition_of(*set.column)));
  CRM_TRY(fill_or_mark(conn, set, mode));
  for (const std::string& trigger : set.triggers) CRM_TRY(execute_batch(conn, trigger));
  CRM_TRY(execute_sql(conn, kStoreFingerprint, {set.name, fingerprint(set)}));
  return {};
}

// Whether a set could not be made because this SQLite lacks what it is made
// with: a virtual table's module or tokenizer.
bool sqlite_lacks_what_it_needs(const AppError& error) {
  const std::string& message = error.message();
  return message.find("no such module") != std::string::npos || message.find("no such tokenizer") != std::string::npos;
}

// A set made whole beside the lock is only dropped while a large workspace
// opens, and made once the desk answers; where this SQLite cannot make it, it
// is left out and its readers read the rows. Any other failure (a full disk, a
// damaged file) is the caller's, as for every other set.
Result<void> rebuild_beside_lock(Connection& conn, const KeptSet& set, const StoredTriggers& stored,
                                 const Difference& found, FillMode mode) {
  CRM_TRY(in_transaction(conn, [&] { return drop_set(conn, set, stored, found); }));
  if (mode == FillMode::later) return {};
  auto made = in_transaction(conn, [&] { return make_set(conn, set, found, mode); });
  if (made.ok() || !sqlite_lacks_what_it_needs(made.error())) return made;
  std::cerr << "[crm] " << set.name << "* left out: " << made.error().message() << std::endl;
  return {};
}

std::vector<KeptSet> every_set() {
  std::vector<KeptSet> sets = derived_table_sets();
  for (KeptSet& set : badge_figure_sets()) sets.push_back(std::move(set));
  sets.push_back(day_totals_set());
  sets.push_back(called_out_set());
  sets.push_back(campaign_recipients_set());
  sets.push_back(call_lines_set());
  sets.push_back(lead_search_set());
  sets.push_back(lead_note_counts_set());
  return sets;
}

}  // namespace

Result<void> keep_set(Connection& conn, const KeptSet& set, FillMode mode) {
  CRM_TRY(execute_batch(conn, kFingerprints));
  const StoredTriggers stored = CRM_TRY(stored_triggers(conn, set.name));
  const Difference found = CRM_TRY(difference(conn, set, stored));
  if (!found.any) return {};
  if (set.later == LaterBuild::beside_lock) return rebuild_beside_lock(conn, set, stored, found, mode);
  // Dropped, made and filled (or marked) in one transaction: a start that
  // stops half-way leaves no set that nothing keeps.
  return in_transaction(conn, [&]() -> Result<void> {
    CRM_TRY(drop_set(conn, set, stored, found));
    return make_set(conn, set, found, mode);
  });
}

Result<void> keep_sets(Connection& conn, FillMode mode) {
  for (const KeptSet& set : every_set()) CRM_TRY(keep_set(conn, set, mode));
  return {};
}

std::vector<FigureFill> kept_set_fills() {
  std::vector<FigureFill> fills;
  for (const KeptSet& set : every_set())
    if (set.later == LaterBuild::in_slices)
      for (FigureFill& fill : fills_of(set)) fills.push_back(std::move(fill));
  return fills;
}

}  // namespace db
