/*
 * Follows a call's review from the locally made one in `ai_json`, through the request built from
 * it, to the merge of an answer back into the same row. The fixture stores a call that is already
 * reviewed, since a request is made only when a review exists. Tests of the request take its
 * prompt apart and read the facts as JSON. Tests of the merge hand it an answer written here, so
 * no service takes part, and compare the stored review before and after. Local scores are read
 * from the row instead of being written out as numbers.
 */
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "insight/calls_desk.hpp"
#include "lumoai/review.hpp"
#include "lumoai/texts.hpp"

namespace test {
namespace {

using db::Json;

struct CentreReview : CallsDesk {
  std::int64_t lead = put_lead({{"full_name", "Dilnoza Karimova"}, {"student_name", "Aziz"}, {"owner_id", ali_id}});

  // An answered call reviewed on this computer, as calls.finish leaves it.
  std::int64_t reviewed_call(Json extra = Json::object()) {
    // The default 125 seconds read as "2:05" in the facts. Keys in `extra` are copied over the row
    // afterwards, so a test can replace the length, as the one with zero seconds does.
    Json row{{"duration_sec", 125}};
    for (auto& [key, value] : extra.items()) row[key] = value;
    const std::int64_t call = put_call(lead, ali_id, "out", -200, "interested", row);
    must(lumoai::review_call_locally(*desk.conn, call));
    return call;
  }
  lumoai::ReviewRequest request_for(std::int64_t call, const std::string& language = "en") {
    // Two failures are kept apart: an error stops at `must`, while an empty optional means that
    // the call has no review to build on. `value_or` keeps a failed expectation from reading an
    // empty optional.
    auto built = must(lumoai::prepare_review_request(*desk.conn, call, language));
    EXPECT_TRUE(built.has_value());
    return built.value_or(lumoai::ReviewRequest{});
  }
  // The prompt is a fixed head, one JSON object and a fixed tail. Both ends are checked and then
  // cut off by length, so the parse would also fail on stray text between them and the object.
  Json facts_of(const lumoai::ReviewRequest& request) {
    const std::string head = "Facts (JSON):\n", tail = "\n\nReview the call.";
    // `rfind` with position 0 can match only at the very start, which makes it a test for a
    // prefix.
    EXPECT_EQ(request.prompt.rfind(head, 0), 0u);
    EXPECT_EQ(request.prompt.substr(request.prompt.size() - tail.size()), tail);
    return Json::parse(request.prompt.substr(head.size(), request.prompt.size() - head.size() - tail.size()));
  }
  // The row reader returns the `ai_json` column already parsed, under the key `ai`; a NULL column
  // reads as JSON null.
  Json stored(std::int64_t call) { return row("SELECT ai_json FROM calls WHERE id = ?1", {call})["ai"]; }
  // The transcript is taken as Json, not as a string, so that a recording without one can be
  // stored with null.
  void add_recording(std::int64_t call, const Json& transcript) {
    must(db::insert_row(
        *desk.conn, "recordings",
        Json{{"call_id", call}, {"transcript", transcript}, {"created_at", at(0)}, {"updated_at", at(0)}}));
  }
};

TEST_F(CentreReview, TheFactsOfACall) {
  Json said = Json::array();
  for (int i = 0; i < 75; ++i)
    said.push_back(Json{{"who", i % 2 ? "client" : "agent"}, {"text", "line " + std::to_string(i)}});
  // A line of 400 letters must come back as 299 letters and an ellipsis, 300 characters in all.
  said[0]["text"] = std::string(400, 'a');
  // The third step has no title on purpose: it still counts as skipped and appears as an empty
  // string. Only `need` is marked done below, so "Needs" is the one covered step.
  const std::int64_t script = put_script(
      "Intro", "first_call", true,
      Json::array({{{"id", "hi"}, {"title", "Hello"}}, {{"id", "need"}, {"title", "Needs"}}, {{"id", "x"}}}));
  const std::int64_t call = reviewed_call({{"script_id", script},
                                           {"steps_done", Json::array({"need"})},
                                           {"transcript", said},
                                           {"notes", "  Level   A2,\n decides\twith dad "}});
  const lumoai::ReviewRequest request = request_for(call);
  const Json facts = facts_of(request);
  const Json review = stored(call);
  EXPECT_EQ(facts["manager"], "ali");
  EXPECT_EQ(facts["family"], "Dilnoza Karimova");
  EXPECT_EQ(facts["learner"], "Aziz");
  EXPECT_EQ(facts["outcome"], "interested");
  EXPECT_EQ(facts["length"], "2:05");
  EXPECT_EQ(facts["script"], "Intro");
  EXPECT_EQ(facts["script_steps_covered"], Json::array({"Needs"}));
  EXPECT_EQ(facts["script_steps_skipped"], Json::array({"Hello", ""}));
  EXPECT_EQ(facts["notes"], "Level A2, decides with dad");
  ASSERT_EQ(facts["lines_said_in_the_app"].size(), 60u);
  EXPECT_EQ(facts["lines_said_in_the_app"][0], (Json{{"who", "manager"}, {"text", std::string(299, 'a') + "\u2026"}}));
  EXPECT_EQ(facts["lines_said_in_the_app"][59], (Json{{"who", "family"}, {"text", "line 59"}}));
  EXPECT_EQ(facts["recording_transcript"], nullptr);
  EXPECT_EQ(facts["rules_score"], review["score"]);
  // Index 6 of the rubric is the tone mark. Its score and comment are passed on under other names,
  // `mark` and `why`, with the values of the stored review.
  EXPECT_EQ(facts["rules_marks_out_of_10"][6], (Json{{"key", "tone"},
                                                     {"label", "Tone and balance"},
                                                     {"mark", review["rubric"][6]["score"]},
                                                     {"why", review["rubric"][6]["comment"]}}));
  EXPECT_EQ(request.call_id, call);
  EXPECT_EQ(request.lead_id, lead);
  EXPECT_EQ(request.user_id, ali_id);
  EXPECT_EQ(request.outcome, "interested");
  EXPECT_EQ(request.duration_sec, 125);
  EXPECT_FALSE(request.has_transcript);
}

// Absent things keep different shapes: no script is null, its covered steps are an empty array,
// and missing notes are an empty string.
TEST_F(CentreReview, AShortCallWithoutScriptOrNotes) {
  const Json facts = facts_of(request_for(reviewed_call({{"duration_sec", 0}})));
  EXPECT_EQ(facts["length"], "0:00");
  EXPECT_EQ(facts["script"], nullptr);
  EXPECT_EQ(facts["script_steps_covered"], Json::array());
  EXPECT_EQ(facts["notes"], "");
}

TEST_F(CentreReview, TheRecordingsTranscriptAsksForMarks) {
  // A centre transcript of blanks counts as none, so the recording's text is used, trimmed. The
  // recording added second has a null transcript and must not hide the first one's.
  const std::int64_t heard = reviewed_call({{"server_transcript", "   "}});
  add_recording(heard, "  Agent: hello. Family: hi.  ");
  add_recording(heard, nullptr);
  const lumoai::ReviewRequest with = request_for(heard);
  EXPECT_TRUE(with.has_transcript);
  EXPECT_EQ(facts_of(with)["recording_transcript"], "Agent: hello. Family: hi.");
  // Marks are asked for only when there is a transcript to judge them by, so this piece of the
  // system text is looked for in both requests.
  const std::string clause = ", \"marks\": {\"greeting\": 0-10";
  EXPECT_NE(with.system.find(clause), std::string::npos);

  // With both transcripts present, the one on the call itself wins over the recording's.
  const std::int64_t centre = reviewed_call({{"server_transcript", "From the centre"}});
  add_recording(centre, "From the recording");
  EXPECT_EQ(facts_of(request_for(centre))["recording_transcript"], "From the centre");

  const lumoai::ReviewRequest without = request_for(reviewed_call());
  EXPECT_EQ(without.system.find(clause), std::string::npos);
  // Without a transcript the reply's shape must end right after the comments; checking the end of
  // the text shows that nothing follows in place of the marks.
  const std::string closing = "\"tone\": ...}}.";
  EXPECT_EQ(without.system.substr(without.system.size() - closing.size()), closing);
}

TEST_F(CentreReview, TheSystemTextHoldsTheRuleAndTheLanguage) {
  const std::int64_t call = reviewed_call();
  const struct {
    const char* code;
    // Each expected text runs on into "Reply with JSON only", so the order of the two sentences is
    // checked along with the language.
    const char* name;
  } cases[] = {{"uz", "Write in Uzbek (Latin script, with \u2018 in o\u2018 and g\u2018). Reply with JSON only"},
               {"ru", "Write in Russian. Reply with JSON only"},
               {"en", "Write in English. Reply with JSON only"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string system = request_for(call, c.code).system;
    EXPECT_EQ(system.rfind("You are LumoAI, the call coach of an education centre's admissions team.", 0), 0u);
    EXPECT_NE(
        system.find("(JSON). Use only the facts and figures given to you. Never invent a name, a number, a price, "
                    "a date, a time, a discount or a promise. What the marks mean:"),
        std::string::npos);
    EXPECT_NE(system.find(c.name), std::string::npos);
  }
}

TEST_F(CentreReview, ACallWithoutAReviewAsksNothing) {
  // This call is put in without the local review step, so it has nothing in `ai_json`. That gives
  // an empty optional, not an error; only an id with no call is refused.
  const std::int64_t call = put_call(lead, ali_id, "out", -10, "no_answer");
  EXPECT_EQ(must(lumoai::prepare_review_request(*desk.conn, call, "en")), std::nullopt);
  EXPECT_EQ(error_of(lumoai::prepare_review_request(*desk.conn, 999, "en")),
            "not_found: That record no longer exists.");
}

// Good and unusable parts are mixed on purpose. The first highlight holds a placeholder and two
// more than three remain acceptable in number only after it is dropped; the tone comment is a
// number and the tone mark is text. The merge tests show which parts get through.
Json usable_answer() {
  return Json{
      {"summary", "  A warm call that ended without a date.  "},
      {"highlights", Json::array({"Used {name}", "Asked the goal", "Named the groups", "Kept it short", "More"})},
      {"improvements", Json::array({"Offer the trial lesson."})},
      {"next_step", "Send the trial invitation."},
      {"sentiment", "neutral"},
      {"comments", {{"greeting", "Warm opening."}, {"tone", 7}, {"script", "Skipped the price step."}}},
      {"marks", {{"greeting", 9.5}, {"script", 0}, {"tone", "7"}, {"closing", 2}}}};
}

TEST_F(CentreReview, AnAnswerReplacesTheTextsAndWithoutARecordingKeepsTheMarks) {
  const std::int64_t call = reviewed_call();
  const Json local = stored(call);
  ASSERT_TRUE(lumoai::merge_centre_review(*desk.conn, request_for(call), usable_answer()));
  const Json merged = stored(call);
  EXPECT_EQ(merged["summary"], "A warm call that ended without a date.");
  // Five highlights were given: the one with `{name}` is dropped first, then the remaining four
  // are cut to three, so "More" is lost.
  EXPECT_EQ(merged["highlights"], Json::array({"Asked the goal", "Named the groups", "Kept it short"}));
  EXPECT_EQ(merged["improvements"], Json::array({"Offer the trial lesson."}));
  EXPECT_EQ(merged["next_step"], "Send the trial invitation.");
  EXPECT_EQ(merged["sentiment"], "neutral");
  EXPECT_EQ(merged["rubric"][0]["comment"], "Warm opening.");
  EXPECT_EQ(merged["rubric"][5]["comment"], "Skipped the price step.");
  EXPECT_EQ(merged["rubric"][6]["comment"], local["rubric"][6]["comment"]);
  // The answer did carry marks, but this call has no transcript, so all seven stored scores must
  // stand, and with them the total and the grade.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(merged["rubric"][i]["score"], local["rubric"][i]["score"]);
  EXPECT_EQ(merged["score"], local["score"]);
  EXPECT_EQ(merged["grade"], local["grade"]);
  EXPECT_EQ(merged["source"], "centre");
  EXPECT_FALSE(merged.contains("graded_from"));
  EXPECT_EQ(merged["facts"], local["facts"]);
  // The merge announces itself with one event that belongs to no user and raises no notification;
  // the call's id travels in the data.
  EXPECT_EQ(row("SELECT title, lead_id, user_id, notify, data_json FROM events ORDER BY seq DESC LIMIT 1"),
            (Json{{"title", "LumoAI reviewed the call"},
                  {"lead_id", lead},
                  {"user_id", nullptr},
                  {"notify", false},
                  {"data", {{"call_id", call}, {"review", "centre"}}}}));
}

TEST_F(CentreReview, WithARecordingTheMarksCountAndTheScoreIsRecomputed) {
  const std::int64_t call = reviewed_call({{"server_transcript", "Agent: hello."}});
  const Json local = stored(call);
  ASSERT_TRUE(lumoai::merge_centre_review(*desk.conn, request_for(call), usable_answer()));
  const Json merged = stored(call);
  // With a transcript the marks count: 9.5 is rounded to 10 and the closing's 2 is taken as it is.
  // The script mark on a call without a script and the tone mark given as text leave the stored
  // scores alone.
  EXPECT_EQ(merged["rubric"][0]["score"], 10);
  EXPECT_EQ(merged["rubric"][4]["score"], 2);
  EXPECT_EQ(merged["rubric"][5]["score"], local["rubric"][5]["score"]);
  EXPECT_EQ(merged["rubric"][6]["score"], local["rubric"][6]["score"]);
  // The expected total is worked out from the merged rubric with the call's own outcome and
  // length, so a total left over from the local review would be noticed.
  const std::int64_t score = lumoai::call_score(merged["rubric"], "interested", 125);
  EXPECT_EQ(merged["score"], score);
  EXPECT_EQ(merged["grade"], lumoai::score_grade(score));
  EXPECT_EQ(merged["graded_from"], "recording");
}

// The summary decides for the whole answer: the first case has a usable next step, yet nothing of
// it may be written. All cases share one call, since each must leave it as it was.
TEST_F(CentreReview, UnusableAnswersChangeNothing) {
  const struct {
    const char* name;
    Json answer;
  } cases[] = {
      {"a placeholder in the summary", {{"summary", "Call [Parent Name] again."}, {"next_step", "Call."}}},
      {"no summary", {{"highlights", Json::array({"Good"})}}},
      {"a blank summary", {{"summary", "   "}}},
      {"a summary that is not text", {{"summary", 5}}},
  };
  const std::int64_t call = reviewed_call();
  const Json local = stored(call);
  const std::int64_t events = count("SELECT COUNT(*) FROM events");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(lumoai::merge_centre_review(*desk.conn, request_for(call), c.answer));
    EXPECT_EQ(stored(call), local);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), events);
}

// Once the summary is usable, every other member is judged alone. "Positive" fails for its capital
// letter, and a list whose entries are all unusable keeps the stored list instead of emptying it.
TEST_F(CentreReview, SingleUnusableMembersKeepTheirStoredValues) {
  const std::int64_t call = reviewed_call();
  const Json local = stored(call);
  ASSERT_TRUE(lumoai::merge_centre_review(*desk.conn, request_for(call),
                                          {{"summary", "Fine."},
                                           {"sentiment", "Positive"},
                                           {"highlights", Json::array({"{x}", 4})},
                                           {"next_step", "[Name]"}}));
  const Json merged = stored(call);
  EXPECT_EQ(merged["sentiment"], local["sentiment"]);
  EXPECT_EQ(merged["highlights"], local["highlights"]);
  EXPECT_EQ(merged["next_step"], local["next_step"]);
  EXPECT_EQ(merged["summary"], "Fine.");
}

TEST_F(CentreReview, AReviewGoneAtMergeTimeIsLeftAlone) {
  const std::int64_t call = reviewed_call();
  // The request is built while the review still exists and merged after it is cleared, so the
  // merge has to look at the row again and must not bring a review back.
  const lumoai::ReviewRequest request = request_for(call);
  must(db::execute_sql(*desk.conn, "UPDATE calls SET ai_json = NULL WHERE id = ?1", {call}));
  EXPECT_FALSE(lumoai::merge_centre_review(*desk.conn, request, usable_answer()));
  EXPECT_EQ(stored(call), nullptr);
}

TEST(OneLine, CollapsesAndCuts) {
  EXPECT_EQ(lumoai::one_line("  a \n\t b  ", 10), "a b");
  EXPECT_EQ(lumoai::one_line("abcdef", 6), "abcdef");
  // The limit includes the ellipsis: seven letters against six leave five and the mark. In the
  // next case the cut falls after a blank, which is trimmed, so only four letters remain.
  EXPECT_EQ(lumoai::one_line("abcdefg", 6), "abcde\u2026");
  EXPECT_EQ(lumoai::one_line("abcd efg", 6), "abcd\u2026");
  // Length is counted in characters, not bytes: these Cyrillic letters take two bytes each, and
  // three of them plus the ellipsis make four.
  EXPECT_EQ(lumoai::one_line("Ўзбекча", 4), "Ўзб\u2026");
}

}  // namespace
}  // namespace test
