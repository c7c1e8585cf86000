// One caller's turns shared by its sessions, by the worker time each has used.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/session_turns.hpp"
#include "lib/turn_queue.hpp"

namespace {

using namespace std::chrono_literals;
using Turns = lib::SessionTurns<std::string>;

// An item "session:n", and what its connection's last request took (none
// for a connection's first).
struct Pushed {
  std::string item;
  std::optional<lib::TurnCost> cost;
};

void push(Turns& turns, const std::vector<Pushed>& items) {
  for (const Pushed& p : items) turns.push(p.item.substr(0, p.item.find(':')), p.item, p.cost, false);
}

std::vector<std::string> take_all(Turns& turns) {
  std::vector<std::string> taken;
  while (auto turn = turns.take(true)) taken.push_back(turn->item);
  return taken;
}

// Takes the next item and ends it at once, as having cost `spent`.
std::string run(Turns& turns, lib::TurnCost spent) {
  auto turn = turns.take(true);
  if (!turn) return {};
  turns.finished(turn->item.substr(0, turn->item.find(':')), turn->charged, spent);
  return turn->item;
}

// With nothing finished yet, the sessions take turns by what their
// connections last cost: a session asking little goes before the requests
// queued before it, and one's second request waits for the others' first.
TEST(SessionTurns, SessionsTakeTurnsByTheTimeTheirRequestsCost) {
  const struct {
    const char* name;
    std::vector<Pushed> pushed;
    std::vector<std::string> taken;
  } cases[] = {
      {"one session keeps its order", {{"a:1", {}}, {"a:2", {}}, {"a:3", {}}}, {"a:1", "a:2", "a:3"}},
      {"new connections of new sessions in the order they came",
       {{"x:1", {}}, {"y:1", {}}, {"z:1", {}}},
       {"x:1", "y:1", "z:1"}},
      {"one session's many and another's one, costs unknown",
       {{"a:1", {}}, {"a:2", {}}, {"a:3", {}}, {"b:1", {}}},
       {"a:1", "b:1", "a:2", "a:3"}},
      {"a window known to ask little before the new connections' lists",
       {{"s1:1", {}}, {"s2:1", {}}, {"s3:1", {}}, {"w:1", 1ms}},
       {"w:1", "s1:1", "s2:1", "s3:1"}},
      {"equal costs go round by session",
       {{"a:1", 2ms}, {"a:2", 2ms}, {"b:1", 2ms}, {"b:2", 2ms}},
       {"a:1", "b:1", "a:2", "b:2"}},
      {"a cheap session takes several turns before a dear one's next",
       {{"a:1", 10ms}, {"a:2", 10ms}, {"b:1", 1ms}, {"b:2", 1ms}, {"b:3", 1ms}},
       {"b:1", "b:2", "b:3", "a:1", "a:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turns turns;
    push(turns, c.pushed);
    EXPECT_EQ(turns.waiting(), c.pushed.size());
    EXPECT_EQ(take_all(turns), c.taken);
    EXPECT_EQ(turns.waiting(), 0u);
  }
}

// What a request really cost is charged when it ends: a session whose list
// took long waits behind a new connection, which is taken to cost as much
// as the dearest request so far and no more.
TEST(SessionTurns, ARequestsRealCostCountsOnceItEnds) {
  Turns turns;
  push(turns, {{"a:1", {}}});
  ASSERT_EQ(run(turns, 50ms), "a:1");
  push(turns, {{"a:2", 50ms}, {"c:1", {}}, {"w:1", 1ms}});
  EXPECT_EQ(take_all(turns), (std::vector<std::string>{"w:1", "c:1", "a:2"}));
}

// Idling earns no credit: a session that comes back starts level with the
// time already given out, so it does not take every turn until it has used
// as much as a session that kept working.
TEST(SessionTurns, ASessionComingBackStartsLevelWithTheTimeGivenOut) {
  Turns turns;
  push(turns, {{"a:1", 10ms}});
  ASSERT_EQ(run(turns, 10ms), "a:1");
  push(turns, {{"a:2", 10ms}});
  ASSERT_EQ(run(turns, 10ms), "a:2");
  push(turns, {{"a:3", 10ms}});
  ASSERT_EQ(run(turns, 10ms), "a:3");
  push(turns, {{"a:4", 10ms}, {"b:1", 10ms}, {"b:2", 10ms}, {"b:3", 10ms}});
  EXPECT_EQ(take_all(turns), (std::vector<std::string>{"b:1", "a:4", "b:2", "b:3"}));
}

// A caller's sessions share its share of the workers: however many sessions
// wait, no more than `per_caller` of the caller's items are started, and the
// session that has none started goes next when one ends.
TEST(SessionTurns, ACallersSessionsShareItsShare) {
  lib::TurnQueue<std::string> queue(2);
  for (const char* item : {"s1:1", "s1:2", "s1:3", "s2:1"}) {
    const std::string session(item, 2);
    queue.push("account", session, item, std::nullopt);
  }
  queue.push("other", "o", "o:1", std::nullopt);
  std::vector<std::string> taken;
  std::vector<lib::TurnCost> charged;
  while (auto turn = queue.take()) {
    taken.push_back(turn->item);
    charged.push_back(turn->charged);
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"s1:1", "o:1", "s2:1"}));
  EXPECT_EQ(queue.waiting(), 2u);
  queue.finished("account", "s2", charged[2], 1ms);
  EXPECT_EQ(queue.take()->item, "s1:2");
  EXPECT_FALSE(queue.take());
}

// While answers that may be large must wait, only the items known to answer
// small are taken, of any caller or session; the others keep their places
// and go in their turns once allowed again.
TEST(SessionTurns, ItemsThatMayAnswerLargeWaitWhileNotAllowed) {
  lib::TurnQueue<std::string> queue(4);
  queue.push("account", "list", "list:1", std::nullopt, true);
  queue.push("account", "window", "window:1", std::chrono::microseconds(50), false);
  queue.push("other", "o", "o:1", std::nullopt, true);
  queue.push("other", "o", "o:2", std::chrono::microseconds(50), false);
  EXPECT_EQ(queue.startable(true), 4u);
  EXPECT_EQ(queue.startable(false), 2u);
  std::vector<std::string> small;
  while (auto turn = queue.take(false)) small.push_back(turn->item);
  EXPECT_EQ(small, (std::vector<std::string>{"window:1", "o:2"}));  // o:2 past its session's list
  EXPECT_EQ(queue.waiting(), 2u);
  std::vector<std::string> large;
  while (auto turn = queue.take(true)) large.push_back(turn->item);
  EXPECT_EQ(large, (std::vector<std::string>{"list:1", "o:1"}));
}

}  // namespace
