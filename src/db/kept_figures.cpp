// A workspace made elsewhere (another desk's export, a restored copy) may
// lack every figure this program keeps beside the rows: on 100,000 leads
// building them all before the first answer took over half a minute. Such a
// workspace opens with the kept tables emptied, their triggers in place from
// the first write and each figure marked unfilled; a thread of its own then
// builds them while the desk answers. A mark goes in the same transaction as
// the slice that fills the figure's last rows, so a figure whose build was
// cut short is never taken as filled, and the next start goes on from where
// the last slice ended.
#include "db/kept_figures.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <utility>

#include "db/app.hpp"
#include "db/hold_watch.hpp"
#include "db/kept_sets.hpp"
#include "db/page_cache.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"
#include "db/transaction.hpp"

namespace db {
namespace {

constexpr std::string_view kMarks = R"sql(
  CREATE TABLE IF NOT EXISTS kept_figures_unfilled (
    name TEXT PRIMARY KEY,
    done_to INTEGER NOT NULL,  -- the rows with rowids up to this are filled
    last INTEGER NOT NULL      -- the last rowid when the triggers began to keep the figure
  ))sql";
constexpr std::string_view kHasMarks =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'kept_figures_unfilled'";
constexpr std::string_view kMark = R"sql(
  INSERT INTO kept_figures_unfilled (name, done_to, last) VALUES (?1, 0, ?2)
    ON CONFLICT DO UPDATE SET done_to = 0, last = excluded.last)sql";
constexpr std::string_view kProgress = "SELECT done_to, last FROM kept_figures_unfilled WHERE name = ?1";
constexpr std::string_view kMoveOn = "UPDATE kept_figures_unfilled SET done_to = ?2 WHERE name = ?1";
constexpr std::string_view kFilled = "DELETE FROM kept_figures_unfilled WHERE name = ?1";

// The sum of the last row ids of the tables whose rows the figures are made
// of: cheap (one seek each), and close enough to the rows a build reads.
constexpr std::string_view kRowsAbout = R"sql(
  SELECT (SELECT COALESCE(MAX(rowid), 0) FROM leads) + (SELECT COALESCE(MAX(rowid), 0) FROM activities)
    + (SELECT COALESCE(MAX(rowid), 0) FROM calls) + (SELECT COALESCE(MAX(rowid), 0) FROM messages))sql";
// Below this many rows everything missing is built at open in about a second at worst.
constexpr std::int64_t kLargeWorkspaceRows = 50'000;

// A slice holds the lock for about this long; the next one is sized from how
// long the last one took for what it did.
constexpr auto kSliceTarget = std::chrono::milliseconds(12);
constexpr std::int64_t kFewestSliceRows = 16;
constexpr std::int64_t kMostSliceRows = 1 << 20;
constexpr std::int64_t kFewestFreshGroups = 4;

std::int64_t saturated_sum(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

Result<bool> fill_whole(Connection& conn, const FigureFill& fill) {
  for (const std::string& sql : fill.statements) CRM_TRY(execute_batch(conn, sql));
  CRM_TRY(execute_sql(conn, kFilled, {fill.name}));
  return true;
}

// The last rowid of the figure's source: the rows after it came once the
// triggers kept the figure, and are in it already.
Result<std::int64_t> last_rowid(Connection& conn, const FigureFill& fill) {
  // The source's name comes from the program's own list of figures.
  return query_i64(conn, "SELECT COALESCE(MAX(rowid), 0) FROM " + quoted_name(fill.source));
}

// The first rowid of each group the rows in (from, to] hold that is not
// summed yet, in order, one past the slice's share.
Result<std::vector<std::int64_t>> fresh_firsts(Connection& conn, const FigureFill& fill, std::int64_t from,
                                               std::int64_t to, const SliceSize& size) {
  std::vector<std::int64_t> firsts;
  for (const Json& row : CRM_TRY(query_json(conn, fill.fresh_groups, {from, to, saturated_sum(size.fresh, 1)})))
    firsts.push_back(json_to_i64(row["first"]));
  return firsts;
}

// The groups summed one by one, each found by its first row: a group of
// rows no page cache holds yet takes many times one that came before it,
// so the slice ends on the time it has worked rather than on a count
// sized from those before. It ends before the first group left, at the
// row that begins it.
Result<void> sum_fresh_groups(Connection& conn, const FigureFill& fill, std::int64_t from, std::int64_t& to,
                              const SliceSize& size, SliceDone& done) {
  const std::vector<std::int64_t> firsts = CRM_TRY(fresh_firsts(conn, fill, from, to, size));
  std::optional<HoldTime> time;
  if (size.until) time.emplace(*size.until);
  std::size_t summed = 0;
  while (summed < firsts.size() && std::cmp_less(summed, size.fresh)) {
    const Values params{from, to, "[" + std::to_string(firsts[summed++]) + "]"};
    for (const std::string& sql : fill.statements) CRM_TRY(execute_sql_with(conn, sql, params));
    if (time && !time->room_for_another()) break;
  }
  done.fresh = static_cast<std::int64_t>(summed);
  if (summed < firsts.size()) {
    to = firsts[summed] - 1;
    done.cut = true;
  }
  return {};
}

Result<SliceDone> fill_rows_after(Connection& conn, const FigureFill& fill, std::int64_t done_to, std::int64_t last,
                                  const SliceSize& size) {
  SliceDone done;
  std::int64_t to = saturated_sum(done_to, size.rows);
  if (fill.fresh_groups.empty()) {
    for (const std::string& sql : fill.statements) CRM_TRY(execute_sql(conn, sql, {done_to, to}));
  } else {
    CRM_TRY(sum_fresh_groups(conn, fill, done_to, to, size, done));
  }
  done.rows = to - done_to;
  done.filled = to >= last;
  CRM_TRY(done.filled ? execute_sql(conn, kFilled, {fill.name}) : execute_sql(conn, kMoveOn, {fill.name, to}));
  return done;
}

// The statements of a batch, one by one.
std::vector<std::string> statements_of(std::string_view batch) {
  std::vector<std::string> statements;
  std::string pending;
  for (char ch : batch) {
    pending += ch;
    if (ch != ';' || !sqlite3_complete(pending.c_str())) continue;
    statements.push_back(std::move(pending));
    pending.clear();
  }
  if (sqlite3_complete((pending + ";").c_str()) && pending.find_first_not_of(" \t\n") != std::string::npos)
    statements.push_back(pending);
  return statements;
}

// Each step's time on the error output, for whoever wonders what a start spends.
class StepTimer {
 public:
  explicit StepTimer(std::string step) : m_step(std::move(step)) {}
  ~StepTimer() {
    const auto took = std::chrono::steady_clock::now() - m_started;
    std::cerr << "[crm] kept figures: " << m_step << " in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << m_detail << std::endl;
  }
  void detail(std::string text) { m_detail = " (" + std::move(text) + ")"; }

 private:
  std::string m_step;
  std::string m_detail;
  std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
};

constexpr std::string_view kIndexNamed = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?1";

// The names of the indexes a batch of CREATE INDEX IF NOT EXISTS makes.
std::vector<std::string> index_names(std::string_view batch) {
  constexpr std::string_view kHead = "IF NOT EXISTS ";
  std::vector<std::string> names;
  for (auto at = batch.find(kHead); at != std::string_view::npos; at = batch.find(kHead, at)) {
    at += kHead.size();
    const auto end = batch.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789", at);
    names.emplace_back(batch.substr(at, end - at));
  }
  return names;
}

// The build's own connection, for the writes that no slice can cut and so run
// beside the lock, each in the clock's pass's stead and followed by a copy of
// the log it grew.
struct BesideLock {
  App& app;
  Connection& own;
  ShortLog log;
};

template <class Write>
Result<void> write_beside_lock(BesideLock& beside, Write&& write) {
  const auto turn = beside.app.log_keeper.large_write_turn();
  CRM_TRY(write(beside.own));
  beside.log.after_large_write();
  return {};
}

// Each statement in a write of its own: an index is one statement that no
// slice can cut, so it runs beside the lock.
Result<void> run_one_by_one(BesideLock& beside, std::string_view batch) {
  const StepTimer timer("indexes");
  for (const std::string& sql : statements_of(batch))
    CRM_TRY(write_beside_lock(beside, [&sql](Connection& own) { return execute_batch(own, sql); }));
  return {};
}

// One slice under the database lock.
Result<SliceDone> fill_slice_locked(App& app, const FigureFill& fill, SliceSizer& sizer) {
  auto conn = app.db.lock();
  const TimedHold timed;
  if (conn.poisoned()) return poisoned_lock();
  const auto started = std::chrono::steady_clock::now();
  SliceSize size = sizer.next();
  size.until = started + kSliceTarget;
  const SliceDone done = CRM_TRY(fill_slice(**conn, fill, size));
  sizer.after(done, std::chrono::steady_clock::now() - started);
  return done;
}

Result<void> fill_in_slices(App& app, const FigureFill& fill) {
  StepTimer timer(fill.name);
  SliceSizer sizer;
  ShortLog log(app);
  int slices = 1;
  for (; !CRM_TRY(fill_slice_locked(app, fill, sizer)).filled; ++slices) {
    hand_over_lock(app);
    log.between_holds();
  }
  hand_over_lock(app);
  timer.detail(std::to_string(slices) + " slices");
  return {};
}

// While the build runs, a write of the desk may meet an index being built
// (seconds on a large table) and waits for it rather than failing; and the
// slices' writes land all over the kept tables (a touch's day, person and lead
// follow no row order), which a page cache of the usual size reads again and
// again.
struct ConnectionSettings {
  int busy_ms;
  int page_cache_kib;
};
constexpr ConnectionSettings kWhileBuilding{120'000, 65536};
constexpr ConnectionSettings kAfterwards{5000, kPageCacheKiB};

Result<void> settle_connection(App& app, const ConnectionSettings& settings) {
  auto conn = app.db.lock();
  if (conn.poisoned()) return poisoned_lock();
  CRM_TRY(set_busy_timeout(**conn, settings.busy_ms));
  return set_page_cache(**conn, settings.page_cache_kib);
}

Result<void> fill_read_by(App& app, FigureReaders readers) {
  for (const FigureFill& fill : kept_set_fills())
    if (fill.readers == readers) CRM_TRY(fill_in_slices(app, fill));
  return {};
}

Result<void> build(App& app, Connection& own) {
  CRM_TRY(set_busy_timeout(own, kWhileBuilding.busy_ms));
  CRM_TRY(settle_connection(app, kWhileBuilding));
  BesideLock beside{app, own, ShortLog(app)};
  for (std::string_view batch : index_batches()) CRM_TRY(run_one_by_one(beside, batch));
  CRM_TRY(fill_read_by(app, FigureReaders::pages));
  CRM_TRY(run_one_by_one(beside, called_out_indexes()));
  // Without statistics the planner walked whole tables in the clock's first
  // pass (a hold of five seconds). The kept tables still empty get theirs
  // at the end.
  CRM_TRY(write_beside_lock(beside, analyse_where_missing));
  app.figures.built_for(FigureReaders::pages);
  CRM_TRY(fill_read_by(app, FigureReaders::reports));
  app.figures.built_for(FigureReaders::reports);
  // The search falls back on reading the leads until its index is there.
  {
    const StepTimer timer("the lead search");
    CRM_TRY(write_beside_lock(beside, add_lead_search_index));
  }
  const StepTimer timer("the statistics");
  return write_beside_lock(beside, analyse_where_missing);
}

}  // namespace

Result<void> mark_unfilled(Connection& conn, const FigureFill& fill) {
  CRM_TRY(execute_batch(conn, kMarks));
  const std::int64_t last = fill.source.empty() ? 0 : CRM_TRY(last_rowid(conn, fill));
  CRM_TRY(execute_sql(conn, kMark, {fill.name, last}));
  return {};
}

Result<void> mark_filled(Connection& conn, const FigureFill& fill) {
  if (CRM_TRY(query_i64(conn, kHasMarks)) == 0) return {};
  CRM_TRY(execute_sql(conn, kFilled, {fill.name}));
  return {};
}

Result<bool> has_unfilled(Connection& conn) {
  if (CRM_TRY(query_i64(conn, kHasMarks)) == 0) return false;
  return CRM_TRY(query_i64(conn, "SELECT COUNT(*) FROM kept_figures_unfilled")) > 0;
}

Result<SliceDone> fill_slice(Connection& conn, const FigureFill& fill, SliceSize size) {
  if (CRM_TRY(query_i64(conn, kHasMarks)) == 0) return SliceDone{.filled = true};
  return in_transaction(conn, [&]() -> Result<SliceDone> {
    const auto progress = CRM_TRY(query_opt(conn, kProgress, {fill.name}));
    if (!progress) return SliceDone{.filled = true};
    if (fill.source.empty()) return SliceDone{.filled = CRM_TRY(fill_whole(conn, fill))};
    return fill_rows_after(conn, fill, json_to_i64((*progress)["done_to"]), json_to_i64((*progress)["last"]), size);
  });
}

Result<bool> fill_slice(Connection& conn, const FigureFill& fill, std::int64_t rows) {
  return CRM_TRY(fill_slice(conn, fill, SliceSize{rows})).filled;
}

// A slice cut at its share of groups spent its time on them rather than on
// the rows it read, and read its whole share of rows to find them: the next
// reads at most twice the rows this one kept. Either share grows by at most
// double: one quick slice says little about the next.
void SliceSizer::after(const SliceDone& done, std::chrono::steady_clock::duration took) {
  const std::int64_t micros =
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  const std::int64_t target = std::chrono::duration_cast<std::chrono::microseconds>(kSliceTarget).count();
  const auto sized = [&](std::int64_t did, std::int64_t had) { return std::min(had * 2, did * target / micros); };
  const std::int64_t rows = done.cut ? std::min(m_size.rows, done.rows * 2) : sized(done.rows, m_size.rows);
  m_size.rows = std::clamp(rows, kFewestSliceRows, kMostSliceRows);
  if (done.fresh > 0) m_size.fresh = std::clamp(sized(done.fresh, m_size.fresh), kFewestFreshGroups, kMostSliceRows);
}

Result<void> fill_unfilled_now(Connection& conn) {
  for (const FigureFill& fill : kept_set_fills())
    while (!CRM_TRY(fill_slice(conn, fill, std::numeric_limits<std::int64_t>::max()))) {
    }
  return {};
}

Result<bool> lacks_kept_figures(Connection& conn) {
  if (CRM_TRY(has_unfilled(conn)) || !CRM_TRY(has_lead_search_index(conn))) return true;
  std::vector<std::string_view> batches = index_batches();
  batches.push_back(called_out_indexes());
  for (std::string_view batch : batches)
    for (const std::string& name : index_names(batch))
      if (CRM_TRY(query_i64(conn, kIndexNamed, {name})) == 0) return true;
  return false;
}

Result<bool> large_workspace(Connection& conn) { return CRM_TRY(query_i64(conn, kRowsAbout)) >= kLargeWorkspaceRows; }

void KeptFiguresState::built_for(FigureReaders readers) { set(built_of(readers), std::nullopt); }

void KeptFiguresState::failed(std::string text) {
  MutexLock hold(m_mutex);
  m_failure = std::move(text);
  m_changed.notify_all();
}

bool KeptFiguresState::ready(FigureReaders readers) const {
  MutexLock hold(m_mutex);
  return m_built >= built_of(readers);
}

bool KeptFiguresState::wait_ready(FigureReaders readers, std::chrono::milliseconds bound) const {
  const Built needed = built_of(readers);
  MutexLock hold(m_mutex);
  m_changed.wait_for(hold.native(), bound,
                     [&]() CRM_REQUIRES(m_mutex) { return m_built >= needed || m_failure.has_value(); });
  return m_built >= needed;
}

std::optional<std::string> KeptFiguresState::failure() const {
  MutexLock hold(m_mutex);
  return m_failure;
}

void KeptFiguresState::set(Built built, std::optional<std::string> failure) {
  {
    MutexLock hold(m_mutex);
    m_built = built;
    m_failure = std::move(failure);
  }
  m_changed.notify_all();
}

AppError figures_not_ready() {
  return app_error(ErrorCode::busy, "The desk is still preparing its figures after opening. Try again in a moment.");
}

Result<void> build_kept_figures(App& app) {
  const HoldingOperation holding("building the kept figures");
  // A plain connection of the workspace, like the checkpointer's.
  auto opened = open_checkpointer(app);
  auto built = opened.ok() ? build(app, *opened.value()) : Result<void>(opened.error());
  if (!built.ok()) app.figures.failed(built.error().text());
  if (auto restored = settle_connection(app, kAfterwards); !restored.ok() && built.ok()) return restored;
  return built;
}

}  // namespace db
