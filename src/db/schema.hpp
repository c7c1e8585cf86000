#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/kept_figures.hpp"

namespace db {

// The whole workspace schema as one batch of SQL statements, meant for a single
// sqlite3_exec on every open. Every statement is idempotent: on an existing
// workspace it changes nothing. The text has static storage; the view never dangles.
std::string_view workspace_schema();

Result<void> add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                                   std::string_view type);
// Adds the columns, indexes and triggers that the schema text does not create,
// the table `call_lines` (an open call's lines, one row each, in `id` order:
// call_id, line_json; a call's delete deletes its lines), and settles the mode of a workspace that has staff but no
// stored mode. With FillMode::later the indexes, the lead search and the kept figures' filling are left to
// build_kept_figures (kept_figures.hpp). The centre sync's outbox is not the workspace's own: whoever opens the
// workspace has the sync make its tables and triggers after this (crm_sync::install).
Result<void> migrate_schema(Connection& conn, FillMode mode = FillMode::at_once);
// Indexes that keep the hot reads fast on large workspaces, and the sets kept
// by triggers (kept_sets.hpp); they change no result. With FillMode::later
// only the tables and triggers are made, and the figures marked to be filled.
Result<void> add_performance_indexes(Connection& conn, FillMode mode = FillMode::at_once);
// `name` as an SQL identifier in double quotes.
std::string quoted_name(std::string_view name);
// The trigram index `lead_search` over the lead texts the register's search
// reads (full_name, student_name, email, tags_json, district, and phone_digits:
// the phone without "+" and blanks), rowid = the lead's id, kept by triggers.
// Left out, without error, where SQLite has no trigram tokenizer; made again
// whole when it differs from what this program writes (kept_sets.hpp).
Result<void> add_lead_search_index(Connection& conn);
Result<bool> has_lead_search_index(Connection& conn);
// A writer of many leads inserts them held out of `lead_search`, then indexes
// them all in one statement: one index segment instead of one per insert
// statement (or per record written under a savepoint of its own), and one
// merge step sized by them instead of the merging each segment brings.
Result<void> add_lead_search_hold(Connection& conn);
class HeldLeadSearch {
 public:
  // Holds the index's insert and update triggers in the connection's open
  // transaction. Errors: "error: " and the description.
  static Result<HeldLeadSearch> hold(Connection& conn);
  // Indexes the leads inserted or changed since the hold in one write, takes
  // one merge step sized by them, and ends the hold. Call
  // it in the same transaction before it commits, on a failure too, so that
  // every lead kept is searchable and no other writer finds the hold.
  Result<void> index_and_end(Connection& conn);

 private:
  explicit HeldLeadSearch(std::int64_t newest) : m_newest(newest) {}
  std::int64_t m_newest;  // the newest lead's id when the hold began
};
// Lets SQLite re-analyse the tables whose statistics have gone stale; cheap
// when none have. Errors: "error: " and the description.
Result<void> refresh_statistics(Connection& conn);

}  // namespace db
