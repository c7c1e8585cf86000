/*
 * Checks the small functions that score a call, turn its rubric into strengths and tips, and clean
 * text from the AI, by direct calls without a database or a centre. Two helpers pair marks with
 * RUBRIC_ITEMS by position: rubric_of builds the JSON that call_score reads, and rows_of builds
 * the rows for the review functions. Reordering RUBRIC_ITEMS therefore changes what the lists of
 * marks mean. Rows normally go through sort_rows_by_mark first, because strong_items and
 * call_tip_lines depend on the order they are given. The later tests cover the placeholder check,
 * which clean_ai_text and clean_ai_list also apply, and single marks and durations.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lumoai/lumoai.hpp"
#include "lumoai/review.hpp"

namespace lumoai {
namespace {

using db::Json;

// The first mark goes to the first rubric item and so on, so the list must not be longer than
// RUBRIC_ITEMS. Marks are passed on as they are, neither rounded nor held to a range.
Json rubric_of(std::initializer_list<double> marks) {
  Json rubric = Json::array();
  std::size_t i = 0;
  for (double mark : marks) rubric.push_back(Json{{"key", RUBRIC_ITEMS[i++].key}, {"score", mark}});
  return rubric;
}

// The comment carries the key, so a test can tell from the strengths returned which rows were
// picked.
std::vector<RubricRow> rows_of(std::initializer_list<double> marks) {
  std::vector<RubricRow> rows;
  std::size_t i = 0;
  for (double mark : marks) {
    const RubricEntry& e = RUBRIC_ITEMS[i++];
    rows.push_back({std::string(e.key), std::string(e.label), mark, "about " + std::string(e.key)});
  }
  return rows;
}

// Discovery and closing marks count double: 7.5 gives 15, and 46.25 gives 92.5, which rounds up to
// 93. Seven fives make 50; a 30 second call then loses 5, while 45 seconds, or 0 for no recorded
// duration, loses nothing. With no usable marks, trial_booked leaves 3 and interested leaves 1.
// The result is held to 0..100 after bonus and penalty, so an empty rubric with a short call gives
// 0 and not -5.
TEST(CallScore, WeightsBonusPenaltyAndGrade) {
  const struct {
    const char* name;
    Json rubric;
    const char* outcome;
    std::int64_t duration;
    std::int64_t score;
    const char* grade;
  } cases[] = {
      {"all tens, enrolled, held to 100", rubric_of({10, 10, 10, 10, 10, 10, 10}), "enrolled", 300, 100, "A+"},
      {"all fives, short call back", rubric_of({5, 5, 5, 5, 5, 5, 5}), "callback", 30, 45, "D"},
      {"45 s is not short", rubric_of({5, 5, 5, 5, 5, 5, 5}), "callback", 45, 50, "D"},
      {"no duration recorded", rubric_of({5, 5, 5, 5, 5, 5, 5}), "callback", 0, 50, "D"},
      {"empty rubric, a short no, held to 0", Json::array(), "not_interested", 20, 0, "F"},
      {"not a list", Json::object(), "trial_booked", 100, 3, "F"},
      {"925 rounds up", Json::array({{{"key", "discovery"}, {"score", 46.25}}}), "busy", 100, 93, "A+"},
      {"924 rounds down", Json::array({{{"key", "discovery"}, {"score", 46.2}}}), "busy", 100, 92, "A"},
      {"capitalised outcome earns nothing", rubric_of({5, 5, 5, 5, 5, 5, 5}), "Enrolled", 100, 50, "D"},
      {"text marks and unknown keys add nothing",
       Json::array({{{"key", "tone"}, {"score", "10"}}, {{"key", "charm"}, {"score", 10}}, {{"score", 10}}}),
       "interested", 100, 1, "F"},
      {"a decimal mark counts unrounded", Json::array({{{"key", "closing"}, {"score", 7.5}}}), "", 100, 15, "F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t score = call_score(c.rubric, c.outcome, c.duration);
    EXPECT_EQ(score, c.score);
    EXPECT_EQ(score_grade(score), c.grade);
  }
}

// Outcomes are matched with their exact case, so "Interested" falls to the same "unfinished" as an
// unknown or empty outcome.
TEST(OutcomePhrase, EveryOutcomeAndTheRest) {
  const std::pair<const char*, const char*> cases[] = {{"busy", "busy"},
                                                       {"no_answer", "no answer"},
                                                       {"not_interested", "not interested"},
                                                       {"enrolled", "enrolled"},
                                                       {"callback", "call back later"},
                                                       {"interested", "interested"},
                                                       {"trial_booked", "trial lesson booked"},
                                                       {"wrong_number", "wrong number"},
                                                       {"Interested", "unfinished"},
                                                       {"", "unfinished"}};
  for (const auto& [outcome, words] : cases) {
    SCOPED_TRACE(outcome);
    EXPECT_EQ(outcome_phrase(outcome), words);
  }
}

TEST(ReviewRows, StrengthsFromTheTopAndTipsFromTheBottom) {
  // The rubric order is greeting, discovery, value, objections, closing, script, tone. Strengths
  // are the marks of 8 and more, best first. Tips start from the lowest mark, so tone (4) comes
  // before script (5) and closing (6), while objections at 7 earns neither.
  const auto sorted = sort_rows_by_mark(rows_of({9, 8, 8, 7, 6, 5, 4}));
  EXPECT_EQ(strong_items(sorted, 2), (std::vector<std::string>{"about greeting", "about discovery", "about value"}));
  EXPECT_EQ(call_tip_lines(sorted, std::nullopt, 0.5),
            (std::vector<std::string>{"Say more about the centre: the client should hear what makes it different.",
                                      "Keep the script open and cover every step.",
                                      "End with a concrete next step: a trial lesson date or a time to call back."}));
}

TEST(ReviewRows, EqualMarksKeepRubricOrderAndTheLaterGivesTheFirstTip) {
  // Greeting and value both have 5. The sort is stable, so value ends up last, and since tips are
  // read from the end, its tip comes first.
  const auto sorted = sort_rows_by_mark(rows_of({5, 9, 5, 9, 9, 9, 9}));
  std::vector<std::string> keys;
  for (const RubricRow& row : sorted) keys.push_back(row.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"discovery", "objections", "closing", "script", "tone", "greeting", "value"}));
  EXPECT_EQ(call_tip_lines(sorted, std::nullopt, 0.5).front(),
            "Say what the family gets (small groups, the free trial lesson) before the price.");
}

TEST(ReviewRows, RoundingDecidesStrengthsAndTips) {
  // Marks are rounded before they are compared: 7.5 becomes 8 and is a strength, 6.49 becomes 6
  // and earns a tip, while 7.4 and 6.5 both become 7 and do neither. The other six rows stay at 7
  // so that only the first can count.
  const struct {
    double mark;
    bool strength;
    bool tip;
  } cases[] = {{7.4, false, false}, {7.5, true, false}, {6.5, false, false}, {6.49, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark);
    const auto rows = rows_of({c.mark, 7, 7, 7, 7, 7, 7});
    EXPECT_EQ(strong_items(rows, 1).size(), c.strength ? 1u : 0u);
    EXPECT_EQ(call_tip_lines(rows, std::nullopt, 0.5).size(), c.tip ? 1u : 0u);
  }
}

TEST(ReviewRows, NoObjectionIsNoStrength) {
  // Objections has the highest mark, 9, yet is left out when the count passed is 0, because a call
  // without objections shows nothing about handling them.
  const auto sorted = sort_rows_by_mark(rows_of({7, 7, 7, 9, 8, 7, 7}));
  EXPECT_EQ(strong_items(sorted, 0), (std::vector<std::string>{"about closing"}));
  EXPECT_EQ(strong_items(sorted, 1), (std::vector<std::string>{"about objections", "about closing"}));
}

TEST(ReviewRows, ScriptAndToneTips) {
  // One low mark among nines gives exactly one tip. A skipped step that is present but has no
  // title still gets its quotes, unlike std::nullopt, which leaves the step out. The tone tip
  // changes only above a share of 0.55, not at 0.55 itself.
  const struct {
    const char* name;
    std::vector<RubricRow> rows;
    std::optional<std::string> skipped;
    double share;
    const char* tip;
  } cases[] = {
      {"a skipped step without a title", rows_of({9, 9, 9, 9, 9, 2, 9}), std::string(), 0.5,
       "Keep the script open and cover every step; \u201c\u201d was skipped."},
      {"a named skipped step", rows_of({9, 9, 9, 9, 9, 2, 9}), std::string("Price"), 0.5,
       "Keep the script open and cover every step; \u201cPrice\u201d was skipped."},
      {"share exactly 0.55", rows_of({9, 9, 9, 9, 9, 9, 2}), std::nullopt, 0.55,
       "Say more about the centre: the client should hear what makes it different."},
      {"share above 0.55", rows_of({9, 9, 9, 9, 9, 9, 2}), std::nullopt, 0.56,
       "Pause after each question and let the client finish: aim for half the words each."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_tip_lines(sort_rows_by_mark(c.rows), c.skipped, c.share), std::vector<std::string>{c.tip});
  }
}

TEST(RubricJson, MarksAreRoundedAndHeld) {
  // Rounding goes to the nearest whole with halves up, then the mark is held to 0..10: 10.6
  // becomes 11 and then 10, -0.4 becomes 0, and 2.5 becomes 3.
  auto rows = rows_of({10.6, -0.4, 2.5, 7.49, 0, 10, 5});
  const Json rubric = rubric_json(rows);
  std::vector<std::int64_t> scores;
  for (const Json& item : rubric) scores.push_back(item["score"].get<std::int64_t>());
  EXPECT_EQ(scores, (std::vector<std::int64_t>{10, 0, 3, 7, 0, 10, 5}));
  EXPECT_EQ(rubric[2],
            (Json{{"key", "value"}, {"label", "Value before price"}, {"score", 3}, {"comment", "about value"}}));
}

TEST(RubricJson, WhyRowsCopyWhatTheItemHas) {
  // The score is copied as the mark without rounding, and a missing comment becomes a null why. An
  // item that is no object still gives a full row of nulls.
  EXPECT_EQ(rubric_item_why_row(Json{{"key", "tone"}, {"label", "Tone and balance"}, {"score", 7.5}}),
            (Json{{"key", "tone"}, {"label", "Tone and balance"}, {"mark", 7.5}, {"why", nullptr}}));
  EXPECT_EQ(rubric_item_why_row(Json("tone")),
            (Json{{"key", nullptr}, {"label", nullptr}, {"mark", nullptr}, {"why", nullptr}}));
}

TEST(ObjectionPhrases, LowerCasedCutTrimmedAndLongEnough) {
  // A text is cut at its first "{{", so "It costs {{price}} a month" leaves "it costs", which at 8
  // characters is too short to keep, as is "too far". Entries whose field is missing or no text
  // are skipped. Lower-casing covers Cyrillic as well.
  const Json objections = Json::array({{{"trigger", "Too expensive"}, {"reply", "It costs {{price}} a month"}},
                                       {{"trigger", "Too far"}, {"reply", "  We have a PAYMENT plan {{x}}"}},
                                       {{"trigger", 5}},
                                       {{"trigger", "Чем вы лучше других?"}}});
  EXPECT_EQ(objection_phrases(objections, "trigger"),
            (std::vector<std::string>{"too expensive", "чем вы лучше других?"}));
  EXPECT_EQ(objection_phrases(objections, "reply"), (std::vector<std::string>{"we have a payment plan"}));
  EXPECT_TRUE(objection_phrases(Json("not a list"), "reply").empty());
}

TEST(ScriptStepKinds, CountsKindAndDone) {
  // The pair is the number of steps of the kind, then how many of those are done. "d" is done but
  // is a "say" step, so it does not count. A step without an id still counts in the total and is
  // matched by an empty id in the done list.
  const Json steps = Json::array({{{"id", "a"}, {"kind", "ask"}},
                                  {{"id", "b"}, {"kind", "ask"}},
                                  {{"kind", "ask"}},
                                  {{"id", "d"}, {"kind", "say"}}});
  EXPECT_EQ(script_step_kinds(steps, {"a", "d"}, "ask"), (std::pair<std::int64_t, std::int64_t>{3, 1}));
  EXPECT_EQ(script_step_kinds(steps, {""}, "ask"), (std::pair<std::int64_t, std::int64_t>{3, 1}));
  EXPECT_EQ(script_step_kinds(steps, {"a"}, "close"), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

// A lone brace is enough, but a bracketed text must be short and made of words. Length is measured
// in bytes, up to 30: fifteen Cyrillic letters take 30 and count, sixteen take 32 and do not.
// Digits and the apostrophe in "so'm" rule a bracket out, and a bracket inside another is tested
// on its own.
TEST(HasPlaceholder, BracesAndShortBracketedWords) {
  const struct {
    const char* text;
    bool placeholder;
  } cases[] = {
      {"Call [Parent Name] tomorrow.", true},
      {"Hello {name}", true},
      {"A stray } brace", true},
      {"Empty [] brackets", true},
      {"Привет, [Имя]!", true},
      {"with [snake_case_key]", true},
      {"Item [1] of the list", false},
      {"A note [this part is well over thirty bytes long]", false},
      {"Fifteen Cyrillic letters [Пятнадцатьбуквы] fit", true},
      {"Sixteen [Шестнадцатьбуквы] do not", false},
      {"Price [so'm] as written", false},
      {"Nested [a [Name] b]", true},
      {"Open [bracket never closed", false},
      {"No braces or brackets at all.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_placeholder(c.text), c.placeholder);
  }
}

TEST(CleanAiText, TrimmedCutAndFreeOfPlaceholders) {
  EXPECT_EQ(clean_ai_text(Json("  Asked about the goal.  "), 100), "Asked about the goal.");
  // The limit counts characters, not bytes: these three letters take six bytes in UTF-8.
  EXPECT_EQ(clean_ai_text(Json("Ўзбекча матн"), 3), "Ўзб");
  EXPECT_EQ(clean_ai_text(Json(" \u00a0 "), 10), std::nullopt);
  // The text has 11 characters, and cut to 10 it would lose its closing bracket and no longer look
  // like a placeholder, so the check has to come before the cut.
  EXPECT_EQ(clean_ai_text(Json("Call [Name]"), 10), std::nullopt);
  EXPECT_EQ(clean_ai_text(Json(7), 10), std::nullopt);
}

TEST(CleanAiList, KeepsUsableTextsUpToTheCount) {
  EXPECT_EQ(clean_ai_list(Json::array({"  ", "Good {name}", 7, "Asked about the goal"}), 3, 240),
            std::vector<std::string>{"Asked about the goal"});
  // Rejected entries do not use up the count: "Bad {x}" is skipped, the next three are kept and
  // cut to two characters, and "four" is over the limit of three.
  EXPECT_EQ(clean_ai_list(Json::array({"Bad {x}", "one", "two", "three", "four"}), 3, 2),
            (std::vector<std::string>{"on", "tw", "th"}));
  EXPECT_TRUE(clean_ai_list(Json("one"), 3, 240).empty());
}

// A mark is rounded and held to 0..10, so 14 gives 10. In an object, score is tried first, and
// mark is read only when score is not a number. Numbers written as text are refused, not
// converted.
TEST(RubricMark, NumbersAndObjectsRoundedAndHeld) {
  const struct {
    const char* name;
    Json value;
    std::optional<std::int64_t> mark;
  } cases[] = {
      {"7.5", 7.5, 8},
      {"2.5", 2.5, 3},
      {"14", 14, 10},
      {"-1", -1, 0},
      {"object score", Json{{"score", 6}}, 6},
      {"object mark", Json{{"mark", 4.4}}, 4},
      {"score wins over mark", Json{{"score", 2}, {"mark", 9}}, 2},
      {"score not a number falls to mark", Json{{"score", "x"}, {"mark", 9}}, 9},
      {"text 8", "8", std::nullopt},
      {"null", nullptr, std::nullopt},
      {"true", true, std::nullopt},
      {"list", Json::array({8}), std::nullopt},
      {"object without numbers", Json{{"score", "8"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rubric_mark(c.value), c.mark);
  }
}

TEST(MinutesAndSeconds, TwoDigitSeconds) {
  // 125 seconds are 2 minutes and 5 seconds, with the seconds padded to two digits. Minutes are
  // not padded, and a negative duration is held to 0.
  EXPECT_EQ(minutes_and_seconds(125), "2:05");
  EXPECT_EQ(minutes_and_seconds(59), "0:59");
  EXPECT_EQ(minutes_and_seconds(0), "0:00");
  EXPECT_EQ(minutes_and_seconds(-30), "0:00");
}

}  // namespace
}  // namespace lumoai
