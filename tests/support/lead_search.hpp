// What the lead search gets wrong: the checks a test runs after leads were
// written into it, whoever wrote them (an import, a pull, one lead at a time).
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "support/workspace.hpp"

namespace test {

// One sentence for each fault of the lead search on `conn`: SQLite's own check
// of the index against its rows failing, a lead its name does not find, an
// indexed row of no lead, a hold of the index or its notes left behind. None when the
// search finds every lead as it is stored. A name shorter than a trigram is
// not asked for: the index finds nothing by it.
inline std::vector<std::string> lead_search_faults(db::Connection& conn) {
  std::vector<std::string> faults;
  if (const auto checked = db::execute_sql(conn, "INSERT INTO lead_search (lead_search) VALUES ('integrity-check')");
      !checked.ok())
    faults.push_back("the index fails its check: " + checked.error().text());
  for (const db::Json& lead : must(db::query_json(conn, "SELECT id, full_name FROM leads ORDER BY id"))) {
    const std::string name = db::json_text(lead["full_name"]);
    if (db::count_chars(name) < 3) continue;
    std::string phrase = "\"";
    for (const char c : name) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
    phrase += "\"";
    const auto found =
        must(db::query_i64(conn, "SELECT COUNT(*) FROM lead_search WHERE lead_search MATCH ?1 AND rowid = ?2",
                           {phrase, lead["id"].get<std::int64_t>()}));
    if (found != 1) faults.push_back("lead " + db::to_json_text(lead["id"]) + " is not found by its name " + name);
  }
  const auto strays =
      must(db::query_i64(conn, "SELECT COUNT(*) FROM lead_search WHERE rowid NOT IN (SELECT id FROM leads)"));
  if (strays > 0) faults.push_back(std::to_string(strays) + " indexed rows name no lead");
  if (must(db::query_i64(conn, "SELECT COUNT(*) FROM lead_search_held")) > 0)
    faults.push_back("the index is still held");
  if (must(db::query_i64(conn, "SELECT COUNT(*) FROM lead_search_stale")) > 0)
    faults.push_back("leads changed under a hold are left out of the index");
  return faults;
}

// Counts, while it lives, the statements that triggers ran on a connection
// whose text begins with `start` ("INSERT INTO lead_search": the lead
// search written by a lead's own trigger). A trigger whose WHEN clause
// keeps it from running counts nothing.
class TriggeredStatements {
 public:
  TriggeredStatements(db::Connection& conn, std::string_view start)
      : m_conn(conn), m_start("-- " + std::string(start)) {
    sqlite3_trace_v2(m_conn.handle(), SQLITE_TRACE_STMT, &TriggeredStatements::record, this);
  }
  ~TriggeredStatements() { sqlite3_trace_v2(m_conn.handle(), 0, nullptr, nullptr); }
  TriggeredStatements(const TriggeredStatements&) = delete;
  TriggeredStatements& operator=(const TriggeredStatements&) = delete;

  int count() const { return m_count; }

 private:
  // `text` is a statement's own text, or a comment ("-- " and its text) for
  // each statement a trigger runs.
  static int record(unsigned, void* self, void*, void* text) {
    auto* counted = static_cast<TriggeredStatements*>(self);
    if (text && std::string_view(static_cast<const char*>(text)).starts_with(counted->m_start)) ++counted->m_count;
    return 0;
  }

  db::Connection& m_conn;
  const std::string m_start;
  int m_count = 0;
};

}  // namespace test
