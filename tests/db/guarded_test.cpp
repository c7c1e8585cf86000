#include "db/guarded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A long run of work pauses between its holds only while someone waits, so
// the count must see a thread from its ask until it holds the lock, and no
// longer.
TEST(Guarded, CountsAThreadAsWaitingFromItsAskUntilItHoldsTheLock) {
  db::Guarded<int> guarded(0);
  auto held = guarded.lock();
  EXPECT_FALSE(guarded.others_waiting());

  std::thread asker([&guarded] {
    auto lock = guarded.lock();
    *lock = 1;
  });
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!guarded.others_waiting() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(guarded.others_waiting());

  held.unlock();
  asker.join();
  EXPECT_FALSE(guarded.others_waiting());
  EXPECT_EQ(*guarded.lock(), 1);
}

}  // namespace
