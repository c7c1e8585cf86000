/*
 * Runs queued work on a bounded set of threads that start on demand and then wait for more. A
 * work's state, changed under its own mutex, decides whether a pool thread or its owner gets it,
 * so it never runs on both. The pool's mutex guards the queue, the idle count and the stop flag,
 * and is released while work runs.
 */
#include "db/beside_threads.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace db {

void BesideWork::run_queued() {
  {
    MutexLock hold(m_mutex);
    if (m_state != State::queued) return;
    m_state = State::running;
  }
  std::exception_ptr failure;
  try {
    m_work();
  } catch (...) {
    failure = std::current_exception();
  }
  MutexLock hold(m_mutex);
  m_failure = failure;
  m_state = State::ended;
  m_ended.notify_all();
}

bool BesideWork::take_back_or_wait() {
  MutexLock hold(m_mutex);
  if (m_state == State::queued) {
    m_state = State::taken_back;
    return true;
  }
  m_ended.wait(hold.native(), [this]() CRM_REQUIRES(m_mutex) { return m_state != State::running; });
  // Handing the failure out empties it, so a second call, such as the one in ReadBeside's
  // destructor after get, does not throw it again.
  if (m_failure) std::rethrow_exception(std::exchange(m_failure, nullptr));
  return false;
}

BesideThreads::BesideThreads(std::size_t most) : m_most(std::max<std::size_t>(most, 1)) {}

BesideThreads::~BesideThreads() {
  {
    MutexLock hold(m_mutex);
    m_stopping = true;
    // Dropped work is still in the queued state, so its owner's take_back_or_wait returns true at
    // once.
    m_waiting.clear();
  }
  m_queued.notify_all();
  // Joined without the mutex, which each thread needs to see m_stopping and leave.
  for (Thread& thread : m_threads) thread.join();
}

BesideThreads& BesideThreads::shared() {
  static BesideThreads threads(std::max(std::thread::hardware_concurrency(), 2U) - 1);
  return threads;
}

bool BesideThreads::queue(std::shared_ptr<BesideWork> work) {
  MutexLock hold(m_mutex);
  if (m_stopping) return false;
  // A woken thread counts as idle until it holds the mutex again, so idle threads are weighed
  // against work already waiting: 1 idle and 1 waiting starts another.
  if (m_idle <= m_waiting.size() && m_threads.size() < m_most) {
    try {
      m_threads.emplace_back([this] { serve(); });
    } catch (const std::exception&) {       // no thread, or no memory for its start
      if (m_threads.empty()) return false;  // the threads there are will get to it
    }
  }
  m_waiting.push_back(std::move(work));
  m_queued.notify_one();
  return true;
}

std::size_t BesideThreads::started() {
  MutexLock hold(m_mutex);
  return m_threads.size();
}

void BesideThreads::serve() {
  MutexLock hold(m_mutex);
  for (;;) {
    ++m_idle;
    m_queued.wait(hold.native(), [this]() CRM_REQUIRES(m_mutex) { return m_stopping || !m_waiting.empty(); });
    --m_idle;
    if (m_stopping) return;
    std::shared_ptr<BesideWork> work = std::move(m_waiting.front());
    m_waiting.pop_front();
    hold.unlock();
    work->run_queued();
    hold.lock();
  }
}

}  // namespace db
