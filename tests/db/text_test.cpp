/*
 * Runs the text helpers over edge cases and compares exact results: grouped amounts, first words,
 * word counts and lower case.
 */
#include <limits>

#include "db/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FormatSom, GroupsByThree) {
  // The lowest 64-bit amount has no positive counterpart, so code that negated it before grouping
  // would overflow.
  const struct {
    std::int64_t amount;
    const char* text;
  } cases[] = {{0, "0 so'm"},          {999, "999 so'm"},
               {1000, "1 000 so'm"},   {1234567, "1 234 567 so'm"},
               {-5000, "-5 000 so'm"}, {std::numeric_limits<std::int64_t>::min(), "-9 223 372 036 854 775 808 so'm"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(db::format_som(c.amount), c.text);
  }
}

TEST(FirstWord, SkipsUnicodeWhiteSpace) {
  EXPECT_EQ(db::first_word("   "), "");
  EXPECT_EQ(db::first_word(""), "");
  EXPECT_EQ(db::first_word(" Ali\tValiyev"), "Ali");
  EXPECT_EQ(db::first_word("\u00a0Дилноза\u3000Каримова"), "Дилноза");
}

TEST(CountWords, CountsRunsBetweenUnicodeWhiteSpace) {
  // U+2028 parts words, so "and" and "a" count separately and that line gives 4. A byte that is
  // not valid UTF-8 counts as a word of its own, which gives 3.
  const struct {
    const char* text;
    std::int64_t words;
  } cases[] = {{"", 0},
               {"   \t\n", 0},
               {"one", 1},
               {"  two  words ", 2},
               {"Дилноза\u00a0Каримова\u3000keldi", 3},
               {"no-break-hyphen, and\u2028a line", 4},
               {"bad \xff byte", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(db::count_words(c.text), c.words);
  }
}

TEST(LowerCase, IsFullUnicode) {
  EXPECT_EQ(db::lower_case("ALI Ölmez ДИЛНОЗА"), "ali ölmez дилноза");
  // One code point becomes two, an i and a combining dot, so the result can be longer than its
  // input.
  EXPECT_EQ(db::lower_case("\u0130"), "i\u0307");
  EXPECT_EQ(db::lower_case(""), "");
}

}  // namespace
