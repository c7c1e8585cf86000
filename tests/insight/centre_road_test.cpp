// calls.finish on a desk linked to a centre whose AI service is on: a quick
// answer of the centre is in the reply, a late one arrives through the review
// worker and the events feed, and a silent centre leaves the local review.
// The waits are shortened here (1.5 s inline, 3 s for the worker); the
// engine's own are 6 s and 90 s.
#include <gtest/gtest.h>

#include <future>

#include "db/clock.hpp"
#include "db/session.hpp"
#include "insight/insight.hpp"
#include "lumoai/lumoai.hpp"
#include "support/centre_ai_desk.hpp"
#include "support/wait.hpp"

namespace test {
namespace {

using namespace std::chrono_literals;
using db::Json;

// The JSON is wrapped in a Markdown code fence, so the tests that use it also show that the fence
// is taken off before parsing. Only the greeting has a comment, and there are no marks.
constexpr const char* kAnswer = R"(```json
{"summary": "A friendly call; the family wants a trial.", "highlights": ["Asked about the goal"],
 "improvements": ["Offer a date"], "next_step": "Call on Friday.", "sentiment": "neutral",
 "comments": {"greeting": "Warm."}}
```)";

// Prepares one unfinished call of an agent who has a session and a key of his own at the centre.
// The tests finish that call and then follow its review in the reply, in the row and in the
// events.
struct CentreRoad : CentreAiDesk {
  std::int64_t user = 0, call = 0;

  CentreRoad() {
    // The waits are set through a free function and not on this desk, so they outlive the fixture.
    // The destructor has to put the engine's own values back for tests that run later in the same
    // process.
    lumoai::set_review_waits(1500ms, 3s);
    db::Connection& c = conn();
    const std::int64_t stage = must(db::insert_row(c, "stages", Json{{"key", "new"}, {"name", "New"}}));
    user = must(db::insert_row(c, "users",
                               Json{{"username", "ali"},
                                    {"password_hash", "x"},
                                    {"full_name", "Ali Aliyev"},
                                    {"role", "agent"},
                                    {"created_at", "2026-12-01T00:00:00Z"}}));
    // The table holds the digest of a token, while `finish` passes the plain token; storing the
    // plain text here would leave the session unknown.
    must(db::execute_sql(c, "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, ?3)",
                         {db::token_digest("ali-token"), user, "2026-12-01T00:00:00Z"}));
    const std::int64_t lead = must(db::insert_row(c, "leads",
                                                  Json{{"full_name", "Dilnoza Karimova"},
                                                       {"stage_id", stage},
                                                       {"created_at", "2026-12-01T00:00:00Z"},
                                                       {"updated_at", "2026-12-01T00:00:00Z"},
                                                       {"stage_changed_at", "2026-12-01T00:00:00Z"}}));
    call = must(db::insert_row(c, "calls", Json{{"lead_id", lead}, {"user_id", user}, {"started_at", db::now_iso()}}));
    give_key(user, "ali-key");
  }
  ~CentreRoad() override { lumoai::set_review_waits(6s, 90s); }

  Json finish(const char* outcome = "interested") {
    return must(insight::finish_call_road(app, Json{{"id", call}, {"outcome", outcome}}, "ali-token"));
  }
  Json stored() { return must(db::query_one(conn(), "SELECT ai_json FROM calls WHERE id = ?1", {call}))["ai"]; }
  std::int64_t reviewed_events() {
    return must(db::query_i64(conn(), "SELECT COUNT(*) FROM events WHERE title = 'LumoAI reviewed the call'"));
  }
  // A worker is known by "review:" and the call's id. The assertion sits in a helper, so on a
  // timeout it ends the helper only and the test goes on with its own checks.
  void wait_for_worker() {
    ASSERT_TRUE(wait_until([&] { return !lumoai::ai_worker_running("review:" + std::to_string(call)); }));
  }
};

TEST_F(CentreRoad, AQuickAnswerIsInTheReply) {
  ai->plan({.running_polls = 1, .text = kAnswer});
  const Json reply = finish();
  EXPECT_EQ(reply["ai"]["source"], "centre");
  EXPECT_EQ(reply["ai"]["summary"], "A friendly call; the family wants a trial.");
  EXPECT_EQ(reply["ai"]["sentiment"], "neutral");
  // The reply must carry the merged review as it was stored, not the local one made before the
  // centre answered.
  EXPECT_EQ(reply["ai"], stored());
  EXPECT_EQ(reviewed_events(), 1);
  const auto jobs = ai->received();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].key, "ali-key");
  EXPECT_EQ(jobs[0].request["purpose"], "call_review");
  EXPECT_EQ(jobs[0].request["max_tokens"], 700);
  // The facts are in the prompt as compact JSON, so the text looked for has no blank after the
  // colon.
  EXPECT_NE(jobs[0].request["prompt"].get<std::string>().find(R"("family":"Dilnoza Karimova")"), std::string::npos);
  // An answer that came within the inline wait leaves nothing for a worker to do.
  EXPECT_FALSE(lumoai::ai_worker_running("review:" + std::to_string(call)));
}

TEST_F(CentreRoad, ALateAnswerArrivesThroughTheWorker) {
  ai->plan({.held = true, .text = kAnswer});
  // `finish` blocks for the whole inline wait, so it runs on a second thread while this one looks
  // at the row in the meantime.
  auto finishing = std::async(std::launch::async, [&] { return finish(); });
  // Once the job is at the centre, calls.finish waits on it with the database free.
  ASSERT_TRUE(wait_until([&] { return !ai->received().empty(); }));
  // The local review is already stored while the centre is still being asked, so a reader never
  // has to wait for the centre to see one.
  EXPECT_EQ(stored()["source"], "local");
  const Json reply = finishing.get();
  EXPECT_EQ(reply["ai"]["source"], "local");
  // The reply came back with the local review when the inline wait ran out; the same job is now
  // followed by the worker, which has 3 seconds here before it gives up. The release below has to
  // come within that time.
  EXPECT_TRUE(lumoai::ai_worker_running("review:" + std::to_string(call)));
  // The worker waits with the database free.
  EXPECT_EQ(stored()["source"], "local");
  EXPECT_EQ(reviewed_events(), 0);
  ai->release();
  // The row is read only after the worker has gone, because the merge happens on its thread.
  wait_for_worker();
  EXPECT_EQ(stored()["source"], "centre");
  EXPECT_EQ(stored()["summary"], "A friendly call; the family wants a trial.");
  const Json event = must(db::query_one(conn(),
                                        "SELECT lead_id, user_id, notify, data_json FROM events "
                                        "WHERE title = 'LumoAI reviewed the call'"));
  EXPECT_EQ(event["user_id"], nullptr);
  EXPECT_EQ(event["notify"], false);
  EXPECT_EQ(event["data"], (Json{{"call_id", call}, {"review", "centre"}}));
}

TEST_F(CentreRoad, ASilentCentreLeavesTheLocalReview) {
  ai->plan({.held = true, .text = kAnswer});
  // Capturing starts before the call is finished and is read only after the worker has ended,
  // since the line is printed when the worker's wait runs out. Its wording is fixed and does not
  // follow the shortened wait.
  testing::internal::CaptureStderr();
  EXPECT_EQ(finish()["ai"]["source"], "local");
  wait_for_worker();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[crm] LumoAI review: no answer within a minute and a half\n"),
            std::string::npos);
  EXPECT_EQ(stored()["source"], "local");
  EXPECT_EQ(reviewed_events(), 0);
}

TEST_F(CentreRoad, UnusableAnswersArePrintedAndTheLocalReviewStands) {
  const struct {
    const char* name;
    fake_centre::AiJobPlan plan;
    const char* line;
  } cases[] = {
      {"prose", {.text = "Great call, well done!"}, "[crm] LumoAI review: the answer was not usable\n"},
      {"a placeholder in the summary",
       {.text = R"({"summary": "Call [Parent Name] back."})"},
       "[crm] LumoAI review: the answer had no summary\n"},
      {"an empty answer", {.text = "  "}, "[crm] LumoAI review: error: LumoAI sent an empty answer.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A finished call is refused a second time, so each case opens it again. Clearing `ai_json` as
    // well means that the local review seen below was made by this finish.
    must(db::execute_sql(conn(), "UPDATE calls SET ended_at = NULL, outcome = NULL, ai_json = NULL WHERE id = ?1",
                         {call}));
    ai->plan(c.plan);
    testing::internal::CaptureStderr();
    EXPECT_EQ(finish()["ai"]["source"], "local");
    // There is no wait for a worker here: the answer arrives during the inline wait, so the reason
    // must be printed before `finish` returns.
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.line), std::string::npos);
  }
  EXPECT_EQ(reviewed_events(), 0);
}

TEST_F(CentreRoad, TheCentreIsAskedOnTheKeyOfTheCallsOwnAgent) {
  const std::int64_t boss = must(db::insert_row(conn(), "users",
                                                Json{{"username", "boss"},
                                                     {"password_hash", "x"},
                                                     {"full_name", "Boss"},
                                                     {"role", "admin"},
                                                     {"created_at", "2026-12-01T00:00:00Z"}}));
  must(db::execute_sql(conn(), "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, ?3)",
                       {db::token_digest("boss-token"), boss, "2026-12-01T00:00:00Z"}));
  give_key(boss, "boss-key");
  // The boss finishes the agent's call with a session and a key of his own, so a mix-up between
  // who finishes and whose call it is would show in the key received.
  const auto finish_as_boss = [&] {
    return must(insight::finish_call_road(app, Json{{"id", call}, {"outcome", "interested"}}, "boss-token"));
  };
  ai->plan({.text = kAnswer});
  EXPECT_EQ(finish_as_boss()["ai"]["source"], "centre");
  ASSERT_EQ(ai->received().size(), 1u);
  EXPECT_EQ(ai->received()[0].key, "ali-key");

  // Without a key of the agent's own, the boss's is never borrowed.
  centre::take_key(*app, user);
  // The centre's review is left in place this time. Reading "local" afterwards shows that
  // finishing again writes a new local review over it.
  must(db::execute_sql(conn(), "UPDATE calls SET ended_at = NULL, outcome = NULL WHERE id = ?1", {call}));
  EXPECT_EQ(finish_as_boss()["ai"]["source"], "local");
  // The count still includes the first job, so 1 means that the second finish sent none.
  EXPECT_EQ(ai->received().size(), 1u);
}

TEST_F(CentreRoad, NoJobForACallThatReachedNobodyOrWithoutAKey) {
  // The key is still there for this first finish, so it is the outcome alone that stops the job.
  // The second finish has a reached outcome but no key, and the empty list at the end covers both.
  EXPECT_EQ(finish("no_answer")["ai"], nullptr);
  centre::take_key(*app, user);
  must(db::execute_sql(conn(), "UPDATE calls SET ended_at = NULL, outcome = NULL WHERE id = ?1", {call}));
  EXPECT_EQ(finish()["ai"]["source"], "local");
  EXPECT_TRUE(ai->received().empty());
}

}  // namespace
}  // namespace test
