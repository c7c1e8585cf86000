#include "lib/tick.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "db/app.hpp"
#include "db/background_error.hpp"
#include "db/hold_watch.hpp"
#include "db/lock_holds.hpp"
#include "db/reader_pool.hpp"
#include "db/schema.hpp"
#include "flow/flow.hpp"

namespace lib {

namespace {

// Whether the clock has finished the automation runs an earlier process left
// cut short on this workspace: a fact of the workspace, not of the process.
struct CutShortRunsOf {
  flow::CutShortRuns runs = flow::CutShortRuns::left_to_finish;
};

// The pass's long reads, done before it takes the lock; nothing read ahead
// without a reader or on a failed read (the pass then reads for itself).
flow::ReadAhead read_ahead(db::Connection* reader, flow::CutShortRuns runs, std::optional<flow::TimedLull>* lull) {
  if (!reader) return {};
  auto ahead = flow::read_ahead(*reader, runs, lull);
  if (ahead.ok()) return std::move(ahead).value();
  std::cerr << "[crm] tick: " << ahead.error().text() << std::endl;
  return {};
}

// Once a workspace, under the pass's first hold; a failure is tried again at
// the next pass.
void finish_runs_cut_short(db::Connection& conn, const flow::ReadAhead& ahead, CutShortRunsOf& cut_short) {
  if (cut_short.runs == flow::CutShortRuns::finished) return;
  auto finished = flow::finish_runs_cut_short(conn, ahead);
  if (finished.ok())
    cut_short.runs = flow::CutShortRuns::finished;
  else
    std::cerr << "[crm] automations: " << finished.error().text() << std::endl;
}

struct PassOutcome {
  bool ran = false;                    // false: skipped for a poisoned lock
  std::optional<std::string> failure;  // the failure's text, none when it went well
};

// With a `lull`, kept from pass to pass on the one `reader`.
PassOutcome run_pass(db::App& app, db::Connection* reader, std::optional<flow::TimedLull>* lull = nullptr) {
  CutShortRunsOf& cut_short = app.parts.get<CutShortRunsOf>();
  const flow::ReadAhead ahead = read_ahead(reader, cut_short.runs, lull);
  // The pass may give the lock up for a moment between two automation runs,
  // so that no window waits behind a whole pass.
  db::LockHolds hold(app);
  db::Connection* conn = hold.conn();
  if (!conn) return {false, db::poisoned_lock().text()};
  finish_runs_cut_short(*conn, ahead, cut_short);
  auto pass = flow::flow_tick(*conn, ahead, [&] { return hold.give_way(); });
  if (pass.ok()) return {true, std::nullopt};
  std::cerr << "[crm] tick: " << pass.error().text() << std::endl;
  return {true, pass.error().text()};
}

}  // namespace

bool tick_once(db::App& app, db::Connection* reader) { return run_pass(app, reader).ran; }

namespace {

// A desk stays open for days; SQLite's advice for such a connection is to let
// it refresh stale statistics now and then. It analyses only the tables that
// changed much since their last analysis, so most passes cost nothing.
constexpr auto kStatisticsEvery = std::chrono::hours(3);
// Readers kept for reports are closed once no report has used them for this
// long: their memory goes back while nobody asks for one. A report's readers
// are taken again within a second or two while someone works on the reports
// (another period, another report), so a short wait keeps them for that; a
// desk that moved on to another page gets their 15-25 MB back before long.
constexpr auto kReadersIdle = std::chrono::seconds(10);
// The windows' polls' readers are wanted again every two seconds by every open
// window, and a second one whenever two polls meet. Opened afresh, a reader
// parses the whole schema and reads every page of the poll from the file: 20
// to 40 ms of CPU, the poll's longest beside busy loops (60 to 170 ms). They
// are few (as many as polls ever ran at once) and hold the poll's pages only,
// so they are kept while any window may still poll.
constexpr auto kPollReadersIdle = std::chrono::minutes(5);

// A round whose work failed this many times in a row is shown to the person
// at the desk; one failure that the next round mends is only logged.
constexpr int kFailedRoundsShown = 3;

void refresh_statistics(db::App& app) {
  auto conn = app.db.lock();
  if (conn.poisoned()) return;
  auto refreshed = db::refresh_statistics(**conn);
  if (!refreshed.ok()) std::cerr << "[crm] tick: " << refreshed.error().text() << std::endl;
}

// Runs one part of a round. A throw ends only that part: logged, and given
// back as the round's failure like a failure the part reports itself.
template <class Work>
std::optional<std::string> survive(std::string_view part, Work&& work) {
  try {
    return work();
  } catch (const std::exception& failure) {
    std::cerr << "[crm] tick: " << part << " failed: " << failure.what() << std::endl;
    return std::string(part) + " failed: " + failure.what();
  } catch (...) {
    std::cerr << "[crm] tick: " << part << " failed" << std::endl;
    return std::string(part) + " failed";
  }
}

// The checkpointer of the workspace; none when it cannot be opened, and then
// SQLite copies the log inside the workspace connection's commits again, so
// that the log still never grows without end.
std::unique_ptr<db::Connection> take_over_checkpoints(db::App& app) {
  auto opened = db::open_checkpointer(app);
  if (opened.ok()) return std::move(opened).value();
  std::cerr << "[crm] tick: " << opened.error().text() << std::endl;
  auto conn = app.db.lock();
  if (!conn.poisoned()) db::checkpoint_inside_commits(app, **conn);
  return nullptr;
}

std::unique_ptr<db::Connection> open_reader_or_none(const db::App& app) {
  auto opened = db::open_reader(app);
  return opened.ok() ? std::move(opened).value() : nullptr;
}

void report(const db::AppError& error) { std::cerr << "[crm] tick: " << error.text() << std::endl; }

// A copy of the log beside the lock on the log keeper's copy turn, the turn
// still held for what the caller does next with the copy.
struct CopyOnTurn {
  db::LogCopyTurn turn;             // none: the turn was not free, nothing was copied
  std::optional<db::LogCopy> copy;  // none: no turn, or the copy failed (reported)
};

// A copy beside a hold that began before it synced the disk under that hold,
// and a page the hold wrote meanwhile waited for the file system with every
// window behind it: the copy takes its turn like any other, trying for a
// gap a moment. Holds back to back (windows writing at once, an import's
// slices) leave none: the copy then makes its own, after a hold, rather than
// copying all the log under the lock (a window waited 0.2 to 0.9 s so).
db::LogCopyTurn copy_turn_soon(db::App& app) {
  if (auto turn = app.log_keeper.copy_turn_within(app.db, db::LogPolicy::kTurnTrying)) return turn;
  return app.log_keeper.copy_turn_after_hold(app.db);
}

CopyOnTurn copy_on_turn(db::App& app, db::Connection& checkpointer) {
  CopyOnTurn on_turn{copy_turn_soon(app), std::nullopt};
  if (!on_turn.turn) return on_turn;
  auto copy = on_turn.turn.copy(checkpointer);
  if (!copy.ok()) {
    report(copy.error());
    return on_turn;
  }
  on_turn.copy = copy.value();
  return on_turn;
}

// Passes start a second apart, not a second after the last one ended: the
// work done a pass at a time (a campaign's batch a second) keeps its pace
// however long a pass takes. A pass that ran past its successor's moment is
// followed after a short rest rather than at once.
std::chrono::steady_clock::time_point next_pass_after(std::chrono::steady_clock::time_point last) {
  constexpr auto kRest = std::chrono::milliseconds(200);
  return std::max(last + std::chrono::seconds(1), std::chrono::steady_clock::now() + kRest);
}

}  // namespace

bool Upkeep::quiet_since_last_round() {
  const auto writes = db::others_writes(*m_checkpointer);
  if (!writes.ok()) {
    report(writes.error());
    return false;
  }
  const bool quiet = m_writes_seen == writes.value();
  m_writes_seen = writes.value();
  return quiet;
}

void Upkeep::run() {
  if (!m_checkpointer) return;
  // Writes since the last round (a window's, the sync's, this pass's own)
  // may go on: emptying the log waits for a round without any.
  const bool quiet = quiet_since_last_round();
  if (!m_app.log_keeper.upkeep_copies()) return;
  db::LogCopy first;
  {
    const auto on_turn = copy_on_turn(m_app, *m_checkpointer);
    if (!on_turn.copy) return;
    first = *on_turn.copy;
    switch (db::LogPolicy::upkeep_step(first, quiet)) {
      case db::UpkeepStep::empty_log:
        if (auto emptied = on_turn.turn.empty(*m_checkpointer); !emptied.ok()) report(emptied.error());
        return;
      case db::UpkeepStep::leave:
        return;
      case db::UpkeepStep::copy_under_lock:
        break;
    }
  }
  copy_the_rest_in_steps(first);
}

// The copy beside the lock took what the log held when it began; writes
// that came meanwhile keep the log from starting again from the top. Each
// step copies those beside the lock (a moment's worth); once little is left,
// it is copied with the holds fenced off, and the next write starts the log
// again from the top. With more left (a slice of an import came during the
// step) the next step copies it beside the lock first. A reader still on an
// older snapshot, or a write beside the lock, holds the copy back, and the
// next round tries again.
void Upkeep::copy_the_rest_in_steps(db::LogCopy last) {
  for (int step = 0; step < db::LogPolicy::kStepsARound; ++step) {
    db::LogCopy again;
    {
      const auto on_turn = copy_on_turn(m_app, *m_checkpointer);
      if (!on_turn.copy) return;
      again = *on_turn.copy;
    }
    if (!db::LogPolicy::lock_for_the_rest(last, again)) return;
    if (copy_the_little_left() != Rest::again) return;
    last = again;
  }
}

// A window waited through a copy under the lock and its two disk syncs: a
// few milliseconds on a quiet disk, 100 to 400 ms on one shared with other
// work, whatever little was copied. Fenced off, the holds wait for the copy a
// moment at most, and the lock is held only to fence them off.
Upkeep::Rest Upkeep::copy_the_little_left() {
  // A large write beside the lock holds SQLite's write lock throughout, and
  // empties the log itself once it has committed.
  const auto turn = m_app.log_keeper.pass_turn();
  if (!turn) return Rest::done;
  if (!db::LogPolicy::copy_the_rest(m_app.log_keeper.frames_left())) return Rest::again;
  if (db::LogPolicy::copy_the_rest_under_lock(m_app.log_keeper.log_frames(), m_failed_fences))
    return copy_the_little_left_under_lock();
  // A hold of its own in the hold report, however short.
  const db::HoldingOperation holding("emptying the log");
  const auto fenced = m_app.log_keeper.fenced_copy_turn(m_app.db, db::LogPolicy::fence_wait(m_failed_fences));
  if (!fenced) return Rest::done;
  const auto copied = fenced.copy(*m_checkpointer);
  if (!copied.ok()) {
    report(copied.error());
    return Rest::done;
  }
  if (!fenced.nothing_committed_since()) {
    // Writes came through: the copy outlasted the holds' wait. Another step,
    // and the next fence waits longer.
    ++m_failed_fences;
    return Rest::again;
  }
  // Wholly copied: the next write starts the log again from the top. Its
  // file keeps its size while writes go on: they fill it again within a
  // round or two (writes back to back: 150 to 300 MiB), and a cut held
  // SQLite's write lock while the file system freed its blocks, with every
  // write behind it (100 to 360 ms for 250 to 530 MiB). It is cut once a
  // round finds no write (UpkeepStep::empty_log). Or a reader of an older
  // moment held the copy back, which a longer wait would not mend: the next
  // round tries again.
  m_failed_fences = 0;
  return Rest::done;
}

Upkeep::Rest Upkeep::copy_the_little_left_under_lock() {
  // A hold of its own in the hold report: long work that keeps its own holds
  // short still makes a window wait through this copy.
  const db::HoldingOperation holding("emptying the log");
  auto conn = m_app.db.lock();
  const db::TimedHold timed;
  if (conn.poisoned()) return Rest::done;
  if (!db::LogPolicy::copy_the_rest(m_app.log_keeper.frames_left())) return Rest::again;
  const auto copied = m_app.log_keeper.copy_under_lock(conn, *m_checkpointer);
  if (!copied.ok()) {
    report(copied.error());
    return Rest::done;
  }
  m_failed_fences = 0;
  return Rest::done;
}

void close_idle_readers(db::App& app, std::chrono::steady_clock::time_point now) {
  app.readers->close_idle(kReadersIdle, now);
  app.poll_readers->close_idle(kPollReadersIdle, now);
}

ClockRounds::ClockRounds(std::shared_ptr<db::App> app, db::Connection* reader, std::function<void()> upkeep)
    : m_app(std::move(app)),
      m_reader(reader),
      m_upkeep(std::move(upkeep)),
      m_statistics_due(std::chrono::steady_clock::now() + kStatisticsEvery) {}

void ClockRounds::run() {
  std::optional<std::string> failure;
  // The pass reads the kept figures of every page and names indexes in its
  // statements: on a large workspace that builds them after opening it waits
  // for them, and for each of the build's large writes beside the lock; the
  // upkeep goes on meanwhile (the build writes much).
  if (m_app->figures.ready(db::FigureReaders::pages)) {
    if (const auto turn = m_app->log_keeper.pass_turn())
      failure = survive("the pass", [&] { return run_pass(*m_app, m_reader, &m_timed_lull).failure; });
  }
  const auto also = [&failure](std::optional<std::string> more) {
    if (!failure) failure = std::move(more);
  };
  also(survive("the upkeep", [&] {
    if (m_upkeep) m_upkeep();
    return std::optional<std::string>();
  }));
  also(survive("closing idle readers", [&] {
    close_idle_readers(*m_app, std::chrono::steady_clock::now());
    return std::optional<std::string>();
  }));
  if (std::chrono::steady_clock::now() >= m_statistics_due) {
    m_statistics_due += kStatisticsEvery;
    also(survive("refreshing statistics", [&] {
      refresh_statistics(*m_app);
      return std::optional<std::string>();
    }));
  }
  note(failure);
}

void ClockRounds::note(const std::optional<std::string>& failure) {
  if (!failure) {
    m_failed_rounds = 0;
    db::clock_error().clear();
    return;
  }
  if (++m_failed_rounds < kFailedRoundsShown) return;
  db::clock_error().set(
      "Messages, automations and campaigns may be held up: the desk's background work keeps "
      "failing (" +
      *failure + "). It is tried again every second.");
}

void run_tick_worker(std::shared_ptr<db::App> app) {
  const db::HoldingOperation holding("the clock's tick");
  Upkeep upkeep(take_over_checkpoints(*app), *app);
  const auto reader = open_reader_or_none(*app);
  ClockRounds rounds(app, reader.get(), [&upkeep] { upkeep.run(); });
  auto next_pass = std::chrono::steady_clock::now();
  for (;;) {
    next_pass = next_pass_after(next_pass);
    std::this_thread::sleep_until(next_pass);
    // A round logs its own failures; with no memory even for that, the
    // failure ends the round alone and the next one comes as ever.
    try {
      rounds.run();
    } catch (...) {
    }
  }
}

}  // namespace lib
