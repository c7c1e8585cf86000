// The AI job client against the fake centre: what a submission carries, how
// job ids are read, how a job's end is turned into an answer or an error, and
// that only the asking person's own centre key is used.
#include <gtest/gtest.h>

#include <regex>

#include "ai_remote/ai_remote.hpp"
#include "support/centre_ai_desk.hpp"

namespace {

using db::Json;
using fake_centre::AiJobPlan;

// Person 1 holds a centre key and person 2 has none, which the last test relies on.
struct AiJobs : test::CentreAiDesk {
  AiJobs() { give_key(1, "key-ali"); }

  // Submits and waits as person 1 with a fixed purpose and system text, so a test varies only the
  // prompt or the token budget.
  db::Result<std::string> ask(std::string_view prompt = "How are we?", std::uint32_t tokens = 900) {
    return ai_remote::ask(*app, 1, "ask", "You are LumoAI.", prompt, tokens);
  }
};

// The fifth member is max_tokens, whose value the next test checks.
TEST_F(AiJobs, ASubmissionCarriesFiveMembersUnderTheAskersKey) {
  ASSERT_EQ(test::must(ask()), "An answer from the centre.");
  const auto jobs = ai->received();
  ASSERT_EQ(jobs.size(), 1u);
  const Json& body = jobs[0].request;
  EXPECT_EQ(body.size(), 5u);
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b. A missing member reads as "" and fails the match.
  EXPECT_TRUE(std::regex_match(body.value("client_key", ""),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(body["purpose"], "ask");
  EXPECT_EQ(body["system"], "You are LumoAI.");
  EXPECT_EQ(body["prompt"], "How are we?");
  EXPECT_EQ(jobs[0].key, "key-ali");
  // The job has ended by the first poll, so job 17 is asked for just once.
  EXPECT_EQ(centre.requests_to("GET", "/desk/ai/17/").size(), 1u);
}

TEST_F(AiJobs, TokenBudgetsAndTextsAreBounded) {
  // Budgets are held within 64 to 4000: 0 is raised to 64 and 10000 is lowered to 4000, while both
  // ends pass unchanged.
  const struct { std::uint32_t asked, sent; } budgets[] = {{0, 64}, {64, 64}, {4000, 4000}, {10000, 4000}};
  for (const auto& b : budgets) {
    SCOPED_TRACE(b.asked);
    test::must(ask("q", b.asked));
    EXPECT_EQ(ai->received().back().request["max_tokens"], b.sent);
  }
  // The 30000 pairs make 60000 characters but 90000 bytes, since ё takes two bytes in UTF-8. The
  // added "z" is character 60001 and is cut, while the prompt without it goes through whole, so
  // the limit counts characters and not bytes.
  std::string prompt;
  for (int i = 0; i < 30000; ++i) prompt += "ёa";
  test::must(ask(prompt + "z"));
  EXPECT_EQ(ai->received().back().request["prompt"], prompt);
  test::must(ask(prompt));
  EXPECT_EQ(ai->received().back().request["prompt"], prompt);
  // The system text has its own limit of 8000 characters, so the last of 8001 is dropped.
  test::must(ai_remote::ask(*app, 1, "coach", std::string(8001, 's'), "p", 900));
  EXPECT_EQ(ai->received().back().request["system"], std::string(8000, 's'));
}

TEST_F(AiJobs, OnlyAWholeNumberIsAJobId) {
  // The text "17" and the fraction 17.5 are refused rather than converted, with the same error as
  // a null id.
  for (const Json& id : {Json("17"), Json(17.5), Json(nullptr)}) {
    SCOPED_TRACE(id.dump());
    AiJobPlan plan;
    plan.job_id = id;
    plan.no_id = id.is_null();
    ai->plan(plan);
    EXPECT_EQ(test::error_of(ask()), "error: The centre did not take the question.");
  }
}

// One string holds either the expected answer or the error with its kind in front. Text that is
// blank after trimming counts as empty, and an error code that is a number gets the general
// message.
TEST_F(AiJobs, TheEndOfAJobBecomesTheAnswerOrItsError) {
  const struct {
    const char* name;
    AiJobPlan plan;
    std::string expect;
  } cases[] = {
      {"trimmed", {.text = " \n word \n"}, "word"},
      {"blank", {.text = "  \n "}, "error: LumoAI sent an empty answer."},
      {"no text", {.text = Json(nullptr)}, "error: LumoAI sent an empty answer."},
      {"provider",
       {.status = "failed", .error_code = "provider_error"},
       "error: LumoAI could not answer just now. Try again in a minute."},
      {"disabled",
       {.status = "failed", .error_code = "ai_disabled"},
       "forbidden: LumoAI is switched off on your centre's server."},
      {"allowance",
       {.status = "failed", .error_code = "ai_budget_exceeded"},
       "busy: Your centre has used today's LumoAI allowance. It renews tomorrow."},
      {"numeric code", {.status = "failed", .error_code = 7}, "error: LumoAI could not answer this time."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ai->plan(c.plan);
    const auto answer = ask();
    EXPECT_EQ(answer.ok() ? answer.value() : answer.error().text(), c.expect);
  }
}

// Two polls find the job running and the third finds its end, which makes three.
TEST_F(AiJobs, ARunningJobIsPolledAgainUntilItEnds) {
  ai->plan({.running_polls = 2});
  EXPECT_EQ(test::must(ask()), "An answer from the centre.");
  EXPECT_EQ(ai->polls_of(17), 3);
}

TEST_F(AiJobs, APastDeadlineStillSendsOnePoll) {
  // With the deadline already gone, a finished job still gives its answer. A job that is still
  // held gives no value after exactly one poll, which is not an error; ask is what turns running
  // out of time into one.
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const std::int64_t done = test::must(ai_remote::submit_job(*app, 1, "ask", "s", "p", 900));
  EXPECT_EQ(test::must(ai_remote::poll_job(*app, 1, done, past)), "An answer from the centre.");
  ai->plan({.held = true});
  const std::int64_t running = test::must(ai_remote::submit_job(*app, 1, "ask", "s", "p", 900));
  EXPECT_EQ(test::must(ai_remote::poll_job(*app, 1, running, past)), std::nullopt);
  EXPECT_EQ(ai->polls_of(running), 1);
}

TEST_F(AiJobs, NoAnswerInTimeIsTooLong) {
  // A wait of one second keeps the test short, as the held job gives no answer within it.
  ai_remote::set_answer_wait(std::chrono::milliseconds(1000));
  ai->plan({.held = true});
  EXPECT_EQ(test::error_of(ask()), "busy: LumoAI is taking too long to answer. Try again in a minute.");
  // The setter takes no desk, so the one second would otherwise stay in force for later tests in
  // the same process.
  ai_remote::set_answer_wait(std::chrono::seconds(45));
}

TEST_F(AiJobs, AnUnreachableCentreIsOffline) {
  // The centre stops before anything is submitted, so the error comes from the submission and not
  // from a poll.
  centre.stop();
  EXPECT_EQ(test::error_of(ask()), "offline: The centre cannot be reached.");
}

TEST_F(AiJobs, AvailableOnlyToAPersonWithTheirOwnKey) {
  EXPECT_TRUE(ai_remote::remote_available(*app, 1));
  EXPECT_FALSE(ai_remote::remote_available(*app, 2));
  // The stored features are read at each call: switching AI off shuts out person 1 at once,
  // although the key is still held.
  test::must(db::save_setting(conn(), "centre_features", Json{{"ai", false}}));
  EXPECT_FALSE(ai_remote::remote_available(*app, 1));
}

}  // namespace
