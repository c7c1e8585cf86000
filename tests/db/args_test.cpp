/*
 * Checks how typed values are read out of an operation's JSON arguments. The required readers
 * (arg_i64, arg_str, arg_text) answer a missing or wrongly typed value with an "is required"
 * error, while the optional ones give an empty result. Limits are counted in characters, not
 * bytes, and going over one is an error even for the optional arg_opt_text, whereas arg_search
 * cuts the text instead.
 */
#include <gtest/gtest.h>

#include "db/args.hpp"
#include "db/text.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;

// The arguments are parsed from raw text because the parser decides the number's type: 7.0 and 7e0
// become floating point and are refused although their value is whole. 9223372036854775808 is one
// more than a signed 64-bit integer can hold, so it is refused rather than wrapped to a negative.
TEST(ArgI64, AcceptsOnlyWholeNumbers) {
  const struct {
    const char* name;
    const char* args;
    const char* expect;  // the number as text, or the error
  } cases[] = {
      {"positive", R"({"id":7})", "7"},
      {"negative", R"({"id":-7})", "-7"},
      {"float form", R"({"id":7.0})", "invalid: `id` is required."},
      {"exponent", R"({"id":7e0})", "invalid: `id` is required."},
      {"text", R"({"id":"7"})", "invalid: `id` is required."},
      {"too large", R"({"id":9223372036854775808})", "invalid: `id` is required."},
      {"null args", "null", "invalid: `id` is required."},
      {"array args", "[]", "invalid: `id` is required."},
      {"boolean", R"({"id":true})", "invalid: `id` is required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = db::arg_i64(Json::parse(c.args), "id");
    EXPECT_EQ(result.ok() ? std::to_string(result.value()) : result.error().text(), c.expect);
  }
}

TEST(ArgStr, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(test::must(db::arg_str(Json{{"name", "  Aziza \t"}}, "name")), "Aziza");
  // Only the ends are trimmed: the ideographic space, no-break space and paragraph separator go,
  // while the two spaces between the names stay.
  EXPECT_EQ(test::must(db::arg_str(Json{{"name", "\u3000\u00a0Ali  Vali\u2029"}}, "name")), "Ali  Vali");
  EXPECT_EQ(test::error_of(db::arg_str(Json{{"name", "   "}}, "name")), "invalid: `name` is required.");
  EXPECT_EQ(test::error_of(db::arg_str(Json{{"stage_key", 5}}, "stage_key")), "invalid: `stage_key` is required.");
  EXPECT_FALSE(db::arg_opt_str(Json{{"name", "   "}}, "name").has_value());
  EXPECT_FALSE(db::arg_opt_str(Json{{"name", 5}}, "name").has_value());
}

// Elements of another type are dropped without an error and duplicates are kept: the text, 5.5 and
// null go, leaving 3, 3 and -1. A value that is not a list reads as an empty list, so an empty
// result does not show that a list was sent.
TEST(ArgIds, KeepsWholeNumberElementsInOrder) {
  EXPECT_EQ(test::must(db::arg_ids(Json::parse(R"({"ids":[3,"4",5.5,null,3,-1]})"), "ids")),
            (std::vector<std::int64_t>{3, 3, -1}));
  EXPECT_TRUE(test::must(db::arg_ids(Json::parse(R"({"ids":3})"), "ids")).empty());
  EXPECT_TRUE(test::must(db::arg_ids(Json(nullptr), "ids")).empty());
}

TEST(ArgIds, RefusesMoreThanASelectionHolds) {
  Json ids = Json::array();
  for (std::size_t i = 0; i < db::kMaxIds; ++i) ids.push_back(i);
  EXPECT_EQ(test::must(db::arg_ids(Json{{"ids", ids}}, "ids")).size(), db::kMaxIds);
  // This element would be dropped when read, yet it tips the list over the limit: the count is
  // taken on the raw list, before filtering.
  ids.push_back("not even a number");
  EXPECT_EQ(test::error_of(db::arg_ids(Json{{"ids", ids}}, "ids")),
            "invalid: `ids` names more than 10000 records; change them in smaller groups.");
}

// The limit of 5 applies to the text as sent, before trimming. " abc " has exactly 5 characters
// and passes as "abc", while "  abcd  " has 8 and is refused although only 4 would remain.
TEST(ArgText, RefusesTextsOverTheirLimitInCharacters) {
  // Followed by "bcde" it makes 5 characters in 6 bytes, so a limit counted in bytes would refuse
  // it.
  const std::string two_bytes = "\u0493";  // one character, two bytes
  const struct {
    const char* name;
    Json value;
    const char* expect;  // the text read, "-" for none, or the error
  } cases[] = {
      {"at the limit in characters, not bytes", Json(two_bytes + "bcde"), "\u0493bcde"},
      {"trimmed after the count", Json(" abc "), "abc"},
      {"one character over", Json("abcdef"), "invalid: `body` is longer than 5 characters."},
      {"blanks count", Json("  abcd  "), "invalid: `body` is longer than 5 characters."},
      {"megabytes", Json(std::string(8 << 20, 'x')), "invalid: `body` is longer than 5 characters."},
      {"blank", Json("   "), "-"},
      {"not text", Json(5), "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = db::arg_opt_text(Json{{"body", c.value}}, "body", 5);
    EXPECT_EQ(read.ok() ? read.value().value_or("-") : read.error().text(), c.expect);
  }
  EXPECT_EQ(test::error_of(db::arg_text(Json{{"body", 5}}, "body", 5)), "invalid: `body` is required.");
  EXPECT_EQ(test::must(db::arg_text(Json{{"body", "ok"}}, "body", 5)), "ok");
}

// An emoji of four bytes counts as one character, and each byte that is not valid UTF-8 counts as
// one too, so "\xff\xfe" is longer than 1.
TEST(LongerThanChars, CountsCodePointsAndInvalidBytes) {
  const struct {
    std::string text;
    std::size_t n;
    bool longer;
  } cases[] = {
      {"", 0, false},
      {"a", 0, true},
      {"\U0001F600\U0001F600", 2, false},
      {"\U0001F600\U0001F600", 1, true},
      {"\xff\xfe", 1, true},
      {std::string(9, 'a'), 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(db::longer_than_chars(c.text, c.n), c.longer);
    // Both functions must count alike, or a text could pass one limit and fail the other.
    EXPECT_EQ(db::count_chars(c.text) > c.n, c.longer);
  }
}

TEST(ArgSearch, ReadsTheFirstCharactersWithoutNul) {
  const struct {
    const char* name;
    Json value;
    std::string expect;  // "-" for none
  } cases[] = {
      {"trimmed", Json("  Karimov "), "Karimov"},
      {"NUL dropped", Json(std::string("Kar\0imov", 8)), "Karimov"},
      {"only NUL and blanks", Json(std::string(" \0 ", 3)), "-"},
      {"cut to the limit", Json(std::string(1'000'000, 'k')), std::string(db::kMaxSearchChars, 'k')},
      {"not text", Json(5), "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db::arg_search(Json{{"q", c.value}}, "q").value_or("-"), c.expect);
  }
}

TEST(ArgOptI64, ReadsWrongTypesAsAbsent) {
  // Zero is a value, not an absence, so callers must test has_value() and not the number.
  EXPECT_EQ(db::arg_opt_i64(Json{{"n", 0}}, "n"), std::optional<std::int64_t>(0));
  EXPECT_FALSE(db::arg_opt_i64(Json{{"n", 1.5}}, "n").has_value());
  EXPECT_FALSE(db::arg_opt_i64(Json{{"n", Json::object()}}, "n").has_value());
}

TEST(AppError, TextIsCodeColonMessage) {
  EXPECT_EQ(db::app_error(db::ErrorCode::not_found, "That record no longer exists.").text(),
            "not_found: That record no longer exists.");
  EXPECT_EQ(db::unknown_operation("Leads.list").text(), "not_found: Unknown operation `Leads.list`.");
}

}  // namespace
