/*
 * Runs a std::function on a pthread whose stack size the caller picks, which std::thread offers no
 * way to ask for. The work crosses to the new thread as a heap pointer: the constructor allocates
 * it, start_with_stack hands it to pthread_create, and run_work owns it from there. m_started says
 * whether the handle is still owed a join or a detach, and a move clears it in the source.
 */
#include "db/thread.hpp"

#include <pthread.h>

#include <exception>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

namespace db {
namespace {

static_assert(std::is_same_v<pthread_t, unsigned long>, "pthread_t is kept as unsigned long");

void* run_work(void* raw) {
  const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(raw));
  (*work)();
  return nullptr;
}

// Gives pthread's error number, 0 once the thread runs `work`.
int start_with_stack(pthread_t& handle, std::function<void()>* work, std::size_t stack_bytes) {
  pthread_attr_t attributes;
  if (const int rc = pthread_attr_init(&attributes); rc != 0) return rc;
  int rc = pthread_attr_setstacksize(&attributes, stack_bytes);
  if (rc == 0) rc = pthread_create(&handle, &attributes, &run_work, work);
  pthread_attr_destroy(&attributes);
  return rc;
}

}  // namespace

Thread::Thread(std::function<void()> work, std::size_t stack_bytes) {
  auto* owned = new std::function<void()>(std::move(work));
  pthread_t handle{};
  // run_work frees the work on the new thread, so it is freed here only when that thread never
  // started.
  if (const int rc = start_with_stack(handle, owned, stack_bytes); rc != 0) {
    delete owned;
    throw std::system_error(rc, std::generic_category(), "the thread could not be started");
  }
  m_handle = handle;
  m_started = true;
}

Thread::Thread(Thread&& other) noexcept
    : m_handle(std::exchange(other.m_handle, 0)), m_started(std::exchange(other.m_started, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  // Overwriting a handle still owed a join or a detach would lose its thread, so the process ends,
  // as with std::thread.
  if (m_started) std::terminate();
  m_handle = std::exchange(other.m_handle, 0);
  m_started = std::exchange(other.m_started, false);
  return *this;
}

Thread::~Thread() {
  if (m_started) std::terminate();
}

void Thread::join() {
  if (!m_started) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  pthread_join(m_handle, nullptr);
  m_started = false;
}

void Thread::detach() {
  if (!m_started) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  pthread_detach(m_handle);
  m_started = false;
}

}  // namespace db
