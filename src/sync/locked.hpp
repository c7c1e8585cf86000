// The database lock around one step of work that otherwise runs without it.
#pragma once

#include <functional>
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

using db::hand_over_lock;

}  // namespace crm_sync
