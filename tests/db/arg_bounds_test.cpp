/*
 * Checks the limits that db::check_argument_bounds and db::check_row_bounds put on JSON arguments:
 * the length of texts, the number of list values and object members, and the depth of nesting.
 * Small builders make values of a chosen size, and `check` turns each outcome into text so that
 * one table can hold both passes and refusals. A member named in the optional second argument is
 * treated as a sheet: it may hold more rows, and its cells are left to check_row_bounds, which
 * takes one row at a time.
 */
#include <gtest/gtest.h>

#include "db/arg_bounds.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;

// The parentheses matter: array_t is a vector, so this makes n copies of the element, while braces
// would make a list of two values.
Json list_of(std::size_t n, const Json& element) { return Json::array_t(n, element); }

// Each member gets its own name, m0 up to m(n-1), because a repeated name would overwrite the
// earlier one and leave fewer than n.
Json object_of(std::size_t n) {
  Json object = Json::object();
  for (std::size_t i = 0; i < n; ++i) object["m" + std::to_string(i)] = i;
  return object;
}

std::string check(const Json& args) {
  const auto checked = db::check_argument_bounds(args);
  return checked.ok() ? "ok" : checked.error().text();
}

// Members are bounded by their name wherever they sit, lists by theirs, and a
// text that no name bounds by what a person writes at most.
TEST(ArgumentBounds, RefusesTheFirstValueOverItsBoundNamingItsMember) {
  // Far past every text limit in the table, so the cases using it test which limit a name gets,
  // not its exact edge.
  const std::string ten_mb(10'000'000, 'x');
  // Limits are inclusive, so the edge is tested from both sides: 40 digits pass as `phone` and 41
  // do not. The name decides the limit for lists as well: 10,000 values pass as `ids`, while 501
  // are too many for `kinds`.
  const struct {
    const char* name;
    Json args;
    std::string expect;
  } cases[] = {
      {"a phone at its limit", {{"fields", {{"phone", std::string(40, '1')}}}}, "ok"},
      {"a phone one past",
       {{"fields", {{"phone", std::string(41, '1')}}}},
       "invalid: `phone` is longer than 40 characters."},
      {"an e-mail in a patch", {{"patch", {{"email", ten_mb}}}}, "invalid: `email` is longer than 254 characters."},
      {"a school", {{"fields", {{"school", ten_mb}}}}, "invalid: `school` is longer than 300 characters."},
      {"a colour", {{"stage", {{"color", ten_mb}}}}, "invalid: `color` is longer than 300 characters."},
      {"a purpose", {{"script", {{"purpose", ten_mb}}}}, "invalid: `purpose` is longer than 2000 characters."},
      {"a centre's name",
       {{"patch", {{"centre_name", ten_mb}}}},
       "invalid: `centre_name` is longer than 300 characters."},
      {"a call's notes at their limit", {{"notes", std::string(2'000, 'x')}}, "ok"},
      {"a call's notes one past",
       {{"notes", std::string(2'001, 'x')}},
       "invalid: `notes` is longer than 2000 characters."},
      {"a step's title deep in a list",
       {{"script", {{"steps", {{{"title", ten_mb}}}}}}},
       "invalid: `title` is longer than 500 characters."},
      {"a text no name bounds",
       {{"segment", {{"anything", ten_mb}}}},
       "invalid: `anything` is longer than 20000 characters."},
      {"the arguments as one text", Json(ten_mb), "invalid: `arguments` is longer than 20000 characters."},
      {"a file's bytes", {{"data_base64", ten_mb}}, "ok"},
      {"a search, read only as far as it is searched", {{"q", ten_mb}}, "ok"},
      {"a tag too long", {{"fields", {{"tags", {"a", ten_mb}}}}}, "invalid: `tags` is longer than 300 characters."},
      {"five hundred tags", {{"segment", {{"tags", list_of(500, "t")}}}}, "ok"},
      {"a million tags",
       {{"fields", {{"tags", list_of(1'000'000, "t")}}}},
       "invalid: `tags` holds more than 500 values."},
      {"a filter's stages",
       {{"stage_keys", list_of(1'000'000, "new")}},
       "invalid: `stage_keys` holds more than 500 values."},
      {"a filter's kinds", {{"kinds", list_of(501, "call")}}, "invalid: `kinds` holds more than 500 values."},
      {"a filter's sources", {{"source_ids", list_of(501, 1)}}, "invalid: `source_ids` holds more than 500 values."},
      {"ids as a selection holds them", {{"ids", list_of(10'000, 1)}}, "ok"},
      {"ids past a selection",
       {{"ids", list_of(10'001, 1)}},
       "invalid: `ids` names more than 10000 records; change them in smaller groups."},
      {"a list as a title",
       {{"task", {{"title", list_of(1'000'000, "x")}}}},
       "invalid: `title` holds more than 10000 values."},
      {"an object of many members", {{"patch", object_of(1'001)}}, "invalid: `patch` holds more than 1000 members."},
      {"numbers and flags pass", {{"id", 9}, {"done", true}, {"value", nullptr}}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.args), c.expect);
  }
}

// The same 20,000 rows pass when `rows` is named as a sheet and are refused at the general limit
// of 10,000 when it is not.
TEST(ArgumentBounds, ASheetIsBoundedWholeAndItsRowsOneByOne) {
  const std::string_view rows[] = {"rows"};
  const Json sheet = list_of(20'000, Json{{"full_name", "A"}});
  EXPECT_TRUE(db::check_argument_bounds(Json{{"rows", sheet}}, rows).ok());
  EXPECT_EQ(check(Json{{"rows", sheet}}), "invalid: `rows` holds more than 10000 values.");
  // A cell past its bound is left to the row's own check, so that the
  // operation skips that row alone.
  Json with_long_phone = sheet;
  // The last row is the one changed, so the check of the whole sheet passes even though a cell of
  // 1,000 characters is far over the 40 allowed for `phone`.
  with_long_phone[19'999]["phone"] = std::string(1'000, '1');
  EXPECT_TRUE(db::check_argument_bounds(Json{{"rows", with_long_phone}}, rows).ok());
  EXPECT_EQ(test::error_of(db::check_row_bounds(with_long_phone[19'999])),
            "invalid: `phone` is longer than 40 characters.");
  EXPECT_TRUE(db::check_row_bounds(with_long_phone[0]).ok());
  // A row that is a bare text instead of an object has no member to name, so the refusal names
  // `rows`. Its 20,001 characters are one past the limit for unnamed texts.
  EXPECT_EQ(test::error_of(db::check_row_bounds(Json(std::string(20'001, 'x')))),
            "invalid: `rows` is longer than 20000 characters.");
  // Unlike cells, the number of columns is checked with the whole sheet. The wide row sits at
  // index 2 and is reported as row 3, since the message counts from one.
  const struct {
    const char* name;
    Json sheet;
    const char* expect;
  } refused[] = {
      {"a row past the sheet's bound", list_of(20'001, Json{{"full_name", "A"}}),
       "invalid: `rows` holds more than 20000 rows; import the sheet in smaller parts."},
      {"a row of 5,000 columns", Json::array({Json{{"full_name", "A"}}, Json{{"full_name", "B"}}, object_of(5'000)}),
       "invalid: Row 3 of `rows` has more than 1000 columns."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::error_of(db::check_argument_bounds(Json{{"rows", c.sheet}}, rows)), c.expect);
  }
}

TEST(ArgumentBounds, NestingIsBoundedAsTheBridgeBoundsIt) {
  Json deep = "x";
  // Each pass wraps the previous value in a list of one, so the text ends up 300 lists deep, past
  // the 256 allowed.
  for (int i = 0; i < 300; ++i) deep = Json::array({deep});
  EXPECT_EQ(check(Json{{"body", deep}}), "invalid: `body` nests deeper than 256 levels.");
}

}  // namespace
