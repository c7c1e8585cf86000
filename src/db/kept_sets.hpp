// Data kept in step with the rows by triggers, each set described once: its
// tables (or a column it adds to a table of rows), its triggers and the
// statements that fill it from the rows. On every open the keeper compares
// each set with what the workspace holds and rebuilds the whole set on any
// difference, so that no workspace reads figures an older program kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/kept_figures.hpp"

namespace db {

// A column a set keeps on a table of rows, as PRAGMA table_xinfo gives it.
struct KeptColumn {
  std::string_view table;
  std::string_view column;
  std::string_view type;
  bool not_null = false;
  std::optional<std::string_view> default_value;
};

// How a set is built when a large workspace opens with FillMode::later.
enum class LaterBuild {
  in_slices,    // tables and triggers made at open, the rows filled by build_kept_figures a slice at a time
  beside_lock,  // dropped at open and made whole by build_kept_figures; a set the SQLite build may lack
};

struct KeptSet {
  // Names the set; every trigger of the set begins with it, and any other
  // trigger that does is dropped with the set's.
  std::string name;
  // The set's CREATE TABLE, CREATE VIRTUAL TABLE and CREATE INDEX statements,
  // each word for word as SQLite keeps it (without IF NOT EXISTS, without ";").
  std::vector<std::string> tables;
  std::optional<KeptColumn> column;
  // Each trigger as SQLite keeps it: "CREATE TRIGGER " and the statement from its name to its END.
  std::vector<std::string> triggers;
  // Fills the set whole from the rows, its tables just made empty.
  std::string fill;
  // The fill cut into slices by rowid, for a large workspace; none: `fill` in one go.
  std::vector<FigureFill> slices;
  LaterBuild later = LaterBuild::in_slices;
};

// Every kept set brought to what this program writes: a set whose tables,
// column, triggers or fill differ in any way from the workspace's is dropped,
// made again and filled from the rows (with FillMode::later, marked to be
// filled instead), in one transaction; an unchanged set is only read.
Result<void> keep_sets(Connection& conn, FillMode mode = FillMode::at_once);
// One set brought to what this program writes, as keep_sets does.
Result<void> keep_set(Connection& conn, const KeptSet& set, FillMode mode);
// How the sets built in slices are filled after a large workspace opens.
std::vector<FigureFill> kept_set_fills();

// The sets, each described beside its figure.
// The tables derived from other tables' rows (derived_tables.cpp).
std::vector<KeptSet> derived_table_sets();
// Each person's finished calls and outgoing messages per day (day_totals.cpp).
KeptSet day_totals_set();
// The leads' `called_out` (called_out.cpp).
KeptSet called_out_set();
// The trigram index of the lead search (search_index.cpp).
KeptSet lead_search_set();
// Each person's open tasks by due day and each owner's unseen messages, for
// the windows' badges (badge_figures.cpp).
std::vector<KeptSet> badge_figure_sets();
// How many notes each lead holds (note_counts.cpp).
KeptSet lead_note_counts_set();
// The recipients of a campaign going out leave with their campaign (indexes.cpp).
KeptSet campaign_recipients_set();
// An open call's lines leave with their call (migrate.cpp).
KeptSet call_lines_set();

}  // namespace db
