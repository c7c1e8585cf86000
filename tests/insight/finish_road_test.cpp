// calls.finish reaches the calls code through its own road, which checks the
// session and takes the database lock itself.
#include "core/support.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "insight/insight.hpp"
#include "lumoai/lumoai.hpp"
#include "support/workspace_with_outbox.hpp"

namespace test {
namespace {

using db::Json;

struct FinishRoad : ::testing::Test {
  // The call below starts at 09:59:00 and the clock stands at 10:00:00, which gives the 60 seconds
  // the test expects.
  FixedClock clock{"2026-12-11T10:00:00Z"};
  std::shared_ptr<db::App> app = std::make_shared<db::App>("", fresh_workspace());
  std::int64_t call_id = 0;

  FinishRoad() {
    // The lock is held to the end of the constructor only. The road takes the same lock, so a
    // fixture that kept it would block the first finish.
    auto conn = app->db.lock();
    db::Connection& c = **conn;
    const std::int64_t stage = must(db::insert_row(c, "stages", Json{{"key", "new"}, {"name", "New"}}));
    const std::int64_t user = must(db::insert_row(c, "users",
                                                  Json{{"username", "ali"},
                                                       {"password_hash", "x"},
                                                       {"full_name", "Ali"},
                                                       {"role", "agent"},
                                                       {"created_at", "2026-12-01T00:00:00Z"}}));
    must(db::execute_sql(c, "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, ?3)",
                         {db::token_digest("ali-token"), user, "2026-12-01T00:00:00Z"}));
    const std::int64_t lead = must(db::insert_row(c, "leads",
                                                  Json{{"full_name", "Dilnoza"},
                                                       {"stage_id", stage},
                                                       {"created_at", "2026-12-01T00:00:00Z"},
                                                       {"updated_at", "2026-12-01T00:00:00Z"},
                                                       {"stage_changed_at", "2026-12-01T00:00:00Z"}}));
    call_id = must(
        db::insert_row(c, "calls", Json{{"lead_id", lead}, {"user_id", user}, {"started_at", "2026-12-11T09:59:00Z"}}));
  }

  // An empty optional stands for a request without a token, which is a different case from a token
  // that no session has.
  db::Result<Json> finish(const std::optional<std::string>& token, Json args) {
    return insight::finish_call_road(app, args, token);
  }
};

TEST_F(FinishRoad, ChecksTheSessionThenFinishesUnderTheLock) {
  // The same arguments serve all four attempts. The two without a session must leave the call
  // open, or the third would be refused; the third closes it, so the fourth is a conflict.
  const Json args = {{"id", call_id}, {"outcome", "busy"}, {"lang", "ru"}};
  EXPECT_EQ(error_of(finish(std::nullopt, args)), "unauthorized: Sign in to continue.");
  EXPECT_EQ(error_of(finish("stranger", args)), "unauthorized: Sign in to continue.");
  const Json call = must(finish("ali-token", args));
  EXPECT_EQ(call["outcome"], "busy");
  EXPECT_EQ(call["duration_sec"], 60);
  EXPECT_EQ(call["ai"], nullptr);
  EXPECT_EQ(error_of(finish("ali-token", args)), "conflict: This call has already ended.");
  // The lock is free again once the operation has answered.
  EXPECT_FALSE(app->db.poisoned());
  // Taking the lock here would hang if the road still held it. The single event shows that the
  // refused attempts wrote none.
  auto conn = app->db.lock();
  EXPECT_EQ(must(db::query_i64(**conn, "SELECT COUNT(*) FROM events WHERE kind = 'call.finished'")), 1);
}

TEST_F(FinishRoad, TheAssistantsOwnQuestionsTakeTheirOwnRoad) {
  EXPECT_EQ(error_of(lumoai::assistant_ops(app, "ai.ask", Json::object(), "ali-token")),
            "invalid: Write a question first.");
  // The arguments are empty both times: the stranger is turned away before they are looked at,
  // while the signed-in agent gets as far as the missing `lead_id`. This fixes the order of the
  // session check and the argument check.
  EXPECT_EQ(error_of(lumoai::assistant_ops(app, "ai.draft", Json::object(), "stranger")),
            "unauthorized: Sign in to continue.");
  EXPECT_EQ(error_of(lumoai::assistant_ops(app, "ai.draft", Json::object(), "ali-token")),
            "invalid: `lead_id` is required.");
  EXPECT_FALSE(app->db.poisoned());
}

}  // namespace
}  // namespace test
