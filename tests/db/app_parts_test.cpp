// The state a domain above db keeps with the App.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "db/app.hpp"

namespace {

struct Counter {
  int value = 0;
};
struct Label {
  std::string text = "unset";
};

TEST(AppParts, EachAppHoldsOnePartOfEachType) {
  db::App first{"", nullptr};
  db::App second{"", nullptr};
  first.parts.get<Counter>().value = 7;
  first.parts.get<Label>().text = "first";

  EXPECT_EQ(first.parts.get<Counter>().value, 7);
  EXPECT_EQ(&first.parts.get<Counter>(), &first.parts.get<Counter>());
  EXPECT_EQ(first.parts.get<Label>().text, "first");
  // Another App starts with parts of its own, made fresh.
  EXPECT_EQ(second.parts.get<Counter>().value, 0);
  EXPECT_EQ(second.parts.get<Label>().text, "unset");
  EXPECT_NE(&first.parts.get<Counter>(), &second.parts.get<Counter>());
}

// Threads that ask for a part at the same moment, before anyone has made it,
// all get the one the App keeps.
TEST(AppParts, ThreadsAskingAtOnceShareOnePart) {
  db::App app{"", nullptr};
  constexpr int kThreads = 8;
  std::vector<const Counter*> seen(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      seen[static_cast<std::size_t>(i)] = &app.parts.get<Counter>();
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<const Counter*>(seen.begin(), seen.end()).size(), 1u);
}

}  // namespace
