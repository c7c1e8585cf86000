// The engine's clock: the periodic work of messages, automations, campaigns and
// the sample centre, about once a second, under the database lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "db/app.hpp"
#include "db/connection.hpp"

namespace lib {

// Never returns. Skips every pass once the database lock is poisoned; a pass
// that throws ends the thread and leaves the lock poisoned.
void run_tick_worker(std::shared_ptr<db::App> app);

// One cycle after the sleep: gives false when the pass was skipped. With a
// `reader` (a read-only connection of the workspace), the long reads a pass
// can need are done on it before the lock is taken.
bool tick_once(db::App& app, db::Connection* reader = nullptr);

// The workspace's upkeep, done after each pass on the checkpointer's own
// connection without the database lock, so no window waits for it: a
// checkpoint each time; and once nobody else has written since the last
// round and the log is all in the file, emptying the log file. A log grown
// past kLogCap while writes go on (a first pull commits every few
// milliseconds, so the log is never wholly copied) is emptied at once, in a
// short hold of the database lock between two writes.
class Upkeep {
 public:
  static constexpr std::uintmax_t kLogCap = 64u << 20;

  Upkeep(std::unique_ptr<db::Connection> checkpointer, db::App& app)
      : m_checkpointer(std::move(checkpointer)), m_app(app) {}
  void run();

 private:
  bool quiet_since_last_round();
  void empty_log_between_writes();

  std::unique_ptr<db::Connection> m_checkpointer;  // none: SQLite checkpoints inside commits
  db::App& m_app;
  std::optional<std::int64_t> m_writes_seen;
};

}  // namespace lib
