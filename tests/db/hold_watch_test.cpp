#include "db/hold_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct HoldWatch : ::testing::Test {
  std::vector<std::string> lines;

  void watch(std::chrono::microseconds threshold) {
    db::watch_lock_holds(threshold, [this](const std::string& line) { lines.push_back(line); });
  }
  ~HoldWatch() override { db::watch_lock_holds(std::nullopt); }
};

void hold_for(std::chrono::milliseconds length) {
  const db::TimedHold timed;
  std::this_thread::sleep_for(length);
}

// Only holds at or over the threshold are told, each with the operation the
// thread runs: the innermost one, or none.
TEST_F(HoldWatch, TellsEachLongHoldWithItsOperation) {
  watch(200ms);
  {
    const db::HoldingOperation outer("calls.finish");
    {
      const db::HoldingOperation inner("leads.get");
      hold_for(250ms);
    }
    hold_for(0ms);  // short: not told
    hold_for(250ms);
  }
  hold_for(250ms);
  ASSERT_EQ(lines.size(), 3u);
  const char* by[] = {" ms by leads.get", " ms by calls.finish", " ms by a background task"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string prefix = "[crm] lock held ";
    ASSERT_TRUE(lines[i].starts_with(prefix));
    EXPECT_GE(std::stod(lines[i].substr(prefix.size())), 250.0);
    EXPECT_TRUE(lines[i].ends_with(by[i]));
  }
}

TEST_F(HoldWatch, StoppedTellsNothing) {
  watch(0us);
  db::watch_lock_holds(std::nullopt);
  hold_for(1ms);
  EXPECT_TRUE(lines.empty());
}

// A run goes on while its time lasts without asking who waits; once the time
// is up it goes on only while nobody waits for the lock and its longer bound
// is still ahead.
TEST(HoldTime, GoesOnPastItsTimeOnlyWhileNobodyWaitsAndItsLongerBoundIsAhead) {
  using Clock = std::chrono::steady_clock;
  const struct {
    const char* name;
    Clock::duration until;
    Clock::duration longest;
    bool others_waiting;
    bool room;
    bool asked;
  } cases[] = {
      {"time left, someone waits", 1h, 1h, true, true, false},
      {"time up, nobody waits", -1ms, 1h, false, true, true},
      {"time up, someone waits", -1ms, 1h, true, false, true},
      {"both bounds up, nobody waits", -1ms, -1ms, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto now = Clock::now();
    db::HoldTime time(now + c.until, now + c.longest);
    bool asked = false;
    EXPECT_EQ(time.room_for_another([&] {
      asked = true;
      return c.others_waiting;
    }),
              c.room);
    EXPECT_EQ(asked, c.asked);
  }
  // Without the longer bound a run ends at its time.
  db::HoldTime plain(Clock::now() - 1ms);
  EXPECT_FALSE(plain.room_for_another());
}

TEST(HoldThreshold, ReadsWholeOrDecimalMillisecondsAndNothingElse) {
  const struct {
    std::optional<std::string> text;
    std::optional<std::chrono::microseconds> threshold;
  } cases[] = {
      {"50", 50ms},
      {"0", 0us},
      {"0.5", 500us},
      {"12.25", 12250us},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"5ms", std::nullopt},
      {"abc", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {" 5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    EXPECT_EQ(db::hold_threshold(c.text), c.threshold);
  }
}

}  // namespace
