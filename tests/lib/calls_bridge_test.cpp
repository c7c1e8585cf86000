// Finishing calls through the real executable and its HTTP bridge: the review
// made on this computer, and two finishes of one call racing.
#include <gtest/gtest.h>

#include <future>

#include "support/disk_workspace.hpp"
#include "support/running_bridge.hpp"

namespace {

using db::Json;

std::filesystem::path prepared_workspace() {
  return test::disk_workspace("crm-calls-bridge", R"sql(
    INSERT INTO stages (key, name, position, kind) VALUES ('new', 'New', 0, 'open'), ('won', 'Won', 1, 'won');
    INSERT INTO users (username, password_hash, full_name, role, created_at) VALUES
      ('ali', 'x', 'Ali Aliyev', 'agent', '2026-12-01T00:00:00Z');
    INSERT INTO leads (full_name, phone, stage_id, created_at, updated_at, stage_changed_at) VALUES
      ('Dilnoza Karimova', '+998901234567', 1, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z');
    INSERT INTO calls (lead_id, user_id, started_at) VALUES (1, 1, '2026-12-01T09:00:00Z');)sql",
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
  EXPECT_EQ(post("calls.get", {{"id", 1}})["data"]["ai"], reply["data"]["ai"]);
}

TEST_F(CallsBridge, OfTwoFinishesRacingOneWinsAndTheOtherIsRefused) {
  auto first = std::async(std::launch::async, [&] {
    return post("calls.finish", {{"id", 1}, {"outcome", "enrolled"}});
  });
  auto second = std::async(std::launch::async, [&] { return post("calls.finish", {{"id", 1}, {"outcome", "busy"}}); });
  const Json replies[] = {first.get(), second.get()};
  const Json& won = replies[0]["ok"] == true ? replies[0] : replies[1];
  const Json& lost = replies[0]["ok"] == true ? replies[1] : replies[0];
  ASSERT_EQ(won["ok"], true);
  EXPECT_EQ(lost, Json::parse(R"({"error":"conflict: This call has already ended.","ok":false})"));
  const Json call = post("calls.get", {{"id", 1}})["data"];
  EXPECT_EQ(call["outcome"], won["data"]["outcome"]);
  EXPECT_EQ(call["ai"], won["data"]["ai"]);
  EXPECT_EQ(call["ai"].is_null(), won["data"]["outcome"] == "busy");
}

}  // namespace
