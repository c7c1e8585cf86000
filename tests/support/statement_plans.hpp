// What the planner makes of the statements an operation runs: a trace of every
// statement on a connection, each plan as EXPLAIN QUERY PLAN's lines joined by
// " | ", planner statistics written in by hand so that empty tables plan as a
// large workspace would, and a check of what a read's plans must show.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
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

// The statements the connection holds prepared: those it keeps and any running.
inline int prepared_statements(db::Connection& conn) {
  int count = 0;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(conn.handle(), nullptr); stmt;
       stmt = sqlite3_next_stmt(conn.handle(), stmt))
    ++count;
  return count;
}

inline std::string plan_of(db::Connection& conn, const std::string& sql) {
  const db::Json rows = must(db::query_json(conn, "EXPLAIN QUERY PLAN " + sql));
  std::string plan;
  for (const db::Json& row : rows) plan += (plan.empty() ? "" : " | ") + db::json_text(row["detail"]);
  return plan;
}

// The plan of `sql` with each of its placeholders bound to 1.
inline std::string bound_plan(db::Connection& conn, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn.handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  const auto placeholders = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt));
  sqlite3_finalize(stmt);
  const db::Values values(placeholders, db::SqlValue(std::int64_t{1}));
  const db::Json rows = must(db::query_json_with(conn, "EXPLAIN QUERY PLAN " + sql, values));
  std::string plan;
  for (const db::Json& row : rows) plan += (plan.empty() ? "" : " | ") + db::json_text(row["detail"]);
  return plan;
}

// How many temporary tables `sql` opens as it runs, read from its program:
// an IN list of more than two values, a DISTINCT or a subquery kept whole
// each gets one, made afresh every time the statement runs. EXPLAIN QUERY
// PLAN names none of an IN list's. A sort's own sorter is not counted.
inline int temporary_tables(db::Connection& conn, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn.handle(), ("EXPLAIN " + sql).c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  int tables = 0;
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* opcode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    if (opcode && std::string_view(opcode) == "OpenEphemeral") ++tables;
  }
  sqlite3_finalize(stmt);
  return tables;
}

struct StatementPlan {
  std::string sql;
  std::string plan;
};

// The statements run on `conn` while `run` runs whose text holds `word`, as
// the engine ran them, each with its plan.
template <class Run>
std::vector<StatementPlan> plans_while(db::Connection& conn, std::string_view word, Run&& run) {
  std::vector<std::string> texts;
  {
    const StatementTrace trace(conn);
    run();
    texts = trace.texts();
  }
  std::vector<StatementPlan> plans;
  for (const std::string& text : texts)
    if (text.find(word) != std::string::npos) plans.push_back({text, plan_of(conn, text)});
  return plans;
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

// ---- What a read's plans must show ----------------------------------------
// A plan test states the intent of a read rather than SQLite's words for it,
// so that a new SQLite or a harmless change of plan passes and a regression
// fails: each index it names is used, no large table is read row by row, and
// no temporary B-tree sorts rows of a large table for an ORDER BY.

// The plan of a count of some stages' leads read from a covering index whose
// first columns hold the stage (after the temperature, for the hot ones): no
// lead's row is read.
inline constexpr const char* kStageLedCount =
    "SEARCH l USING COVERING INDEX leads_[a-z_]+ \\((temperature=\\? AND )?stage_id=.*";

// A table is large when the statistics give it at least this many rows.
inline constexpr long kLargeTable = 1000;

// How far a read may sort rows of a large table with a temporary B-tree.
enum class Sorting {
  none,
  runs_of_equal_values,  // an index gives the order, SQLite orders only each run of ties
  found_rows,            // the few rows a search found (one lead's, a search's matches)
};

struct PlanIntent {
  std::vector<std::string> uses;         // indexes (or virtual tables) some statement uses
  std::vector<std::string> reads_whole;  // large tables (as the plan names them) read whole on purpose
  Sorting sorting = Sorting::none;
};

// The tables that `statistics` (rows with a `table` and a `stat` text whose
// first number is the rows counted) give at least kLargeTable rows.
template <class Rows>
std::set<std::string> large_tables(const Rows& statistics) {
  std::set<std::string> large;
  for (const auto& row : statistics)
    if (std::stol(row.stat) >= kLargeTable) large.insert(row.table);
  return large;
}

// The names the plan of `sql` may give the large tables it reads: each
// table's own name and every alias the statement gives one ("leads l",
// "calls AS c"). Aliases are lower case and keywords upper case here.
inline std::set<std::string> large_names_in(const std::string& sql, const std::set<std::string>& large) {
  static const std::regex kToken(R"([A-Za-z_][A-Za-z_0-9]*|[^\sA-Za-z_])");
  std::vector<std::string> tokens;
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), kToken); it != std::sregex_iterator(); ++it)
    tokens.push_back(it->str());
  std::set<std::string> names(large);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (!large.contains(tokens[i])) continue;
    std::size_t alias = i + 1;
    if (tokens[alias] == "AS" && alias + 1 < tokens.size()) ++alias;
    if (std::islower(static_cast<unsigned char>(tokens[alias][0]))) names.insert(tokens[alias]);
  }
  return names;
}

// Whether `plan` names `name` as a word.
inline bool names_word(const std::string& plan, const std::string& name) {
  return std::regex_search(plan, std::regex("(^|[^A-Za-z_0-9])" + name + "($|[^A-Za-z_0-9])"));
}

// What in `plans` goes against `intent` under the statistics whose large
// tables are `large`, one sentence each with the plan; none when they keep to it.
inline std::vector<std::string> plan_faults(const std::vector<StatementPlan>& plans, const PlanIntent& intent,
                                            const std::set<std::string>& large) {
  static const std::regex kWholeRead(R"(SCAN ([A-Za-z_0-9]+)( \||$))");
  static const std::regex kSortRead(R"((SCAN|SEARCH) ([A-Za-z_0-9]+))");
  std::vector<std::string> faults;
  std::string all;
  for (const StatementPlan& statement : plans) {
    all += statement.plan + "\n";
    const std::set<std::string> names = large_names_in(statement.sql, large);
    for (auto it = std::sregex_iterator(statement.plan.begin(), statement.plan.end(), kWholeRead);
         it != std::sregex_iterator(); ++it) {
      const std::string table = (*it)[1];
      if (names.contains(table) &&
          std::find(intent.reads_whole.begin(), intent.reads_whole.end(), table) == intent.reads_whole.end())
        faults.push_back("reads " + table + " whole: " + statement.plan);
    }
    const bool whole_sort = statement.plan.find("TEMP B-TREE FOR ORDER BY") != std::string::npos;
    const bool runs_sort = statement.plan.find("TEMP B-TREE FOR RIGHT PART OF ORDER BY") != std::string::npos;
    const bool allowed =
        intent.sorting == Sorting::found_rows || (intent.sorting == Sorting::runs_of_equal_values && !whole_sort);
    if (!(whole_sort || runs_sort) || allowed) continue;
    for (auto it = std::sregex_iterator(statement.plan.begin(), statement.plan.end(), kSortRead);
         it != std::sregex_iterator(); ++it)
      if (names.contains((*it)[2])) {
        faults.push_back("sorts rows of " + std::string((*it)[2]) + " in a temporary B-tree: " + statement.plan);
        break;
      }
  }
  for (const std::string& index : intent.uses)
    if (!names_word(all, index)) faults.push_back("does not use " + index);
  return faults;
}

}  // namespace test
