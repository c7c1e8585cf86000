// The assistant through the real executable: a question and its answer, a
// conversation that stays its owner's, and leadership's report left to
// leadership.
#include <gtest/gtest.h>

#include <thread>

#include "support/disk_workspace.hpp"
#include "support/linked_centre_ai.hpp"
#include "support/running_bridge.hpp"
#include "support/wait.hpp"

namespace {

using db::Json;

std::filesystem::path prepared_workspace() {
  return test::disk_workspace("crm-assistant-bridge", R"sql(
    INSERT INTO stages (key, name, position, kind) VALUES ('new', 'New', 0, 'open');
    INSERT INTO users (username, password_hash, full_name, role, created_at) VALUES
      ('boss', 'x', 'Dilnoza Boss', 'admin', '2026-12-01T00:00:00Z'),
      ('ali', 'x', 'Ali Aliyev', 'agent', '2026-12-01T00:00:00Z'),
      ('vali', 'x', 'Vali Valiyev', 'agent', '2026-12-01T00:00:00Z');
    INSERT INTO leads (full_name, stage_id, owner_id, created_at, updated_at, stage_changed_at) VALUES
      ('Aziza Karimova', 1, 2, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), '2026-12-01T00:00:00Z',
       '2026-12-01T00:00:00Z');)sql",
                              {{"boss-token", 1}, {"ali-token", 2}, {"vali-token", 3}});
}

struct AssistantBridge : test::RunningBridge {
  AssistantBridge() : AssistantBridge(prepared_workspace()) {}
  explicit AssistantBridge(std::filesystem::path prepared) : RunningBridge(std::move(prepared)) {}
};

TEST_F(AssistantBridge, AConversationIsItsOwnersAlone) {
  const Json asked = data("ai.ask", Json{{"text", "What happened today?"}}, "ali-token");
  const std::string answer = asked["reply"]["content"];
  EXPECT_TRUE(answer.starts_with("## Today so far\n\n- 1 new lead came in; 1 not called yet")) << answer;
  const std::int64_t id = asked["conversation"]["id"];

  EXPECT_EQ(error("ai.ask", Json{{"text", "mine now"}, {"conversation_id", id}}, "vali-token"),
            "not_found: That conversation is no longer here.");
  EXPECT_EQ(error("ai.conversation", Json{{"id", id}}, "vali-token"),
            "not_found: That conversation is no longer here.");
  EXPECT_EQ(data("ai.delete_conversation", Json{{"id", id}}, "vali-token"), Json(nullptr));
  EXPECT_EQ(data("ai.conversation", Json{{"id", id}}, "ali-token")["messages"].size(), 2u);
  EXPECT_EQ(data("ai.conversations", Json::object(), "vali-token"), Json::array());
  EXPECT_EQ(data("ai.conversations", Json::object(), "ali-token")[0]["title"], "What happened today?");

  EXPECT_EQ(data("ai.delete_conversation", Json{{"id", id}}, "ali-token"), Json(nullptr));
  EXPECT_EQ(data("ai.conversations", Json::object(), "ali-token"), Json::array());
}

TEST_F(AssistantBridge, RefusalsComeBeforeAnyWork) {
  const struct {
    const char* op;
    const char* args;
    const char* token;
    const char* error;
  } cases[] = {
      {"ai.ask", R"({"text":"  "})", "ali-token", "invalid: Write a question first."},
      {"ai.ask", R"({"text":"hello"})", "nobody", "unauthorized: Sign in to continue."},
      {"ai.conversations", R"({})", "nobody", "unauthorized: Sign in to continue."},
      {"ai.team", R"({"days":7})", "ali-token", "forbidden: Only the centre's leadership can do this."},
      {"ai.agent", R"({"user_id":3})", "ali-token",
       "forbidden: You can open your own report card; the team's are for leadership."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args);
    EXPECT_EQ(error(c.op, Json::parse(c.args), c.token), c.error);
  }
  EXPECT_EQ(data("ai.status", Json::object(), "ali-token")["mode"], "local");
}

// A workspace linked to a fake centre whose AI is on, with the director's own
// centre key stored: while a question waits on the centre, other operations
// go on, because the question holds no lock while it waits.
struct CentreAssistantBridge : test::LinkedCentreAi, AssistantBridge {
  CentreAssistantBridge() : AssistantBridge(test::linked_to_centre(prepared_workspace(), centre.base_url())) {}
};

TEST_F(CentreAssistantBridge, OtherOperationsGoOnWhileAQuestionWaitsOnTheCentre) {
  ai->plan({.held = true, .text = "Call **Aziza** first."});
  Json asked;
  std::thread asking([&] { asked = post("ai.ask", {{"text", "Who first?"}}, "boss-token"); });
  // However the test ends, the held job is let go and the question's thread
  // joined: an assertion that returns early must not leave it joinable.
  struct LetGo {
    fake_centre::AiState& ai;
    std::thread& asking;
    ~LetGo() {
      ai.release();
      if (asking.joinable()) asking.join();
    }
  } let_go{*ai, asking};
  ASSERT_TRUE(test::wait_until([&] { return ai->polls_of(17) > 0; }));
  // Would wait behind the whole question if it held the database lock.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(data("settings.get", Json::object(), "ali-token").is_object());
  const auto waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
  std::printf("settings.get while a question waits on the centre: %.2f ms\n", waited.count());
  ai->release();
  asking.join();
  EXPECT_EQ(asked["data"]["reply"]["source"], "centre") << asked.dump();
  EXPECT_EQ(asked["data"]["reply"]["content"], "Call **Aziza** first.");
  EXPECT_EQ(ai->received().at(0).key, "key-boss");
}

}  // namespace
