/*
 * Checks small text, number and time helpers by comparing their results with fixed expected
 * values, with no database involved. Table cases run in a loop whose trace names the failing
 * input. The day helpers take only an instant, so their results depend on the fixed clock that is
 * set up first.
 */
#include "lumoai/lead_desk.hpp"

namespace test {
namespace {

using db::Json;

// The limit counts characters, not bytes, and the ellipsis uses one of them: five Cyrillic letters
// at 4 keep three. At 8 the first seven characters are "cut at " and the end blank is dropped. At
// 0 the ellipsis still comes back.
TEST(LeadTexts, OneLine) {
  const struct {
    const char* text;
    std::size_t n;
    const char* line;
  } cases[] = {
      {"  two\n\tlines  here ", 20, "two lines here"},
      {"exactly ten", 11, "exactly ten"},
      {"cut at a blank here", 8, "cut at\u2026"},  // the blank before the cut goes
      {"\u0430\u0431\u0432\u0433\u0434", 4, "\u0430\u0431\u0432\u2026"},
      {"anything", 0, "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lumoai::one_line(c.text, c.n), c.line);
  }
}

TEST(LeadTexts, LowercaseFirstAndMembers) {
  EXPECT_EQ(lumoai::lowercase_first("Price is too high"), "price is too high");
  EXPECT_EQ(lumoai::lowercase_first("\u00c9lan"), "\u00e9lan");
  EXPECT_EQ(lumoai::lowercase_first("\u0414\u043e\u0440\u043e\u0433\u043e"), "\u0434\u043e\u0440\u043e\u0433\u043e");
  EXPECT_EQ(lumoai::lowercase_first(" Blank first"), " Blank first");
  EXPECT_EQ(lumoai::lowercase_first(""), "");
  // Halves round away from zero and 1e300 is held at the largest 64-bit value. Text, a boolean or
  // a container that is no object gives 0 rather than an exception.
  const Json value = {{"half", 2.5}, {"minus_half", -2.5}, {"text", "7"}, {"big", 1e300}, {"flag", true}};
  EXPECT_EQ(lumoai::json_int(value, "half"), 3);
  EXPECT_EQ(lumoai::json_int(value, "minus_half"), -3);
  EXPECT_EQ(lumoai::json_int(value, "text"), 0);
  EXPECT_EQ(lumoai::json_int(value, "big"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(lumoai::json_int(value, "flag"), 0);
  EXPECT_EQ(lumoai::json_int(Json::array(), "half"), 0);
  EXPECT_EQ(lumoai::json_str(value, "text"), "7");
  EXPECT_EQ(lumoai::json_str(value, "half"), "");
}

// Days are full 24-hour spans rounded down, not calendar dates, so 47 hours is 1. Future and
// unreadable instants both give 0 and read as "today".
TEST(LeadTexts, RelativeDays) {
  FixedClock clock{"2026-12-11T10:00:00Z"};
  const struct {
    const char* instant;
    std::int64_t days;
    const char* text;
  } cases[] = {
      {"2026-12-09T11:00:00Z", 1, "yesterday"},   // 47 hours ago
      {"2026-12-09T10:00:00Z", 2, "2 days ago"},  // 48 hours ago
      {"2026-12-11T09:59:59Z", 0, "today"},
      {"2026-12-12T10:00:00Z", 0, "today"},            // tomorrow
      {"2026-12-09T15:00:00+05:00", 2, "2 days ago"},  // 48 hours ago, written on the centre's clock
      {"not a time", 0, "today"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instant);
    EXPECT_EQ(lumoai::intel::days_since(c.instant), c.days);
    EXPECT_EQ(lumoai::intel::relative_day_text(c.instant), c.text);
  }
}

// Codes outside the known set fall back to a usable phrase: "telegram" becomes a call and "de"
// becomes English.
TEST(LeadTexts, Words) {
  EXPECT_EQ(lumoai::intel::channel_phrase("email"), "e-mail");
  EXPECT_EQ(lumoai::intel::channel_phrase("app"), "the Corvantis app");
  EXPECT_EQ(lumoai::intel::channel_phrase("sms"), "SMS");
  EXPECT_EQ(lumoai::intel::channel_phrase("telegram"), "a call");
  EXPECT_EQ(lumoai::outcome_phrase("trial_booked"), "trial lesson booked");
  EXPECT_EQ(lumoai::outcome_phrase("callback"), "call back later");
  EXPECT_EQ(lumoai::outcome_phrase(""), "unfinished");
  EXPECT_EQ(lumoai::hour_window(8), "08:00\u201310:00");
  EXPECT_EQ(lumoai::hour_window(20), "20:00\u201322:00");
  EXPECT_EQ(lumoai::intel::language_name("uz"), "Uzbek (Latin script, with \u2018 in o\u2018 and g\u2018)");
  EXPECT_EQ(lumoai::intel::language_name("ru"), "Russian");
  EXPECT_EQ(lumoai::intel::language_name("de"), "English");
}

}  // namespace
}  // namespace test
