// The lead search's trigram index: the five texts the register's search looks
// in, and the phone with its plus signs and blanks removed, kept in step with
// `leads` by triggers. The search reads it only to find candidates and still
// applies its own LIKE rules to them, so the index decides speed, never
// which leads match.
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"

namespace db {
namespace {

constexpr std::string_view kExists = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'lead_search'";

constexpr std::string_view kCreate = R"sql(
  CREATE VIRTUAL TABLE lead_search USING fts5(
    full_name, student_name, email, tags_json, district, phone_digits, tokenize = 'trigram');
  CREATE TRIGGER lead_search_insert AFTER INSERT ON leads BEGIN
    INSERT INTO lead_search (rowid, full_name, student_name, email, tags_json, district, phone_digits)
    VALUES (new.id, new.full_name, new.student_name, new.email, new.tags_json, new.district,
            replace(replace(new.phone, '+', ''), ' ', ''));
  END;
  CREATE TRIGGER lead_search_delete AFTER DELETE ON leads BEGIN
    DELETE FROM lead_search WHERE rowid = old.id;
  END;
  CREATE TRIGGER lead_search_update
  AFTER UPDATE OF id, full_name, student_name, email, tags_json, district, phone ON leads BEGIN
    DELETE FROM lead_search WHERE rowid = old.id;
    INSERT INTO lead_search (rowid, full_name, student_name, email, tags_json, district, phone_digits)
    VALUES (new.id, new.full_name, new.student_name, new.email, new.tags_json, new.district,
            replace(replace(new.phone, '+', ''), ' ', ''));
  END;
  INSERT INTO lead_search (rowid, full_name, student_name, email, tags_json, district, phone_digits)
  SELECT id, full_name, student_name, email, tags_json, district, replace(replace(phone, '+', ''), ' ', '')
  FROM leads;)sql";

}  // namespace

Result<void> add_lead_search_index(Connection& conn) {
  if (CRM_TRY(query_i64(conn, kExists)) > 0) return {};
  // The table, its triggers and the filling of existing leads land together or
  // not at all. A SQLite built without the trigram tokenizer leaves the search
  // on its scan of every lead.
  CRM_TRY(execute_batch(conn, "SAVEPOINT lead_search"));
  if (execute_batch(conn, kCreate).ok()) return execute_batch(conn, "RELEASE lead_search");
  CRM_TRY(execute_batch(conn, "ROLLBACK TO lead_search"));
  return execute_batch(conn, "RELEASE lead_search");
}

Result<bool> has_lead_search_index(Connection& conn) { return CRM_TRY(query_i64(conn, kExists)) > 0; }

}  // namespace db
