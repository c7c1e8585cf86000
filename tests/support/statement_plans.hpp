// What the planner makes of the statements an operation runs: a trace of every
// statement on a connection, each plan as EXPLAIN QUERY PLAN's lines joined by
// " | ", and planner statistics written in by hand so that empty tables plan
// as a large workspace would.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "support/workspace.hpp"

namespace test {

// Every statement run on a connection while it lives, as SQLite expands it
// with its values; the statements of triggers are left out.
class StatementTrace {
 public:
  explicit StatementTrace(db::Connection& conn) : m_conn(conn) {
    sqlite3_trace_v2(m_conn.handle(), SQLITE_TRACE_STMT, &StatementTrace::record, this);
  }
  ~StatementTrace() { sqlite3_trace_v2(m_conn.handle(), 0, nullptr, nullptr); }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  const std::vector<std::string>& texts() const { return m_texts; }

 private:
  static int record(unsigned, void* self, void* stmt, void*) {
    char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (text && std::string_view(text).rfind("--", 0) != 0) static_cast<StatementTrace*>(self)->m_texts.push_back(text);
    sqlite3_free(text);
    return 0;
  }

  db::Connection& m_conn;
  std::vector<std::string> m_texts;
};

inline std::string plan_of(db::Connection& conn, const std::string& sql) {
  const db::Json rows = must(db::query_json(conn, "EXPLAIN QUERY PLAN " + sql));
  std::string plan;
  for (const db::Json& row : rows) plan += (plan.empty() ? "" : " | ") + db::json_text(row["detail"]);
  return plan;
}

// Replaces the planner's statistics with `rows` (each with a `table`, an
// `index` or null for a table's row count alone, and its `stat` text) and
// makes SQLite read them again.
template <class Rows>
void use_statistics(db::Connection& conn, const Rows& rows) {
  must(db::execute_batch(conn, "DELETE FROM sqlite_stat1"));
  for (const auto& row : rows)
    must(db::execute_sql(conn, "INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES (?1, ?2, ?3)",
                         {row.table, row.index ? db::SqlValue(row.index) : db::SqlValue(), row.stat}));
  must(db::execute_batch(conn, "ANALYZE sqlite_schema"));
}

}  // namespace test
