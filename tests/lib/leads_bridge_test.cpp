// The lead operations through the real executable and its HTTP bridge.
#include <gtest/gtest.h>

#include "support/disk_workspace.hpp"
#include "support/running_bridge.hpp"

namespace {

using db::Json;

// A workspace folder with a pipeline, two people and a session each, made before
// the engine opens it.
std::filesystem::path prepared_workspace() {
  // Ids follow insertion order in the empty tables: the course is 1, Boss 1 and Ali 2. The session
  // pairs below and the tests' `course_id` and `owner_id` rely on this, so add new rows after the
  // existing ones.
  return test::disk_workspace("crm-leads-bridge", R"sql(
    INSERT INTO stages (key, name, position, kind) VALUES
      ('new', 'New', 0, 'open'), ('qualified', 'Qualified', 1, 'open'), ('lost', 'Lost', 2, 'lost');
    INSERT INTO courses (name, price) VALUES ('IELTS', 900000);
    INSERT INTO users (username, password_hash, full_name, role, created_at) VALUES
      ('boss', 'x', 'Boss Bossov', 'admin', '2026-12-01T00:00:00Z'),
      ('ali', 'x', 'Ali Aliyev', 'agent', '2026-12-01T00:00:00Z');)sql",
                              {{"boss-token", 1}, {"ali-token", 2}});
}

// GoogleTest builds this fixture anew for each test, so every test starts from its own prepared
// workspace. Calls made as Ali pass his token explicitly.
struct LeadsBridge : test::RunningBridge {
  LeadsBridge() : RunningBridge(prepared_workspace(), "boss-token") {}
};

TEST_F(LeadsBridge, ALeadsLifeOverTheBridge) {
  // The request gives no value: the 900000 expected below is the price of course 1.
  const Json first =
      data("leads.create", {{"lead", {{"full_name", " Aziza "}, {"phone", "90 123 45 67"}, {"course_id", 1}}}});
  EXPECT_EQ(first["lead"]["phone"], "+998901234567");
  EXPECT_EQ(first["lead"]["value"], 900000);
  const std::int64_t id = first["lead"]["id"];

  // Different punctuation, same number: both spellings reduce to +998901234567. A duplicate is
  // reported but doesn't block creation, so the lookup after it finds two leads.
  const Json second =
      data("leads.create", {{"lead", {{"full_name", "Aziza again"}, {"phone", "+998 (90) 123-45-67"}}}});
  ASSERT_EQ(second["duplicates"].size(), 1u);
  EXPECT_EQ(second["duplicates"][0]["id"], id);
  EXPECT_EQ(data("leads.duplicates", {{"phone", "901234567"}}).size(), 2u);

  const Json listed = data("leads.list", {{"q", "AZIZA"}, {"sort", "-created_at"}});
  EXPECT_EQ(listed["total"], 2);
  EXPECT_EQ(listed["items"][0]["id"], second["lead"]["id"]);  // newest first, or newest id on the same second

  // `post` yields the whole envelope, so refusals can be compared, while `data` yields just the
  // result.
  EXPECT_EQ(post("leads.move", {{"id", id}, {"stage_key", "lost"}}),
            Json::parse(R"({"error":"invalid: Say why the lead was lost.","ok":false})"));
  EXPECT_EQ(data("leads.move", {{"id", id}, {"stage_key", "qualified"}})["stage_key"], "qualified");
  // Assigning comes after the move because the notice body names the lead's current stage,
  // Qualified.
  EXPECT_EQ(data("leads.assign", {{"ids", {id}}, {"owner_id", 2}}), Json::parse(R"({"changed":1})"));
  const Json notices = data("notices.list", Json::object(), "ali-token");
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0]["title"], "A lead was assigned to you: Aziza");
  EXPECT_EQ(notices[0]["body"], "Qualified · IELTS");

  // Entries come newest first, the reverse of the steps above. The single `stage` entry also shows
  // that the refused move to `lost` left no trace.
  const Json got = data("leads.get", {{"id", id}}, "ali-token");
  std::vector<std::string> kinds;
  for (const Json& a : got["activities"]) kinds.push_back(a["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"owner", "stage", "created"}));
  EXPECT_EQ(post("leads.get", {{"id", "1"}}), Json::parse(R"({"error":"invalid: `id` is required.","ok":false})"));
  EXPECT_EQ(post("leads.get", {{"id", 99}}),
            Json::parse(R"({"error":"not_found: That record no longer exists.","ok":false})"));
}

TEST_F(LeadsBridge, ImportOverTheBridge) {
  // One and Three are created. Two repeats One's number in another spelling, and the third row has
  // no name, so both are skipped.
  const Json rows = Json::parse(R"([{"full_name":"One","phone":"90 555 44 33"},{"full_name":"Two","phone":"905554433"},
                                    {"phone":"911112233"},{"full_name":"Three"}])");
  EXPECT_EQ(data("leads.import", {{"rows", rows}}), Json::parse(R"({"created":2,"skipped":2})"));
  EXPECT_EQ(data("leads.list", Json::object())["total"], 2);
  // An unknown stage refuses the call instead of counting as a skipped row. Four is not stored, as
  // the final total of 0 confirms.
  EXPECT_EQ(post("leads.import", {{"rows", {{{"full_name", "Four"}, {"stage_key", "nowhere"}}}}}),
            Json::parse(R"({"error":"invalid: There is no stage `nowhere`.","ok":false})"));
  EXPECT_EQ(data("leads.tags", Json::object()), Json::array());
  EXPECT_EQ(data("leads.delete", {{"ids", {1, 2}}}), Json::parse(R"({"changed":2})"));
  EXPECT_EQ(data("leads.list", Json::object())["total"], 0);
}

}  // namespace
