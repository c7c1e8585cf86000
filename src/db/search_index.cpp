// The lead search's trigram index: the five texts the register's search looks
// in, and the phone with its plus signs and blanks removed, kept in step with
// `leads` by triggers. The search reads it only to find candidates and still
// applies its own LIKE rules to them, so the index decides speed, never
// which leads match.
//
// Each statement that writes into the index leaves an index segment of its
// own (so does each savepoint opened after it), which later merges pay for
// again: an import that inserted a sheet 64 leads at a time left hundreds, and
// a pull, which writes each record under a savepoint, one per lead, new or
// changed. So the import and the pull hold the index (a row in
// `lead_search_held`) while they write a slice or chunk: the insert trigger
// then leaves the leads inserted to the end, and the update trigger notes
// the leads changed in `lead_search_stale` instead of writing them; at the
// end both go into the index in one statement and the hold ends, all in the
// slice's own transaction: no other connection ever sees the rows, a record
// rolled back to its savepoint takes its note with it, and a crash undoes
// them with the leads. The triggers' check is a look at an empty table.
//
// Every write into the index also does some merging of its segments, in an
// amount that grows with the index's depth and comes due only now and then:
// one import slice in several held the lock for 100 ms and more, and a pull's
// chunk of two leads 75 ms at its commit. So a slice's
// leads go in with that merging off, are written out as a segment of their
// own, and are followed by one merge step of a bounded size, which keeps up
// with the segments the slices leave. Other writes merge as before.
//
// The merge a sheet needs grows with the leads it indexes, not with the
// slices it took: on a busy machine a slice inserts a third of the leads it
// does on a quiet one, and a fixed step per slice merged the index ahead of
// need about three times as often, each step about half of the slice's hold.
// So the step is sized by the slice's leads.
#include <sqlite3.h>

#include <algorithm>

#include "db/connection.hpp"
#include "db/kept_sets.hpp"
#include "db/schema.hpp"

namespace db {
namespace {

constexpr std::string_view kExists = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'lead_search'";

constexpr std::string_view kCreateHold = R"sql(
  CREATE TABLE IF NOT EXISTS lead_search_held (held INTEGER NOT NULL);
  CREATE TABLE IF NOT EXISTS lead_search_stale (id INTEGER PRIMARY KEY);)sql";
constexpr std::string_view kHold = "INSERT INTO lead_search_held (held) VALUES (1)";
constexpr std::string_view kEndHold = "DELETE FROM lead_search_held";

constexpr std::string_view kColumns = "rowid, full_name, student_name, email, tags_json, district, phone_digits";

// The indexed values of the lead `row` ("new." in a trigger, "" in a read of `leads`).
std::string indexed_values(std::string_view row) {
  const std::string r(row);
  return r + "id, " + r + "full_name, " + r + "student_name, " + r + "email, " + r + "tags_json, " + r +
         "district, replace(replace(" + r + "phone, '+', ''), ' ', '')";
}

constexpr std::string_view kIndex = R"sql(CREATE VIRTUAL TABLE lead_search USING fts5(
    full_name, student_name, email, tags_json, district, phone_digits, tokenize = 'trigram'))sql";

std::string insert_values() {
  return "    INSERT INTO lead_search (" + std::string(kColumns) + ") VALUES (" + indexed_values("new.") + ");\n";
}

// The columns of `leads` the index holds.
const std::string kIndexedColumns = "id, full_name, student_name, email, tags_json, district, phone";

// Each trigger as SQLite keeps it.
std::vector<std::string> triggers() {
  return {
      "CREATE TRIGGER lead_search_insert AFTER INSERT ON leads\n"
      "  WHEN NOT EXISTS (SELECT 1 FROM lead_search_held) BEGIN\n" +
          insert_values() + "  END",
      "CREATE TRIGGER lead_search_delete AFTER DELETE ON leads BEGIN\n"
      "    DELETE FROM lead_search WHERE rowid = old.id;\n  END",
      "CREATE TRIGGER lead_search_update\n"
      "  AFTER UPDATE OF " +
          kIndexedColumns +
          " ON leads\n"
          "  WHEN NOT EXISTS (SELECT 1 FROM lead_search_held) BEGIN\n"
          "    DELETE FROM lead_search WHERE rowid = old.id;\n" +
          insert_values() + "  END",
      "CREATE TRIGGER lead_search_update_held\n"
      "  AFTER UPDATE OF " +
          kIndexedColumns +
          " ON leads\n"
          "  WHEN EXISTS (SELECT 1 FROM lead_search_held) BEGIN\n"
          "    INSERT OR IGNORE INTO lead_search_stale (id) VALUES (old.id), (new.id);\n  END"};
}

constexpr std::string_view kMergeOff = "INSERT INTO lead_search (lead_search, rank) VALUES ('automerge', 0)";
// SQLite's own default, which every other write keeps.
constexpr std::string_view kMergeAsBefore = "INSERT INTO lead_search (lead_search, rank) VALUES ('automerge', 4)";
// Opening a savepoint makes the index write out what it has pending.
constexpr std::string_view kWriteOut = "SAVEPOINT lead_search_out";
constexpr std::string_view kWrittenOut = "RELEASE lead_search_out";
// About ?1 pages of merged index are written: a step ends between two terms,
// so it runs past this by at most the list of one term.
constexpr std::string_view kMergeStep = "INSERT INTO lead_search (lead_search, rank) VALUES ('merge', ?1)";
// 100 pages for a quiet slice's 256 leads kept up with the segments the
// slices leave; a step of fewer than 16 pages costs more to start than it
// writes.
constexpr std::int64_t kMergePagesPer256Leads = 100;
constexpr std::int64_t kLeastMergePages = 16;

std::int64_t merge_pages(std::int64_t leads) {
  return std::max(kLeastMergePages, (leads * kMergePagesPer256Leads + 255) / 256);
}

// Leads take ever larger ids (AUTOINCREMENT), so the leads inserted since
// the hold are those above the newest one then; those noted as changed are
// written again, wherever their ids lie.
constexpr std::string_view kNewestLead = "SELECT COALESCE(MAX(id), 0) FROM leads";
constexpr std::string_view kOutOfDate = "DELETE FROM lead_search WHERE rowid IN (SELECT id FROM lead_search_stale)";
const std::string kIndexHeldLeads = "INSERT INTO lead_search (" + std::string(kColumns) + ")\n  SELECT " +
                                    indexed_values("") + " FROM leads WHERE id > ?1\n  UNION ALL SELECT " +
                                    indexed_values("") +
                                    " FROM leads WHERE id <= ?1 AND id IN (SELECT id FROM lead_search_stale)";
constexpr std::string_view kAnyStale = "SELECT EXISTS (SELECT 1 FROM lead_search_stale)";
constexpr std::string_view kNoneStale = "DELETE FROM lead_search_stale";

// Whether the schema the connection has read holds the table: asked of the
// parsed schema, without a read of sqlite_master on every slice.
bool has_table(Connection& conn, const char* name) {
  return sqlite3_table_column_metadata(conn.handle(), "main", name, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr) == SQLITE_OK;
}

}  // namespace

// Made in one go, on a large workspace beside the lock once the desk
// answers; a SQLite built without the trigram tokenizer leaves the search on
// its scan of every lead.
KeptSet lead_search_set() {
  KeptSet set{"lead_search_",
              {std::string(kIndex)},
              std::nullopt,
              triggers(),
              "INSERT INTO lead_search (" + std::string(kColumns) + ") SELECT " + indexed_values("") + " FROM leads",
              {}};
  set.later = LaterBuild::beside_lock;
  return set;
}

Result<void> add_lead_search_hold(Connection& conn) { return execute_batch(conn, kCreateHold); }

Result<void> add_lead_search_index(Connection& conn) {
  CRM_TRY(add_lead_search_hold(conn));
  return keep_set(conn, lead_search_set(), FillMode::at_once);
}

Result<bool> has_lead_search_index(Connection& conn) { return CRM_TRY(query_i64(conn, kExists)) > 0; }

// A writer of many leads runs these once a slice or chunk, so they are kept
// prepared: preparing a write into the index costs more than the hold's and
// merge settings' own runs.
Result<HeldLeadSearch> HeldLeadSearch::hold(Connection& conn) {
  const std::int64_t newest = CRM_TRY(query_i64(conn, kNewestLead));
  CRM_TRY(execute_sql(conn, kHold));
  return HeldLeadSearch(newest);
}

Result<void> HeldLeadSearch::index_and_end(Connection& conn) {
  const bool written = CRM_TRY(query_i64(conn, kNewestLead)) > m_newest || CRM_TRY(query_i64(conn, kAnyStale)) > 0;
  if (written && has_table(conn, "lead_search")) {
    CRM_TRY(execute_sql(conn, kMergeOff));
    CRM_TRY(execute_sql(conn, kOutOfDate));
    const std::int64_t indexed = CRM_TRY(execute_sql(conn, kIndexHeldLeads, {static_cast<long long>(m_newest)}));
    CRM_TRY(execute_sql(conn, kWriteOut));
    CRM_TRY(execute_sql(conn, kWrittenOut));
    CRM_TRY(execute_sql(conn, kMergeStep, {static_cast<long long>(merge_pages(indexed))}));
    CRM_TRY(execute_sql(conn, kMergeAsBefore));
  }
  CRM_TRY(execute_sql(conn, kNoneStale));
  CRM_TRY(execute_sql(conn, kEndHold));
  return {};
}

}  // namespace db
