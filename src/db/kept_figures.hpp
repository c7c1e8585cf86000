// The figures a workspace keeps beside its rows (the tables kept by triggers,
// the leads' `called_out`, the performance indexes, the lead search and the
// planner's statistics), built either at once while the workspace opens or,
// on a large workspace that lacks some of them, after it opens: in slices
// under the database lock, and the statements that cannot be cut (an index)
// on a connection of their own without the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/thread_safety.hpp"

namespace db {

struct App;

// How a workspace's missing figures are filled while it opens.
enum class FillMode {
  at_once,  // filled before the open ends
  later,    // tables and triggers made, the filling left marked for build_kept_figures
};

// Who reads a figure: the reports and the assistant's figures only, or
// pages of every kind (the call queue behind every window's poll, the pick
// of an owner for a new lead). The first are built last.
enum class FigureReaders { pages, reports };

// Filling a kept figure. With a `source`, the statements fill what the rows
// of that table with rowids in (?1, ?2] yield, and may be run again over rows
// already filled without changing the result (the figure's triggers keep the
// rows written meanwhile); without one, the statements fill it whole.
struct FigureFill {
  std::string name;  // the mark of the figure while it is unfilled
  std::string_view source;
  std::vector<std::string> statements;
  FigureReaders readers = FigureReaders::pages;
  // For a figure whose slice costs what it sums afresh (a day and person
  // summed from all their rows) far more than the rows it reads: gives, for
  // the rows in (?1, ?2], in order of rowid, the first rowid of each group
  // not summed yet, at most ?3 of them. A slice then ends before the group
  // past its share, and its statements are given the rowids of the groups it
  // sums as a JSON array in ?3.
  std::string fresh_groups;
};

// How much one slice may take on: row ids read, and groups summed afresh by
// a fill that has them, at most `fresh` and, when given, none begun once
// the next would likely end past `until` (one at least).
struct SliceSize {
  std::int64_t rows;
  std::int64_t fresh = std::numeric_limits<std::int64_t>::max();
  std::optional<std::chrono::steady_clock::time_point> until;
};

// What a slice did.
struct SliceDone {
  bool filled = false;     // the figure is filled and its mark gone
  std::int64_t rows = 0;   // row ids read
  std::int64_t fresh = 0;  // groups summed afresh
  bool cut = false;        // ended early, at its share of groups or its time
};

// The size of each slice, from how long the one before took for what it did.
// Over rows whose groups are summed already a slice reads many rows quickly;
// the rows that follow may each start a group, so the groups a slice sums
// grow from what the slices that summed some took, never from the quick ones.
class SliceSizer {
 public:
  SliceSize next() const { return m_size; }
  void after(const SliceDone& done, std::chrono::steady_clock::duration took);

 private:
  // At first about 10 ms of the costliest figure (the calls' reviews, each
  // row a group of its own) on a quiet machine.
  SliceSize m_size{64, 64};
};

// Marks `fill` as unfilled; call it in the transaction that empties the
// figure and writes its triggers, so that a start that stops before the
// figure is filled leaves the mark and the next start fills it again.
Result<void> mark_unfilled(Connection& conn, const FigureFill& fill);
// Drops the mark of `fill`, for a figure filled whole in the caller's transaction.
Result<void> mark_filled(Connection& conn, const FigureFill& fill);
// Whether the workspace holds a figure that is not filled yet.
Result<bool> has_unfilled(Connection& conn);
// Fills the next slice of `fill` (up to `size`, the whole figure for one
// without a source) in one transaction, which also records how far it got.
// Run on the workspace's connection with the database lock held.
Result<SliceDone> fill_slice(Connection& conn, const FigureFill& fill, SliceSize size);
// The next slice of up to `rows` row ids; gives true once the figure is filled.
Result<bool> fill_slice(Connection& conn, const FigureFill& fill, std::int64_t rows);
// Every figure the workspace marks unfilled, filled now in one go.
Result<void> fill_unfilled_now(Connection& conn);

// Whether the workspace lacks a kept figure: one marked unfilled, an index,
// or the lead search.
Result<bool> lacks_kept_figures(Connection& conn);
// Whether the workspace is so large that filling its missing figures at
// open would keep the desk from answering for long.
Result<bool> large_workspace(Connection& conn);

// Whether the figures the operations read are there: those of every page
// first, then also the reports'. Thread-safe.
class KeptFiguresState {
 public:
  // A workspace opens with its figures there unless start-up says otherwise.
  void building() { set(Built::none, std::nullopt); }
  void built_for(FigureReaders readers);
  void failed(std::string text);
  // Whether the figures that `readers` read are there.
  bool ready(FigureReaders readers = FigureReaders::reports) const;
  // Waits up to `bound` for the figures that `readers` read; true when they
  // are there, false at once after a failure.
  bool wait_ready(FigureReaders readers, std::chrono::milliseconds bound) const;
  // The last build's failure, none while it goes well.
  std::optional<std::string> failure() const;

 private:
  enum class Built { none, pages, all };
  static Built built_of(FigureReaders readers) { return readers == FigureReaders::pages ? Built::pages : Built::all; }
  void set(Built built, std::optional<std::string> failure);

  mutable Mutex m_mutex;
  mutable std::condition_variable m_changed;
  Built m_built CRM_GUARDED_BY(m_mutex) = Built::all;
  std::optional<std::string> m_failure CRM_GUARDED_BY(m_mutex);
};

// How long an operation that reads the figures waits for them, and its
// refusal when they are still not there:
// "busy: The desk is still preparing its figures after opening. Try again in a moment."
inline constexpr std::chrono::seconds kFiguresWait{10};
AppError figures_not_ready();

// Builds what the workspace lacks after an open with FillMode::later, then
// marks the App's figures built: the indexes, then the unfilled figures of
// every page a slice at a time (each slice one short hold of the database
// lock, given up between slices) and the indexes of the leads never called,
// then the reports' figures likewise; after that (the figures already marked
// built) the lead search and the statistics. Statements that cannot be cut
// run on a connection of its own without the lock; a write meanwhile waits
// for SQLite's write lock. Run on a thread of its own; gives the first
// failure (logged by the caller), after which the figures stay unbuilt until
// the next start.
Result<void> build_kept_figures(App& app);

// The parts of the build, each defined beside its figure.
// The indexes of the leads never called, made once their `called_out` is
// filled (called_out.cpp).
std::string_view called_out_indexes();
// The batches of indexes made at every start: the centre's keys and the
// performance indexes (indexes.cpp).
std::vector<std::string_view> index_batches();
std::string_view external_id_indexes();
// Analyses the tables that have an index without statistics (indexes.cpp).
Result<void> analyse_where_missing(Connection& conn);

}  // namespace db
