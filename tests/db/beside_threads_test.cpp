#include "db/beside_threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A gate the works wait at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;

  void pass() {
    std::unique_lock hold(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(hold, [this] { return open; });
  }
  // Waits (with a generous deadline) until `n` works are at the gate.
  bool reached_by(int n) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, 60s, [&] { return waiting >= n; });
  }
  void let_through() {
    std::lock_guard hold(mutex);
    open = true;
    changed.notify_all();
  }
};

// Thirty works on three threads: no more than three ever run on them at once,
// and three callers then get every work done once, by a thread or taken back
// and run by the caller itself.
TEST(BesideThreads, RunAtMostTheirNumberAtOnceForEveryCaller) {
  db::BesideThreads threads(3);
  Gate gate;
  std::atomic<int> running{0}, most{0}, done{0};
  const auto work = [&] {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    gate.pass();
    --running;
    ++done;
  };
  std::vector<std::shared_ptr<db::BesideWork>> queued;
  for (int i = 0; i < 30; ++i) {
    queued.push_back(std::make_shared<db::BesideWork>(work));
    ASSERT_TRUE(threads.queue(queued.back()));
  }
  ASSERT_TRUE(gate.reached_by(3));
  EXPECT_EQ(threads.started(), 3u);
  gate.let_through();
  std::vector<std::future<void>> callers;
  for (int c = 0; c < 3; ++c)
    callers.push_back(std::async(std::launch::async, [&, c] {
      for (int i = c * 10; i < c * 10 + 10; ++i)
        if (queued[static_cast<std::size_t>(i)]->take_back_or_wait()) ++done;
    }));
  for (auto& caller : callers) caller.get();
  EXPECT_EQ(done.load(), 30);
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(threads.started(), 3u);
}

// A work still waiting for a thread is its owner's to run at once: the owner
// never waits behind the threads' other work, and the work never runs twice.
TEST(BesideThreads, AWaitingWorkIsTakenBackByItsOwner) {
  db::BesideThreads threads(1);
  Gate gate;
  auto busy = std::make_shared<db::BesideWork>([&] { gate.pass(); });
  ASSERT_TRUE(threads.queue(busy));
  ASSERT_TRUE(gate.reached_by(1));
  int ran = 0;
  auto waiting = std::make_shared<db::BesideWork>([&] { ++ran; });
  ASSERT_TRUE(threads.queue(waiting));
  EXPECT_TRUE(waiting->take_back_or_wait());
  gate.let_through();
  EXPECT_FALSE(busy->take_back_or_wait());
  // The thread, free again, meets the taken-back work before the next one
  // and passes it by.
  Gate next;
  auto after = std::make_shared<db::BesideWork>([&] { next.pass(); });
  ASSERT_TRUE(threads.queue(after));
  ASSERT_TRUE(next.reached_by(1));
  next.let_through();
  EXPECT_FALSE(after->take_back_or_wait());
  EXPECT_EQ(ran, 0);
}

TEST(BesideThreads, AFailureOnAThreadReachesTheOwner) {
  db::BesideThreads threads(1);
  Gate gate;
  auto failing = std::make_shared<db::BesideWork>([&] {
    gate.pass();
    throw std::runtime_error("broken read");
  });
  ASSERT_TRUE(threads.queue(failing));
  ASSERT_TRUE(gate.reached_by(1));
  gate.let_through();
  EXPECT_THROW(failing->take_back_or_wait(), std::runtime_error);
}

TEST(BesideThreads, TheProgramsThreadsAreTheCoresLessOne) {
  const unsigned cores = std::thread::hardware_concurrency();
  EXPECT_EQ(db::BesideThreads::shared().most(), std::max(cores, 2U) - 1);
}

}  // namespace
