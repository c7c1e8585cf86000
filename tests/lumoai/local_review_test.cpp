/*
 * Pins down how a finished call is turned into a marked review using only the call record and an
 * optional script. The helpers build a transcript and wrap it in a call record, build_call_review
 * produces the review, and the checks read its facts, rubric marks, comments and summary. Most
 * tests hold the record steady and vary one input, so a changed mark points to one rule. Expected
 * sentences are compared word for word, so rewording a comment in the reviewer means changing it
 * here too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/rows.hpp"
#include "lumoai/review.hpp"

namespace lumoai {
namespace {

using db::Json;

// Builds the transcript in speaking order, which matters because the objection and price rules
// depend on which line came first. An empty list gives an empty array, the same as a call with no
// transcript.
Json said(std::initializer_list<std::pair<const char*, const char*>> lines) {
  Json transcript = Json::array();
  for (const auto& [who, text] : lines) transcript.push_back(Json{{"who", who}, {"text", text}});
  return transcript;
}

// Starts from an interested two-minute call with no steps, then lets extra replace or add
// top-level keys. A replaced key is overwritten whole, not merged, so passing steps_done swaps the
// entire list.
Json call_record(Json transcript, Json extra = Json::object()) {
  Json call{{"outcome", "interested"},   {"duration_sec", 120},      {"steps_done", Json::array()},
            {"steps_total", 0},          {"transcript", transcript}, {"lead_name", "Dilnoza Karimova"},
            {"user_name", "Ali Valiyev"}};
  for (auto& [key, value] : extra.items()) call[key] = value;
  return call;
}

// Returns a reference into the review, so the review must outlive its use. Passing a temporary
// works only while the result is read within the same full expression, as the discovery checks do.
const Json& rubric_item(const Json& review, const char* key) {
  for (const Json& item : review["rubric"])
    if (item["key"] == key) return item;
  // Static, so the reference stays valid after the return. Reading a key from this null value
  // throws, so a missing rubric entry fails the test instead of matching by accident.
  static const Json kNone;
  return kNone;
}

// Compares the whole review as text for a call with nothing to go on, which fixes the default of
// every mark as well as the shape. Object keys appear in alphabetical order, while the rubric and
// the advice lists keep the order they were built in.
TEST(LocalReview, AnUnscriptedSilentInterestedCall) {
  const Json review = build_call_review(call_record(Json::array()), std::nullopt);
  // Discovery, value, closing and script all show 5, yet the summary names script as weakest and
  // the advice runs script, closing, value, so the order among equal marks is part of the
  // expectation. The advice stops at three entries. The marks 6, 5, 5, 8, 5, 5, 7 add up to 41 of
  // 70, about 59%, so the total of 57 is not their plain mean.
  EXPECT_EQ(
      db::to_json_text(review),
      R"({"facts":{"agent_words":0,"ask_done":0,"ask_total":0,"client_words":0,"heard":false,"next_step_agreed":false,)"
      R"("objections_answered":0,"objections_raised":0,"price_first":false,"questions":0,"steps_done":0,"steps_total":0},)"
      R"("grade":"D","highlights":["Best on objections (8/10): no objection came up on this call."],)"
      R"("improvements":["Keep the script open and cover every step.",)"
      R"("End with a concrete next step: a trial lesson date or a time to call back.",)"
      R"("Say what the family gets (small groups, the free trial lesson) before the price."],)"
      R"("next_step":"Send the trial invitation today and call back within two days.",)"
      R"("rubric":[{"comment":"Nothing was recorded about how the call opened.","key":"greeting","label":"Greeting","score":6},)"
      R"({"comment":"Asked a little about the learner, but not the level and the goal.","key":"discovery","label":"Discovery","score":5},)"
      R"({"comment":"Said little about what makes the centre worth choosing.","key":"value","label":"Value before price","score":5},)"
      R"({"comment":"No objection came up on this call.","key":"objections","label":"Objections","score":8},)"
      R"({"comment":"The client was interested, but the call ended without a date: always offer the trial lesson.","key":"closing","label":"Closing","score":5},)"
      R"({"comment":"The call ran without a script.","key":"script","label":"Script","score":5},)"
      R"({"comment":"No transcript for this call, so the balance could not be measured.","key":"tone","label":"Tone and balance","score":7}],)"
      R"("score":57,"sentiment":"positive","source":"local",)"
      R"("summary":"Ali spoke with Dilnoza Karimova for 2:00 and left them interested. Strongest on objections (8/10), weakest on script (5/10).",)"
      R"("talk_ratio":0.5})");
}

constexpr const char* kTwelveWords = "we have small groups and a free trial lesson this week for you";

// A worry counts when the client speaks it, and the agent's next line decides whether it was
// answered. Two client worries in a row before the agent speaks count as one raised, and a worry
// with no agent line after it stays unanswered. Worries voiced by the agent are ignored.
TEST(LocalReview, ObjectionWalk) {
  // The first objection tests matching on the script: the trigger is found inside a longer client
  // line, and the six-word reply counts although it is short, because it repeats the script. The
  // second has the reply "Sure", too short to serve as a match, so saying it leaves the worry
  // unanswered.
  const Json script{
      {"steps", Json::array()},
      {"objections", Json::array({{{"trigger", "My husband decides"}, {"reply", "Bring him to the trial lesson"}},
                                  {{"trigger", "Too far"}, {"reply", "Sure"}}})}};
  const struct {
    const char* name;
    Json transcript;
    std::int64_t raised;
    std::int64_t answered;
    const char* comment;
  } cases[] = {
      {"a real answer", said({{"client", "It is too expensive for us"}, {"agent", kTwelveWords}}), 1, 1,
       "Answered 1 objection calmly and kept the conversation going."},
      {"a long brush-off",
       said({{"client", "too expensive"}, {"agent", "Okay, but we have small groups and a free trial lesson"}}), 1, 0,
       "1 of 1 objection went unanswered: use the script's replies."},
      {"a short answer", said({{"client", "I am not sure"}, {"agent", "I see."}}), 1, 0,
       "1 of 1 objection went unanswered: use the script's replies."},
      {"two worries, one answer",
       said({{"client", "It is expensive"}, {"client", "And we have no time"}, {"agent", kTwelveWords}}), 1, 1,
       "Answered 1 objection calmly and kept the conversation going."},
      {"the script's trigger and reply",
       said({{"client", "My husband decides these things"}, {"agent", "Bring him to the trial lesson!"}}), 1, 1,
       "Answered 1 objection calmly and kept the conversation going."},
      {"a reply shorter than 12 characters is no reply", said({{"client", "It is too far"}, {"agent", "Sure."}}), 1, 0,
       "1 of 1 objection went unanswered: use the script's replies."},
      {"nobody answers the last worry",
       said({{"client", "It is expensive"}, {"agent", kTwelveWords}, {"client", "Another centre is cheaper"}}), 2, 1,
       "1 of 2 objections went unanswered: use the script's replies."},
      {"the agent's own words are no objection", said({{"agent", "Is it too expensive?"}, {"client", "Sounds good"}}),
       0, 0, "No objection came up on this call."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json review = build_call_review(call_record(c.transcript), script);
    EXPECT_EQ(review["facts"]["objections_raised"], c.raised);
    EXPECT_EQ(review["facts"]["objections_answered"], c.answered);
    EXPECT_EQ(rubric_item(review, "objections")["comment"], c.comment);
  }
}

TEST(LocalReview, ObjectionMarkIsThreePlusTheAnsweredShare) {
  // No script is passed, so both worries must be recognised from their wording alone. The second
  // gets only "ok", which leaves one of two answered, and the 6.5 rounds up to 7.
  const Json review = build_call_review(
      call_record(
          said({{"client", "It is expensive"}, {"agent", kTwelveWords}, {"client", "No time"}, {"agent", "ok"}})),
      std::nullopt);
  EXPECT_EQ(rubric_item(review, "objections")["score"], 7);  // 3 + 7 / 2 = 6.5
}

// The price counts as first when no question was asked in an earlier line or in the same line. A
// benefit mentioned earlier does not lift that, and a question after the price comes too late.
// Once a question has come first, a price without a benefit gets 5, and a benefit in the price
// line gets 7, the same as naming no price at all.
TEST(LocalReview, PriceBeforeAQuestion) {
  const struct {
    const char* name;
    Json transcript;
    bool price_first;
    std::int64_t value_score;
    const char* value_comment;
  } cases[] = {
      {"fee before any question, after a benefit",
       said({{"agent", "our small group course"}, {"agent", "the fee is 500 000 so'm"}, {"agent", "any questions?"}}),
       true, 4, "The price came before any question or benefit: say what the family gets first."},
      {"price without any question", said({{"agent", "it costs 400 000 a month"}}), true, 4,
       "The price came before any question or benefit: say what the family gets first."},
      {"a question first, no benefit", said({{"agent", "how old is your son?"}, {"agent", "the fee is 500 000"}}),
       false, 5, "Said little about what makes the centre worth choosing."},
      {"a question first, a benefit by the price",
       said({{"agent", "how old is your son?"}, {"agent", "a small group with a free trial, the price is 400 000"}}),
       false, 7, "Said little about what makes the centre worth choosing."},
      {"price and question in one line", said({{"agent", "the price is 400 000 so\u02bbm, is that fine?"}}), false, 5,
       "Said little about what makes the centre worth choosing."},
      {"no price at all", said({{"agent", "hello"}}), false, 7,
       "Said little about what makes the centre worth choosing."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json review = build_call_review(call_record(c.transcript), std::nullopt);
    EXPECT_EQ(review["facts"]["price_first"], c.price_first);
    EXPECT_EQ(rubric_item(review, "value")["score"], c.value_score);
    // Marks 5 and 7 share one comment, so only the score checked above tells those cases apart.
    EXPECT_EQ(rubric_item(review, "value")["comment"], c.value_comment);
  }
}

// The share is agent words over all words: seven against three gives 0.7. When the client does
// most of the talking, the comment quotes the client's side, so a ratio of 0.2 reads as 80%. Lines
// that hold no words fall back to 0.5 and count as balanced with 10, while an empty transcript has
// the same ratio but gets 7 and its own comment.
TEST(LocalReview, ToneFollowsTheAgentsShareOfWords) {
  const struct {
    const char* name;
    Json transcript;
    std::int64_t score;
    double talk_ratio;
    const char* comment;
  } cases[] = {
      {"talked over", said({{"agent", "one two three four five six seven"}, {"client", "a b c"}}), 5, 0.7,
       "Talked over the client: 70% of the words were the agent's."},
      {"a little more", said({{"agent", "one two three four five six"}, {"client", "a b c d"}}), 8, 0.6,
       "Spoke a little more than the client (60% of the words)."},
      {"too quiet", said({{"agent", "one two"}, {"client", "a b c d e f g h"}}), 3, 0.2,
       "Said little about the centre: the client did 80% of the talking."},
      {"balanced", said({{"agent", "one"}, {"client", "a"}}), 10, 0.5,
       "A balanced conversation: the client had 50% of the words."},
      {"lines without words", said({{"agent", ""}, {"client", " \t "}}), 10, 0.5,
       "A balanced conversation: the client had 50% of the words."},
      {"no transcript", Json::array(), 7, 0.5, "No transcript for this call, so the balance could not be measured."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json review = build_call_review(call_record(c.transcript), std::nullopt);
    EXPECT_EQ(rubric_item(review, "tone")["score"], c.score);
    // Compared with a tolerance of a few rounding steps, since shares such as 0.7 have no exact
    // binary form.
    EXPECT_DOUBLE_EQ(review["talk_ratio"].get<double>(), c.talk_ratio);
    EXPECT_EQ(rubric_item(review, "tone")["comment"], c.comment);
  }
}

// The ids are what steps_done refers to, and the titles are what the comments quote. Only "needs"
// is of kind ask, so this script has a discovery total of 1.
Json four_steps() {
  return Json{{"steps", Json::array({{{"id", "hello"}, {"kind", "say"}, {"title", "Hello"}},
                                     {{"id", "needs"}, {"kind", "ask"}, {"title", "Needs"}},
                                     {{"id", "price"}, {"kind", "say"}, {"title", "Price"}},
                                     {{"id", "close"}, {"kind", "close"}, {"title", "Trial"}}})},
              {"objections", Json::array()}};
}

// With a script the total comes from its steps, so the 0 in steps_total is ignored. The mark is
// ten times the covered share, rounded: 3 of 4 is 7.5 and gives 8, 1 of 4 is 2.5 and gives 3. The
// title quoted is that of the first step not covered.
TEST(LocalReview, ScriptCoverage) {
  const struct {
    const char* name;
    Json done;
    std::optional<Json> script;
    // Kept as JSON so that a case can hold a fraction or text. Without a script, 2.4 becomes 2 and
    // the three ids are capped at that total, giving 2 of 2. The text "4" counts as no total, so
    // the call is treated as unscripted.
    Json steps_total;
    std::int64_t score;
    const char* comment;
    const char* greeting;
  } cases[] = {
      {"every step", Json::array({"hello", "needs", "price", "close"}), four_steps(), 0, 10,
       "Followed the script: 4 of 4 steps.", "Opened with who is calling and why, and used the client's name."},
      {"one skipped", Json::array({"hello", "needs", "close"}), four_steps(), 0, 8,
       "3 of 4 script steps covered; \u201cPrice\u201d was skipped.",
       "Opened with who is calling and why, and used the client's name."},
      {"only the opening", Json::array({"hello", 7}), four_steps(), 0, 3,
       "Only 1 of 4 script steps covered, starting with \u201cNeeds\u201d.",
       "Opened with who is calling and why, and used the client's name."},
      {"opening skipped", Json::array({"needs", "price", "close"}), four_steps(), 0, 8,
       "3 of 4 script steps covered; \u201cHello\u201d was skipped.",
       "Skipped the opening: say who you are and why you are calling first."},
      {"the script is gone", Json::array({"a", "b", "c"}), std::nullopt, 4, 8, "3 of 4 script steps covered.",
       "Skipped the opening: say who you are and why you are calling first."},
      {"the script is gone, more ids than steps", Json::array({"a", "b", "c"}), std::nullopt, 2.4, 10,
       "Followed the script: 2 of 2 steps.", "Skipped the opening: say who you are and why you are calling first."},
      {"no script, steps total in text", Json::array({"a"}), std::nullopt, "4", 5, "The call ran without a script.",
       "Nothing was recorded about how the call opened."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The transcript is left empty so that the greeting is judged by the steps alone: it passes
    // when "hello" is among the done ids. An id that is not a string, such as the 7, is not
    // counted as a step.
    const Json review = build_call_review(
        call_record(Json::array(), {{"steps_done", c.done}, {"steps_total", c.steps_total}}), c.script);
    EXPECT_EQ(rubric_item(review, "script")["score"], c.score);
    EXPECT_EQ(rubric_item(review, "script")["comment"], c.comment);
    EXPECT_EQ(rubric_item(review, "greeting")["comment"], c.greeting);
  }
}

// Covers the three sources in turn: questions together with a covered ask step, an ask step left
// undone with nothing said, and questions alone when there is no script.
TEST(LocalReview, DiscoveryFromAskStepsOrQuestions) {
  const Json script = four_steps();
  // Three agent lines with one question each. The name is in lower case and without the surname,
  // so the greeting check must match "Dilnoza Karimova" by first name and regardless of case.
  const Json asked =
      said({{"agent", "hello dilnoza, is it a good time?"}, {"agent", "what level?"}, {"agent", "and the goal?"}});
  const Json done_needs{{"steps_done", Json::array({"needs"})}};
  const Json none_done{{"steps_done", Json::array()}};
  EXPECT_EQ(rubric_item(build_call_review(call_record(asked, done_needs), script), "discovery")["comment"],
            "Asked 3 questions before presenting, and covered the discovery steps.");
  EXPECT_EQ(rubric_item(build_call_review(call_record(Json::array(), none_done), script), "discovery")["comment"],
            "Went to the offer without asking about the learner: 0 of 1 discovery questions were asked.");
  const Json review = build_call_review(call_record(asked, none_done), std::nullopt);
  // The sum is 7 + 2.25 = 9.25, which rounds down to 9.
  EXPECT_EQ(rubric_item(review, "discovery")["score"], 9);  // 10 x (0.7 x 1 + 0.3 x 0.75)
  EXPECT_EQ(rubric_item(review, "greeting")["score"], 10);  // the name in the first line
  EXPECT_EQ(review["facts"]["questions"], 3);
}

// Some outcomes settle the mood by themselves: enrolled and trial_booked stay positive with an
// unhappy client, and not_interested stays negative with a happy one. For a callback the client's
// words decide, between positive and neutral here. The next step follows the outcome alone, so
// both callback cases expect the same text.
TEST(LocalReview, MoodAndNextStepByOutcome) {
  const Json happy = said({{"client", "Great, thank you, sounds perfect"}, {"agent", "ok"}});
  const Json unhappy = said({{"client", "Later, I am busy and it is expensive"}});
  const struct {
    const char* outcome;
    Json transcript;
    const char* sentiment;
    const char* next_step;
  } cases[] = {
      {"enrolled", unhappy, "positive", "Send the welcome message and the payment details."},
      {"trial_booked", unhappy, "positive", "Send the trial reminder the day before and confirm the time."},
      {"callback", happy, "positive", "Call back at the agreed time: put it in follow-ups now."},
      {"callback", unhappy, "neutral", "Call back at the agreed time: put it in follow-ups now."},
      {"not_interested", happy, "negative", "Note the reason, and offer a win-back message when a new group opens."},
  };
  for (const auto& c : cases) {
    // Two cases share the outcome "callback", so the transcript is added to tell them apart. The
    // std::string is needed because two C strings cannot be joined with +.
    SCOPED_TRACE(std::string(c.outcome) + " " + c.transcript.dump());
    const Json review = build_call_review(call_record(c.transcript, {{"outcome", c.outcome}}), std::nullopt);
    EXPECT_EQ(review["sentiment"], c.sentiment);
    EXPECT_EQ(review["next_step"], c.next_step);
  }
}

// Every rubric part has to reach 8 for the "Nothing was weak" sentence, so the call is built to do
// well on all of them at once.
TEST(LocalReview, NothingWeakSummaryAndStrengths) {
  const Json script = four_steps();
  // The agent has 29 of 61 words, close to half, asks a question in each line, names the client at
  // the start, and mentions a benefit but no price. Changing a line can push one part below 8 and
  // change the summary. The empty user_name makes the summary say "The agent", and 185 seconds
  // prints as 3:05.
  const Json call = call_record(said({{"agent", "Hello Dilnoza, Ali from the centre here, a good time?"},
                                      {"client", "Yes, go ahead, I have a few minutes now"},
                                      {"agent", "What level is your son, and the goal?"},
                                      {"client", "He is a beginner and wants a good IELTS score next year"},
                                      {"agent", "We teach small groups and the first trial lesson is free?"},
                                      {"client", "That sounds good to us, we will come and see it"}}),
                                {{"outcome", "enrolled"},
                                 {"duration_sec", 185},
                                 {"user_name", ""},
                                 {"steps_done", Json::array({"hello", "needs", "price", "close"})}});
  const Json review = build_call_review(call, script);
  EXPECT_EQ(
      review["summary"],
      "The agent spoke with Dilnoza Karimova for 3:05 and enrolled them. Nothing was weak: every part of the call "
      "was marked 8 out of 10 or higher.");
  // Strengths reuse the rubric comments as they stand and stop at three, in rubric order here,
  // although other parts also reached 8.
  EXPECT_EQ(review["highlights"],
            Json::array({"Opened with who is calling and why, and used the client's name.",
                         "Explained what the centre offers before the price came up.", "Closed with an enrolment."}));
  // An empty array is not equal to null, so the list must be present even when there is nothing to
  // improve.
  EXPECT_EQ(review["improvements"], Json::array());
  EXPECT_EQ(review["facts"]["next_step_agreed"], true);
}

}  // namespace
}  // namespace lumoai
