// The bound of one call's transcript, as lines and as text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/said_lines.hpp"

namespace {

using db::Json;

// Exactly as long as the bound allows, so adding one character is the smallest text that must be
// cut.
const std::string kLongest(db::kMostLineChars, 'a');
// Two bytes a character: a cut that counted bytes would split one.
const std::string kLongestWide = [] {
  std::string text;
  for (std::size_t i = 0; i < db::kMostLineChars; ++i) text += "ё";
  return text;
}();

// The ellipsis comes on top of the kept characters, so a cut line is one character longer than the
// bound. A line exactly at the bound stays whole.
TEST(SaidLines, ALineKeepsItsFirstCharactersAndAnEllipsis) {
  struct Case {
    const char* name;
    std::string text;
    std::string kept;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"at the bound", kLongest, kLongest},
      {"one past", kLongest + "b", kLongest + "…"},
      {"wide characters past", kLongestWide + "ё", kLongestWide + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db::bounded_line(c.text), c.kept);
  }
}

TEST(SaidLines, ATranscriptKeepsItsFirstLinesEachCut) {
  Json said = Json::array();
  // Three lines more than are kept, each one character too long, so both bounds apply at once.
  for (std::size_t i = 0; i < db::kMostTranscriptLines + 3; ++i)
    said.push_back({{"at", i}, {"who", "client"}, {"text", kLongest + "b"}});
  said[1] = "not a line";  // kept as it is: only a line's text is cut
  const Json kept = db::bounded_transcript(said);
  ASSERT_EQ(kept.size(), db::kMostTranscriptLines);
  EXPECT_EQ(kept[0], (Json{{"at", 0}, {"who", "client"}, {"text", kLongest + "…"}}));
  EXPECT_EQ(kept[1], "not a line");
  // Counting from 0, the last kept line has the number bound - 1: the surplus is dropped from the
  // end.
  EXPECT_EQ(kept.back()["at"], db::kMostTranscriptLines - 1);
  // Anything that is not an array gives an empty transcript, not an error.
  EXPECT_EQ(db::bounded_transcript("a text"), Json::array());
}

// Within the bounds, blank lines and the final newline survive. Past the line count, the newline
// after the last kept line goes too.
TEST(SaidLines, ATranscriptTextKeepsItsFirstLinesEachCut) {
  std::string many;
  for (std::size_t i = 0; i < db::kMostTranscriptLines + 1; ++i) many += std::to_string(i) + "\n";
  std::string first_lines;
  for (std::size_t i = 0; i < db::kMostTranscriptLines; ++i) first_lines += (i ? "\n" : "") + std::to_string(i);
  struct Case {
    const char* name;
    std::string text;
    std::string kept;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"a few lines as they are", "Hello\n\nGoodbye\n", "Hello\n\nGoodbye\n"},
      {"a long line cut", "Hello\n" + kLongest + "bb\nBye", "Hello\n" + kLongest + "…\nBye"},
      {"past the lines", many, first_lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db::bounded_transcript_text(c.text), c.kept);
  }
}

}  // namespace
