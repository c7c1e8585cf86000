// The workspace database: its connection, the access helpers every subsystem
// uses, the row/JSON convention, operation arguments, settings, sessions and
// the shared application state. Only this module includes <sqlite3.h>.
//
// Every function that takes a Connection expects the caller to hold the
// database lock of the App (or to run during start-up, before other threads).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/guarded.hpp"
#include "db/result.hpp"
#include "db/schema.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

using Json = nlohmann::json;

// ---- SQL values -------------------------------------------------------------

using Blob = std::vector<std::uint8_t>;

// An owned SQL value of one of SQLite's five storage classes.
class SqlValue {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

  SqlValue() = default;
  SqlValue(std::nullptr_t) {}
  SqlValue(std::nullopt_t) {}
  SqlValue(bool value) : m_value(std::int64_t{value ? 1 : 0}) {}
  SqlValue(int value) : m_value(std::int64_t{value}) {}
  SqlValue(long value) : m_value(std::int64_t{value}) {}
  SqlValue(long long value) : m_value(std::int64_t{value}) {}
  SqlValue(double value) : m_value(value) {}
  SqlValue(std::string value) : m_value(std::move(value)) {}
  SqlValue(std::string_view value) : m_value(std::string(value)) {}
  SqlValue(const char* value) : m_value(std::string(value)) {}
  SqlValue(Blob value) : m_value(std::move(value)) {}
  template <class T>
  SqlValue(const std::optional<T>& value) {
    if (value) *this = SqlValue(*value);
  }

  const Storage& storage() const { return m_value; }
  bool is_null() const { return m_value.index() == 0; }

 private:
  Storage m_value;
};

using Params = std::initializer_list<SqlValue>;
using Values = std::vector<SqlValue>;

// ---- The connection ---------------------------------------------------------

// The one SQLite connection of a workspace. Not thread-safe by itself: the App's
// database lock serialises every use.
class Connection {
 public:
  explicit Connection(sqlite3* handle) : m_handle(handle) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return m_handle; }

 private:
  sqlite3* m_handle;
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
// Sets the busy time-out. Errors: "error: " and the description.
Result<void> set_busy_timeout(Connection& conn, int milliseconds);
// The row id of the connection's last successful insert.
std::int64_t last_insert_id(Connection& conn);

// ---- Access helpers ---------------------------------------------------------

// Runs a statement that yields no row; gives the count of changed rows.
Result<std::int64_t> execute_sql(Connection& conn, std::string_view sql, Params params = {});
Result<std::int64_t> execute_sql_with(Connection& conn, std::string_view sql, const Values& values);
// Every row, in result order, as JSON objects.
Result<Json> query_json(Connection& conn, std::string_view sql, Params params = {});
Result<Json> query_json_with(Connection& conn, std::string_view sql, const Values& values);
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

 private:
  sqlite3_stmt* m_stmt;
};
// Runs a query and hands each row to `visit` as it is read, so that a large
// result is never held whole. Errors: the statement's error text.
Result<void> for_each_row(Connection& conn, std::string_view sql, Params params,
                          const std::function<void(const RowView&)>& visit);

// "?,?,?" for 3; the empty text for 0.
std::string placeholders(std::size_t count);

// The table's column names in order; "invalid: Unknown table." for a name that is
// not [A-Za-z0-9_]+; an empty list for a valid name that names no table.
Result<std::vector<std::string>> table_columns(Connection& conn, std::string_view table);

struct Columns {
  std::vector<std::string> names;
  Values values;
};
enum class IdPolicy { skip, allow };
// The table's columns that the object names, with their values, in table order.
Result<Columns> columns_from_json(Connection& conn, std::string_view table, const Json& object, IdPolicy id);
// Inserts a row from a JSON object; gives the new row id.
Result<std::int64_t> insert_row(Connection& conn, std::string_view table, const Json& object);
// Updates the named columns of row `id`; nothing to update is success.
Result<void> update_row(Connection& conn, std::string_view table, std::int64_t id, const Json& object);
Result<void> delete_row(Connection& conn, std::string_view table, std::int64_t id);

// ---- The row/JSON convention ------------------------------------------------

// The ten column names whose integers are given as booleans.
bool is_bool_column(std::string_view name);

struct Member {
  std::string key;
  Json value;
};
// One result column as a member of the row object (`_json` columns parsed, booleans mapped).
Member row_to_json(std::string_view column, const SqlValue& value);
// A JSON value read as a whole number: integers as they are, floats rounded half
// away from zero and saturated, decimal texts parsed strictly, anything else 0.
std::int64_t json_to_i64(const Json& value);
// A JSON string's text; the empty text for anything else.
std::string json_text(const Json& value);
// Replaces every byte sequence that is not UTF-8 with U+FFFD.
std::string sanitize_utf8(std::string_view text);
// Compact JSON text with keys in byte order; never throws on text content.
std::string to_json_text(const Json& value);
// The deepest nesting of arrays and objects that the engine takes in. Copying,
// printing and comparing JSON values recurse once per level, so an unbounded
// depth from outside would exhaust the stack; every walk over JSON stops here.
constexpr int kMaxJsonDepth = 256;
// Parses one complete JSON value, surrounded by JSON white space only, whose
// arrays and objects nest at most kMaxJsonDepth deep; none otherwise.
std::optional<Json> parse_json(std::string_view text);

// ---- Operation arguments ----------------------------------------------------

// A JSON number without fraction or exponent that fits a signed 64-bit integer.
std::optional<std::int64_t> whole_number(const Json& value);
// Removes Unicode White_Space from both ends.
std::string trim(std::string_view text);

AppError io_error(const std::string& description);
// "not_found: Unknown operation `{op}`." — every dispatcher's answer to a name it does not know.
AppError unknown_operation(std::string_view op);
// Readers of `args` members. Required ones fail with "invalid: `{name}` is required.".
Result<std::int64_t> arg_i64(const Json& args, std::string_view name);
Result<std::string> arg_str(const Json& args, std::string_view name);
std::optional<std::int64_t> arg_opt_i64(const Json& args, std::string_view name);
std::optional<std::string> arg_opt_str(const Json& args, std::string_view name);
std::vector<std::int64_t> arg_ids(const Json& args, std::string_view name);

// ---- Settings ---------------------------------------------------------------

// The nine default settings with stored values in their place. Never fails.
Json load_settings(Connection& conn);
// True when the key's value in load_settings is exactly JSON true.
bool setting(Connection& conn, std::string_view key);
// The stored value of a key, or none (no row, or a failed read).
std::optional<Json> stored_setting(Connection& conn, std::string_view key);
Result<void> save_setting(Connection& conn, std::string_view key, const Json& value);
// The defaults alone.
Json setting_defaults();

// ---- Schema and migrations --------------------------------------------------

Result<void> add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                                   std::string_view type);
// The outbox triggers belong to the centre sync; start-up hands its installer in
// so that this module does not depend on the sync module.
using TriggerInstaller = Result<void> (*)(Connection&);
// Adds the columns, indexes and triggers that the schema text does not create,
// and settles the mode of a workspace that has staff but no stored mode.
Result<void> migrate_schema(Connection& conn, const TriggerInstaller& install_outbox_triggers);
// Indexes that keep the hot reads fast on large workspaces; they change no result.
Result<void> add_performance_indexes(Connection& conn);

// ---- Shared application state -----------------------------------------------

// The centre link's part of the App. The centre link module owns its meaning.
struct LinkState {
  std::string mode;
  Json centre;       // the linked centre's connection, null when none
  Json centre_keys;  // user id text -> the centre session key
  Json ended_users;  // ids of users whose centre session has ended
};

struct App {
  App(std::string folder_path, std::unique_ptr<Connection> conn)
      : folder(std::move(folder_path)), db(std::move(conn)) {}

  const std::string folder;
  Guarded<std::unique_ptr<Connection>> db;
  Guarded<LinkState> link;
};

// A second connection to the workspace that can only read, for work done on
// another thread while the holder of the database lock reads on its own.
// Errors: "error: " and the library's description.
Result<std::unique_ptr<Connection>> open_reader(const App& app);

// Set once at start-up; workers that start later take the App from here.
void set_shared_app(std::shared_ptr<App> app);
std::shared_ptr<App> shared_app();

// ---- Sessions and roles -----------------------------------------------------

struct OpContext {
  std::optional<Json> user;  // the users row without password_hash
  Connection& conn;
  App* app;
};

// The user behind a session token (none for none, empty or unknown tokens,
// and for inactive users). Errors: the statement's error text.
Result<OpContext> session_user(Connection& conn, App* app, const std::optional<std::string>& token);
Result<std::int64_t> require_user(const OpContext& ctx);
Result<void> require_admin(const OpContext& ctx);
bool is_admin(const OpContext& ctx);
Json without_password(Json value);
// The id of the last user found by a session lookup or centre sign-in; 0 at start.
std::int64_t last_user_id();
void set_last_user_id(std::int64_t id);
// Sessions are stored by the SHA-256 of their token, so a copy of crm.db holds no usable token.
std::string token_digest(std::string_view token);

// ---- Text -------------------------------------------------------------------

struct CodePoint {
  char32_t value;      // U+FFFD for a byte that starts no valid UTF-8 sequence
  std::size_t length;  // bytes consumed, at least 1
};
// The code point that starts at byte `at` (< text.size()).
CodePoint next_code_point(std::string_view text, std::size_t at);
// The Unicode White_Space property.
bool is_white_space(char32_t cp);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);
// Full Unicode lower case, independent of any locale ("İ" gives "i" and a combining dot).
std::string lower_case(std::string_view text);

// ---- Clock and instants -----------------------------------------------------

// Every instant the engine writes is UTC text of exactly 20 characters,
// "2026-12-08T11:53:00Z", so instants compare and sort as text. The centre's
// day and clock are UTC+5 with no daylight saving.
inline constexpr std::int64_t CENTRE_OFFSET_SECONDS = 5 * 3600;

// Seconds since 1970 on the system clock, or on the fixed clock while one is set.
std::int64_t now_seconds();
// Fixes the clock at an instant (tests), or gives it back to the system with none.
void fix_clock(std::optional<std::int64_t> unix_seconds);
// The 20-character text of an instant; instants outside the years 1 to 9999 are
// clamped to the nearest end of that range.
std::string format_instant(std::int64_t unix_seconds);
// Reads an RFC 3339 instant ("2026-12-08T11:53:00Z", optional fraction, "Z" or
// an offset such as "+05:00"); none for anything else.
std::optional<std::int64_t> parse_instant(std::string_view text);
std::string now_iso();
// Offsets from now; amounts that would leave the years 1 to 9999 are clamped.
std::string minutes_from_now(std::int64_t minutes);
std::string seconds_from_now(std::int64_t seconds);
std::string days_ago(std::int64_t days);

// ---- Passwords and secure random --------------------------------------------

// Bytes from the operating system's secure generator. Errors: "error: ...".
Result<Blob> secure_random(std::size_t count);
// An Argon2id PHC string (m=19456, t=2, p=1, 16-byte salt, 32-byte hash), 97
// characters. Costs about 19 MiB: only for setting or checking a password.
// A hasher failure is an `error`, never an empty hash.
Result<std::string> hash_password(std::string_view password);
// True when `stored` is an Argon2 PHC string (any variant and cost) of `password`;
// compared in constant time. Anything that is not such a string gives false.
bool verify_password(std::string_view password, std::string_view stored);

// ---- Events and the activity log --------------------------------------------

enum class Notify { no, yes };
// Appends an event (and, with Notify::yes, a notice for the same user, or for
// everyone when `user_id` is none); gives the event's seq. No transaction of its own.
Result<std::int64_t> emit_event(Connection& conn, std::string_view kind, std::string_view title, std::string_view body,
                                std::optional<std::int64_t> lead_id, std::optional<std::int64_t> user_id, Notify notify,
                                const Json& data);
// Appends an entry to a lead's timeline; gives its id. Checks nothing.
Result<std::int64_t> log_activity(Connection& conn, std::int64_t lead_id, std::optional<std::int64_t> user_id,
                                  std::string_view kind, std::optional<std::string_view> direction,
                                  std::string_view title, std::string_view body, const Json& meta,
                                  std::string_view created_at);
Result<std::int64_t> log_activity_now(Connection& conn, std::int64_t lead_id, std::optional<std::int64_t> user_id,
                                      std::string_view kind, std::optional<std::string_view> direction,
                                      std::string_view title, std::string_view body, const Json& meta);

// ---- The lead record and template placeholders ------------------------------

// The one SELECT that gives a Lead with its names and counters; callers append
// their own WHERE and ORDER BY.
inline constexpr std::string_view LEAD_SELECT =
    "SELECT l.*, s.key AS stage_key, s.name AS stage_name, s.kind AS stage_kind, s.color AS stage_color, "
    "so.name AS source_name, so.key AS source_key, c.name AS course_name, u.full_name AS owner_name, "
    "(SELECT COUNT(*) FROM messages m WHERE m.lead_id = l.id AND m.direction = 'in' AND m.seen = 0) AS unread, "
    "(SELECT COUNT(*) FROM tasks t WHERE t.lead_id = l.id AND t.done_at IS NULL) AS open_tasks "
    "FROM leads l JOIN stages s ON s.id = l.stage_id LEFT JOIN sources so ON so.id = l.source_id "
    "LEFT JOIN courses c ON c.id = l.course_id LEFT JOIN users u ON u.id = l.owner_id";

// The one SELECT that gives a Task (a follow-up) with its lead's name and phone
// and the assignee's name (empty when no such user); callers append their own
// WHERE, ORDER BY and LIMIT.
inline constexpr std::string_view TASK_SELECT =
    "SELECT t.*, l.full_name AS lead_name, l.phone AS lead_phone, COALESCE(u.full_name, '') AS assignee_name "
    "FROM tasks t LEFT JOIN leads l ON l.id = t.lead_id LEFT JOIN users u ON u.id = t.assignee_id";

// The Lead, or "not_found: That record no longer exists.".
Result<Json> load_lead(Connection& conn, std::int64_t lead_id);
// The stage's id, or "invalid: There is no stage `{key}`.".
Result<std::int64_t> stage_id_by_key(Connection& conn, std::string_view key);
// Fills {{name}}, {{full_name}}, {{student}}, {{course}}, {{price}}, {{centre}},
// {{branch}} and {{manager}} (also written with one blank inside each brace pair)
// for one lead. A text without "{{" comes back unread.
Result<std::string> render_template(Connection& conn, std::string_view text, std::int64_t lead_id,
                                    std::optional<std::int64_t> acting_user_id = std::nullopt);
// "1 234 567 so'm".
std::string format_som(std::int64_t amount);
// The first word of a text, or the empty text.
std::string first_word(std::string_view text);

}  // namespace db
