// The database lock around one step of work that otherwise runs without it.
#pragma once

#include <functional>
#include <string_view>
#include <type_traits>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/hold_watch.hpp"

namespace crm_sync {

// The database lock, timed from when it is taken until it is let go, so that
// the hold report names the sync's holds (a first pull's chunks among them)
// beside the windows' and the clock's.
class TimedLock {
 public:
  explicit TimedLock(db::App& app) : m_lock(app.db.lock()) {}
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;

  bool poisoned() const { return m_lock.poisoned(); }
  std::unique_ptr<db::Connection>& operator*() { return *m_lock; }
  std::unique_ptr<db::Connection>* operator->() { return &*m_lock; }

 private:
  db::DatabaseLock::Lock m_lock;
  // After the lock: the timed hold ends before the lock is let go.
  const db::TimedHold m_timed;
};

inline TimedLock lock_database(db::App& app) { return TimedLock(app); }

// What the hold report calls the sync's holds (see db::HoldingOperation): the
// long runs of a first pull apart, the rest as the sync.
inline constexpr std::string_view kSyncHolds = "the sync";
inline constexpr std::string_view kLeadPullHolds = "the sync's pull of leads";
inline constexpr std::string_view kFollowUpPullHolds = "the sync's pull of follow-ups";
inline constexpr std::string_view kRescoreHolds = "the sync's scoring of pulled leads";

// Runs `steps` on the connection under the database lock; a poisoned lock
// gives its error without running them.
template <class Steps>
auto with_database(db::App& app, Steps steps) -> std::invoke_result_t<Steps, db::Connection&> {
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  return steps(**conn);
}

// Runs `work` under the database lock inside one pull transaction, so the
// outbox records nothing of it; a failure rolls it all back.
db::Result<void> locked_pull(db::App& app, const std::function<db::Result<void>(db::Connection&)>& work);

using db::hand_over_lock;

}  // namespace crm_sync
