#include "db/guarded.hpp"

#include "support/wait.hpp"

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
  EXPECT_TRUE(test::wait_until([&guarded] { return guarded.others_waiting(); }));

  held.unlock();
  asker.join();
  EXPECT_FALSE(guarded.others_waiting());
  EXPECT_EQ(*guarded.lock(), 1);
}

}  // namespace
