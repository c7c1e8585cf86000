// The workspace's SQLite connection and the helpers that run statements on it
// with bound values. Only src/db includes <sqlite3.h>.
//
// Every function that takes a Connection expects the caller to hold the
// database lock of the App (or to run during start-up, before other threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/result.hpp"
#include "db/value.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

class StatementCache;

// The one SQLite connection of a workspace. Not thread-safe by itself: the App's
// database lock serialises every use.
// It keeps its prepared statements between calls (see statement_cache.hpp),
// and a writable connection refreshes the planner's statistics as it closes.
class Connection {
 public:
  explicit Connection(sqlite3* handle);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return m_handle; }
  StatementCache& statements() { return *m_statements; }
  // How long a statement waits for another connection's lock on the file
  // (see set_busy_timeout).
  struct BusyWait;
  BusyWait& busy_wait() { return *m_busy_wait; }
  // The page cache set_page_cache last gave the connection, in KiB; 0 while
  // it keeps SQLite's default. Only set_page_cache changes it.
  int page_cache_kib() const { return m_page_cache_kib; }
  void note_page_cache_kib(int kib) { m_page_cache_kib = kib; }

 private:
  sqlite3* m_handle;
  std::unique_ptr<StatementCache> m_statements;
  std::unique_ptr<BusyWait> m_busy_wait;
  int m_page_cache_kib = 0;
};

// Opens (creating if missing) a database file read-write with URI names allowed,
// in multi-thread mode, with a page cache of 8 MB. Errors: "error: " and the
// library's description.
Result<std::unique_ptr<Connection>> open_connection(const std::string& path);
// Opens an existing database file for reading only, in multi-thread mode, with
// SQLite's default page cache.
// Errors: "error: " and the library's description.
Result<std::unique_ptr<Connection>> open_read_only(const std::string& path);
// Opens a private in-memory database (for tests and tools).
Result<std::unique_ptr<Connection>> open_memory();
// Runs a batch of statements without parameters. Errors: "error: " and the description.
Result<void> execute_batch(Connection& conn, std::string_view sql);
// Runs one statement without parameters or rows (BEGIN IMMEDIATE, COMMIT),
// kept prepared on the connection. Errors: as execute_batch's.
Result<void> execute_kept(Connection& conn, std::string_view sql);
// Sets the busy time-out: a statement that meets another connection's lock on
// the file (a checkpoint's, another writer's) looks again about every
// millisecond until it is free or `milliseconds` have passed, then fails busy.
// The time waited counts in the hold report (add_file_wait).
// Errors: "error: " and the description.
Result<void> set_busy_timeout(Connection& conn, int milliseconds);
// The row id of the connection's last successful insert.
std::int64_t last_insert_id(Connection& conn);

// Runs a statement that yields no row; gives the count of changed rows.
Result<std::int64_t> execute_sql(Connection& conn, std::string_view sql, Params params = {});
Result<std::int64_t> execute_sql_with(Connection& conn, std::string_view sql, const Values& values);
// Every row, in result order, as JSON objects.
Result<Json> query_json(Connection& conn, std::string_view sql, Params params = {});
Result<Json> query_json_with(Connection& conn, std::string_view sql, const Values& values);
// Every row as query_json gives it, written as JSON text (the bytes
// to_json_text gives for query_json's array) and appended to `out`, straight
// from the statement's columns: for large lists of replies that are only
// written out. On an error `out` is left as it was.
Result<void> append_query_json(Connection& conn, std::string_view sql, Params params, std::string& out);
// As append_query_json; gives how many rows it wrote.
Result<std::size_t> append_query_json_with(Connection& conn, std::string_view sql, const Values& values,
                                           std::string& out);
// The first row; no row is "not_found: That record no longer exists.".
Result<Json> query_one(Connection& conn, std::string_view sql, Params params = {});
// The first row, or none.
Result<std::optional<Json>> query_opt(Connection& conn, std::string_view sql, Params params = {});
// The first column of the first row, as a column named "value"; null when there is no row.
Result<Json> query_value(Connection& conn, std::string_view sql, Params params = {});
// query_value as a whole number (see json_to_i64).
Result<std::int64_t> query_i64(Connection& conn, std::string_view sql, Params params = {});
Result<std::int64_t> query_i64_with(Connection& conn, std::string_view sql, const Values& values);
// query_value as text; none for anything that is not a JSON string.
Result<std::optional<std::string>> query_text(Connection& conn, std::string_view sql, Params params = {});

// One row of a result while it is being read; valid only inside the visitor
// of for_each_row.
class RowView {
 public:
  explicit RowView(sqlite3_stmt* stmt) : m_stmt(stmt) {}
  // The value when the column holds an INTEGER (a JSON whole number by the row
  // convention); none for every other storage class.
  std::optional<std::int64_t> integer(int column) const;
  // The bytes when the column holds TEXT; none otherwise. Valid until the visitor returns.
  std::optional<std::string_view> text(int column) const;
  // The first column of the result named `name`; -1 when none is.
  int column_named(std::string_view name) const;

 private:
  sqlite3_stmt* m_stmt;
};
// append_query_json that hands each row to `written` once its text is
// appended: the row's columns, and where its object begins in `out` (it ends
// at the end of `out`), so that a caller can find the rows it needs again
// without searching the text. On an error `out` is left as it was.
Result<void> append_query_json_visiting(Connection& conn, std::string_view sql, Params params, std::string& out,
                                        const std::function<void(const RowView&, std::size_t)>& written);

// Runs a query and hands each row to `visit` as it is read, so that a large
// result is never held whole. Errors: the statement's error text.
Result<void> for_each_row(Connection& conn, std::string_view sql, Params params,
                          const std::function<void(const RowView&)>& visit);
Result<void> for_each_row_with(Connection& conn, std::string_view sql, const Values& values,
                               const std::function<void(const RowView&)>& visit);

// "?,?,?" for 3; the empty text for 0.
std::string placeholders(std::size_t count);
// The SQL conditions joined with AND; "1 = 1" (always true) for none.
std::string all_of(const std::vector<std::string>& conditions);
// A list's read of the text column `column` ("alias.name"), under its own
// name: the text whole up to `most` characters, else its first `most` and an
// ellipsis ("…"). A list row then stays small to send whatever was stored;
// the record's own read gives the text whole.
std::string cut_text(std::string_view column, std::size_t most);
// The same cut of any text expression, without a name.
std::string cut_expression(std::string_view text, std::size_t most);
// SQL for the JSON text `column` (a list of objects, such as a script's
// steps) as a list gives it: each text member of each object element cut as
// cut_expression cuts it, every other member and element as stored; a text
// that is not a JSON array, as stored. Without a name.
std::string cut_item_texts(std::string_view column, std::size_t most);
// Whether cut_expression cuts the text `text` at `most` characters (SQL).
std::string cut_when(std::string_view text, std::size_t most);
// Whether cut_item_texts cuts any text of the JSON list `column` (SQL).
std::string items_cut_when(std::string_view column, std::size_t most);
// A text a list may give cut: the member name it is given under, and the SQL
// condition under which it is cut (cut_when, items_cut_when).
struct CutText {
  std::string_view member;
  std::string condition;
};
// A list's mark of what it gave cut, so that no one takes a cut copy for the
// record: the select item of the member `cut`, the names of the `texts` cut
// in that row in the order given, `[]` when each was given whole. A form that
// edits a row marked so reads the record whole first.
std::string cut_mark(const std::vector<CutText>& texts);

// The table's column names in order; "invalid: Unknown table." for a name that is
// not [A-Za-z0-9_]+; an empty list for a valid name that names no table.
Result<std::vector<std::string>> table_columns(Connection& conn, std::string_view table);
// The select list "c.a, c.b, ..." of every column of `table`, read through
// `alias`, but `left_out`, which reads as the SQL value `stand_in` under its
// own name: for a read of a row whose one large column is already known, so
// that it is not read and parsed again. Errors as table_columns.
Result<std::string> columns_but(Connection& conn, std::string_view table, std::string_view alias,
                                std::string_view left_out, std::string_view stand_in);

struct Columns {
  std::vector<std::string> names;
  Values values;
};
enum class IdPolicy { skip, allow };
// The table's columns that the object names, with their values, in table order.
Result<Columns> columns_from_json(Connection& conn, std::string_view table, const Json& object, IdPolicy id);
// Inserts a row from a JSON object; gives the new row id.
Result<std::int64_t> insert_row(Connection& conn, std::string_view table, const Json& object);
// Inserts rows that name the same columns, ids left to the table, in one
// statement; gives the first new id, the others following it in order (the
// tables' ids are AUTOINCREMENT, and the caller holds the write lock).
// Far cheaper than one statement a row for a table under a full-text index,
// which writes its pending entries out before every statement of a transaction.
Result<std::int64_t> insert_rows(Connection& conn, std::string_view table, const std::vector<Json>& objects);
// Updates the named columns of row `id`; nothing to update is success.
Result<void> update_row(Connection& conn, std::string_view table, std::int64_t id, const Json& object);
Result<void> delete_row(Connection& conn, std::string_view table, std::int64_t id);

}  // namespace db
