// The assistant's shared text and figure helpers.
#include <gtest/gtest.h>

#include "core/support.hpp"
#include "db/settings.hpp"
#include "lumoai/texts.hpp"

namespace {

using db::Json;

TEST(OneLine, CollapsesWhiteSpaceAndCutsByCharacters) {
  const std::string sixty(60, 'a');
  // The ellipsis counts towards the limit: 61 characters at a limit of 60 keep 59 and the mark. A
  // blank left at the cut goes too, so "abcd efgh" at 6 keeps "abcd " and ends as "abcd…".
  // Cyrillic letters take two bytes each but count as one. A limit of 0 still gives the mark.
  const struct {
    const char* name;
    std::string text;
    std::size_t n;
    std::string expect;
  } cases[] = {
      {"two lines, runs of blanks", "  What is\n\t the   funnel?  ", 60, "What is the funnel?"},
      {"exactly the limit", sixty, 60, sixty},
      {"one over the limit", sixty + "b", 60, std::string(59, 'a') + "…"},
      {"cut ends on a blank", "abcd efgh", 6, "abcd…"},
      {"counted in characters", "Яяяяя", 4, "Яяя…"},
      {"nothing fits", "abc", 0, "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lumoai::one_line(c.text, c.n), c.expect);
  }
}

TEST(MarkdownPreview, KeepsTheWordsWithoutTheMarks) {
  // A link is replaced by its label only when it is complete. Brackets in the wrong order, or a
  // link that is never closed, are left as they stand.
  const struct {
    const char* text;
    const char* expect;
  } cases[] = {
      {"## Call **Aziza** first: [Aziza Karimova](/leads?lead=4)", "Call Aziza first: Aziza Karimova"},
      {"> `code` and [a](/x) then [b](/y)", "code and a then b"},
      {"closed) before ](open [here", "closed) before ](open [here"},
      {"[label](no closing parenthesis", "[label](no closing parenthesis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lumoai::markdown_preview(c.text), c.expect);
  }
  // 119 characters and the ellipsis make a preview of 120.
  EXPECT_EQ(lumoai::markdown_preview(std::string(200, 'x')), std::string(119, 'x') + "…");
}

TEST(Figures, MinutesAndCountedNouns) {
  // From 1440 minutes on the figure is in whole days, rounded to the nearest: 2159 is just under a
  // day and a half and gives 1 day, 2160 is exactly that and gives 2. A negative figure stays in
  // minutes.
  const struct {
    std::int64_t minutes;
    const char* text;
  } minutes[] = {{0, "0 min"},    {59, "59 min"},  {60, "1 h"},      {61, "1 h 1 min"}, {1439, "23 h 59 min"},
                 {1440, "1 day"}, {2159, "1 day"}, {2160, "2 days"}, {-5, "-5 min"}};
  for (const auto& c : minutes) {
    SCOPED_TRACE(c.minutes);
    EXPECT_EQ(lumoai::format_minutes(c.minutes), c.text);
  }
  EXPECT_EQ(lumoai::count_noun(1, "lead", "leads"), "1 lead");
  EXPECT_EQ(lumoai::count_noun(0, "lead", "leads"), "0 leads");
  // Only exactly 1 takes the singular.
  EXPECT_EQ(lumoai::count_noun(-1, "lead", "leads"), "-1 leads");
}

TEST(JsonReaders, WholeNumbersFractionsAndEverythingElse) {
  // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. A string of digits or a boolean
  // is not read as a number and gives 0. The value of "e" is too large for a signed 64-bit integer
  // and is held at the maximum.
  const Json row = Json::parse(R"({"a":2.5,"b":-2.5,"c":"7","d":true,"e":18446744073709551615,"f":-9})");
  const struct {
    const char* key;
    std::int64_t expect;
  } cases[] = {{"a", 3}, {"b", -3}, {"c", 0}, {"d", 0}, {"e", INT64_MAX}, {"f", -9}, {"missing", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(lumoai::json_int(row, c.key), c.expect);
  }
  // A row that is not an object reads as if the member were missing.
  EXPECT_EQ(lumoai::json_int(Json::array(), "a"), 0);
  EXPECT_EQ(lumoai::json_str(row, "c"), "7");
  // A number is not turned into text.
  EXPECT_EQ(lumoai::json_str(row, "a"), "");
}

TEST(LowercaseFirst, OnlyTheFirstCharacter) {
  EXPECT_EQ(lumoai::lowercase_first("Price is too high"), "price is too high");
  // The first letter takes two bytes in UTF-8, so lowering a single byte would not be enough.
  EXPECT_EQ(lumoai::lowercase_first("Élan VITAL"), "élan VITAL");
  EXPECT_EQ(lumoai::lowercase_first(""), "");
}

TEST(ReportDays, WholeNumbersHeldToAYear) {
  // Whole numbers are held between 1 and 365. Anything else falls back to 30 days, so "7" as a
  // string and 7.5 are not read as 7.
  const struct {
    const char* args;
    std::int64_t days;
  } cases[] = {{R"({"days":0})", 1}, {R"({"days":1000})", 365}, {R"({"days":"7"})", 30}, {R"({"days":7.5})", 30},
               {R"({})", 30},        {R"({"days":90})", 90}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(lumoai::report_days(Json::parse(c.args)), c.days);
  }
}

TEST(CentreName, FirstNonBlankNameOfTheStoredSettings) {
  // The names are stored from the weakest source to the strongest, so each new one must win over
  // those already there.
  test::Desk desk;
  auto store = [&](const char* key, const char* value) {
    test::must(db::save_setting(*desk.conn, key, Json::parse(value)));
  };
  store("centre_name", R"("")");
  EXPECT_EQ(lumoai::centre_name_for_texts(*desk.conn), "");
  store("workspace", R"({"centre":{"name":"Nested Name"}})");
  EXPECT_EQ(lumoai::centre_name_for_texts(*desk.conn), "Nested Name");
  store("centre_link", R"({"centre_name":"Link Name"})");
  EXPECT_EQ(lumoai::centre_name_for_texts(*desk.conn), "Link Name");
  // A blank name in the strongest place is passed over, and the link's name counts again.
  store("centre", R"({"name":"   "})");
  EXPECT_EQ(lumoai::centre_name_for_texts(*desk.conn), "Link Name");
  store("centre", R"({"name":" Bright Future "})");
  // Blanks only decide whether a name counts; the name itself is given back untrimmed.
  EXPECT_EQ(lumoai::centre_name_for_texts(*desk.conn), " Bright Future ");
}

}  // namespace
