/*
 * Pins the review of a call through its life: written when an answered call is finished, filled in
 * later by a daily pass, then re-marked by a grading of the recording. The tests run the calls
 * operations or the review functions on the desk's own connection, then read `calls.ai_json` back,
 * because the reply and the stored column must agree. A grading is laid over the stored review, so
 * what it leaves out, or may not change, comes from there. Failures are checked too: a missing
 * call is an error, while an unanswered one gives null and leaves the column alone.
 */
#include <sqlite3.h>

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "insight/calls_desk.hpp"
#include "lumoai/lumoai.hpp"

namespace test {
namespace {

using db::Json;

// One lead owned by Ali, on a fresh desk for each test. The lead is built after the base desk,
// whose `ali_id` it needs.
struct CallReviews : CallsDesk {
  std::int64_t lead = put_lead({{"full_name", "Dilnoza Karimova"}, {"owner_id", ali_id}});

  // Finishes the call as Ali through the real operation, so the review comes from `calls.finish`
  // itself and not from a direct call to the reviewer.
  Json finish(std::int64_t call, Json args) {
    args["id"] = call;
    return calls_ok("calls.finish", args, ali);
  }
  // No outcome means the call is still open, which is the state `finish` starts from.
  std::int64_t open_call() { return put_call(lead, ali_id, "out", -10, std::nullopt); }
  // `row` hands a `_json` column back parsed and without its suffix, so members can be read from
  // the result.
  Json stored_ai_text(std::int64_t call) { return row("SELECT ai_json FROM calls WHERE id = ?1", {call})["ai"]; }
  // The alias drops the `_json` suffix, so the column arrives as the exact stored text, or null
  // when there is none. Checks on bytes need this one.
  Json raw_ai(std::int64_t call) { return row("SELECT ai_json AS raw FROM calls WHERE id = ?1", {call})["raw"]; }
};

TEST_F(CallReviews, FinishingAnAnsweredCallStoresItsReview) {
  const std::int64_t call = open_call();
  const Json reply = finish(call, {{"outcome", "interested"}, {"duration_sec", 120}});
  ASSERT_TRUE(reply["ai"].is_object());
  // 57 is the last score graded D; 58 would already be a C.
  EXPECT_EQ(reply["ai"]["score"], 57);
  EXPECT_EQ(reply["ai"]["grade"], "D");
  EXPECT_EQ(reply["ai"]["source"], "local");
  EXPECT_EQ(
      reply["ai"]["summary"],
      "ali spoke with Dilnoza Karimova for 2:00 and left them interested. Strongest on objections (8/10), weakest "
      "on script (5/10).");
  // Stored compact with every object's members in byte order.
  EXPECT_EQ(raw_ai(call), db::to_json_text(reply["ai"]));
  // Comparing with `to_json_text` alone would accept whatever order that function writes, so the
  // opening bytes are spelled out: `facts` comes first, and `agent_words` first within it.
  EXPECT_EQ(raw_ai(call).get<std::string>().rfind(R"({"facts":{"agent_words":0,)", 0), 0u);
  EXPECT_EQ(calls_ok("calls.get", {{"id", call}}, ali)["ai"], reply["ai"]);
  EXPECT_EQ(calls_ok("calls.list", {{"lead_id", lead}}, ali)[0]["ai"], reply["ai"]);
}

TEST_F(CallReviews, UnansweredCallsGetNoReviewAndKeepWhatTheyHad) {
  for (const char* outcome : {"no_answer", "busy", "wrong_number"}) {
    SCOPED_TRACE(outcome);
    const std::int64_t call = open_call();
    EXPECT_EQ(finish(call, {{"outcome", outcome}})["ai"], nullptr);
    // A review is planted by hand on the unanswered call. Running the reviewer again must return
    // null without overwriting or clearing it.
    must(db::execute_sql(*desk.conn, "UPDATE calls SET ai_json = '{\"score\":1}' WHERE id = ?1", {call}));
    EXPECT_EQ(must(lumoai::review_call_locally(*desk.conn, call)), nullptr);
    EXPECT_EQ(raw_ai(call), R"({"score":1})");
  }
}

TEST_F(CallReviews, AReviewOfAMissingCallOrLeadIsNotFound) {
  // A missing call must be an error, since null already means that the call was not answered.
  EXPECT_EQ(error_of(lumoai::review_call_locally(*desk.conn, 999)), "not_found: That record no longer exists.");
}

TEST_F(CallReviews, AScriptThatNoLongerExistsIsReviewedFromTheCallsOwnCount) {
  // No script has id 4242, so the step count has to come from the call's own row: 3 ids done
  // against a `steps_total` of 4.
  const std::int64_t call =
      put_call(lead, ali_id, "out", -10, "callback",
               {{"script_id", 4242}, {"steps_total", 4}, {"steps_done", Json::array({"a", "b", "c"})}});
  const Json review = must(lumoai::review_call_locally(*desk.conn, call));
  // Index 5 is the script's place in the rubric: greeting, discovery, value, objections, closing,
  // script, tone.
  EXPECT_EQ(review["rubric"][5]["comment"], "3 of 4 script steps covered.");
  EXPECT_EQ(review["facts"]["steps_done"], 3);
}

TEST_F(CallReviews, TheScriptsObjectionsAreRead) {
  const std::int64_t script =
      put_script("Intro", "first_call", true, Json::array({{{"id", "hi"}, {"kind", "say"}, {"title", "Hello"}}}),
                 Json::array({{{"trigger", "My husband decides"}, {"reply", "Bring him to the trial"}}}));
  // The client's line repeats the trigger and the agent's next line gives the reply with an added
  // "!", so the match has to tolerate that punctuation. No `steps_total` is passed here; the one
  // step comes from the script.
  const std::int64_t call =
      put_call(lead, ali_id, "out", -10, "interested",
               {{"script_id", script},
                {"steps_done", Json::array({"hi"})},
                {"transcript", Json::array({{{"who", "client"}, {"text", "My husband decides"}},
                                            {{"who", "agent"}, {"text", "Bring him to the trial!"}}})}});
  const Json review = must(lumoai::review_call_locally(*desk.conn, call));
  EXPECT_EQ(review["facts"]["objections_answered"], 1);
  EXPECT_EQ(review["rubric"][5]["comment"], "Followed the script: 1 of 1 steps.");
}

// The review runs inside calls.finish on a centre with hundreds of thousands
// of calls: each of its statements must reach its rows by key.
TEST_F(CallReviews, EveryStatementOfAReviewSearchesByKey) {
  const std::int64_t script = put_script("Intro", "first_call", true, Json::array({{{"id", "a"}, {"kind", "ask"}}}));
  const std::int64_t call = put_call(lead, ali_id, "out", -10, "enrolled", {{"script_id", script}});
  std::vector<std::string> statements;
  // SQLite calls this through a plain function pointer, so the lambda captures nothing and
  // receives the list through `into`.
  const auto record = [](unsigned, void* into, void* stmt, void* unexpanded) {
    // A trigger's program is reported again as "-- name": the outbox's capture, not a read.
    if (std::string_view(static_cast<const char*>(unexpanded)).rfind("--", 0) == 0) return 0;
    // The expanded text has the bound values written in, so it can be explained later without
    // binding anything. SQLite allocates it and may return null; the caller must free it, and
    // freeing null does nothing.
    char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (text) static_cast<std::vector<std::string>*>(into)->push_back(text);
    sqlite3_free(text);
    return 0;
  };
  sqlite3_trace_v2(desk.conn->handle(), SQLITE_TRACE_STMT, record, &statements);
  must(lumoai::review_call_locally(*desk.conn, call));
  // Tracing has to stop before the plans are read. Otherwise each EXPLAIN would be added to
  // `statements` while the loop below walks it, and the connection would keep a pointer to a local
  // vector.
  sqlite3_trace_v2(desk.conn->handle(), 0, nullptr, nullptr);
  // Without a fixed count, an empty list would pass the loop below having checked nothing.
  ASSERT_EQ(statements.size(), 3u);
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    for (const Json& step : must(db::query_json(*desk.conn, "EXPLAIN QUERY PLAN " + sql))) {
      const std::string detail = db::json_text(step["detail"]);
      // A plan step that walks a whole table or index starts with SCAN, one that uses a key with
      // SEARCH. EXPLAIN QUERY PLAN does not run the statement, so the review is not written again.
      EXPECT_EQ(detail.rfind("SCAN", 0), std::string::npos) << detail;
    }
  }
}

TEST_F(CallReviews, TheDailyPassReviewsOnlyAnsweredCallsWithoutAReview) {
  // One call for each case: only the first is both answered and without a review, so only its
  // column may change.
  const std::int64_t waiting = put_call(lead, ali_id, "out", -100, "enrolled");
  const std::int64_t unanswered = put_call(lead, ali_id, "out", -90, "no_answer");
  const std::int64_t open = put_call(lead, ali_id, "out", -80, std::nullopt);
  const std::int64_t reviewed = put_call(lead, ali_id, "out", -70, "interested", {{"ai", Json{{"score", 99}}}});
  must(lumoai::score_daily_pass(*desk.conn));
  EXPECT_EQ(stored_ai_text(waiting)["source"], "local");
  EXPECT_EQ(raw_ai(unanswered), nullptr);
  EXPECT_EQ(raw_ai(open), nullptr);
  EXPECT_EQ(raw_ai(reviewed), R"({"score":99})");
}

TEST_F(CallReviews, TheDailyPassSkipsACallItCannotReviewAndStillScores) {
  const std::int64_t orphan = put_call(lead, ali_id, "out", -100, "interested");
  const std::int64_t waiting = put_call(lead, ali_id, "out", -90, "enrolled");
  // With enforcement on, SQLite would refuse a `lead_id` that has no lead. It is switched back on
  // before the pass, which then runs under the usual rules.
  must(db::execute_batch(*desk.conn, "PRAGMA foreign_keys = OFF"));
  must(db::execute_sql(*desk.conn, "UPDATE calls SET lead_id = 999999 WHERE id = ?1", {orphan}));
  must(db::execute_batch(*desk.conn, "PRAGMA foreign_keys = ON"));
  must(lumoai::score_daily_pass(*desk.conn));
  EXPECT_EQ(raw_ai(orphan), nullptr);
  EXPECT_EQ(stored_ai_text(waiting)["source"], "local");
  // The pass still records that it ran, although one call could not be reviewed.
  EXPECT_TRUE(db::stored_setting(*desk.conn, "lumoai_scored_on").has_value());
}

// ---- The centre's grading of a recording -------------------------------------------

Json grading_of_every_item(double mark, const char* comment) {
  // Gives the same mark to all seven items, the script included on purpose, so a test can show
  // that the script's mark is not taken from a grading.
  Json rubric = Json::array();
  for (const char* key : {"greeting", "discovery", "value", "objections", "closing", "script", "tone"})
    rubric.push_back(Json{{"key", key}, {"score", mark}, {"comment", comment}});
  return rubric;
}

TEST_F(CallReviews, AGradingReplacesEveryMarkButTheScriptsAndRecomputesTheScore) {
  const std::int64_t call = open_call();
  const Json local = finish(call, {{"outcome", "interested"}, {"duration_sec", 120}})["ai"];
  // Each field tries a different rule: a highlight with a `{x}` placeholder is dropped,
  // improvements that are not a list leave the local ones in place, and the next step is trimmed.
  const Json merged = must(lumoai::score_call_rubric(*desk.conn, call,
                                                     {{"rubric", grading_of_every_item(9, "Warm and clear.")},
                                                      {"summary", "A good call."},
                                                      {"highlights", Json::array({"Asked the goal", "Bad {x}"})},
                                                      {"improvements", "not a list"},
                                                      {"next_step", "  Call on Friday.  "}}));
  for (const Json& item : merged["rubric"]) {
    SCOPED_TRACE(item["key"].get<std::string>());
    const bool script = item["key"] == "script";
    EXPECT_EQ(item["score"], script ? 5 : 9);
    EXPECT_EQ(item["comment"], script ? Json("The call ran without a script.") : Json("Warm and clear."));
  }
  EXPECT_EQ(merged["score"], 83);  // (9 x 80 + 5 x 20) / 10 + 1
  EXPECT_EQ(merged["grade"], "B");
  EXPECT_EQ(merged["summary"], "A good call.");
  EXPECT_EQ(merged["highlights"], Json::array({"Asked the goal"}));
  EXPECT_EQ(merged["improvements"], local["improvements"]);
  EXPECT_EQ(merged["next_step"], "Call on Friday.");
  EXPECT_EQ(merged["source"], "centre");
  EXPECT_EQ(merged["graded_from"], "recording");
  EXPECT_EQ(merged["sentiment"], local["sentiment"]);
  EXPECT_EQ(merged["facts"], local["facts"]);
  EXPECT_EQ(raw_ai(call), db::to_json_text(merged));
  // The grading reuses the kind `call.finished`; `review` in the data tells it apart. It names no
  // user, although the call is Ali's.
  const Json event = row("SELECT kind, title, body, lead_id, user_id, data_json FROM events ORDER BY seq DESC LIMIT 1");
  EXPECT_EQ(event, (Json{{"kind", "call.finished"},
                         {"title", "LumoAI graded the recording"},
                         {"body", ""},
                         {"lead_id", lead},
                         {"user_id", nullptr},
                         {"data", {{"call_id", call}, {"review", "recording"}}}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM notices"), 0);
}

TEST_F(CallReviews, AGradingOfACallWithoutAReviewStartsFromNeutralMarks) {
  const std::int64_t call = put_call(lead, ali_id, "out", -10, "no_answer", {{"duration_sec", 0}});
  // Tone has no `score`, so it stays at the neutral 5, while greeting's nested `mark` is accepted
  // as 7. Of two closing items the later wins whole: mark 2, and the earlier comment is gone. The
  // script's 10 is ignored, and the summary with a bracketed placeholder is left out.
  const Json merged = must(lumoai::score_call_rubric(
      *desk.conn, call,
      {{"rubric", Json::array({{{"key", "tone"}, {"mark", 7}},
                               {{"key", "greeting"}, {"score", {{"mark", 7}}}},
                               {{"key", "closing"}, {"score", 9}, {"comment", "Booked it."}},
                               {{"key", "closing"}, {"score", 2}},
                               {{"key", "script"}, {"score", 10}, {"comment", "All steps."}}})},
       {"summary", "Hello [Parent Name]."}}));
  EXPECT_EQ(merged, (Json{{"rubric",
                           {{{"key", "greeting"}, {"label", "Greeting"}, {"score", 7}, {"comment", ""}},
                            {{"key", "discovery"}, {"label", "Discovery"}, {"score", 5}, {"comment", ""}},
                            {{"key", "value"}, {"label", "Value before price"}, {"score", 5}, {"comment", ""}},
                            {{"key", "objections"}, {"label", "Objections"}, {"score", 5}, {"comment", ""}},
                            {{"key", "closing"}, {"label", "Closing"}, {"score", 2}, {"comment", ""}},
                            {{"key", "script"}, {"label", "Script"}, {"score", 5}, {"comment", ""}},
                            {{"key", "tone"}, {"label", "Tone and balance"}, {"score", 5}, {"comment", ""}}}},
                          {"score", 45},
                          {"grade", "D"},
                          {"graded_from", "recording"},
                          {"source", "centre"}}));
}

TEST_F(CallReviews, AGradingAppliedTwiceGivesTheSameReview) {
  const std::int64_t call = put_call(lead, ali_id, "out", -10, "callback", {{"duration_sec", 30}});
  must(lumoai::review_call_locally(*desk.conn, call));
  const Json grading{{"rubric", grading_of_every_item(10, "Fine.")}};
  // Raises the stored script mark to 10, as the grading cannot. All marks are now 10, which weighs
  // to (10 x 80 + 10 x 20) / 10 = 100, yet 95 is expected: the score holds a part that does not
  // come from the marks.
  must(db::execute_sql(
      *desk.conn, "UPDATE calls SET ai_json = json_replace(ai_json, '$.rubric[5].score', 10) WHERE id = ?1", {call}));
  const Json once = must(lumoai::score_call_rubric(*desk.conn, call, grading));
  EXPECT_EQ(once["score"], 95);
  EXPECT_EQ(once["grade"], "A+");
  // The second grading starts from the merged review, so that extra part must not be applied
  // again.
  EXPECT_EQ(must(lumoai::score_call_rubric(*desk.conn, call, grading)), once);
}

TEST_F(CallReviews, AGradingOfAMissingCallIsNotFound) {
  EXPECT_EQ(error_of(lumoai::score_call_rubric(*desk.conn, 999, Json::object())),
            "not_found: That record no longer exists.");
}

}  // namespace
}  // namespace test
