// The local accounts of the centre's people, on an in-memory workspace.
#include <gtest/gtest.h>

#include "centre/centre.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/internal.hpp"

namespace {

using db::Json;

// Bound in the order username, full name, active, external id. The row id is left to the database:
// on a fresh workspace the first account added gets 1 and the next 2, and the tests below write
// those ids out.
constexpr std::string_view kUser = R"sql(
  INSERT INTO users (username, password_hash, full_name, active, created_at, external_id)
  VALUES (?1, '', ?2, ?3, '2026-12-01T00:00:00Z', ?4))sql";

// gtest builds the fixture anew for each test, so row ids and key numbers start over. `add_user`
// prepares the local side, `sign_in` only builds what the centre would answer, and `remember` is
// the step that stores it in the workspace.
class CentreAccounts : public ::testing::Test {
 protected:
  void add_user(const char* username, std::optional<std::string> external_id = std::nullopt, int active = 1) {
    test::must(db::execute_sql(conn(), kUser, {username, username, active, external_id}));
  }
  db::Connection& conn() { return **app.db.lock(); }
  Json query(std::string_view sql) { return test::must(db::query_json(conn(), sql)); }

  // Some values are awkward on purpose: the branch name is padded with spaces and the timezone is
  // blank, so the tests can check what is stored from them. Goals are absent, so an account's
  // goals cannot come from here.
  centre::CentreSignIn sign_in(const char* username, std::int64_t principal_id, const char* full_name = "Ann Lee") {
    centre::CentreSignIn result;
    // A new key per call, "key-1" first, so a test can tell which sign-in a stored key came from.
    result.key = "key-" + std::to_string(++keys);
    result.user = {{"principal_kind", "staff"},
                   {"principal_id", principal_id},
                   {"username", username},
                   {"full_name", full_name},
                   {"phone", ""},
                   {"email", ""},
                   {"role", "agent"},
                   {"title", "Admissions"},
                   {"branch_ids", {4}},
                   {"branch_name", " North "},
                   {"messaging_user_id", nullptr}};
    result.centre = {{"slug", "bf"}, {"name", "Bright Future"}, {"timezone", ""}};
    result.features = centre::default_features();
    return result;
  }
  crm_sync::CentreUser remember(const centre::CentreSignIn& signed_in) {
    return test::must(crm_sync::remember_centre_user(app, signed_in, "secret-pass"));
  }

  db::App app{"", test::fresh_workspace()};
  int keys = 0;
};

// The name comes in padded and capitalised while "ann" and "ann-2" are taken, so the new account
// ends up as "ann-3". Neither plain account is taken over here, unlike the unpadded namesake in a
// later test.
TEST_F(CentreAccounts, AFirstSignInMakesAnAccountWithGoalsAndASession) {
  add_user("ann");
  add_user("ann-2");
  const auto made = remember(sign_in(" Ann ", 14));
  EXPECT_EQ(made.user["username"], "ann-3");
  EXPECT_EQ(made.user["external_id"], "staff:14");
  EXPECT_EQ(made.user["daily_call_goal"], 30);
  EXPECT_EQ(made.user["monthly_enrol_goal"], 18);
  EXPECT_EQ(made.user["active"], true);
  EXPECT_EQ(made.token.size(), 36u);
  const auto id = made.user["id"].get<std::int64_t>();
  EXPECT_EQ(centre::key_of(app, id), "key-1");
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM sessions")[0]["n"], 1);
  // Three keys are asked for and two rows expected, because the blank timezone must store nothing.
  // The values are JSON text: the trimmed name keeps its quotes, and the branch id 4 has none.
  EXPECT_EQ(query("SELECT key, value_json AS v FROM settings WHERE key IN ('branch', 'centre_branch', 'timezone') "
                  "ORDER BY key"),
            Json::parse(R"([{"key":"branch","v":"\"North\""},{"key":"centre_branch","v":"4"}])"));
  EXPECT_EQ(query("SELECT pulling FROM sync_control")[0]["pulling"], 0);
}

TEST_F(CentreAccounts, TheSamePersonKeepsTheirRowGoalsAndName) {
  const auto first = remember(sign_in("Ann", 14));
  // Both columns are changed by hand so that the second sign-in has something to keep and
  // something to undo: the goal of 55 must survive, while the account must become active again.
  test::must(db::execute_sql(conn(), "UPDATE users SET daily_call_goal = 55, active = 0 WHERE id = ?1",
                             {first.user["id"].get<std::int64_t>()}));
  const auto again = remember(sign_in("Ann", 14, "Ann Karimova"));
  EXPECT_EQ(again.user["id"], first.user["id"]);
  EXPECT_EQ(again.user["username"], "Ann");  // the centre's own name, capitals kept
  EXPECT_EQ(again.user["full_name"], "Ann Karimova");
  EXPECT_EQ(again.user["daily_call_goal"], 55);
  EXPECT_EQ(again.user["active"], true);
  // Two sign-ins of one person leave one key but two sessions: the key is held once per person,
  // and a session is added each time.
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM centre_keys")[0]["n"], 1);
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM sessions")[0]["n"], 2);
}

// "ANN" has no external id, so "ann" takes over row 1 whatever its capitals. "bob" already belongs
// to staff:99, so staff:15 gets a row of its own under the next free name, "bob-2".
TEST_F(CentreAccounts, ALocalNamesakeIsTakenOverOnlyWhenNobodyElsesOwnsIt) {
  add_user("ANN");
  add_user("bob", "staff:99");
  const auto ann = remember(sign_in("ann", 14));
  EXPECT_EQ(ann.user["id"], 1);
  EXPECT_EQ(ann.user["external_id"], "staff:14");
  const auto bob = remember(sign_in("bob", 15));
  EXPECT_EQ(bob.user["username"], "bob-2");
  EXPECT_NE(bob.user["id"], 2);
}

// The local "staff-7" takes row 1 and the name a placeholder would get, which is why the
// placeholder is row 2 and called "staff-7-2".
TEST_F(CentreAccounts, PrincipalsMetInRecordsBecomeInactivePlaceholders) {
  add_user("staff-7");
  struct Case {
    const char* name;
    Json reference;
    std::optional<std::int64_t> expect;
  } cases[] = {
      {"new person", {{"kind", "staff"}, {"id", 7}, {"display_name", "  "}}, 2},
      {"same person again", {{"kind", "staff"}, {"id", 7}}, 2},
      {"id as text", {{"kind", "staff"}, {"id", "7"}}, std::nullopt},
      {"fractional id", {{"kind", "staff"}, {"id", 7.5}}, std::nullopt},
      {"no kind", {{"id", 7}}, std::nullopt},
  };
  // The cases share one workspace and their order matters: the first makes row 2 and the second
  // must find it again. An unusable reference is not an error: `must` still passes, and the answer
  // is simply empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::must(crm_sync::ensure_principal_user(conn(), c.reference)), c.expect);
  }
  // The display name was only spaces, so the full name is built from the kind and the id: "Staff
  // 7".
  EXPECT_EQ(query("SELECT username, full_name, active, role, external_id FROM users WHERE id = 2"),
            Json::parse(R"([{"username":"staff-7-2","full_name":"Staff 7","active":false,"role":"agent",
                             "external_id":"staff:7"}])"));
}

// A row wakes when its author is the person signing in and its error says it waits for them. Three
// rows each miss part of that and must keep their time.
TEST_F(CentreAccounts, SigningInWakesOnlyTheRowsThatWaitForThatPersonsKey) {
  add_user("ann", "staff:14");  // id 1
  add_user("bob", "staff:15");  // id 2
  const char* later = "2099-01-01T00:00:00Z";
  const char* forbidden = "forbidden: Waits for ann to sign in on this desk.";
  // Only calls and a note are inserted. The lead and message rows below have no record made here,
  // so their author can be known only from the outbox row itself.
  test::must(db::execute_sql(conn(),
                             "INSERT INTO calls (id, lead_id, user_id, started_at) VALUES (1, 1, 1, 'S'), "
                             "(2, 1, 2, 'S'), (3, 1, 1, 'S')"));
  test::must(db::execute_sql(
      conn(), "INSERT INTO activities (id, lead_id, user_id, kind, created_at) VALUES (1, 1, 1, 'note', 'x')"));
  // Each row names its author, as the outbox triggers write it.
  const char* row =
      "INSERT INTO sync_outbox (tbl, row_id, at, attempts, next_try_at, last_error, author_id) "
      "VALUES (?1, ?2, 'v', 3, ?3, ?4, ?5)";
  test::must(db::execute_sql(conn(), row, {"calls", 1, later, forbidden, 1}));       // ann's call: wakes
  test::must(db::execute_sql(conn(), row, {"activities", 1, later, forbidden, 1}));  // ann's note: wakes
  test::must(db::execute_sql(conn(), row, {"leads", 1, later, forbidden, 1}));       // ann's lead change: wakes
  test::must(db::execute_sql(conn(), row, {"messages", 1, later, forbidden, 1}));    // ann's message: wakes
  test::must(db::execute_sql(conn(), row, {"calls", 2, later, "forbidden: Waits for bob to sign in on this desk.", 2}));
  test::must(
      db::execute_sql(conn(), row, {"calls", 3, later, "unavailable: The centre is busy.", 1}));  // a plain retry
  test::must(db::execute_sql(
      conn(), row,
      {"scripts", 1, later, "forbidden: Only the centre's leadership can send this change to the centre.", 2}));
  remember(sign_in("ann", 14));
  // Waking clears `next_try_at` and nothing else shown here: the 3 attempts stay counted.
  EXPECT_EQ(query("SELECT tbl, row_id, attempts, next_try_at FROM sync_outbox ORDER BY tbl, row_id"),
            Json::parse(R"([{"tbl":"activities","row_id":1,"attempts":3,"next_try_at":null},
                            {"tbl":"calls","row_id":1,"attempts":3,"next_try_at":null},
                            {"tbl":"calls","row_id":2,"attempts":3,"next_try_at":"2099-01-01T00:00:00Z"},
                            {"tbl":"calls","row_id":3,"attempts":3,"next_try_at":"2099-01-01T00:00:00Z"},
                            {"tbl":"leads","row_id":1,"attempts":3,"next_try_at":null},
                            {"tbl":"messages","row_id":1,"attempts":3,"next_try_at":null},
                            {"tbl":"scripts","row_id":1,"attempts":3,"next_try_at":"2099-01-01T00:00:00Z"}])"));
}

TEST_F(CentreAccounts, SigningInAnswersTheSyncsAskForASignInAtOnce) {
  struct Case {
    const char* name;
    crm_sync::SyncStatus before;
    const char* state;
    std::optional<std::string> message;
  };
  // The first two cases differ only in the message, so the state "error" alone must not be enough
  // to turn the status into "syncing".
  const Case cases[] = {
      {"the ask for a sign-in",
       {.state = "error", .message = "Sign in to bring your centre's changes in."},
       "syncing",
       std::nullopt},
      {"a refusal of the last cycle",
       {.state = "error", .message = "The centre is busy."},
       "error",
       "The centre is busy."},
      {"a desk in step", {.state = "idle"}, "idle", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *crm_sync::sync_status().lock() = c.before;
    // Lowered before each sign-in, so that finding it raised afterwards proves this sign-in did it
    // and not the case before.
    crm_sync::sync_now_flag() = false;
    remember(sign_in("ann", 14));
    const crm_sync::SyncStatus after = *crm_sync::sync_status().lock();
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.message, c.message);
    EXPECT_TRUE(crm_sync::sync_now_flag());  // the cycle that replaces the status is woken
  }
  *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
  // The status and this flag are reached without an app, so they outlast the fixture. Both are put
  // back for the tests that run after this one in the same program.
  crm_sync::sync_now_flag() = false;
}

}  // namespace

// A linked desk never keeps the sample's branch from the defaults: the
// centre's branch when it names one, else none, and a later sign-in without
// one keeps what the centre said before.
TEST_F(CentreAccounts, TheBranchIsTheCentresOrNone) {
  // Loads the settings again at each call, so each check sees what the latest sign-in left.
  const auto branch = [&] { return db::load_settings(conn())["branch"]; };
  // Kept in a variable because the same answer is used twice: first on a workspace with no branch,
  // giving "", then after bob's sign-in has stored "North", which must stay.
  auto without = sign_in("ann", 14);
  without.user["branch_name"] = nullptr;
  remember(without);
  EXPECT_EQ(branch(), "");
  remember(sign_in("bob", 15));
  EXPECT_EQ(branch(), "North");
  remember(without);
  EXPECT_EQ(branch(), "North");
}
