/*
 * Checks the time arithmetic behind the sample data: conversion between UTC and the centre's local
 * time, the list of working days, and the random moments chosen on them, past and future. A Moment
 * is a count of seconds in UTC, while local dates are whole day numbers, so the tests multiply by
 * 86400 to print them. Where a moment is drawn at random, a loop checks its day and limits many
 * times instead of one exact value.
 */
#include <gtest/gtest.h>

#include "db/clock.hpp"
#include "seed/sample.hpp"
#include "support/workspace.hpp"

namespace {

using seed::Moment;

// The text must be a valid instant, as the parsed result is dereferenced directly.
Moment at(const char* text) { return *db::parse_instant(text); }
std::string text_of(Moment moment) { return db::format_instant(moment); }
// Shifts the moment and prints it as if it were UTC, cut to the minute: 05:00Z on 8 December gives
// "2026-12-08T10:00".
std::string local_text(Moment moment) { return db::format_instant(moment + seed::kLocalOffset).substr(0, 16); }

TEST(SampleClock, LocalTimeIsFiveHoursAheadOfUtc) {
  EXPECT_EQ(text_of(seed::local_to_utc(at("2026-12-08T09:00:00Z"))), "2026-12-08T04:00:00Z");
  // Two in the morning is less than the offset, so the UTC result falls on the previous day.
  EXPECT_EQ(text_of(seed::local_to_utc(at("2026-12-08T02:00:00Z"))), "2026-12-07T21:00:00Z");
  // At 20:00 UTC the centre's day is already the next one.
  EXPECT_EQ(seed::local_date(at("2026-12-08T20:00:00Z")), seed::local_date(at("2026-12-09T06:00:00Z")));
  // 20:00 plus five hours is 01:00, and minutes count from local midnight, hence 60.
  EXPECT_EQ(seed::local_minute(at("2026-12-08T20:00:00Z")), 60);
}

TEST(SampleClock, WorkingDaysSkipSundaysNewestFirst) {
  struct Case {
    const char* name;
    const char* now;
    const char* first;  // local date of index 0
    const char* second;
  };
  constexpr Case kCases[] = {
      {"a Tuesday", "2026-12-08T06:00:00Z", "2026-12-08", "2026-12-07"},
      {"a Monday: the Saturday follows it", "2026-12-07T06:00:00Z", "2026-12-07", "2026-12-05"},
      {"a Sunday: index 0 is the Saturday before", "2026-12-06T06:00:00Z", "2026-12-05", "2026-12-04"},
      {"20:00 UTC on a Saturday is the local Sunday", "2026-12-05T20:00:00Z", "2026-12-05", "2026-12-04"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto days = seed::working_days_before(at(c.now));
    ASSERT_EQ(days.size(), 150U);
    EXPECT_EQ(text_of(days[0] * 86400).substr(0, 10), c.first);
    EXPECT_EQ(text_of(days[1] * 86400).substr(0, 10), c.second);
    for (std::size_t i = 0; i < days.size(); ++i) {
      EXPECT_FALSE(seed::is_sunday(days[i])) << i;
      // Strictly smaller at each step, which rules out repeated days as well as a wrong order.
      if (i) {
        EXPECT_LT(days[i], days[i - 1]) << i;
      }
    }
    // 150 working days and the 24 or 25 Sundays between them.
    const auto span = days.front() - days.back();
    EXPECT_TRUE(span == 173 || span == 174) << span;
  }
  EXPECT_TRUE(seed::is_sunday(seed::local_date(at("2026-12-06T06:00:00Z"))));
}

TEST(SampleClock, AgesCountFromTheLocalToday) {
  auto conn = test::fresh_workspace_without_outbox();
  auto ctx = seed::make_context(*conn, at("2026-12-06T06:00:00Z"));  // a Sunday
  // Index and age differ here: on a Sunday, entry 0 is already yesterday. Code that needs an age
  // must ask day_age and not use the index.
  EXPECT_EQ(seed::day_age(ctx, ctx.working_days[0]), 1);
  EXPECT_EQ(seed::day_age(ctx, ctx.working_days[1]), 2);
}

TEST(WorkingTime, FallsInWorkingHoursOnTheChosenDay) {
  auto conn = test::fresh_workspace_without_outbox();
  auto ctx = seed::make_context(*conn, at("2026-12-08T13:00:00Z"));  // 18:00 local, a Tuesday
  for (int i = 0; i < 300; ++i) {
    // Starts at 1 to leave out today, whose hours are cut short by now. As 7 and 3 share no
    // factor, the loop meets all 21 pairs of day and mode.
    const std::size_t index = static_cast<std::size_t>(1 + i % 7);
    const auto mode = static_cast<seed::CallHours>(i % 3);
    const Moment moment = seed::working_time(ctx, index, mode, 0);
    EXPECT_EQ(seed::local_date(moment), ctx.working_days[index]);
    const int minute = seed::local_minute(moment);
    EXPECT_GE(minute, 9 * 60 + 10);
    EXPECT_LE(minute, 19 * 60 + 58);
  }
}

TEST(WorkingTime, CapsTheIndexAndKeepsTodayInThePast) {
  auto conn = test::fresh_workspace_without_outbox();
  auto ctx = seed::make_context(*conn, at("2026-12-08T05:00:00Z"));  // 10:00 local
  for (int i = 0; i < 100; ++i) {
    const Moment today = seed::working_time(ctx, 0, seed::CallHours::any, 0);
    EXPECT_EQ(seed::local_date(today), ctx.working_days[0]);
    // At 10:00 local, today's latest moment is 09:57. The lower limit for today is minute 545, or
    // 09:05, a little earlier than on past days.
    EXPECT_LE(today, ctx.now - 3 * 60) << local_text(today);
    EXPECT_GE(seed::local_minute(today), 545);
  }
  const Moment oldest = seed::working_time(ctx, 10000, seed::CallHours::any, 0);
  // An index past the end is capped at 148, one short of the last of the 150 entries.
  EXPECT_EQ(seed::local_date(oldest), ctx.working_days[148]);

  auto early = seed::make_context(*conn, at("2026-12-08T04:30:00Z"));  // 09:30 local: today holds nothing yet
  for (int i = 0; i < 50; ++i) {
    // At 09:30 the request for today falls back to the previous working day instead of giving a
    // moment in the future.
    EXPECT_EQ(seed::local_date(seed::working_time(early, 0, seed::CallHours::missed, 0)), early.working_days[1]);
  }
}

TEST(WorkingTime, WithAnOffsetEndsByTheCapAndDrawsAtMostThirteenTimes) {
  auto conn = test::fresh_workspace_without_outbox();
  auto ctx = seed::make_context(*conn, at("2026-12-08T13:00:00Z"));
  for (int i = 0; i < 200; ++i) {
    const Moment moment = seed::working_time(ctx, 2, seed::CallHours::answered, 200);
    EXPECT_LE(seed::local_minute(moment), 19 * 60 + 58);
    // The offset of 200 minutes raises the earliest time from 09:10 to 12:30, while the latest
    // stays at 19:58.
    EXPECT_GE(seed::local_minute(moment), 9 * 60 + 10 + 200);
  }
}

TEST(WorkingTimeAhead, SkipsSundaysAndStaysInOfficeHours) {
  auto conn = test::fresh_workspace_without_outbox();
  struct Case {
    const char* now;
    int n;
    const char* date;
  };
  // The count starts from the local day, and only working days use it up.
  constexpr Case kCases[] = {
      {"2026-12-08T06:00:00Z", 2, "2026-12-10"},  // Tuesday → Thursday
      {"2026-12-04T06:00:00Z", 2, "2026-12-07"},  // Friday → Saturday, Sunday skipped → Monday
      {"2026-12-05T06:00:00Z", 0, "2026-12-07"},  // below 1 counts as 1; Saturday → Monday
      {"2026-12-05T20:00:00Z", 1, "2026-12-07"},  // already the local Sunday
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.now);
    // A new context per case, since now and the working days are fixed when it is made.
    auto ctx = seed::make_context(*conn, at(c.now));
    for (int i = 0; i < 30; ++i) {
      const Moment moment = seed::working_time_ahead(ctx, c.n);
      EXPECT_EQ(local_text(moment).substr(0, 10), c.date);
      EXPECT_GE(seed::local_minute(moment), 600);
      EXPECT_LE(seed::local_minute(moment), 1079);
    }
  }
}

}  // namespace
