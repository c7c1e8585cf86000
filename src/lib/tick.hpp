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
// round and the log is all in the file, emptying the log file.
class Upkeep {
 public:
  explicit Upkeep(std::unique_ptr<db::Connection> checkpointer) : m_checkpointer(std::move(checkpointer)) {}
  void run();

 private:
  bool quiet_since_last_round();

  std::unique_ptr<db::Connection> m_checkpointer;  // none: SQLite checkpoints inside commits
  std::optional<std::int64_t> m_writes_seen;
};

}  // namespace lib
