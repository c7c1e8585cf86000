// The results of uploaded recordings coming back: one page per pull, folded
// into the recordings and the calls their reviews grade.
#include <gtest/gtest.h>

#include <algorithm>

#include "centre/centre.hpp"
#include "db/settings.hpp"
#include "support/answer_limit.hpp"
#include "sync/pull.hpp"
#include "sync/recording_desk.hpp"

namespace {

using db::Json;
using fake_centre::recording_result;
using fake_centre::Reply;
using test::must;

class RecordingResults : public test::RecordingDesk {
 protected:
  RecordingResults() {
    run("UPDATE calls SET external_id = 'call-key-5', server_transcript = 'earlier words' WHERE id = 5");
    run("INSERT INTO recordings (id, call_id, server_id, local_path, status, created_at, updated_at) "
        "VALUES (1, 5, 501, '/tmp/x.webm', 'uploaded', '2026-12-08T12:00:00Z', '2026-12-08T12:00:00Z')");
    run("DELETE FROM sync_outbox");
  }
  std::string pull_error() {
    const auto result = crm_sync::pull_recording_results(*app);
    return result.ok() ? "(no error)" : result.error().printed();
  }
  void add(Json item) {
    std::lock_guard hold(recordings->mutex);
    recordings->add_result(std::move(item));
  }
  Json mark() { return db::stored_setting(conn(), "sync_marks").value_or(Json::object()).value("recordings", Json()); }
  Json recording(std::int64_t server_id) {
    return query("SELECT * FROM recordings WHERE server_id = ?1", {server_id})[0];
  }
  Json call() { return query("SELECT ai_json, server_transcript FROM calls WHERE id = 5")[0]; }
  Json server_copy() { return must(crm_sync::load_server_copy(conn(), "calls", 5)); }
  std::int64_t events(const char* kind, const char* title = "") {
    return count("SELECT COUNT(*) FROM events WHERE kind = ?1 AND title = ?2", {kind, title});
  }
};

TEST_F(RecordingResults, ADoneResultGradesTheCallAndKeepsItsTranscript) {
  const Json review = fake_centre::centre_recording_review();
  add(recording_result(501, "transcribing", "call-key-5"));
  add(recording_result(501, "done", "call-key-5", "Hello, this is Bright Future.", review));
  EXPECT_EQ(pull_error(), "(no error)");

  const auto asked = centre.requests_to("GET", "/desk/recordings/");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, (std::multimap<std::string, std::string>{{"after", "0"}, {"page_size", "100"}}));
  const Json row = recording(501);
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(row["transcript"], "Hello, this is Bright Future.");
  EXPECT_EQ(row["review"], review);
  EXPECT_EQ(row["local_path"], "/tmp/x.webm");
  EXPECT_EQ(count("SELECT COUNT(*) FROM recordings"), 1);

  const Json graded = call();
  EXPECT_EQ(graded["ai"]["graded_from"], "recording");
  const Json& rubric = graded["ai"]["rubric"];
  const auto greeting =
      std::find_if(rubric.begin(), rubric.end(), [](const Json& item) { return item["key"] == "greeting"; });
  ASSERT_NE(greeting, rubric.end());
  EXPECT_EQ((*greeting)["score"], 9);
  EXPECT_EQ(graded["ai"]["summary"], "The parent heard the schedule and agreed to a trial lesson.");
  EXPECT_EQ(graded["server_transcript"], "Hello, this is Bright Future.");
  const Json copy = server_copy();
  EXPECT_EQ(copy["server_review"], review);
  EXPECT_EQ(copy["transcript_text"], "Hello, this is Bright Future.");
  EXPECT_EQ(copy["recording_id"], 501);
  EXPECT_EQ(mark(), 2);
  EXPECT_EQ(events("call.finished", "LumoAI graded the recording"), 1);
  EXPECT_EQ(events("call.finished"), 1);                    // the pull's one refresh
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);  // nothing of it goes back to the centre

  // The next pull asks after the mark and finds nothing new.
  EXPECT_EQ(pull_error(), "(no error)");
  EXPECT_EQ(centre.requests_to("GET", "/desk/recordings/")[1].query.find("after")->second, "2");
  EXPECT_EQ(mark(), 2);
}

TEST_F(RecordingResults, ALaterResultWithoutAReviewClearsTheRowButNotTheGrade) {
  add(recording_result(501, "done", "call-key-5", nullptr, fake_centre::centre_recording_review()));
  EXPECT_EQ(pull_error(), "(no error)");
  EXPECT_EQ(call()["server_transcript"], "earlier words");  // a null transcript keeps the call's
  EXPECT_EQ(server_copy()["transcript_text"], nullptr);
  const Json graded = call()["ai"];

  Json later = recording_result(501, "failed", "call-key-5");
  later["error"] = "The audio is silent.";
  add(later);
  EXPECT_EQ(pull_error(), "(no error)");
  const Json row = recording(501);
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["review"], nullptr);
  EXPECT_EQ(row["transcript"], nullptr);
  EXPECT_EQ(row["error"], "The audio is silent.");
  EXPECT_EQ(call()["ai"], graded);
}

TEST_F(RecordingResults, AResultNoRecordingHereMatchesBecomesARowOfItsOwn) {
  add(recording_result(900, "grading", "call-key-5"));
  add(recording_result(901, "done", "somebody-elses-call", "Words.", fake_centre::centre_recording_review()));
  Json no_key = recording_result(902, "transcribing", std::nullopt);
  no_key["status"] = 7;  // not text: stored as empty text
  add(no_key);
  EXPECT_EQ(pull_error(), "(no error)");
  const Json of_our_call = recording(900);
  EXPECT_EQ(of_our_call["call_id"], 5);
  EXPECT_EQ(of_our_call["local_path"], nullptr);
  EXPECT_EQ(of_our_call["status"], "grading");
  EXPECT_EQ(of_our_call["duration_sec"], 95);
  EXPECT_EQ(of_our_call["attempts"], 0);
  const Json unknown_call = recording(901);
  EXPECT_EQ(unknown_call["call_id"], nullptr);
  EXPECT_EQ(unknown_call["review"], fake_centre::centre_recording_review());  // kept on the row only
  EXPECT_EQ(recording(902)["status"], "");
  EXPECT_EQ(call()["ai"], nullptr);
  EXPECT_EQ(mark(), 3);
}

// The mark is the highest seq read, whatever the order, and never goes back;
// items without a whole-number id count for the mark only.
TEST_F(RecordingResults, TheMarkIsTheHighestSeqReadAndNeverGoesBack) {
  struct Case {
    const char* name;
    std::int64_t old_mark;
    Json seqs;
    std::int64_t expect;
  };
  const Case cases[] = {{"out of order", 0, {7, 3, 9}, 9}, {"a higher old mark", 12, {7, 3, 9}, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    must(db::save_setting(conn(), "sync_marks", Json{{"recordings", c.old_mark}, {"leads", "kept"}}));
    Json page = Json::array();
    for (const Json& seq : c.seqs) {
      Json item = recording_result(501, "grading", std::nullopt);
      item["seq"] = seq;
      page.push_back(item);
    }
    page[1]["id"] = "501";  // not a whole number: skipped
    page[2]["status"] = "done";
    centre.script("GET", "/desk/recordings/", Reply::data(page));
    EXPECT_EQ(pull_error(), "(no error)");
    EXPECT_EQ(mark(), c.expect);
    EXPECT_EQ(db::stored_setting(conn(), "sync_marks").value()["leads"], "kept");
    EXPECT_EQ(recording(501)["status"], "done");
  }
}

TEST_F(RecordingResults, AReviewForACallThatNoLongerExistsIsSkippedAndTheMarkMoves) {
  run("INSERT INTO recordings (id, call_id, server_id, status, created_at, updated_at) "
      "VALUES (2, 66, 502, 'uploaded', '2026-12-08T12:00:00Z', '2026-12-08T12:00:00Z')");
  add(recording_result(502, "done", "gone-call", "Words.", fake_centre::centre_recording_review()));
  add(recording_result(501, "done", "call-key-5", "Ours.", fake_centre::centre_recording_review()));
  EXPECT_EQ(pull_error(), "(no error)");
  EXPECT_EQ(recording(502)["status"], "done");  // the recording still follows the centre
  EXPECT_EQ(recording(502)["transcript"], "Words.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM calls WHERE id = 66"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_meta WHERE tbl = 'calls' AND row_id = 66"), 0);
  EXPECT_EQ(call()["server_transcript"], "Ours.");  // the page went on past it
  EXPECT_EQ(mark(), 2);
}

TEST_F(RecordingResults, RefusalsAndEmptyPagesWriteNothing) {
  struct Case {
    const char* name;
    Reply reply;
    const char* expect;
  };
  const Case cases[] = {
      {"no desk service", Reply::refusal(404, "not_found"), "(no error)"},
      {"server trouble", Reply::refusal(500, "error"), "(no error)"},
      {"empty page", Reply::data(Json::array()), "(no error)"},
      {"data not a list", Reply::data({{"id", 501}, {"seq", 5}}), "(no error)"},
      {"key refused", Reply::refusal(401, "unauthorized"),
       "Failed(\"unauthorized: Your session with the centre has ended. Sign in again.\")"},
      {"no answer", Reply{.status = 200, .drop = true}, "Offline"},
  };
  must(db::save_setting(conn(), "sync_marks", Json{{"recordings", 4}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LinkedDesk::give_key(1, "key-1");  // a refused key is dropped; the next case needs one again
    centre.script("GET", "/desk/recordings/", c.reply);
    EXPECT_EQ(pull_error(), c.expect);
    EXPECT_EQ(mark(), 4);
    EXPECT_EQ(recording(501)["status"], "uploaded");
  }
}

using test::AnswerLimit;
using test::kTestAnswerLimit;

}  // namespace

// One result larger than the desk reads (a review with fifty long comments):
// the results before it still come, the pull says why it stopped, and the
// stream moves past the one that can never be read instead of stopping there
// for good.
TEST_F(RecordingResults, AResultTooLargeToReadIsSkippedAndTheStreamGoesOn) {
  const AnswerLimit limit(kTestAnswerLimit);
  add(recording_result(501, "grading", std::nullopt));  // seq 1
  Json huge = recording_result(777, "done", std::nullopt);
  huge["transcript"] = std::string(kTestAnswerLimit + 1, 'a');  // past what the desk reads
  add(std::move(huge));                                         // seq 2
  add(recording_result(502, "done", std::nullopt));             // seq 3

  std::vector<std::string> errors;
  for (int pull = 0; pull < 3; ++pull) errors.push_back(pull_error());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "(no error)", "Failed(\"error: The centre's answer was too large to read.\")", "(no error)"}));
  EXPECT_EQ(mark(), 3);
  EXPECT_EQ(recording(501)["status"], "grading");
  EXPECT_EQ(count("SELECT COUNT(*) FROM recordings WHERE server_id = 777"), 0);
  EXPECT_EQ(recording(502)["status"], "done");
}

// A centre that sends every result whatever the page size asks: the answer is
// too large though no result is on its own, so none is skipped and the mark
// stays before the results never read.
TEST_F(RecordingResults, AnAnswerNoSingleResultExplainsSkipsNothing) {
  const AnswerLimit limit(kTestAnswerLimit);
  for (std::int64_t id : {501, 502, 503}) {
    Json item = recording_result(id, "done", std::nullopt);
    item["transcript"] = std::string(kTestAnswerLimit / 3 + 1, 'a');  // three of them are past what the desk reads
    add(std::move(item));
  }
  const auto results = recordings;
  centre.on("GET", "/desk/recordings/", [results](const fake_centre::Request& request) {
    const std::int64_t after = request.query_number("after", 0);
    Json page = Json::array();
    std::lock_guard hold(results->mutex);
    for (const Json& item : results->results)
      if (item["seq"].get<std::int64_t>() > after) page.push_back(item);
    return Reply::data(std::move(page));
  });
  for (int pull = 0; pull < 2; ++pull)
    EXPECT_EQ(pull_error(), "Failed(\"error: The centre's answer was too large to read.\")");
  EXPECT_EQ(mark(), nullptr);
  EXPECT_EQ(recording(501)["status"], "uploaded");
}
