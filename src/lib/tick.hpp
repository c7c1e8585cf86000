// The engine's clock: the periodic work of messages, automations, campaigns and
// the sample centre, about once a second, under the database lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "flow/flow.hpp"

namespace lib {

// Never returns: a round after each second, for as long as the program runs.
void run_tick_worker(std::shared_ptr<db::App> app);

// One cycle after the sleep: gives false when the pass was skipped. With a
// `reader` (a read-only connection of the workspace), the long reads a pass
// can need are done on it before the lock is taken.
bool tick_once(db::App& app, db::Connection* reader = nullptr);

// What each round does with the readers kept at `now`: the reports' readers
// unused for ten seconds are closed, the windows' polls' readers only after
// minutes (a poll every two seconds finds its reader warm).
void close_idle_readers(db::App& app, std::chrono::steady_clock::time_point now);

// The clock's rounds: each runs the pass, then `upkeep` (the workspace's
// Upkeep in the program), closes the readers no report has used for a while,
// and now and then refreshes the statistics. A round never throws and never
// ends the clock: a part that throws or fails is logged and the next round
// tries again. When rounds fail three times in a row, db::clock_error() says
// so (the workspace status shows it) until a round goes well. A pass that
// throws while it holds the database lock leaves the lock poisoned; the
// passes after it are skipped and fail with the lock's refusal.
class ClockRounds {
 public:
  ClockRounds(std::shared_ptr<db::App> app, db::Connection* reader, std::function<void()> upkeep);
  void run();

 private:
  void note(const std::optional<std::string>& failure);

  std::shared_ptr<db::App> m_app;
  db::Connection* m_reader;                     // the pass's reader, none to read under the lock
  std::optional<flow::TimedLull> m_timed_lull;  // while the clock automations find nothing on m_reader
  std::function<void()> m_upkeep;
  std::chrono::steady_clock::time_point m_statistics_due;
  int m_failed_rounds = 0;
};

// The workspace's upkeep, done after each pass on the checkpointer's own
// connection without the database lock, so no window waits for it: a
// checkpoint each time on the log keeper's copy turn (a round whose holds
// leave the lock no gap copies nothing), unless a long run of work keeps the
// log short itself; then what the log keeper's policy says
// (db::LogPolicy::upkeep_step): once nobody else has written since the last
// round and the log is all in the file, emptying the log file; a log that
// has passed its cap while writes go on (the copies beside the lock never
// catch up with writes that come back to back) is copied in steps beside the
// lock, and what little the last step left with the holds of the lock
// fenced off for a moment (a log past three caps: under the lock), so that
// it starts again from the top. When holds leave no gap for the copy's turn,
// the copy makes one after a hold.
class Upkeep {
 public:
  Upkeep(std::unique_ptr<db::Connection> checkpointer, db::App& app)
      : m_checkpointer(std::move(checkpointer)), m_app(app) {}
  void run();

 private:
  // Whether the copy of the rest is over for this round, or left to the
  // next step beside the lock.
  enum class Rest { done, again };

  bool quiet_since_last_round();
  void copy_the_rest_in_steps(db::LogCopy last);
  Rest copy_the_little_left();
  Rest copy_the_little_left_under_lock();

  std::unique_ptr<db::Connection> m_checkpointer;  // none: SQLite checkpoints inside commits
  db::App& m_app;
  std::optional<std::int64_t> m_writes_seen;
  int m_failed_fences = 0;  // fenced copies in a row that writes came through
};

}  // namespace lib
