/*
 * Pins down which refusal an operation gives when several could apply. The fixture builds a desk
 * with three signed-in users, and a test sends it an operation name, arguments and a token, then
 * compares the complete answer text. Several calls pass null arguments, so an answer about the
 * link, the session or the role shows that this check came before any reading of arguments.
 */
#include "core/support.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"

namespace {

using db::Json;

constexpr const char* kSignIn = "unauthorized: Sign in to continue.";
constexpr const char* kLeadership = "forbidden: Only the centre's leadership can do this.";

struct DispatchTest : ::testing::Test {
  test::Desk desk;
  std::string admin = desk.sign_in_as(desk.add_user_with_hash("boss", "admin", "x"), "admin-token");
  std::string agent = desk.sign_in_as(desk.add_user_with_hash("ali", "agent", "x"), "agent-token");
  // The capital letter matters: the leadership test expects this user to be refused like an agent,
  // so roles are compared case-sensitively.
  std::string capital_admin = desk.sign_in_as(desk.add_user_with_hash("cap", "Admin", "x"), "capital-token");
};

TEST_F(DispatchTest, UnknownNamesAreNotFoundWithTheWholeName) {
  // Near misses must not be tidied up: `leads.get ` keeps its trailing blank inside the
  // backquotes, and the empty name gives a pair of backquotes with nothing between.
  for (const char* op : {"leads.frobnicate", "Leads.get", "leads.get ", "settings", "", "demo.pulse"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(desk.answer(op, Json::object(), admin), std::string("not_found: Unknown operation `") + op + "`.");
  }
}

TEST_F(DispatchTest, LinkedRefusalsComeBeforeRoleAndArguments) {
  desk.link_to_centre();
  const struct {
    const char* op;
    const char* expect;
  } cases[] = {
      {"demo.reset", "invalid: This device works with your centre's real data: there is no sample to reset."},
      {"leads.delete", "invalid: Your centre keeps every enquiry: move the lead to Lost instead of deleting it."},
      {"users.delete",
       "invalid: Team accounts are your centre's: add people and give them roles in Orvel, and they sign in here "
       "with their Corvantis account."},
      {"auth.change_password",
       "invalid: This app signs in with your Corvantis account: change your password in Orvel or Tamsk."},
  };
  for (const auto& c : cases) {
    // The admin would pass the role check and the agent would not, yet both must get the same
    // text.
    for (const std::string& token : {agent, admin}) {
      SCOPED_TRACE(std::string(c.op) + " as " + token);
      EXPECT_EQ(desk.answer(c.op, Json(nullptr), token), c.expect);
    }
  }
  // A refused operation must not leave an event behind either.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(DispatchTest, WorkspaceCountsAsLinkedOnlyWhenActiveIsOne) {
  // A missing row, or any other value, is not linked: the reset runs (and
  // reaches its own role check).
  for (const char* setup :
       {"DELETE FROM sync_control", "INSERT OR REPLACE INTO sync_control (id, active) VALUES (1, 2)",
        "INSERT OR REPLACE INTO sync_control (id, active) VALUES (1, 0)"}) {
    SCOPED_TRACE(setup);
    test::must(db::execute_sql(*desk.conn, setup));
    EXPECT_EQ(desk.answer("demo.reset", Json::object(), agent), kLeadership);
  }
}

TEST_F(DispatchTest, LeadershipOperationsRefuseOthersBeforeReadingArguments) {
  for (const char* op : {"catalog.save_stage", "catalog.reorder_stages", "catalog.save_source", "catalog.delete",
                         "scripts.delete", "settings.set", "demo.reset"}) {
    for (const std::string& token : {agent, capital_admin}) {
      SCOPED_TRACE(std::string(op) + " as " + token);
      EXPECT_EQ(desk.answer(op, Json(nullptr), token), kLeadership);
    }
    // Without a token the sign-in refusal wins over the leadership one.
    SCOPED_TRACE(std::string(op) + " without a session");
    EXPECT_EQ(desk.answer(op, Json(nullptr)), kSignIn);
  }
}

TEST_F(DispatchTest, ScriptsGetReadsItsIdFirst) {
  for (const char* args : {R"({})", R"({"id":"5"})", R"({"id":5.0})", "null"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(desk.answer("scripts.get", Json::parse(args), agent), "invalid: `id` is required.");
  }
}

TEST_F(DispatchTest, SettingsGetGivesEveryDefaultKey) {
  const Json settings = test::must(desk.call("settings.get", Json::object(), agent));
  EXPECT_EQ(settings, db::load_settings(*desk.conn));
  // The first check compares with the loader itself, so this count is what notices a default key
  // being added or lost.
  EXPECT_EQ(settings.size(), 9u);
}

}  // namespace
