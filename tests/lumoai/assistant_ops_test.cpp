// The assistant's operations as the router hands them over: questions and
// their conversations, which stay their owner's alone, the role checks, the
// status and the fallback when the centre's AI is on but cannot be asked.
#include <gtest/gtest.h>

#include "core/support.hpp"
#include "db/settings.hpp"
#include "lumoai/lumoai.hpp"

namespace {

using db::Json;

// Drives the assistant on a fresh workspace with a stopped clock, through two doors: `ask` hands
// over the whole app and a token, while `report` takes the lock, turns the token into a signed-in
// user and passes that context on. Replies are unwrapped by `ok`, and refusals are compared as
// text. Members are initialised in the order they are declared, and that order matters: the users
// need the app, and the tokens need the users' ids. Several tests also count rows, because a
// refusal must leave the tables as they were.
struct AssistantOps : ::testing::Test {
  std::shared_ptr<db::App> app = std::make_shared<db::App>(std::string(), test::fresh_workspace_without_outbox());
  test::FixedClock clock{"2026-12-11T10:00:00Z"};
  std::int64_t boss_id = add_user("boss", "admin");
  std::int64_t ali_id = add_user("ali", "agent");
  std::int64_t vali_id = add_user("vali", "agent");
  std::string boss = sign_in(boss_id), ali = sign_in(ali_id), vali = sign_in(vali_id);

  // The guard is a temporary that ends with this statement, so the caller gets the connection
  // without holding the lock.
  db::Connection& conn() { return **app->db.lock(); }

  std::int64_t add_user(const std::string& name, const std::string& role) {
    return test::must(db::insert_row(conn(), "users",
                                     Json{{"username", name},
                                          {"password_hash", "x"},
                                          {"full_name", name + " Full"},
                                          {"role", role},
                                          {"created_at", "2026-12-01T00:00:00Z"}}));
  }
  // The sessions table holds the digest and the caller gets the plain token, so a test signs in
  // with the same thing a real client would send. The user's id in the token keeps the three
  // tokens apart.
  std::string sign_in(std::int64_t user_id) {
    const std::string token = "token-" + std::to_string(user_id);
    test::must(db::execute_sql(conn(), "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, ?3)",
                               {db::token_digest(token), user_id, "2026-12-01T00:00:00Z"}));
    return token;
  }

  // The token goes in unresolved, so a bad one comes back as an error of the operation itself.
  db::Result<Json> ask(const Json& args, const std::string& token) {
    return lumoai::assistant_ops(app, "ai.ask", args, token);
  }
  // As the router runs the other operations: under the lock, signed in.
  db::Result<Json> report(const std::string& op, const Json& args, const std::string& token) {
    // The guard lives until the return, so reading the session and running the operation happen
    // under one lock. A token without a session does not get past `must`, which is why the
    // unauthorized reply is tested through `ask`.
    auto lock = app->db.lock();
    db::OpContext ctx = test::must(db::session_user(**lock, app.get(), token));
    return lumoai::assistant_report_ops(ctx, op, args);
  }
  // A failed reply marks the test as failed with the error's text and gives null, so the test goes
  // on to its next check.
  Json ok(db::Result<Json> reply) {
    EXPECT_TRUE(reply.ok()) << reply.error().text();
    return reply.ok() ? reply.value() : Json();
  }
  std::int64_t count(const char* sql) { return test::must(db::query_i64(conn(), sql)); }
  // Sets the mode, the feature and the centre's name, but stores no centre session: the AI is on,
  // yet there is nothing to ask it with.
  void centre_ai_on() {
    test::must(db::save_setting(conn(), "workspace_mode", "centre"));
    test::must(db::save_setting(conn(), "centre_features", Json{{"ai", true}}));
    test::must(db::save_setting(conn(), "centre", Json{{"name", "Bright Future"}}));
  }
};

TEST_F(AssistantOps, AQuestionStartsAConversationWithItsAnswer) {
  // The outer spaces go before the question is stored. The title also folds the line break and the
  // three spaces into single ones, while the message keeps them as typed.
  const Json result = ok(ask(Json{{"text", "  What is\n the   desk like?  "}}, ali));
  const Json& conversation = result["conversation"];
  EXPECT_EQ(conversation["title"], "What is the desk like?");
  EXPECT_EQ(conversation["created_at"], "2026-12-11T10:00:00Z");
  // The lines below index both messages, so a wrong count has to stop the test here.
  ASSERT_EQ(conversation["messages"].size(), 2u);
  EXPECT_EQ(conversation["messages"][0]["role"], "user");
  EXPECT_EQ(conversation["messages"][0]["content"], "What is\n the   desk like?");
  // The reply handed back is the stored message itself, so a client can show it without reading
  // the conversation again.
  EXPECT_EQ(conversation["messages"][1], result["reply"]);
  EXPECT_EQ(result["reply"]["role"], "assistant");
  EXPECT_EQ(result["reply"]["source"], "local");
  EXPECT_EQ(result["reply"]["conversation_id"], conversation["id"]);
  EXPECT_TRUE(result["reply"]["content"].get<std::string>().starts_with("## The desk now\n\n"));
  // The preview is taken from the answer, not the question: the heading marks are gone, the lines
  // are joined into one and the long text is cut with an ellipsis.
  EXPECT_EQ(conversation["preview"],
            "The desk now - 0 leads are open, 0 of them hot - 0 new leads are not called yet - 0 enrolled and 0 lost "
            "in the last 30…");
}

TEST_F(AssistantOps, QuestionsWithoutTextWriteNothing) {
  // Blank, absent, numeric and null text all end in the same error, so a wrong type is treated as
  // no question.
  for (const char* args : {R"({"text":"   "})", R"({})", R"({"text":5})", R"({"text":null})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(test::error_of(ask(Json::parse(args), ali)), "invalid: Write a question first.");
  }
  // The conversation must not be created before the text is checked, or an empty one would stay
  // behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_conversations") + count("SELECT COUNT(*) FROM ai_messages"), 0);
  EXPECT_EQ(test::error_of(ask(Json{{"text", "hi"}}, "no-such-token")), "unauthorized: Sign in to continue.");
}

TEST_F(AssistantOps, ANewConversationUnlessAWholeNumberIdIsGiven) {
  const Json first = ok(ask(Json{{"text", "first"}}, ali));
  const std::int64_t id = first["conversation"]["id"];
  // Null, a fraction and a string of digits are not ids: each opens a new conversation instead of
  // failing or being rounded or parsed into an existing one.
  for (const char* other : {R"({"text":"again","conversation_id":null})", R"({"text":"again","conversation_id":3.5})",
                            R"({"text":"again","conversation_id":"1"})"}) {
    SCOPED_TRACE(other);
    EXPECT_NE(ok(ask(Json::parse(other), ali))["conversation"]["id"], id);
  }
  // Two questions with an answer each make four messages.
  const Json more = ok(ask(Json{{"text", "and then?"}, {"conversation_id", id}}, ali));
  EXPECT_EQ(more["conversation"]["title"], "first");  // an existing conversation keeps its title
  EXPECT_EQ(more["conversation"]["messages"].size(), 4u);
}

TEST_F(AssistantOps, AnotherUsersConversationIsNoLongerHere) {
  const Json mine = ok(ask(Json{{"text", "mine"}}, ali));
  const std::int64_t id = mine["conversation"]["id"];
  // Counted before the other user's attempts, to be compared after them.
  const std::int64_t messages = count("SELECT COUNT(*) FROM ai_messages");

  // The error is the same one a deleted conversation gives, so the reply does not tell that the id
  // belongs to somebody else.
  EXPECT_EQ(test::error_of(ask(Json{{"text", "let me in"}, {"conversation_id", id}}, vali)),
            "not_found: That conversation is no longer here.");
  EXPECT_EQ(test::error_of(report("ai.conversation", Json{{"id", id}}, vali)),
            "not_found: That conversation is no longer here.");
  // Deleting another user's conversation answers null, just as a real deletion does. The reply
  // proves nothing here, so the row counts below do.
  EXPECT_EQ(ok(report("ai.delete_conversation", Json{{"id", id}}, vali)), Json(nullptr));
  EXPECT_EQ(ok(report("ai.conversations", Json::object(), vali)), Json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages"), messages);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_conversations"), 1);

  EXPECT_EQ(ok(report("ai.conversation", Json{{"id", id}}, ali))["messages"].size(), 2u);
  EXPECT_EQ(ok(report("ai.delete_conversation", Json{{"id", id}}, ali)), Json(nullptr));
  // The owner's deletion takes the messages along with the conversation; a sum of zero means both
  // tables are empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages") + count("SELECT COUNT(*) FROM ai_conversations"), 0);
  EXPECT_EQ(test::error_of(ask(Json{{"text", "still there?"}, {"conversation_id", id}}, ali)),
            "not_found: That conversation is no longer here.");
}

TEST_F(AssistantOps, TheListIsNewestFirstWithAPlainPreview) {
  const std::int64_t older = ok(ask(Json{{"text", "older"}}, ali))["conversation"]["id"];
  // An hour later, so the two conversations have different times to be sorted by.
  db::fix_clock(db::parse_instant("2026-12-11T11:00:00Z").value());
  const std::int64_t newer = ok(ask(Json{{"text", "newer"}}, ali))["conversation"]["id"];
  // A third conversation by another user; the list of two below shows it is left out.
  ok(ask(Json{{"text", "boss's own"}}, boss));
  test::must(db::insert_row(conn(), "ai_messages",
                            Json{{"conversation_id", older},
                                 {"role", "user"},
                                 {"content", "## **Bold** [x](/calls)"},
                                 {"created_at", "2026-12-11T12:00:00Z"}}));
  // A row inserted directly does not touch its conversation, so the time is moved by hand. Without
  // this the older conversation, last changed at 10:00, would stay behind the newer one of 11:00.
  test::must(db::execute_sql(conn(), "UPDATE ai_conversations SET updated_at = '2026-12-11T12:00:00Z' WHERE id = ?1",
                             {older}));
  const Json list = ok(report("ai.conversations", Json::object(), ali));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], older);
  // The preview follows the last message, even one by the user, and keeps the words of bold text
  // and links without their marks or address.
  EXPECT_EQ(list[0]["preview"], "Bold x");
  EXPECT_EQ(list[1]["id"], newer);
  EXPECT_FALSE(list[1].contains("messages"));
}

// An id must be a whole number in JSON: `"2"` and 1.5 count as missing, while 99 is well formed
// and fails later, at the lookup. The last two rows show that a question is not an operation of
// this door.
TEST_F(AssistantOps, RoleChecksAndRequiredIds) {
  const struct {
    const char* op;
    const char* args;
    std::string token;
    const char* error;
  } cases[] = {
      {"ai.team", R"({"days":30})", ali, "forbidden: Only the centre's leadership can do this."},
      {"ai.agent", R"({"user_id":3})", ali,
       "forbidden: You can open your own report card; the team's are for leadership."},
      {"ai.agent", R"({"user_id":"2"})", ali, "invalid: `user_id` is required."},
      {"ai.lead", R"({"lead_id":1.5})", ali, "invalid: `lead_id` is required."},
      {"ai.conversation", R"({})", ali, "invalid: `id` is required."},
      {"ai.delete_conversation", R"({"id":"1"})", ali, "invalid: `id` is required."},
      {"ai.lead", R"({"lead_id":99})", ali, "not_found: That record no longer exists."},
      {"ai.asks", R"({})", ali, "not_found: Unknown operation `ai.asks`."},
      {"ai.ask", R"({"text":"hi"})", ali, "not_found: Unknown operation `ai.ask`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args);
    EXPECT_EQ(test::error_of(report(c.op, Json::parse(c.args), c.token)), c.error);
  }
  // The reverse of the rows above: the door for questions does not know the status.
  EXPECT_EQ(test::error_of(lumoai::assistant_ops(app, "ai.status", Json::object(), ali)),
            "not_found: Unknown operation `ai.status`.");
}

TEST_F(AssistantOps, StatusSaysWhereAnswersComeFrom) {
  EXPECT_EQ(ok(report("ai.status", Json::object(), ali)),
            Json::parse(R"j({"centre":null,"mode":"local","model":"LumoAI analyst (on this computer)"})j"));
  centre_ai_on();
  // Nobody holds a centre session: the status still says the centre answers.
  EXPECT_EQ(
      ok(report("ai.status", Json::object(), ali)),
      Json::parse(R"j({"centre":"Bright Future","mode":"centre","model":"Claude Haiku (through your centre)"})j"));
  // The feature has to be the boolean true; the string "true" leaves the centre's AI off.
  test::must(db::save_setting(conn(), "centre_features", Json{{"ai", "true"}}));
  EXPECT_EQ(ok(report("ai.status", Json::object(), ali))["mode"], "local");
}

TEST_F(AssistantOps, WithoutACentreSessionTheLocalAnswerStandsBehindTheNotice) {
  // Asked before the centre is switched on, to have the plain local answer to compare with. The
  // clock stands still and the desk does not change, so the second answer has the same body.
  const std::string local = ok(ask(Json{{"text", "hello"}}, boss))["reply"]["content"];
  centre_ai_on();
  testing::internal::CaptureStderr();
  const Json reply = ok(ask(Json{{"text", "hello"}}, boss))["reply"];
  // The failure goes to the log with its error kind, while the user sees the notice without it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[crm] LumoAI through the centre: offline: LumoAI through your centre cannot be reached just now.\n");
  EXPECT_EQ(reply["source"], "local");
  EXPECT_EQ(reply["content"],
            "> LumoAI through your centre cannot be reached just now. The analyst on this "
            "computer answered instead.\n\n" +
                local);
}

}  // namespace
