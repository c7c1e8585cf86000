#include "lib/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <system_error>
#include <utility>

#include "db/thread.hpp"
#include "db/thread_safety.hpp"

namespace lib {

struct WorkerPool::State {
  struct Job {
    std::function<void()> run;
    std::function<void()> cancelled;
  };

  explicit State(Limits l) : limits(l) {}

  const Limits limits;
  mutable db::Mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue CRM_GUARDED_BY(mutex);
  std::size_t threads CRM_GUARDED_BY(mutex) = 0;
  std::size_t idle CRM_GUARDED_BY(mutex) = 0;
  bool stopping CRM_GUARDED_BY(mutex) = false;
};

WorkerPool::WorkerPool() : WorkerPool(Limits{}) {}

WorkerPool::WorkerPool(Limits limits) : m_state(std::make_shared<State>(limits)) {}

WorkerPool::~WorkerPool() {
  std::deque<State::Job> dropped;
  {
    db::MutexLock lock(m_state->mutex);
    m_state->stopping = true;
    dropped.swap(m_state->queue);
  }
  m_state->wake.notify_all();
  for (auto& job : dropped)
    if (job.cancelled) job.cancelled();
}

std::size_t WorkerPool::thread_count() const {
  db::MutexLock lock(m_state->mutex);
  return m_state->threads;
}

// The worker's loop holds the state by a shared pointer of its own, so the
// pool may be destroyed (or the process may be ending) while a job runs.
void WorkerPool::worker_loop(std::shared_ptr<State> state) {
  db::MutexLock lock(state->mutex);
  for (;;) {
    while (state->queue.empty() && !state->stopping) {
      ++state->idle;
      const bool woke =
          state->wake.wait_for(lock.native(), state->limits.idle_timeout,
                               [&]() CRM_REQUIRES(state->mutex) { return !state->queue.empty() || state->stopping; });
      --state->idle;
      if (!woke) break;
    }
    if (state->queue.empty()) {
      --state->threads;
      return;
    }
    auto job = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    job.run();
    lock.lock();
  }
}

void WorkerPool::submit(std::function<void()> job, std::function<void()> cancelled) {
  db::MutexLock lock(m_state->mutex);
  if (m_state->stopping) {
    lock.unlock();
    if (cancelled) cancelled();
    return;
  }
  m_state->queue.push_back({std::move(job), std::move(cancelled)});
  // An idle worker for every queued job: wake one. Otherwise grow.
  if (m_state->idle >= m_state->queue.size() || m_state->threads >= m_state->limits.max_threads) {
    m_state->wake.notify_one();
    return;
  }
  ++m_state->threads;
  try {
    db::Thread([state = m_state] { worker_loop(state); }).detach();
  } catch (const std::exception&) {  // no thread, or no memory for its start
    --m_state->threads;
    // Another worker will take the job when it is free; with none at all, it
    // can never run.
    if (m_state->threads > 0) return;
    auto lost = std::move(m_state->queue.back());
    m_state->queue.pop_back();
    lock.unlock();
    if (lost.cancelled) lost.cancelled();
  }
}

}  // namespace lib
