// Waiting for a state that another thread or process brings about.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace test {

// Long enough that only a state that never comes runs out of it, even on a
// busy two-core machine.
inline constexpr std::chrono::seconds kGenerousDeadline{30};

// Asks `reached` again and again until it answers true, and then answers true;
// answers false once `deadline` has passed without it. Callers assert on the
// answer, so a state that never comes fails the test instead of hanging it.
// `pause` between two asks keeps a costly question (a call to the bridge)
// from crowding out the work it waits for.
inline bool wait_until(const std::function<bool()>& reached,
                       std::chrono::steady_clock::duration deadline = kGenerousDeadline,
                       std::chrono::steady_clock::duration pause = std::chrono::milliseconds(2)) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

// The database lock's mutex is not fair: a test that takes the lock back to
// back, as no window does, can keep a long job out between its holds for
// good (a thread that lets go and asks again at once takes the lock before
// the woken waiter runs). Such a loop calls this before each of its holds: it
// lets whoever waits for `lock` have it first, or stops once `done`.
template <class GuardedLock>
void let_waiting_holders_in(const GuardedLock& lock, const std::atomic<bool>& done) {
  while (lock.others_waiting() && !done) std::this_thread::yield();
}

// Runs `call` on a thread of its own while the caller holds a lock in `held`,
// and answers what it answered; answers nothing when it did not answer within
// the deadline (it waited for the lock), letting `held` go so that it can end.
template <class Held, class Call>
auto answer_while_held(Held& held, Call call) -> std::optional<decltype(call())> {
  auto answer = std::async(std::launch::async, std::move(call));
  if (answer.wait_for(kGenerousDeadline) == std::future_status::ready) return answer.get();
  held.unlock();
  (void)answer.get();
  return std::nullopt;
}

}  // namespace test
