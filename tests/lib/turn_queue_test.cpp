// The line of requests waiting for the bridge's workers, taken by caller in turn.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/turn_queue.hpp"

namespace {

using Queue = lib::TurnQueue<std::string>;

// Takes what may start now, marking none finished.
std::vector<std::string> take_all(Queue& queue) {
  std::vector<std::string> taken;
  while (const auto turn = queue.take()) taken.push_back(turn->item);
  return taken;
}

// Items are "caller:n", each caller in one session; `push` a list of them in
// that order.
void push(Queue& queue, const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    const std::string caller = item.substr(0, item.find(':'));
    queue.push(caller, caller, item, std::nullopt);
  }
}

// An item of the caller's one session is done.
void finish(Queue& queue, const std::string& caller) { queue.finished(caller, caller, {}, {}); }

// Whoever queued first, callers take turns one item each; within one caller
// its items keep the order they came in.
TEST(TurnQueue, CallersTakeTurnsAndEachKeepsItsOrder) {
  const struct {
    const char* name;
    std::vector<std::string> pushed;
    std::vector<std::string> taken;
  } cases[] = {
      {"one caller", {"a:1", "a:2", "a:3"}, {"a:1", "a:2", "a:3"}},
      {"another after many", {"a:1", "a:2", "a:3", "a:4", "a:5", "b:1"}, {"a:1", "b:1", "a:2", "a:3", "a:4", "a:5"}},
      {"three callers", {"a:1", "a:2", "a:3", "b:1", "b:2", "c:1"}, {"a:1", "b:1", "c:1", "a:2", "b:2", "a:3"}},
      {"nobody's is a caller too", {":1", ":2", "a:1"}, {":1", "a:1", ":2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue queue(100);
    push(queue, c.pushed);
    EXPECT_EQ(queue.startable(), c.pushed.size());
    EXPECT_EQ(take_all(queue), c.taken);
    EXPECT_EQ(queue.waiting(), 0u);
  }
}

// A caller never has more than its share started: the rest of its items wait
// for one of those to finish, while another caller's item is taken at once.
TEST(TurnQueue, ACallerStartsNoMoreThanItsShare) {
  Queue queue(2);
  push(queue, {"a:1", "a:2", "a:3", "a:4"});
  EXPECT_EQ(take_all(queue), (std::vector<std::string>{"a:1", "a:2"}));
  EXPECT_EQ(queue.waiting(), 2u);
  EXPECT_EQ(queue.startable(), 0u);

  push(queue, {"b:1"});
  EXPECT_EQ(queue.startable(), 1u);
  EXPECT_EQ(take_all(queue), (std::vector<std::string>{"b:1"}));

  finish(queue, "b");  // another caller's end frees nothing of a's share
  EXPECT_FALSE(queue.take());
  finish(queue, "a");
  EXPECT_EQ(queue.startable(), 1u);
  EXPECT_EQ(take_all(queue), (std::vector<std::string>{"a:3"}));
  finish(queue, "a");
  finish(queue, "a");
  EXPECT_EQ(queue.startable(), 1u);
  EXPECT_EQ(take_all(queue), (std::vector<std::string>{"a:4"}));
  EXPECT_EQ(queue.waiting(), 0u);
}

// Once a caller's items are all done it starts afresh with its whole share;
// an end reported twice, or for a caller with nothing started, gives it no
// more than that.
TEST(TurnQueue, ACallerDoneStartsAfreshWithItsShare) {
  Queue queue(1);
  push(queue, {"a:1"});
  ASSERT_EQ(queue.take()->item, "a:1");
  finish(queue, "a");
  finish(queue, "a");
  finish(queue, "nobody");
  push(queue, {"a:2", "a:3"});
  EXPECT_EQ(take_all(queue), (std::vector<std::string>{"a:2"}));
}

}  // namespace
