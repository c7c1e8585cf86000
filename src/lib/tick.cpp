#include "lib/tick.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "db/app.hpp"
#include "db/hold_watch.hpp"
#include "db/reader_pool.hpp"
#include "db/schema.hpp"
#include "flow/flow.hpp"

namespace lib {

namespace {

// The pass's long reads, done before it takes the lock; nothing read ahead
// without a reader or on a failed read (the pass then reads for itself).
flow::ReadAhead read_ahead(db::Connection* reader) {
  if (!reader) return {};
  auto ahead = flow::read_ahead(*reader);
  if (ahead.ok()) return std::move(ahead).value();
  std::cerr << "[crm] tick: " << ahead.error().text() << std::endl;
  return {};
}

// The pass's hold of the database lock, which it may give up for a moment
// between two automation runs so that no window waits behind a whole pass.
class PassHold {
 public:
  explicit PassHold(db::App& app) : m_app(app) { take(); }

  // The workspace's connection, none when the lock is poisoned.
  db::Connection* conn() { return m_lock->poisoned() ? nullptr : (**m_lock).get(); }

  db::Connection* give_way() {
    m_timed.reset();
    m_lock.reset();
    db::hand_over_lock(m_app);
    take();
    return conn();
  }

 private:
  void take() {
    m_lock.emplace(m_app.db.lock());
    m_timed.emplace();
  }

  db::App& m_app;
  // The lock first: the timed hold ends before the lock is let go.
  std::optional<db::Guarded<std::unique_ptr<db::Connection>>::Lock> m_lock;
  std::optional<db::TimedHold> m_timed;
};

}  // namespace

bool tick_once(db::App& app, db::Connection* reader) {
  const flow::ReadAhead ahead = read_ahead(reader);
  PassHold hold(app);
  db::Connection* conn = hold.conn();
  if (!conn) return false;
  auto pass = flow::flow_tick(*conn, ahead, [&] { return hold.give_way(); });
  if (!pass.ok()) std::cerr << "[crm] tick: " << pass.error().text() << std::endl;
  return true;
}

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

void refresh_statistics(db::App& app) {
  auto conn = app.db.lock();
  if (conn.poisoned()) return;
  auto refreshed = db::refresh_statistics(**conn);
  if (!refreshed.ok()) std::cerr << "[crm] tick: " << refreshed.error().text() << std::endl;
}

// The checkpointer of the workspace, once the workspace's connection leaves
// its checkpoints to it; none when it cannot be opened (SQLite then goes on
// checkpointing inside commits).
std::unique_ptr<db::Connection> take_over_checkpoints(db::App& app) {
  auto opened = db::open_checkpointer(app);
  if (!opened.ok()) {
    std::cerr << "[crm] tick: " << opened.error().text() << std::endl;
    return nullptr;
  }
  auto conn = app.db.lock();
  if (conn.poisoned()) return nullptr;
  db::leave_checkpoints_to_checkpointer(**conn);
  return std::move(opened).value();
}

std::unique_ptr<db::Connection> open_reader_or_none(const db::App& app) {
  auto opened = db::open_reader(app);
  return opened.ok() ? std::move(opened).value() : nullptr;
}

void report(const db::AppError& error) { std::cerr << "[crm] tick: " << error.text() << std::endl; }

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
  const auto copied_all = db::checkpoint_beside(*m_checkpointer);
  if (!copied_all.ok()) return report(copied_all.error());
  if (!quiet || !copied_all.value()) return;
  if (auto emptied = db::empty_log_beside(*m_checkpointer); !emptied.ok()) report(emptied.error());
}

void run_tick_worker(std::shared_ptr<db::App> app) {
  const db::HoldingOperation holding("the clock's tick");
  try {
    auto statistics_due = std::chrono::steady_clock::now() + kStatisticsEvery;
    Upkeep upkeep(take_over_checkpoints(*app));
    const auto reader = open_reader_or_none(*app);
    auto next_pass = std::chrono::steady_clock::now();
    for (;;) {
      next_pass = next_pass_after(next_pass);
      std::this_thread::sleep_until(next_pass);
      tick_once(*app, reader.get());
      upkeep.run();
      app->readers->close_idle(kReadersIdle);
      app->poll_readers->close_idle(kReadersIdle);
      if (std::chrono::steady_clock::now() < statistics_due) continue;
      refresh_statistics(*app);
      statistics_due += kStatisticsEvery;
    }
  } catch (...) {
    // The lock is already marked poisoned by the unwinding holder; the thread ends here.
  }
}

}  // namespace lib
