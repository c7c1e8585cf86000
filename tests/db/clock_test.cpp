/*
 * Checks that the clock helpers turn seconds since 1970 into UTC text and back, and place an
 * instant in the centre's local day. The formatting, parsing, day and division tests are tables of
 * inputs with their expected results, each row traced so that a failure shows which one broke. The
 * offset test fixes the clock that the helpers share, so its results are exact; the system clock
 * test needs that clock to be free again.
 */
#include "db/clock.hpp"
#include "support/workspace.hpp"

namespace {

// Fixes the shared clock for one scope. The destructor frees it even when a check leaves the test
// early, so no later test sees the fixed time. Keep it in a named variable: a temporary would free
// the clock at the end of its own statement.
struct FixedClock {
  explicit FixedClock(std::int64_t at) { db::fix_clock(at); }
  ~FixedClock() { db::fix_clock(std::nullopt); }
};

TEST(Instants, FormatAsTwentyCharactersOfUtc) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1796730780, "2026-12-08T11:53:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {-62135596801, "0001-01-01T00:00:00Z"},  // clamped
      {253402300799, "9999-12-31T23:59:59Z"},
      {std::numeric_limits<std::int64_t>::max(), "9999-12-31T23:59:59Z"},
      {std::numeric_limits<std::int64_t>::min(), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(db::format_instant(c.seconds), c.text);
  }
}

// A fraction is dropped, and an offset is taken off to reach UTC: 16:53 at +05:00 is 11:53Z.
TEST(Instants, ParseRfc3339OrNothing) {
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"2026-12-08T11:53:00Z", 1796730780},
      {"2026-12-08t11:53:00z", 1796730780},
      {"2026-12-08T11:53:00.987Z", 1796730780},
      {"2026-12-08T16:53:00+05:00", 1796730780},
      {"2026-12-08T10:53:00-01:00", 1796730780},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2026-12-08T11:53Z", std::nullopt},
      {"2026-12-08 11:53:00Z", std::nullopt},
      {"2026-12-08T11:53:00", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-08T24:00:00Z", std::nullopt},
      {"2026-12-08T11:53:00.Z", std::nullopt},
      {"2026-12-08T11:53:00Zjunk", std::nullopt},
      {"0000-12-31T23:59:59Z", std::nullopt},
      {"", std::nullopt},
      // The written form at its edges, and texts of its length that are not it.
      {"0001-01-01T00:00:00Z", -62135596800},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"1969-12-31T23:59:59Z", -1},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-00-10T00:00:00Z", std::nullopt},
      {"2026-12-00T00:00:00Z", std::nullopt},
      {"2026-12-08T11:60:00Z", std::nullopt},
      {"2026-12-08T11:53:60Z", std::nullopt},
      {"2026-12-08T11:5a:00Z", std::nullopt},
      {"2026-12-08T11:53:00X", std::nullopt},
      {"2026-12-08T11:53:00.", std::nullopt},
      {"+026-12-08T11:53:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(db::parse_instant(c.text), c.seconds);
  }
}

TEST(Clock, OffsetsCountPlainSecondsAndClamp) {
  FixedClock clock(1796730780);
  EXPECT_EQ(db::now_iso(), "2026-12-08T11:53:00Z");
  EXPECT_EQ(db::days_ago(1), "2026-12-07T11:53:00Z");
  EXPECT_EQ(db::days_ago(-1), "2026-12-09T11:53:00Z");
  EXPECT_EQ(db::minutes_from_now(90), "2026-12-08T13:23:00Z");
  EXPECT_EQ(db::seconds_from_now(-60), "2026-12-08T11:52:00Z");
  // The extreme counts would overflow 64 bits once turned into seconds, so they must end at the
  // first or last instant that can be written. Going back by the minimum means going forward,
  // which gives year 9999.
  EXPECT_EQ(db::minutes_from_now(std::numeric_limits<std::int64_t>::max()), "9999-12-31T23:59:59Z");
  EXPECT_EQ(db::minutes_from_now(std::numeric_limits<std::int64_t>::min()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(db::days_ago(std::numeric_limits<std::int64_t>::min()), "9999-12-31T23:59:59Z");
  EXPECT_EQ(db::days_ago(std::numeric_limits<std::int64_t>::max()), "0001-01-01T00:00:00Z");
}

TEST(Clock, SystemClockGivesTheTwentyCharacterForm) {
  const std::string now = db::now_iso();
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
  // A time that did not parse would make value() throw, which fails the test.
  EXPECT_EQ(db::format_instant(db::parse_instant(now).value()), now);
}

// The day is the floor of (instant + 18000) / 86400, and the second is what remains. For 68399 the
// sum is 86399, the last second of day 0; 68400 gives 86400, which starts day 1.
TEST(CentreDay, TurnsAtTheCentresMidnight) {
  // The centre's clock runs five hours ahead of UTC: its first midnight after
  // 1970-01-01T00:00:00Z local is at 1970-01-01T19:00:00Z.
  const struct {
    std::int64_t instant;
    std::int64_t day;
    std::int64_t second;
  } cases[] = {{0, 0, 18000}, {-18000, 0, 0},          {-18001, -1, 86399},   {68399, 0, 86399},
               {68400, 1, 0}, {-86400 - 18000, -1, 0}, {1796929200, 20798, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instant);
    EXPECT_EQ(db::centre_day(c.instant), c.day);
    EXPECT_EQ(db::centre_second_of_day(c.instant), c.second);
    EXPECT_EQ(db::centre_day_start(c.day) + c.second, c.instant);
  }
}

// Plain C++ division cuts towards zero, so -7 / 2 would give -3 where -4 is expected. The -1 /
// 86400 row is the case that puts the second before 1970 in day -1 and not in day 0.
TEST(FloorDiv, RoundsTowardsNegativeInfinity) {
  const struct {
    std::int64_t a, b, quotient;
  } cases[] = {{7, 2, 3}, {-7, 2, -4}, {7, -2, -4}, {-7, -2, 3}, {-8, 2, -4}, {0, 5, 0}, {-1, 86400, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " / " + std::to_string(c.b));
    EXPECT_EQ(db::floor_div(c.a, c.b), c.quotient);
  }
}

}  // namespace
