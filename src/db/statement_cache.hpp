// Prepared statements kept per connection, keyed by their SQL text. The
// engine runs the same few hundred statements over and over; preparing one
// costs more than running it for the short reads of a request. Internal to
// the database module: only the access helpers use it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/rows.hpp"

struct sqlite3_stmt;

namespace db {

// The members a statement's rows have, in key order, each with the column it
// comes from, and each member's key as it is written (`{"key":` for the
// first, `,"key":` for the rest). Where two columns give one key, the later
// column wins, as it would by assignment.
struct RowShape {
  struct Column {
    int index;
    ColumnShape shape;
  };
  std::vector<Column> columns;
  // What writing a member as text needs of its column, one after another in
  // the columns' order: where its start as written (`{"key":` or `,"key":`,
  // followed by the quote that opens a string value) lies in opening_text.
  struct Member {
    int index;
    ColumnRule rule;
    std::uint32_t opening_at;
    std::uint32_t opening_size;  // with the quote; other values leave it out
  };
  std::vector<Member> members;
  // The members' starts end to end, followed by kOpeningSlack bytes, so
  // that any start is copied as one block of that many bytes.
  std::string opening_text;
  static constexpr std::size_t kOpeningSlack = 32;
};

// The one pragma kept prepared: it reads the schema's version from the file
// each time it runs.
inline constexpr std::string_view kSchemaVersionPragma = "PRAGMA schema_version";

class StatementCache {
 public:
  StatementCache() = default;
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // An idle statement prepared from exactly this text, marked busy; null when
  // none is cached or the cached one is in use (a nested run of the same text).
  sqlite3_stmt* take(std::string_view sql);
  // Whether a freshly prepared statement for this text may be kept: true when
  // no statement of that text is cached yet. The statement is then cached busy.
  bool adopt(std::string_view sql, sqlite3_stmt* stmt);
  // Hands a cached statement back: it is reset, its bindings cleared and it
  // becomes idle, so no read stays open between callers.
  void give_back(sqlite3_stmt* stmt);
  // Finalizes every cached statement; none may be busy.
  void clear();

  // The shape of a cached statement's rows, as kept by keep_shape while the
  // statement had been prepared again `reprepared` times (SQLite prepares a
  // statement again after the schema changed, and its columns may change
  // with it); null when none is kept for that count.
  const RowShape* shape(sqlite3_stmt* stmt, int reprepared) const;
  // Keeps the shape with a cached statement and gives it; null, and nothing
  // kept, for a statement that is not cached. Valid until the statement is
  // evicted or the shape is kept again.
  const RowShape* keep_shape(sqlite3_stmt* stmt, int reprepared, RowShape shape);

  // A table's column names as read under the schema version given, or null when
  // they were never read or the schema has changed since.
  const std::vector<std::string>* columns(std::string_view table, std::int64_t schema_version) const;
  void remember_columns(std::string_view table, std::int64_t schema_version, std::vector<std::string> names);

  // The bytes the cached statements held when last measured, as kept by
  // remember_bytes; none once a statement was cached or dropped since.
  std::optional<std::size_t> measured_bytes() const { return m_measured_bytes; }
  void remember_bytes(std::size_t bytes) { m_measured_bytes = bytes; }

 private:
  struct Entry {
    sqlite3_stmt* stmt;
    bool busy;
    std::uint64_t used;  // the tick of the last take, for evicting the least recently used
    std::optional<RowShape> shape;
    int shape_reprepared = 0;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // The entry last found for a text at this address and of this length.
  struct Recent {
    const char* text = nullptr;
    std::size_t size = 0;
    const std::string* key = nullptr;
    Entry* entry = nullptr;
  };
  static constexpr std::size_t kRecentSlots = 64;
  Entry* entry_for(std::string_view sql);
  void evict_one_idle();

  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> m_entries;
  // The engine's fixed texts stay at one address for the program's life, and
  // hashing a long one (a lead's calls are read by over a thousand characters)
  // cost more than comparing it with the text found there last time: a text is
  // looked up by its address first, and always compared.
  std::array<Recent, kRecentSlots> m_recent{};
  // Statement -> its entry in m_entries (whose nodes never move).
  std::unordered_map<sqlite3_stmt*, Entry*> m_by_statement;
  std::uint64_t m_tick = 0;
  std::optional<std::size_t> m_measured_bytes;

  struct TableColumns {
    std::int64_t schema_version;
    std::vector<std::string> names;
  };
  std::unordered_map<std::string, TableColumns, TextHash, std::equal_to<>> m_columns;
};

}  // namespace db
