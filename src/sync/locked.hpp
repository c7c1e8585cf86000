// The database lock around one step of work that otherwise runs without it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <type_traits>

#include "db/app.hpp"
#include "db/connection.hpp"

namespace crm_sync {

// Runs `steps` on the connection under the database lock; a poisoned lock
// gives its error without running them.
template <class Steps>
auto with_database(db::App& app, Steps steps) -> std::invoke_result_t<Steps, db::Connection&> {
  auto conn = app.db.lock();
  if (conn.poisoned()) return db::poisoned_lock();
  return steps(**conn);
}

// Runs `work` under the database lock inside one pull transaction, so the
// outbox records nothing of it; a failure rolls it all back.
db::Result<void> locked_pull(db::App& app, const std::function<db::Result<void>(db::Connection&)>& work);

// The pause between two holds of a long run of work (chunks of a pull, holds
// of a re-scoring). The lock's mutex is not fair: a thread that lets go and
// asks again at once takes it back before a waiting window's poll has woken,
// so the poll waited through many holds in a row (over a second in a first
// pull of 40,000 leads). A short pause hands the lock to whoever waits.
inline void hand_over_lock() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

}  // namespace crm_sync
