// From a new workspace into the sample centre through the real executable.
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "support/running_bridge.hpp"

namespace {

using db::Json;

// GoogleTest builds the fixture anew for each test, and each test starts the sample itself instead
// of relying on an earlier one.
struct WorkspaceBridge : test::RunningBridge {
  WorkspaceBridge() : RunningBridge(test::temp_folder("crm-workspace-bridge")) {}

  // Works only once the sample has been started, since the users who sign in here come with it.
  std::string sign_in(const std::string& username) {
    return data("auth.login", {{"username", username}, {"password", "plumwheel"}})["token"];
  }
};

// The mode is read before the start, from the start's own reply and again from a later status
// call, so the reply and the stored state must agree.
TEST_F(WorkspaceBridge, ANewWorkspaceStartsTheSample) {
  EXPECT_EQ(data("workspace.status", {{"lang", "en"}})["mode"], "new");
  EXPECT_EQ(data("workspace.start_sample")["mode"], "sample");
  const Json status = data("workspace.status");
  EXPECT_EQ(status["mode"], "sample");
  EXPECT_EQ(status["sync"]["state"], "off");
  const Json signed_in = data("auth.login", {{"username", "bekzod"}, {"password", "plumwheel"}});
  EXPECT_EQ(signed_in["user"]["full_name"], "Bekzod Aliyev");
  EXPECT_EQ(signed_in["user"]["role"], "admin");
}

TEST_F(WorkspaceBridge, TheSampleCentreHasItsFigures) {
  data("workspace.start_sample");
  // The seven stages add up to 338 leads, the total that the reset test expects again. A change to
  // the sample's leads has to keep these tables in step.
  EXPECT_EQ(rows("SELECT s.key AS stage, COUNT(*) AS leads FROM leads l JOIN stages s ON s.id = l.stage_id "
                 "GROUP BY s.id ORDER BY s.id"),
            Json::parse(R"([{"stage":"new","leads":14},{"stage":"contacted","leads":22},
                            {"stage":"qualified","leads":18},{"stage":"trial","leads":14},
                            {"stage":"negotiation","leads":9},{"stage":"enrolled","leads":112},
                            {"stage":"lost","leads":149}])"));
  // SQLite sorts NULL first, so the three leads without an owner lead the list. The owners' counts
  // add up to the same 338.
  EXPECT_EQ(rows("SELECT owner_id, COUNT(*) AS leads FROM leads GROUP BY owner_id ORDER BY owner_id"),
            Json::parse(R"([{"owner_id":null,"leads":3},{"owner_id":2,"leads":84},{"owner_id":3,"leads":94},
                            {"owner_id":4,"leads":73},{"owner_id":5,"leads":70},{"owner_id":6,"leads":14}])"));
  // Stage 7 is the lost stage: the six reasons add up to its 149 leads. All six counts differ, so
  // ordering by count alone gives a fixed order.
  EXPECT_EQ(rows("SELECT lost_reason, COUNT(*) AS leads FROM leads WHERE stage_id = 7 GROUP BY lost_reason "
                 "ORDER BY leads DESC"),
            Json::parse(R"([{"lost_reason":"Too expensive","leads":44},
                            {"lost_reason":"Chose another centre","leads":32},
                            {"lost_reason":"Schedule does not fit","leads":28},
                            {"lost_reason":"No answer after five tries","leads":24},
                            {"lost_reason":"Too far from home","leads":12},
                            {"lost_reason":"Changed their mind","leads":9}])"));
  // ISO times in one UTC format sort as text in time order, so each comparison gives 0 or 1 and
  // SUM counts the late tasks. The result depends on the real clock at the time of the run.
  EXPECT_EQ(rows("SELECT assignee_id, COUNT(*) AS open, SUM(due_at < strftime('%Y-%m-%dT%H:%M:%SZ', 'now')) AS overdue "
                 "FROM tasks WHERE done_at IS NULL GROUP BY assignee_id ORDER BY assignee_id"),
            Json::parse(R"([{"assignee_id":2,"open":12,"overdue":0},{"assignee_id":3,"open":14,"overdue":1},
                            {"assignee_id":4,"open":10,"overdue":1},{"assignee_id":5,"open":8,"overdue":5},
                            {"assignee_id":6,"open":6,"overdue":0}])"));

  const std::string token = sign_in("bekzod");
  const Json notices = data("notices.list", Json::object(), token);
  // Accepts the list either bare or wrapped in an object under "items".
  const Json& items = notices.is_array() ? notices : notices["items"];
  EXPECT_EQ(items.size(), 8U) << notices.dump();
  std::size_t unread = 0;
  // A notice without a "read" field counts as read, so only an explicit false adds to the unread.
  for (const Json& notice : items) unread += notice.value("read", true) ? 0 : 1;
  EXPECT_EQ(unread, 4U);
}

TEST_F(WorkspaceBridge, StartingTheSampleAgainChangesNothing) {
  data("workspace.start_sample");
  // A rebuild from the same data could end with the same highest ids, so the number of events and
  // the first lead's creation time are compared as well.
  const Json before = rows(
      "SELECT (SELECT COUNT(*) FROM events) AS events, (SELECT MAX(id) FROM leads) AS leads, "
      "(SELECT MAX(id) FROM activities) AS activities, (SELECT created_at FROM leads WHERE id = 1) AS first");
  EXPECT_EQ(data("workspace.start_sample")["mode"], "sample");
  EXPECT_EQ(
      rows("SELECT (SELECT COUNT(*) FROM events) AS events, (SELECT MAX(id) FROM leads) AS leads, "
           "(SELECT MAX(id) FROM activities) AS activities, (SELECT created_at FROM leads WHERE id = 1) AS first"),
      before);
}

TEST_F(WorkspaceBridge, OnlyLeadershipResetsTheSampleAndNeverOnALinkedDevice) {
  data("workspace.start_sample");
  const std::string agent = sign_in("shahlo");
  const std::string admin = sign_in("bekzod");
  // A lambda, so that each call queries the database afresh and can be compared with the value
  // kept from before.
  const auto first_lead = [&] { return rows("SELECT id, full_name, created_at FROM leads ORDER BY id LIMIT 1"); };
  const Json lead_before = first_lead();
  const auto events = [&] { return rows("SELECT COUNT(*) AS n FROM events")[0]["n"]; };
  const Json events_before = events();

  EXPECT_EQ(error("demo.reset", Json::object(), agent), "forbidden: Only the centre's leadership can do this.");
  EXPECT_EQ(error("demo.reset", Json::object(), nullptr), "unauthorized: Sign in to continue.");
  // Neither refusal may leave an event behind.
  EXPECT_EQ(events(), events_before);

  auto conn = beside();
  // Sets the flag straight in the database, which makes the device count as linked without a real
  // link to a centre.
  ASSERT_TRUE(db::execute_batch(*conn, "UPDATE sync_control SET active = 1 WHERE id = 1").ok());
  const std::string linked = "invalid: This device works with your centre's real data: there is no sample to reset.";
  EXPECT_EQ(error("demo.reset", Json::object(), admin), linked);
  // The agent was told "forbidden" above and now gets the linked message, so the link is checked
  // before the role.
  EXPECT_EQ(error("demo.reset", Json::object(), agent), linked);
  EXPECT_EQ(first_lead(), lead_before);
  EXPECT_EQ(events(), events_before);

  // The flag has to be cleared first, or the admin's reset would be refused like the two calls
  // above.
  ASSERT_TRUE(db::execute_batch(*conn, "UPDATE sync_control SET active = 0 WHERE id = 1").ok());
  EXPECT_EQ(data("demo.reset", Json::object(), admin), nullptr);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM leads")[0]["n"], 338);
  // The table holds this one event and nothing else: the reset clears the earlier events before it
  // records itself.
  EXPECT_EQ(rows("SELECT kind, title FROM events"),
            Json::parse(R"([{"kind":"data.reset","title":"The sample centre is fresh again"}])"));
  // The leadership's session names the same person after the rebuild.
  EXPECT_EQ(data("auth.me", Json::object(), admin)["username"], "bekzod");
}

}  // namespace
