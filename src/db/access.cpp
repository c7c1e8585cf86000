// Running statements: prepare, bind, step, convert. Statements come from the
// connection's cache and go back to it reset with their bindings cleared when
// the call returns, so no open read or bound value leaks into the next caller.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <thread>

#include "db/acting_user.hpp"
#include "db/connection.hpp"
#include "db/hold_watch.hpp"
#include "db/os_files.hpp"
#include "db/page_cache.hpp"
#include "db/rows.hpp"
#include "db/statement_cache.hpp"

namespace db {
namespace {

// The part of a failed statement's text the error output shows.
constexpr std::size_t kLoggedSqlBytes = 300;

// An error's text may reach a reply, so it carries only the database's
// message: the statement itself goes to the error output, cut short (one
// built for many values runs to megabytes), for whoever reads the log.
AppError custom_error(std::string description, std::string_view sql) {
  std::cerr << "[crm] database: " << description << " in: " << sql.substr(0, kLoggedSqlBytes)
            << (sql.size() > kLoggedSqlBytes ? "..." : "") << std::endl;
  return app_error(ErrorCode::error, std::move(description));
}

// SQLite's message, or what the person can do about a full disk.
std::string failure_text(sqlite3* handle) {
  return database_failure(sqlite3_errcode(handle) & 0xFF, sqlite3_system_errno(handle), sqlite3_errmsg(handle));
}

AppError statement_error(sqlite3* handle, std::string_view sql) { return custom_error(failure_text(handle), sql); }

AppError step_error(sqlite3* handle) { return app_error(ErrorCode::error, failure_text(handle)); }

// One prepared statement for the length of a call: a cached one goes back to
// the connection's cache, any other is finalized, on every path.
class Statement {
 public:
  Statement(StatementCache* cache, sqlite3_stmt* stmt) : m_cache(cache), m_stmt(stmt) {}
  ~Statement() {
    if (m_cache)
      m_cache->give_back(m_stmt);
    else
      sqlite3_finalize(m_stmt);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return m_stmt; }
  // The shape of its rows, kept with a cached statement for its next runs.
  const RowShape& shape();

 private:
  StatementCache* m_cache;  // null for a statement of this call alone
  sqlite3_stmt* m_stmt;
  std::optional<RowShape> m_own_shape;
};

// A cached statement for the text, or a fresh one that the cache adopts when it
// has none of that text (a nested run of a text already in use gets its own).
Result<std::unique_ptr<Statement>> statement_for(Connection& conn, std::string_view sql) {
  StatementCache& cache = conn.statements();
  if (sqlite3_stmt* cached = cache.take(sql)) return std::make_unique<Statement>(&cache, cached);
  sqlite3* handle = conn.handle();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(handle, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return statement_error(handle, sql);
  }
  const bool kept = raw && cache.adopt(sql, raw);
  return std::make_unique<Statement>(kept ? &cache : nullptr, raw);
}

int bind_one(sqlite3_stmt* stmt, int index, const SqlValue& value) {
  return std::visit(
      [&](const auto& v) -> int {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return sqlite3_bind_null(stmt, index);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return sqlite3_bind_int64(stmt, index, v);
        } else if constexpr (std::is_same_v<V, double>) {
          return sqlite3_bind_double(stmt, index, v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          return sqlite3_bind_blob64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT);
        }
      },
      value.storage());
}

template <class Range>
Result<std::unique_ptr<Statement>> prepare(Connection& conn, std::string_view sql, const Range& params) {
  sqlite3* handle = conn.handle();
  auto stmt = CRM_TRY(statement_for(conn, sql));
  sqlite3_stmt* raw = stmt->get();
  const std::size_t needed = raw ? static_cast<std::size_t>(sqlite3_bind_parameter_count(raw)) : 0;
  const std::size_t given = params.size();
  if (given != needed) {
    const std::size_t counted = given > needed ? needed + 1 : given;
    return custom_error("Wrong number of parameters passed to query. Got " + std::to_string(counted) + ", needed " +
                            std::to_string(needed),
                        sql);
  }
  int index = 1;
  for (const SqlValue& value : params) {
    if (bind_one(raw, index++, value) != SQLITE_OK) return statement_error(handle, sql);
  }
  return stmt;
}

// A text value's bytes: its text first, then its size, the order SQLite asks for.
std::string_view value_text(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

SqlValue value_of(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      return SqlValue(static_cast<long long>(sqlite3_value_int64(value)));
    case SQLITE_FLOAT:
      return SqlValue(sqlite3_value_double(value));
    case SQLITE_TEXT:
      return SqlValue(std::string(value_text(value)));
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
      const auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
      return SqlValue(Blob(bytes, bytes + size));
    }
    default:
      return SqlValue();
  }
}

// The members a statement's rows have (see RowShape): worked out once per
// statement, so that each row is built by appending members at the end of
// the object instead of searching it for every column.
RowShape row_shape(sqlite3_stmt* stmt) {
  RowShape row;
  const int count = sqlite3_column_count(stmt);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    row.columns.push_back({i, column_shape(name ? name : "")});
  }
  const auto by_key_then_later = [](const RowShape::Column& a, const RowShape::Column& b) {
    return a.shape.key != b.shape.key ? a.shape.key < b.shape.key : a.index > b.index;
  };
  std::sort(row.columns.begin(), row.columns.end(), by_key_then_later);
  const auto same_key = [](const RowShape::Column& a, const RowShape::Column& b) { return a.shape.key == b.shape.key; };
  row.columns.erase(std::unique(row.columns.begin(), row.columns.end(), same_key), row.columns.end());
  // Each key's text for rows written straight as text.
  row.members.reserve(row.columns.size());
  for (const auto& column : row.columns) {
    const std::size_t at = row.opening_text.size();
    row.opening_text += row.members.empty() ? "{" : ",";
    append_json_string(column.shape.key, row.opening_text);
    row.opening_text += ":\"";
    row.members.push_back({column.index, column.shape.rule, static_cast<std::uint32_t>(at),
                           static_cast<std::uint32_t>(row.opening_text.size() - at)});
  }
  row.opening_text.append(RowShape::kOpeningSlack, '\0');
  return row;
}

// Working the shape out again for every run cost a tenth of a lead's record;
// SQLite's count of the statement's preparations tells when the kept one may
// no longer fit its columns. Asked for after the first step, which is where
// SQLite prepares a statement again when the schema has changed since.
const RowShape& Statement::shape() {
  const int reprepared = sqlite3_stmt_status(m_stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  if (m_cache) {
    if (const RowShape* kept = m_cache->shape(m_stmt, reprepared)) return *kept;
    if (const RowShape* kept = m_cache->keep_shape(m_stmt, reprepared, row_shape(m_stmt))) return *kept;
  }
  m_own_shape = row_shape(m_stmt);
  return *m_own_shape;
}

Json member_value(sqlite3_stmt* stmt, int column, ColumnRule rule) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return integer_column_value(rule, sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return real_column_value(rule, sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return text_column_value(rule,
                               std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
    }
    default:
      return nullptr;
  }
}

Json row_object(sqlite3_stmt* stmt, const RowShape& shape) {
  Json row = Json::object();
  auto& members = row.get_ref<Json::object_t&>();
  for (const auto& column : shape.columns)
    members.emplace_hint(members.end(), column.shape.key, member_value(stmt, column.index, column.shape.rule));
  return row;
}

// A list's text written at a cursor in room made ahead of it in `out`, which
// is cut back to the cursor when the list is done: each member costs its
// copies and one comparison rather than the string's own bookkeeping for
// every append, which was most of writing a lead's record. One cursor serves
// the whole list: a cursor per row made its room and cut it back again, and a
// kilobyte of room set to zero for every row was a list's largest copy.
class RowText {
 public:
  explicit RowText(std::string& out) : m_out(out), m_at(out.size()) {}
  RowText(const RowText&) = delete;
  RowText& operator=(const RowText&) = delete;

  // Where `bytes` more may be written; advance_to() takes what was.
  char* room(std::size_t bytes) {
    if (m_out.size() - m_at < bytes) m_out.resize(m_at + std::max(bytes, kBlock));
    return m_out.data() + m_at;
  }
  // Takes what was written up to `end`, within the room last made.
  void advance_to(const char* end) { m_at = static_cast<std::size_t>(end - m_out.data()); }
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    m_at += text.size();
  }
  // Where the next byte goes, from the start of `out`.
  std::size_t at() const { return m_at; }
  // The text written so far, for a member the general writers append to;
  // the cursor goes on from its end.
  template <class Write>
  void append_with(const Write& write) {
    m_out.resize(m_at);
    write(m_out);
    m_at = m_out.size();
  }
  void finish() { m_out.resize(m_at); }

 private:
  // About a lead's record: room is made at most a few times a row, and a
  // list's room is set to zero about once.
  static constexpr std::size_t kBlock = 1024;

  std::string& m_out;
  std::size_t m_at;
};

// One member of a row written at the cursor: its start is copied as one block
// of RowShape::kOpeningSlack bytes (see RowShape::opening_text) where it is
// that short, two moves instead of a call for each member of a long list.
class MemberText {
 public:
  MemberText(const RowShape& shape, const RowShape::Member& member)
      : m_opening(shape.opening_text.data() + member.opening_at), m_size(member.opening_size) {}

  // Room for the start and `value_bytes` more; the start is written, with the
  // string's quote or without it.
  char* open(RowText& row, std::size_t value_bytes, bool quoted) const {
    char* at = row.room(std::max<std::size_t>(m_size, RowShape::kOpeningSlack) + value_bytes);
    if (m_size <= RowShape::kOpeningSlack)
      std::memcpy(at, m_opening, RowShape::kOpeningSlack);
    else
      std::memcpy(at, m_opening, m_size);
    return at + (quoted ? m_size : m_size - 1);
  }
  std::string_view unquoted() const { return {m_opening, m_size - 1}; }

 private:
  const char* m_opening;
  std::size_t m_size;
};

// A plain column's text that needs no escaping (nearly every text of a list)
// is copied once, judged as it goes, after its opening and quote, and stored
// JSON in the writer's own form (nearly all of it: every write goes through
// to_json_text) is copied as it is; any other text takes the general writers.
void append_text_value(const MemberText& member, ColumnRule rule, std::string_view text, RowText& row) {
  if (rule != ColumnRule::json_text) {
    char* at = member.open(row, text.size() + 1, true);
    if (copy_plain_json_text(text, at)) {
      at[text.size()] = '"';
      return row.advance_to(at + text.size() + 1);
    }
  } else if (is_written_form(text)) {
    char* at = member.open(row, text.size(), false);
    std::memcpy(at, text.data(), text.size());
    return row.advance_to(at + text.size());
  }
  row.append_with([&](std::string& out) {
    out.append(member.unquoted());
    if (rule == ColumnRule::json_text)
      append_json_written_elsewhere(text, out);
    else
      append_sanitized_json_string(text, out);
  });
}

// As append_integer_member writes it.
void append_integer_value(const MemberText& member, ColumnRule rule, std::int64_t value, RowText& row) {
  constexpr std::size_t kLongestInteger = 20;  // "-9223372036854775808"
  char* at = member.open(row, kLongestInteger, false);
  if (rule == ColumnRule::json_text) {
    at = std::copy_n("null", 4, at);
  } else if (rule == ColumnRule::boolean) {
    at = value != 0 ? std::copy_n("true", 4, at) : std::copy_n("false", 5, at);
  } else {
    at = std::to_chars(at, at + kLongestInteger, value).ptr;
  }
  row.advance_to(at);
}

// The column is read through its value: each sqlite3_column_* call checks the
// statement and the connection's state again, three times a text, and that
// was a good part of writing a long list.
void append_member(sqlite3_stmt* stmt, const RowShape& shape, const RowShape::Member& member, RowText& row) {
  const MemberText text(shape, member);
  sqlite3_value* value = sqlite3_column_value(stmt, member.index);
  switch (sqlite3_value_type(value)) {
    case SQLITE_TEXT:
      return append_text_value(text, member.rule, value_text(value), row);
    case SQLITE_INTEGER:
      return append_integer_value(text, member.rule, sqlite3_value_int64(value), row);
    case SQLITE_FLOAT:
      return row.append_with([&](std::string& out) {
        out.append(text.unquoted());
        append_real_member(member.rule, sqlite3_value_double(value), out);
      });
    default:
      row.advance_to(std::copy_n("null", 4, text.open(row, 4, false)));
  }
}

// The same members as row_object, written at the list's cursor: each row
// writes its values after the keys' texts of the shape.
void append_row_text(sqlite3_stmt* stmt, const RowShape& shape, RowText& row) {
  if (shape.members.empty()) return row.put("{}");
  for (const RowShape::Member& member : shape.members) append_member(stmt, shape, member, row);
  row.put("}");
}
using RowWritten = std::function<void(const RowView&, std::size_t)>;

// A failed step leaves `out` as it was.
template <class Range>
Result<std::size_t> run_query_text(Connection& conn, std::string_view sql, const Range& params, std::string& out,
                                   const RowWritten& written = nullptr) {
  auto stmt = CRM_TRY(prepare(conn, sql, params));
  const std::size_t start = out.size();
  RowText text(out);
  std::size_t rows = 0;
  text.put("[");
  if (stmt->get()) {
    const RowShape* shape = nullptr;
    for (bool first = true;; first = false) {
      const int rc = sqlite3_step(stmt->get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        out.resize(start);
        return step_error(conn.handle());
      }
      if (!first) text.put(",");
      ++rows;
      if (!shape) shape = &stmt->shape();
      const std::size_t row_at = text.at();
      append_row_text(stmt->get(), *shape, text);
      if (written) {
        text.finish();  // the row ends where `out` does
        written(RowView(stmt->get()), row_at);
      }
    }
  }
  text.put("]");
  text.finish();
  return rows;
}

template <class Range>
Result<std::int64_t> run_execute(Connection& conn, std::string_view sql, const Range& params) {
  auto stmt = CRM_TRY(prepare(conn, sql, params));
  if (!stmt->get()) return std::int64_t{0};  // an empty statement (only blanks or comments)
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) return custom_error("Execute returned results - did you mean to call query?", sql);
  if (rc != SQLITE_DONE) return statement_error(conn.handle(), sql);
  return static_cast<std::int64_t>(sqlite3_changes64(conn.handle()));
}

template <class Range>
Result<Json> run_query(Connection& conn, std::string_view sql, const Range& params) {
  auto stmt = CRM_TRY(prepare(conn, sql, params));
  Json rows = Json::array();
  if (!stmt->get()) return rows;
  const RowShape* shape = nullptr;
  for (;;) {
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return step_error(conn.handle());
    if (!shape) shape = &stmt->shape();
    rows.push_back(row_object(stmt->get(), *shape));
  }
}

// The first row alone, built as query_json builds each row: a record read by
// its id, or the newest of something, has one row, and the array around it
// was built only to be taken apart again.
template <class Range>
Result<std::optional<Json>> run_first_row(Connection& conn, std::string_view sql, const Range& params) {
  auto stmt = CRM_TRY(prepare(conn, sql, params));
  if (!stmt->get()) return std::optional<Json>();
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return std::optional<Json>();
  if (rc != SQLITE_ROW) return step_error(conn.handle());
  return std::optional<Json>(row_object(stmt->get(), stmt->shape()));
}

// The first column of the first row as `read` takes it, null (no value) when
// there is none. The value is read in place: a count built first as a
// column's value and then as a JSON member cost more than its own step.
template <class Range, class Read>
auto run_first_column(Connection& conn, std::string_view sql, const Range& params, Read read)
    -> Result<decltype(read(nullptr))> {
  auto stmt = CRM_TRY(prepare(conn, sql, params));
  if (!stmt->get()) return read(nullptr);
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return read(nullptr);
  if (rc != SQLITE_ROW) return step_error(conn.handle());
  if (sqlite3_column_count(stmt->get()) == 0) return read(nullptr);
  return read(sqlite3_column_value(stmt->get(), 0));
}

// A column's value as query_i64 reads it: what json_to_i64 gives for the
// member the row convention makes of it.
std::int64_t whole_of(sqlite3_value* value) {
  switch (value ? sqlite3_value_type(value) : SQLITE_NULL) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_value_int64(value));
    case SQLITE_FLOAT:
      return json_to_i64(real_column_value(ColumnRule::plain, sqlite3_value_double(value)));
    case SQLITE_TEXT:
      return json_to_i64(text_column_value(ColumnRule::plain, value_text(value)));
    default:
      return 0;
  }
}

// A column's value as query_text reads it: text made valid UTF-8, none for
// any other storage class.
std::optional<std::string> text_of(sqlite3_value* value) {
  if (!value || sqlite3_value_type(value) != SQLITE_TEXT) return std::nullopt;
  return sanitize_utf8(value_text(value));
}

// A column's value as query_value reads it: the member the row convention
// makes of it, null for none.
Json member_of(sqlite3_value* value) {
  if (!value) return Json(nullptr);
  return row_to_json("value", value_of(value)).value;
}

// Workspaces keep their journal in write-ahead mode, where SQLite advises
// NORMAL: a commit no longer waits for the disk, the file stays consistent
// through a crash, and a power cut can lose only the last commits. An import
// commits every few milliseconds and waited on the disk each time.
constexpr std::string_view kSyncMode = "PRAGMA synchronous = NORMAL";
// No journal_size_limit: with one, the first commit after the log starts
// again from the top cuts the log's file back to it, and on a busy disk that
// cut of a long log took 100 to 250 ms with the database lock held. The file
// keeps its size while writes go on and is cut to nothing beside the lock
// once they are quiet (the clock's upkeep) or after a large write (ShortLog).
// A statement's temporary tables (an IN list, a trigger's rows to update, a
// sort or DISTINCT without an index) kept in memory. Each one kept on file
// has a page cache of its own, and with the page slots each cache takes at
// once (see kKeptPageSlotsKiB) every such table of every write allocated and
// touched half a megabyte: a note took three times as long and an owner
// given to 2,000 leads up to seven. A cache in memory takes no slots. Only
// the connections that write: a report's temporary tables on a reader may be
// large, and stay on file.
constexpr std::string_view kTempInMemory = "PRAGMA temp_store = MEMORY";

Result<std::unique_ptr<Connection>> open_with(const std::string& path, int flags) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = handle ? failure_text(handle) : database_failure(rc & 0xFF, 0, sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return app_error(ErrorCode::error, std::move(message));
  }
  // Every connection leaves the copy of the log into the file to the log
  // keeper's turn (see open_checkpointer): SQLite's own copy runs inside the
  // commit that grows the log past a thousand pages, on whatever connection
  // and thread made that commit.
  sqlite3_wal_autocheckpoint(handle, 0);
  auto conn = std::make_unique<Connection>(handle);
  CRM_TRY(register_acting_user(*conn));
  CRM_TRY(register_still_on_disk(*conn));
  return conn;
}

}  // namespace

struct Connection::BusyWait {
  std::chrono::milliseconds timeout{0};
  std::chrono::steady_clock::time_point since;
};

Connection::Connection(sqlite3* handle)
    : m_handle(handle), m_statements(std::make_unique<StatementCache>()), m_busy_wait(std::make_unique<BusyWait>()) {}

// SQLite's advice for long-lived connections: before closing, let it analyse
// the tables whose statistics the work of this connection showed to be stale.
Connection::~Connection() {
  m_statements->clear();
  if (sqlite3_db_readonly(m_handle, "main") == 0) sqlite3_exec(m_handle, "PRAGMA optimize", nullptr, nullptr, nullptr);
  sqlite3_close_v2(m_handle);
}

Result<std::unique_ptr<Connection>> open_connection(const std::string& path) {
  auto conn = CRM_TRY(open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  CRM_TRY(set_page_cache(*conn, kPageCacheKiB));
  CRM_TRY(execute_batch(*conn, kSyncMode));
  CRM_TRY(execute_batch(*conn, kTempInMemory));
  return conn;
}

Result<std::unique_ptr<Connection>> open_read_only(const std::string& path) {
  return open_with(path, SQLITE_OPEN_READONLY);
}

Result<std::unique_ptr<Connection>> open_memory() { return open_connection(":memory:"); }

Result<void> execute_batch(Connection& conn, std::string_view sql) {
  char* message = nullptr;
  const std::string text(sql);
  if (sqlite3_exec(conn.handle(), text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string description = failure_text(conn.handle());
    sqlite3_free(message);
    return app_error(ErrorCode::error, std::move(description));
  }
  return {};
}

// Every write opens and closes a transaction: preparing BEGIN and COMMIT
// afresh each time, as sqlite3_exec does, cost a small write a few percent.
Result<void> execute_kept(Connection& conn, std::string_view sql) {
  auto stmt = CRM_TRY(statement_for(conn, sql));
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) return step_error(conn.handle());
  return {};
}

namespace {

// SQLite's own handler sleeps in growing steps, up to 100 ms a try: a write
// under the database lock that met a checkpoint cutting the log beside it
// slept on for up to 100 ms after the checkpoint let go, and every window
// waited behind it. Looking again every millisecond costs a lock attempt.
int wait_for_file(void* arg, int tries) {
  auto& wait = *static_cast<Connection::BusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) wait.since = now;
  if (now - wait.since >= wait.timeout) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  add_file_wait(std::chrono::steady_clock::now() - now);
  return 1;
}

}  // namespace

Result<void> set_busy_timeout(Connection& conn, int milliseconds) {
  conn.busy_wait().timeout = std::chrono::milliseconds(std::max(0, milliseconds));
  if (sqlite3_busy_handler(conn.handle(), milliseconds > 0 ? wait_for_file : nullptr, &conn.busy_wait()) != SQLITE_OK)
    return step_error(conn.handle());
  return {};
}

// A negative size is in KiB rather than pages. A reader's size is set every
// time it is taken, each leads.get included, and a pragma is prepared afresh
// each time it runs: a size the connection already has is not set again.
Result<void> set_page_cache(Connection& conn, int kib) {
  if (conn.page_cache_kib() == kib) return {};
  CRM_TRY(execute_sql(conn, "PRAGMA cache_size = -" + std::to_string(kib)));
  conn.note_page_cache_kib(kib);
  return {};
}

std::int64_t last_insert_id(Connection& conn) { return sqlite3_last_insert_rowid(conn.handle()); }

Result<std::int64_t> execute_sql(Connection& conn, std::string_view sql, Params params) {
  return run_execute(conn, sql, params);
}

Result<std::int64_t> execute_sql_with(Connection& conn, std::string_view sql, const Values& values) {
  return run_execute(conn, sql, values);
}

Result<Json> query_json(Connection& conn, std::string_view sql, Params params) { return run_query(conn, sql, params); }

Result<Json> query_json_with(Connection& conn, std::string_view sql, const Values& values) {
  return run_query(conn, sql, values);
}

Result<void> append_query_json(Connection& conn, std::string_view sql, Params params, std::string& out) {
  CRM_TRY(run_query_text(conn, sql, params, out));
  return {};
}

Result<std::size_t> append_query_json_with(Connection& conn, std::string_view sql, const Values& values,
                                           std::string& out) {
  return run_query_text(conn, sql, values, out);
}

Result<void> append_query_json_visiting(Connection& conn, std::string_view sql, Params params, std::string& out,
                                        const RowWritten& written) {
  CRM_TRY(run_query_text(conn, sql, params, out, written));
  return {};
}

Result<Json> query_one(Connection& conn, std::string_view sql, Params params) {
  std::optional<Json> row = CRM_TRY(run_first_row(conn, sql, params));
  if (!row) return app_error(ErrorCode::not_found, "That record no longer exists.");
  return std::move(*row);
}

Result<std::optional<Json>> query_opt(Connection& conn, std::string_view sql, Params params) {
  return run_first_row(conn, sql, params);
}

Result<Json> query_value(Connection& conn, std::string_view sql, Params params) {
  return run_first_column(conn, sql, params, member_of);
}

Result<std::int64_t> query_i64(Connection& conn, std::string_view sql, Params params) {
  return run_first_column(conn, sql, params, whole_of);
}

Result<std::int64_t> query_i64_with(Connection& conn, std::string_view sql, const Values& values) {
  return run_first_column(conn, sql, values, whole_of);
}

Result<std::optional<std::string>> query_text(Connection& conn, std::string_view sql, Params params) {
  return run_first_column(conn, sql, params, text_of);
}

// Each column is read through its value, as append_member reads it: a
// sqlite3_column_* call checks the statement again every time.
std::optional<std::int64_t> RowView::integer(int column) const {
  sqlite3_value* value = sqlite3_column_value(m_stmt, column);
  if (sqlite3_value_type(value) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<std::int64_t>(sqlite3_value_int64(value));
}

int RowView::column_named(std::string_view name) const {
  const int count = sqlite3_column_count(m_stmt);
  for (int column = 0; column < count; ++column)
    if (const char* named = sqlite3_column_name(m_stmt, column); named && name == named) return column;
  return -1;
}

std::optional<std::string_view> RowView::text(int column) const {
  sqlite3_value* value = sqlite3_column_value(m_stmt, column);
  if (sqlite3_value_type(value) != SQLITE_TEXT) return std::nullopt;
  return value_text(value);
}

namespace {

template <class Range>
Result<void> visit_rows(Connection& conn, std::string_view sql, const Range& params,
                        const std::function<void(const RowView&)>& visit) {
  auto stmt = CRM_TRY(prepare(conn, sql, params));
  if (!stmt->get()) return {};
  const RowView row(stmt->get());
  for (;;) {
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return step_error(conn.handle());
    visit(row);
  }
}

}  // namespace

Result<void> for_each_row(Connection& conn, std::string_view sql, Params params,
                          const std::function<void(const RowView&)>& visit) {
  return visit_rows(conn, sql, params, visit);
}

Result<void> for_each_row_with(Connection& conn, std::string_view sql, const Values& values,
                               const std::function<void(const RowView&)>& visit) {
  return visit_rows(conn, sql, values, visit);
}

std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
  return out;
}

std::string all_of(const std::vector<std::string>& conditions) {
  if (conditions.empty()) return "1 = 1";
  std::string out;
  for (const std::string& condition : conditions) out += (out.empty() ? "" : " AND ") + condition;
  return out;
}

std::string cut_expression(std::string_view text, std::size_t most) {
  const std::string value(text);
  const std::string chars = std::to_string(most);
  return "CASE WHEN length(" + value + ") > " + chars + " THEN substr(" + value + ", 1, " + chars + ") || '…' ELSE " +
         value + " END";
}

std::string cut_item_texts(std::string_view column, std::size_t most) {
  const std::string list(column);
  // `->` gives a member or element as JSON, so that numbers, true and false,
  // objects and lists are written back as they were.
  const std::string item = "(SELECT json_group_object(m.key, CASE WHEN m.type = 'text' THEN " +
                           cut_expression("m.value", most) +
                           " ELSE e.value -> m.fullkey END) FROM json_each(e.value) AS m)";
  const std::string items = "(SELECT json_group_array(CASE WHEN e.type = 'object' THEN " + item + " ELSE " + list +
                            " -> e.fullkey END) FROM json_each(" + list + ") AS e)";
  return "CASE WHEN NOT json_valid(" + list + ") THEN " + list + " WHEN json_type(" + list + ") = 'array' THEN " +
         items + " ELSE " + list + " END";
}

// Whether a character stands past the first `most`: length() would count
// every character of a text of tens of thousands, where this reads no
// further than the cut.
std::string cut_when(std::string_view text, std::size_t most) {
  return "substr(" + std::string(text) + ", " + std::to_string(most + 1) + ", 1) <> ''";
}

std::string items_cut_when(std::string_view column, std::size_t most) {
  const std::string list(column);
  const std::string array =
      "CASE WHEN json_valid(" + list + ") AND json_type(" + list + ") = 'array' THEN " + list + " ELSE '[]' END";
  return "EXISTS (SELECT 1 FROM json_each(" + array +
         ") AS e, json_each(e.value) AS m WHERE e.type = 'object' AND m.type = 'text' AND " +
         cut_when("m.value", most) + ")";
}

// The names are the code's own, never a stored text, so they are written
// into the SQL as they are.
std::string cut_mark(const std::vector<CutText>& texts) {
  // One text, the usual list, is one CASE: no text is built per row.
  if (texts.size() == 1)
    return "CASE WHEN " + texts[0].condition + " THEN '[\"" + std::string(texts[0].member) +
           "\"]' ELSE '[]' END AS cut_json";
  // Each cut name is written with a comma after it, and the last comma taken
  // off: a JSON list of names without a query per row.
  std::string names = "''";
  for (const CutText& text : texts)
    names += " || CASE WHEN " + text.condition + " THEN '\"" + std::string(text.member) + "\",' ELSE '' END";
  return "'[' || rtrim(" + names + ", ',') || ']' AS cut_json";
}

std::string cut_text(std::string_view column, std::size_t most) {
  const std::string name(column);
  return cut_expression(name, most) + " AS " + name.substr(name.find('.') + 1);
}

}  // namespace db
