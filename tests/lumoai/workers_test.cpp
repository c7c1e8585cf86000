/*
 * Checks that background jobs run one to a key and four at once, and that a key is freed when its
 * body ends, by return or by exception. Bodies wait on a promise the test holds, so the number
 * running is known while more are asked for. The keys belong to the process, so each test waits
 * for its own to be free before it ends.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lumoai/lumoai.hpp"
#include "support/wait.hpp"

namespace lumoai {
namespace {

void wait_until_free(const std::string& key) {
  ASSERT_TRUE(test::wait_until([&] { return !ai_worker_running(key); })) << key;
}

TEST(AiWorkers, OnePerKeyAndAtMostFourAtOnce) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> ran{0};
  const auto waiting = [&] {
    open.wait();
    ++ran;
  };
  EXPECT_EQ(start_ai_worker("review:1", waiting), WorkerStart::started);
  EXPECT_EQ(start_ai_worker("review:1", waiting), WorkerStart::already_running);
  for (const char* key : {"review:2", "review:3", "coach:a"})
    EXPECT_EQ(start_ai_worker(key, waiting), WorkerStart::started);
  // Jobs of both prefixes count towards the one limit, and a refused key is not left marked as
  // running.
  EXPECT_EQ(start_ai_worker("review:5", waiting), WorkerStart::too_many);
  EXPECT_FALSE(ai_worker_running("review:5"));

  gate.set_value();
  for (const char* key : {"review:1", "review:2", "review:3", "coach:a"}) wait_until_free(key);
  EXPECT_EQ(ran.load(), 4);

  // A finished worker's key may start again.
  std::promise<void> done;
  EXPECT_EQ(start_ai_worker("review:1", [&] { done.set_value(); }), WorkerStart::started);
  // The body signals before its worker lets go of the key, so the key needs a wait of its own.
  done.get_future().wait();
  wait_until_free("review:1");
}

TEST(AiWorkers, AFailingBodyStillFreesItsKey) {
  EXPECT_EQ(start_ai_worker("review:9", [] { throw std::runtime_error("centre gone"); }), WorkerStart::started);
  wait_until_free("review:9");
  std::promise<void> done;
  EXPECT_EQ(start_ai_worker("review:9", [&] { done.set_value(); }), WorkerStart::started);
  done.get_future().wait();
  wait_until_free("review:9");
}

}  // namespace
}  // namespace lumoai
