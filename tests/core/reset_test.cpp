/*
 * Checks that resetting the sample data never leaves an old session token pointing at a different
 * person. A reset rebuilds the users with ids counted from 1 again, so a session survives where
 * its user id still carries the same username and ends otherwise. Most cases pass their own
 * builder to core::reset_sample_with to control the new ids; the last one runs the real operation.
 * The remaining cases cover the event feed, the refusals and a failed build.
 */
#include "core/handlers.hpp"
#include "core/support.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"

namespace {

using db::Json;

// A stand-in generator that rebuilds the team with the given usernames, in order,
// so the tests decide who each renumbered id names after the reset.
std::vector<std::string> g_new_team;

// Follows the contract of a sample builder: it opens the transaction, replaces the rows, calls
// `before_commit` and commits. Ids follow the order of `g_new_team`, so a test must set that list
// before it resets.
db::Result<void> rebuild_team(db::Connection& conn, const seed::BeforeCommit& before_commit) {
  CRM_TRY(db::execute_batch(conn, "BEGIN IMMEDIATE"));
  // Clearing the rows of sqlite_sequence restarts the AUTOINCREMENT numbering; without that the
  // new users would go on from id 4 and no old id would be reused.
  CRM_TRY(db::execute_batch(conn,
                            "DELETE FROM users; DELETE FROM events; DELETE FROM notices; "
                            "DELETE FROM sqlite_sequence WHERE name IN ('users', 'events', 'notices')"));
  for (const std::string& username : g_new_team) {
    const std::string role = username == "boss" ? "admin" : "agent";
    CRM_TRY(db::insert_row(conn, "users",
                           Json{{"username", username},
                                {"password_hash", "x"},
                                {"full_name", username},
                                {"role", role},
                                {"created_at", "2026-12-01T00:00:00Z"}}));
  }
  // Must run after the users are inserted and before COMMIT, so that the work of the reset sees
  // the new team and is kept or lost together with it.
  CRM_TRY(before_commit(conn));
  return db::execute_batch(conn, "COMMIT");
}

// Fails before it touches the database or calls the hook, so a change seen afterwards could come
// only from the reset around it.
db::Result<void> failing_build(db::Connection&, const seed::BeforeCommit&) {
  return db::app_error(db::ErrorCode::error, "generation failed");
}

// The order of the members matters: the users get the ids 1 to 3 as they are declared, and the
// sign-ins below need those ids.
struct ResetTest : ::testing::Test {
  test::Desk desk;
  std::int64_t boss = desk.add_user_with_hash("boss", "admin", "x");  // id 1
  std::int64_t ali = desk.add_user_with_hash("ali", "agent", "x");    // id 2
  std::int64_t vali = desk.add_user_with_hash("vali", "agent", "x");  // id 3
  std::string admin = desk.sign_in_as(boss, "admin-token");
  std::string alis = desk.sign_in_as(ali, "ali-token");
  std::string valis = desk.sign_in_as(vali, "vali-token");

  // Resolves the token first, as a real request would. An empty token still yields a context here,
  // so the refusal comes from the reset itself.
  db::Result<Json> reset(const std::string& token, core::SampleBuilder build = &rebuild_team) {
    db::OpContext ctx = test::must(db::session_user(*desk.conn, nullptr, token));
    return core::reset_sample_with(ctx, build);
  }

  // The operation auth.me answers null for a token without a session instead of failing, which
  // becomes nullopt here.
  std::optional<std::string> who(const std::string& token) {
    const Json me = test::must(desk.call("auth.me", Json::object(), token));
    return me.is_null() ? std::nullopt : std::optional(me["username"].get<std::string>());
  }
};

TEST_F(ResetTest, AnOldTokenNeverBecomesAnotherPerson) {
  g_new_team = {"boss", "vali", "ali"};  // ids 2 and 3 now name each other
  EXPECT_EQ(test::must(reset(admin)), Json(nullptr));
  EXPECT_EQ(who(admin), std::optional<std::string>("boss"));
  EXPECT_EQ(who(alis), std::nullopt);
  EXPECT_EQ(who(valis), std::nullopt);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sessions"), 1);
}

TEST_F(ResetTest, SessionsOfPeopleWhoAreGoneEnd) {
  g_new_team = {"boss", "ali"};  // vali (id 3) no longer exists; a new id 3 would be somebody else
  test::must(reset(admin));
  // The name ali is second in the old team and in the new one, so id 2 still means the same person
  // and the session stays.
  EXPECT_EQ(who(alis), std::optional<std::string>("ali"));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sessions WHERE user_id = 3"), 0);
}

TEST_F(ResetTest, AnnouncesTheFreshCentreQuietly) {
  g_new_team = {"boss"};
  // Raised with Notify::yes, so that the empty notices table below shows both that old notices go
  // and that the reset adds none of its own.
  test::must(db::emit_event(*desk.conn, "lead.created", "old", "", std::nullopt, std::nullopt, db::Notify::yes,
                            Json::object()));
  test::must(reset(admin));
  const Json events = test::must(
      db::query_json(*desk.conn, "SELECT seq, kind, title, body, lead_id, user_id, notify, data_json FROM events"));
  EXPECT_EQ(events, Json::parse(R"([{"seq":1,"kind":"data.reset","title":"The sample centre is fresh again","body":"",
                                    "lead_id":null,"user_id":null,"notify":false,"data":{}}])"));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM notices"), 0);
  // A window that held the old position is served from the start of the new feed.
  const Json feed = test::must(desk.call("events.since", Json{{"seq", 5}}, admin));
  EXPECT_EQ(feed["events"].size(), 1u);
  EXPECT_EQ(feed["seq"], 1);
}

TEST_F(ResetTest, OnlyLeadershipAndNothingChangesOtherwise) {
  g_new_team = {"vali", "ali", "boss"};
  EXPECT_EQ(test::error_of(reset(alis)), "forbidden: Only the centre's leadership can do this.");
  EXPECT_EQ(test::error_of(reset("")), "unauthorized: Sign in to continue.");
  EXPECT_EQ(who(alis), std::optional<std::string>("ali"));
  // Had the builder run, boss and vali would have changed ids and lost their sessions; three
  // sessions left show that both refusals came before it.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sessions"), 3);
}

TEST_F(ResetTest, AFailedGenerationKeepsEverything) {
  EXPECT_EQ(test::error_of(reset(admin, &failing_build)), "error: generation failed");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sessions"), 3);
  // The announcement of the reset must not outlive a build that failed.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(ResetTest, TheSampleResetEmptiesAndRenumbersInOneTransaction) {
  test::must(db::emit_event(*desk.conn, "lead.created", "old", "", std::nullopt, std::nullopt, db::Notify::yes,
                            Json::object()));
  // Goes through the operation by its name, and so through the real generator instead of
  // `rebuild_team`.
  EXPECT_EQ(desk.answer("demo.reset", Json::object(), admin), "null");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM users WHERE username IN ('boss', 'ali', 'vali')"), 0);
  EXPECT_EQ(desk.count("SELECT MIN(id) FROM users"), 1);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM notices WHERE title = 'old'"), 0);
  EXPECT_EQ(desk.count("SELECT seq FROM events"), 1);
  EXPECT_TRUE(db::setting(*desk.conn, "is_demo"));
  // Nobody is left whose id matches the old username, so every session ended.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sessions"), 0);
}

}  // namespace
