// Finishing calls through the real executable and its HTTP bridge: the review
// made on this computer, and two finishes of one call racing.
#include <gtest/gtest.h>

#include <future>

#include "support/disk_workspace.hpp"
#include "support/running_bridge.hpp"

namespace {

using db::Json;

// Runs `calls.finish` and `calls.get` over HTTP against a small seeded workspace and compares what
// a finish answers with what is stored. Call 1 has no lines said, call 2 has forty, five seconds
// apart and alternating between agent and client. The ids in the tests follow from the insert
// order here, and gtest builds the fixture anew for each test, so both calls start out open every
// time. `ali-token` signs in as user 1, the agent who owns both calls.
std::filesystem::path prepared_workspace() {
  return test::disk_workspace("crm-calls-bridge", R"sql(
    INSERT INTO stages (key, name, position, kind) VALUES ('new', 'New', 0, 'open'), ('won', 'Won', 1, 'won');
    INSERT INTO users (username, password_hash, full_name, role, created_at) VALUES
      ('ali', 'x', 'Ali Aliyev', 'agent', '2026-12-01T00:00:00Z');
    INSERT INTO leads (full_name, phone, stage_id, created_at, updated_at, stage_changed_at) VALUES
      ('Dilnoza Karimova', '+998901234567', 1, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z');
    INSERT INTO calls (lead_id, user_id, started_at) VALUES (1, 1, '2026-12-01T09:00:00Z');
    INSERT INTO calls (lead_id, user_id, started_at) VALUES (1, 1, '2026-12-01T10:00:00Z');
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39)
    INSERT INTO call_lines (call_id, line_json)
      SELECT 2, json_object('at', i * 5, 'who', CASE i % 2 WHEN 0 THEN 'agent' ELSE 'client' END,
                            'text', CASE i % 2 WHEN 0 THEN 'Hello Dilnoza, small groups and a trial lesson?'
                                                      ELSE 'It is too expensive for us' END) FROM n;)sql",
                              {{"ali-token", 1}});
}

struct CallsBridge : test::RunningBridge {
  CallsBridge() : RunningBridge(prepared_workspace(), "ali-token") {}
};

TEST_F(CallsBridge, AFinishedCallCarriesItsReview) {
  const Json reply = post("calls.finish", {{"id", 1}, {"outcome", "interested"}, {"duration_sec", 120}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["ai"]["score"], 57);
  EXPECT_EQ(reply["data"]["ai"]["grade"], "D");
  EXPECT_EQ(reply["data"]["ai"]["source"], "local");
  // Reading the call back must give the same review, so the answer shows what was stored and not a
  // separate calculation.
  EXPECT_EQ(post("calls.get", {{"id", 1}})["data"]["ai"], reply["data"]["ai"]);
}

// The lines said while the call was open are read before the finish takes
// the lock; what it stores and answers is the whole call all the same.
TEST_F(CallsBridge, AFinishedCallKeepsEveryLineSaidAndIsReviewedOnThem) {
  const Json reply = post("calls.finish", {{"id", 2}, {"outcome", "interested"}, {"duration_sec", 100}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const Json& finished = reply["data"];
  ASSERT_EQ(finished["transcript"].size(), 40u);
  EXPECT_EQ(finished["transcript"][0],
            (Json{{"at", 0}, {"who", "agent"}, {"text", "Hello Dilnoza, small groups and a trial lesson?"}}));
  EXPECT_EQ(finished["transcript"][39], (Json{{"at", 195}, {"who", "client"}, {"text", "It is too expensive for us"}}));
  // The last line is said at 39 * 5 = 195 seconds, later than the 100 the request claims, so the
  // length kept is 197 and not the number sent.
  EXPECT_EQ(finished["duration_sec"], 197);
  // The even lines are the agent's: 20 of them, 8 words each. The other 20 are the client's, each
  // raising one objection about price.
  EXPECT_EQ(finished["ai"]["facts"]["agent_words"], 20 * 8);
  EXPECT_EQ(finished["ai"]["facts"]["objections_raised"], 20);
  EXPECT_EQ(post("calls.get", {{"id", 2}})["data"], finished);
}

TEST_F(CallsBridge, OfTwoFinishesRacingOneWinsAndTheOtherIsRefused) {
  // `std::launch::async` puts each finish on its own thread; a deferred one would only run at
  // `get()`, one after the other.
  auto first = std::async(std::launch::async, [&] {
    return post("calls.finish", {{"id", 1}, {"outcome", "enrolled"}});
  });
  auto second = std::async(std::launch::async, [&] { return post("calls.finish", {{"id", 1}, {"outcome", "busy"}}); });
  const Json replies[] = {first.get(), second.get()};
  // Either may win. If both were refused the assertion on `won` fails, and if both succeeded
  // `lost` is the second success and does not match the conflict text.
  const Json& won = replies[0]["ok"] == true ? replies[0] : replies[1];
  const Json& lost = replies[0]["ok"] == true ? replies[1] : replies[0];
  ASSERT_EQ(won["ok"], true);
  EXPECT_EQ(lost, Json::parse(R"({"error":"conflict: This call has already ended.","ok":false})"));
  const Json call = post("calls.get", {{"id", 1}})["data"];
  EXPECT_EQ(call["outcome"], won["data"]["outcome"]);
  EXPECT_EQ(call["ai"], won["data"]["ai"]);
  // The review depends on the winner: a call finished as busy has none, an enrolled one has.
  EXPECT_EQ(call["ai"].is_null(), won["data"]["outcome"] == "busy");
}

}  // namespace
