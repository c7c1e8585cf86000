/*
 * Pins the short texts for a length in minutes and for a call's outcome.
 */
#include <gtest/gtest.h>

#include "insight/insight.hpp"

namespace {

TEST(FormatDurationMinutes, ShortTextsByRange) {
  const struct {
    std::int64_t minutes;
    // Units round down, so 2879 minutes is still "1 day", while zero is raised to "1 min".
    const char* text;
  } cases[] = {{0, "1 min"},   {1, "1 min"},    {59, "59 min"},  {60, "1 h"},      {150, "2 h"},
               {1439, "23 h"}, {1440, "1 day"}, {2879, "1 day"}, {2880, "2 days"}, {14400, "10 days"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    EXPECT_EQ(insight::format_duration_minutes(c.minutes), c.text);
  }
}

// Matching is case-sensitive: "Busy" gets the plain "Call".
TEST(OutcomeLabel, EveryOutcomeAndAnythingElse) {
  EXPECT_EQ(insight::outcome_label("trial_booked"), "Call: trial lesson booked");
  EXPECT_EQ(insight::outcome_label("busy"), "Call: the line was busy");
  EXPECT_EQ(insight::outcome_label("Busy"), "Call");
}

}  // namespace
