// A thread whose stack is sized here rather than by the process's stack limit.
//
// Every std::thread reserves the stack limit's 8 MiB of address space, and the
// engine runs dozens (the bridge's workers, the readers beside the lock): over
// half a gigabyte of address space that no thread ever touched, which an
// address-space cap met long before memory was short. The engine's work never
// nests deep (argument nesting is bounded at 256, SQLite keeps its own parse
// stacks on the heap), so its threads run on kThreadStackBytes.
#pragma once

#include <cstddef>
#include <functional>

namespace db {

inline constexpr std::size_t kThreadStackBytes = std::size_t{1} << 20;

class Thread {
 public:
  Thread() = default;
  // Starts `work` on a new thread with a stack of `stack_bytes`. A throw
  // from `work` is the same fault as from a std::thread's: it ends the
  // process. Throws std::system_error when no thread can start, and
  // std::bad_alloc without memory for its start, as std::thread does.
  explicit Thread(std::function<void()> work, std::size_t stack_bytes = kThreadStackBytes);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // A thread still joinable here is a fault, as for std::thread: the process ends.
  ~Thread();

  bool joinable() const { return m_started; }
  void join();
  void detach();

 private:
  unsigned long m_handle = 0;  // the pthread_t
  bool m_started = false;
};

}  // namespace db
