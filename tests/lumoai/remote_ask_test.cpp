// ai.ask through the centre's AI service on the fake centre: the centre's
// answer used, the prompt it received, the local answer behind the notice for
// a late answer and for each failure, nobody else's key borrowed, and the
// database free while the centre is awaited.
#include <gtest/gtest.h>

#include <thread>

#include "ai_remote/ai_remote.hpp"
#include "core/support.hpp"
#include "lumoai/lumoai.hpp"
#include "support/centre_ai_desk.hpp"
#include "support/wait.hpp"

namespace {

using db::Json;
using fake_centre::AiJobPlan;

// Closes a notice. The leading space joins it to the reason, and the blank line ends the quoted
// line so that the local answer starts a paragraph of its own.
constexpr const char* kNoticeEnd = " The analyst on this computer answered instead.\n\n";

// The base class is built first, so conn() already works when the member initialisers call
// add_user, and both ids are set before the constructor body hands out a key.
struct RemoteAsk : test::CentreAiDesk {
  // The prompt test expects this moment as 15:00, so the facts carry a local time five hours ahead
  // of UTC.
  test::FixedClock clock{"2026-12-11T10:00:00Z"};
  std::int64_t boss_id = add_user("boss", "admin", "Head of admissions");
  std::int64_t vali_id = add_user("vali", "agent", "");

  // vali must stay without a key, because a later test needs a person the centre cannot be asked
  // for.
  RemoteAsk() { give_key(boss_id, "key-boss"); }

  std::int64_t add_user(const std::string& name, const std::string& role, const std::string& title) {
    const std::int64_t id = test::must(db::insert_row(conn(), "users",
                                                      Json{{"username", name},
                                                           {"password_hash", "x"},
                                                           {"full_name", name + " Full"},
                                                           {"title", title},
                                                           {"role", role},
                                                           {"created_at", "2026-12-01T00:00:00Z"}}));
    // The table holds a digest while ask() passes the plain token, so both must be built from the
    // same name + "-token" text or the session is not found.
    test::must(db::execute_sql(conn(), "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, ?3)",
                               {db::token_digest(name + "-token"), id, "2026-12-01T00:00:00Z"}));
    return id;
  }
  Json ask(const std::string& who, Json args) {
    auto reply = lumoai::assistant_ops(app, "ai.ask", args, who + "-token");
    // gtest evaluates the streamed text only when the check fails, so error() is not called on a
    // good reply. After a failure the test carries on with a null value.
    EXPECT_TRUE(reply.ok()) << reply.error().text();
    return reply.ok() ? reply.value() : Json();
  }
  // The answer on this computer, asked where the centre is not used.
  std::string local_answer(const std::string& question) {
    // The mode has to go back to "centre" before returning, or the later questions of the test
    // would be answered locally as well.
    test::must(db::save_setting(conn(), "workspace_mode", "new"));
    const std::string answer = ask("boss", Json{{"text", question}})["reply"]["content"];
    test::must(db::save_setting(conn(), "workspace_mode", "centre"));
    return answer;
  }
};

TEST_F(RemoteAsk, TheCentresAnswerIsTheReply) {
  ai->plan({.text = "  **Call Aziza** first.\n"});
  const Json result = ask("boss", Json{{"text", "Who first?"}, {"lang", "ru"}});
  EXPECT_EQ(result["reply"]["source"], "centre");
  EXPECT_EQ(result["reply"]["content"], "**Call Aziza** first.");

  const Json sent = ai->received().at(0).request;
  EXPECT_EQ(sent["purpose"], "ask");
  EXPECT_EQ(sent["max_tokens"], 900);
  const std::string system = sent["system"];
  EXPECT_TRUE(
      system.starts_with("You are LumoAI, the admissions analyst inside Corvantis CRM for Bright Future, an "
                         "education centre. You are talking with boss Full (Head of admissions), from the "
                         "centre's leadership: they see the whole team.\n\n"))
      << system;
  EXPECT_NE(system.find("Use only the facts and figures given to you. Never invent a name, a number, a price, a "
                        "date, a time, a discount or a promise."),
            std::string::npos);
  EXPECT_TRUE(system.ends_with("[reports](/reports). Answer in Russian.")) << system;
  const std::string prompt = sent["prompt"];
  // Only the start, the date and the end are matched, so the facts in between can change without
  // breaking this test.
  EXPECT_TRUE(prompt.starts_with("Facts (JSON):\n{\"asker_sees\":\"the whole centre\"")) << prompt;
  EXPECT_NE(prompt.find("\"today\":\"Friday 11 December 2026, 15:00\""), std::string::npos) << prompt;
  EXPECT_TRUE(prompt.ends_with("}\n\nQuestion: Who first?")) << prompt;
}

TEST_F(RemoteAsk, EarlierMessagesOfTheConversationGoAlong) {
  const Json first = ask("boss", Json{{"text", "First question"}});
  // Passing this id on keeps the three questions in one conversation. The first answer is not
  // planned, so the fake centre gives its default text, which the history below quotes.
  const std::int64_t id = first["conversation"]["id"];
  ai->plan({.text = std::string(1000, 'x')});
  ask("boss", Json{{"text", "Second"}, {"conversation_id", id}});
  ask("boss", Json{{"text", "Third"}, {"conversation_id", id}});
  // Index 2 is the third question. Its history holds 700 of the 1000 x's, so a long earlier
  // message is cut, and the current question stands after "Question:" without being repeated in
  // the history.
  const std::string prompt = ai->received().at(2).request["prompt"];
  EXPECT_NE(prompt.find("\n\nEarlier in this conversation:\nThem: First question\n\nLumoAI: An answer from the "
                        "centre.\n\nThem: Second\n\nLumoAI: " +
                        std::string(700, 'x') + "\n\nQuestion: Third"),
            std::string::npos)
      << prompt;
}

TEST_F(RemoteAsk, FailuresLeaveTheLocalAnswerBehindANotice) {
  // Taken before the loop and with the same question, since each expected reply is a notice
  // followed by exactly this text.
  const std::string local = local_answer("hello");
  const struct {
    const char* name;
    AiJobPlan plan;
    const char* notice;
  } cases[] = {
      {"empty", {.text = " "}, "> LumoAI sent an empty answer."},
      {"allowance",
       {.status = "failed", .error_code = "ai_budget_exceeded"},
       "> Your centre has used today's LumoAI allowance. It renews tomorrow."},
      {"late", {.held = true}, "> LumoAI is taking too long to answer. Try again in a minute."},
  };
  // The late case holds its job until the wait runs out, so a short wait keeps the test quick.
  ai_remote::set_answer_wait(std::chrono::milliseconds(1500));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ai->plan(c.plan);
    testing::internal::CaptureStderr();
    const Json reply = ask("boss", Json{{"text", "hello"}})["reply"];
    EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("[crm] LumoAI through the centre: "));
    EXPECT_EQ(reply["source"], "local");
    EXPECT_EQ(reply["content"], c.notice + std::string(kNoticeEnd) + local);
  }
  // The wait is set through a free function and not through the fixture, so it is put back for
  // tests that run later. The centre is stopped last because the cases above need it running.
  ai_remote::set_answer_wait(std::chrono::seconds(45));
  ai->release();
  centre.stop();
  EXPECT_EQ(ask("boss", Json{{"text", "hello"}})["reply"]["content"],
            "> The centre cannot be reached." + std::string(kNoticeEnd) + local);
}

TEST_F(RemoteAsk, APersonWithoutTheirOwnCentreKeyIsAnsweredHere) {
  const Json reply = ask("vali", Json{{"text", "hello"}})["reply"];
  EXPECT_EQ(reply["source"], "local");
  EXPECT_TRUE(reply["content"].get<std::string>().starts_with(
      "> LumoAI through your centre cannot be reached just now. The analyst on this computer answered instead."));
  // No job arrived at all, so the question was not sent under boss's key either.
  EXPECT_TRUE(ai->received().empty());
}

TEST_F(RemoteAsk, TheDatabaseIsFreeWhileTheCentreIsAwaited) {
  ai->plan({.held = true});
  std::optional<db::Result<Json>> result;
  std::thread asking([&] { result = lumoai::assistant_ops(app, "ai.ask", Json{{"text", "hello"}}, "boss-token"); });
  // A poll shows that the job has been sent and the asking thread is waiting, so the checks below
  // fall in the middle of the wait.
  ASSERT_TRUE(test::wait_until([&] { return ai->polls_of(17) > 0; }));
  {
    // Would wait for the whole answer if the question held the lock.
    auto lock = app->db.lock();
    // The one row is the question, stored before the centre is asked. The lock ends with this
    // block, ahead of release() and join(): the asking thread needs the database again to write
    // the reply, and joining it with the lock held would never finish.
    EXPECT_EQ(test::must(db::query_i64(**lock, "SELECT COUNT(*) FROM ai_messages")), 1);
  }
  ai->release();
  asking.join();
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(result->value()["reply"]["source"], "centre");
}

// The conversation is checked again before the reply is written: one deleted
// while the centre was asked gets no orphan reply.
TEST_F(RemoteAsk, AConversationDeletedWhileTheCentreIsAskedTakesNoReply) {
  ai->plan({.held = true});
  std::optional<db::Result<Json>> result;
  std::thread asking([&] { result = lumoai::assistant_ops(app, "ai.ask", Json{{"text", "hello"}}, "boss-token"); });
  // By the first poll the conversation has been stored, so the query below finds its id. It is the
  // only conversation in this test.
  ASSERT_TRUE(test::wait_until([&] { return ai->polls_of(17) > 0; }));
  {
    auto lock = app->db.lock();
    db::OpContext ctx = test::must(db::session_user(**lock, app.get(), std::string("boss-token")));
    const std::int64_t id = test::must(db::query_i64(**lock, "SELECT id FROM ai_conversations"));
    test::must(lumoai::assistant_report_ops(ctx, "ai.delete_conversation", Json{{"id", id}}));
  }
  ai->release();
  asking.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(test::error_of(*result), "not_found: That conversation is no longer here.");
  // Zero covers two things: the question went with its conversation, and no reply was added
  // afterwards.
  EXPECT_EQ(test::must(db::query_i64(conn(), "SELECT COUNT(*) FROM ai_messages")), 0);
}

}  // namespace
