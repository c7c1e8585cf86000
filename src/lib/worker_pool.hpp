// A pool of blocking workers for the `crm` command. Every call may block for
// long (the database lock, or the centre's server in the routes before the
// lock), so the pool grows a thread whenever no idle worker is free, up to a
// cap, and lets idle threads go after a while. A slow call therefore never
// holds up a quick one unless the cap is reached.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace lib {

class WorkerPool {
 public:
  struct Limits {
    std::size_t max_threads = 64;
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  };

  WorkerPool();
  explicit WorkerPool(Limits limits);
  // Does not wait for running jobs: their threads finish them and then end.
  // Jobs still queued are cancelled.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker, never on the calling thread. When the job can
  // never run (no worker thread can be started and none exists, or the pool
  // is being destroyed), `cancelled` is called instead, on the thread that
  // found out. `job` must not throw; exceptions that escape it end the
  // process.
  // Thread-safe.
  void submit(std::function<void()> job, std::function<void()> cancelled);

  // Worker threads that exist now, busy or idle (for tests and diagnostics).
  std::size_t thread_count() const;

 private:
  struct State;
  static void worker_loop(std::shared_ptr<State> state);
  std::shared_ptr<State> m_state;
};

}  // namespace lib
