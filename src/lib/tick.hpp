// The engine's clock: the periodic work of messages, automations, campaigns and
// the sample centre, about once a second, under the database lock.
#pragma once

#include <memory>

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

}  // namespace lib
