// The threads that reads beside the caller run on, shared by every report at
// once. A report started a thread for each of its reads beside (the year's
// overview about 18, the team report 26), so two reports on an 8-core machine
// ran forty threads that took the cores from every window's poll. Here no
// more run at once than the machine has cores less one; a read still queued
// when its caller asks for it is taken back and read on the caller's own
// connection, so a caller never waits for a read that has not begun.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "db/thread.hpp"
#include "db/thread_safety.hpp"

namespace db {

// One piece of work handed to the threads, and who runs it: a thread of the
// pool, or its owner when it takes it back before a thread began it.
class BesideWork {
 public:
  explicit BesideWork(std::function<void()> work) : m_work(std::move(work)) {}
  BesideWork(const BesideWork&) = delete;
  BesideWork& operator=(const BesideWork&) = delete;

  // On a thread of the pool: runs the work unless its owner took it back.
  void run_queued();

  // For the owner: true when the work had not begun and is the owner's now
  // (it will never run on a thread); false once it has ended on a thread,
  // waiting for that. An exception the work threw on the thread is thrown
  // here. Asked again, it only waits.
  bool take_back_or_wait();

 private:
  enum class State { queued, running, ended, taken_back };

  std::function<void()> m_work;
  Mutex m_mutex;
  std::condition_variable m_ended;
  State m_state CRM_GUARDED_BY(m_mutex) = State::queued;
  std::exception_ptr m_failure CRM_GUARDED_BY(m_mutex);
};

class BesideThreads {
 public:
  // At most `most` threads (at least one), started as work comes and kept.
  explicit BesideThreads(std::size_t most);
  // Stops the threads after the work they are running; work still queued is
  // left to its owners, who take it back.
  ~BesideThreads();
  BesideThreads(const BesideThreads&) = delete;
  BesideThreads& operator=(const BesideThreads&) = delete;

  // The program's threads: the machine's cores less one.
  static BesideThreads& shared();

  // Queues `work`. False when no thread exists to run it and none can be
  // started: the owner then runs it itself. Any thread.
  bool queue(std::shared_ptr<BesideWork> work);

  // How many threads may run at once, and (for tests) how many exist now.
  std::size_t most() const { return m_most; }
  std::size_t started();

 private:
  void serve();

  const std::size_t m_most;
  Mutex m_mutex;
  std::condition_variable m_queued;
  std::deque<std::shared_ptr<BesideWork>> m_waiting CRM_GUARDED_BY(m_mutex);
  std::vector<Thread> m_threads CRM_GUARDED_BY(m_mutex);
  std::size_t m_idle CRM_GUARDED_BY(m_mutex) = 0;
  bool m_stopping CRM_GUARDED_BY(m_mutex) = false;
};

}  // namespace db
