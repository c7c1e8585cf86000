/*
 * Exercises the commands that list, add, edit and remove staff and the one that changes a
 * password. Each test starts with a signed-in admin and a signed-in agent, sends a command with
 * one of their tokens, and compares the JSON that comes back or the refusal text. Many then read
 * `users` or `sessions` directly, since an answer alone does not prove what was stored or who is
 * still signed in. Linking the desk to the centre puts the same commands under narrower rules, so
 * those tests link first and save afterwards.
 */
#include "core/support.hpp"
#include "db/connection.hpp"
#include "db/password.hpp"

namespace {

using db::Json;

// The refusals are compared as whole strings, code and colon included, so rewording one in the
// commands means rewording it here too.
constexpr const char* kTeamIsTheCentres =
    "invalid: Team accounts are your centre's: add people and give them roles in Orvel, and they sign in here with "
    "their Corvantis account.";
constexpr const char* kPasswordIsTheCentres =
    "invalid: This app signs in with your Corvantis account: change your password in Orvel or Tamsk.";
constexpr const char* kForbidden = "forbidden: Only the centre's leadership can do this.";
constexpr const char* kNotYourself = "invalid: You cannot take leadership or access away from yourself.";
constexpr const char* kShort = "invalid: A password needs at least six characters.";
constexpr const char* kTaken = "conflict: That username is already taken.";

// GoogleTest builds the fixture anew for each test, so user counts start from two: a test that
// adds one person expects 3.
struct TeamTest : ::testing::Test {
  // Members are initialised in the order they are declared, so the desk has to stay above the ids,
  // and the ids above the tokens that are made from them.
  test::Desk desk;
  std::int64_t admin = desk.add_user_with_hash("aziza", "admin", "x");
  std::int64_t agent = desk.add_user_with_hash("bobur", "agent", "x");
  std::string admin_token = desk.sign_in_as(admin, "admin-token");
  std::string agent_token = desk.sign_in_as(agent, "agent-token");

  // Returns the answer as text, with a refusal as "code: message", and takes the token so a test
  // can save as the admin, the agent or nobody.
  std::string save(const Json& user, const std::string& token) {
    return desk.answer("users.save", Json{{"user", user}}, token);
  }
  // For saves that must succeed: always sent as the admin, and gives the saved user as JSON.
  Json saved(const Json& user) { return test::must(desk.call("users.save", Json{{"user", user}}, admin_token)); }
  // Reads the row past the commands, which is how tests get at `password_hash`, a column the
  // commands leave out of their answers.
  Json row(std::int64_t id) { return test::must(db::query_one(*desk.conn, "SELECT * FROM users WHERE id = ?1", {id})); }
  std::int64_t sessions_of(std::int64_t id) {
    return test::must(db::query_i64(*desk.conn, "SELECT COUNT(*) FROM sessions WHERE user_id = ?1", {id}));
  }
};

TEST_F(TeamTest, ListPutsActivePeopleFirstLeadershipFirstByName) {
  desk.add_user_with_hash("zed", "admin", "x");
  desk.add_user_with_hash("ann", "agent", "x");
  desk.add_user_with_hash("gone", "admin", "x", /*active=*/false);
  desk.add_user_with_hash("gone2", "agent", "x", /*active=*/false);
  // Asked with the agent's token, so listing people is open to more than the leadership.
  const Json list = test::must(desk.call("users.list", Json::object(), agent_token));
  std::vector<std::string> names;
  for (const Json& user : list) {
    EXPECT_FALSE(user.contains("password_hash"));
    names.push_back(user["username"]);
  }
  // Three sort keys show here: active before inactive, then admin before agent, then username. So
  // "zed", an admin, comes before "ann", an agent, and "gone", an inactive admin, comes after
  // every active agent.
  EXPECT_EQ(names, (std::vector<std::string>{"aziza", "zed", "ann", "bobur", "gone", "gone2"}));
  EXPECT_EQ(list[0]["active"], true);
  EXPECT_EQ(list[4]["active"], false);
}

TEST_F(TeamTest, NewPersonIsStoredWithANormalUsernameAndAWorkingPassword) {
  // The username has blanks at both ends, the last one a no-break space, and a capital. The id is
  // a text, which does not count as an id, so this is a new person and not an edit of number 7.
  const Json user = saved(Json{{"username", "  Nodira.K\u00a0"},
                               {"full_name", " Nodira Karimova"},
                               {"password", "plum-42"},
                               {"title", "Admissions"},
                               {"id", "7"},
                               {"created_at", "1999-01-01T00:00:00Z"}});
  EXPECT_EQ(user["username"], "nodira.k");
  // Only the username is normalised; the full name keeps its leading blank.
  EXPECT_EQ(user["full_name"], " Nodira Karimova");
  EXPECT_EQ(user["role"], "agent");
  EXPECT_EQ(user["title"], "Admissions");
  EXPECT_EQ(user["active"], true);
  EXPECT_EQ(user["daily_call_goal"], 30);
  // Twenty characters is the length of a stamp like 2026-12-11T10:00:00Z. The sent date is just as
  // long, so the next check is the one that proves it was ignored.
  EXPECT_EQ(user["created_at"].get<std::string>().size(), 20u);
  EXPECT_NE(user["created_at"], "1999-01-01T00:00:00Z");
  EXPECT_FALSE(user.contains("password_hash"));
  // Logging in with capitals works because the typed username is normalised as well as the stored
  // one.
  const Json login = test::must(desk.call("auth.login", Json{{"username", "NODIRA.K"}, {"password", "plum-42"}}));
  EXPECT_EQ(login["user"]["id"], user["id"]);
}

TEST_F(TeamTest, AUsernameDifferingOnlyInCaseOrBlanksIsTheSameName) {
  const Json first = saved(Json{{"username", "Dilnoza"}, {"full_name", "D"}, {"password", "secret"}});
  EXPECT_EQ(save(Json{{"username", " DILNOZA "}, {"full_name", "D2"}, {"password", "secret"}}, admin_token), kTaken);
  // The clash is checked on an edit too, here with the agent trying to take the other person's
  // name.
  EXPECT_EQ(save(Json{{"id", agent}, {"username", "dilnoza"}}, admin_token), kTaken);
  // The person's own name in other capitals is no clash.
  EXPECT_EQ(saved(Json{{"id", first["id"]}, {"username", " DilNoza"}})["username"], "dilnoza");
  // The admin, the agent and one new person: neither refused save left a row behind.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM users"), 3);
}

TEST_F(TeamTest, NamesWrittenElsewhereWithOtherCapitalsAlsoCount) {
  // The stored name itself has a blank and capitals, so normalising only the incoming name would
  // miss the clash. Lowering only ASCII letters would miss it as well, since Ö and ö would stay
  // different.
  desk.add_user_with_hash(" ÖLMEZ", "agent", "x");
  EXPECT_EQ(save(Json{{"username", "ölmez"}, {"full_name", "O"}, {"password", "secret"}}, admin_token), kTaken);
  EXPECT_EQ(save(Json{{"id", agent}, {"username", "Ölmez "}}, admin_token), kTaken);
}

TEST_F(TeamTest, RefusesBadSaves) {
  // A blank username has its own message, while a missing or non-text one shares the message for
  // missing names. Length is counted in characters: "şifrə" has five characters in seven bytes, so
  // a byte count would let it through. The edit with id 2 aims at the fixture's agent, the second
  // user added.
  const struct {
    const char* name;
    Json user;
    const char* expect;
  } cases[] = {
      {"blank username",
       {{"username", " \t"}, {"full_name", "X"}, {"password", "secret"}},
       "invalid: A username is required."},
      {"role with a capital",
       {{"username", "x"}, {"full_name", "X"}, {"role", "Admin"}, {"password", "secret"}},
       "invalid: A person is either leadership or an agent."},
      {"unknown role on an edit", {{"id", 2}, {"role", "boss"}}, "invalid: A person is either leadership or an agent."},
      {"five characters", {{"username", "x"}, {"full_name", "X"}, {"password", "12345"}}, kShort},
      {"five characters in more bytes", {{"username", "x"}, {"full_name", "X"}, {"password", "şifrə"}}, kShort},
      {"no full name", {{"username", "x"}, {"password", "secret"}}, "invalid: A name and a username are required."},
      {"blank full name",
       {{"username", "x"}, {"full_name", "  "}, {"password", "secret"}},
       "invalid: A name and a username are required."},
      {"username not a text",
       {{"username", 5}, {"full_name", "X"}, {"password", "secret"}},
       "invalid: A name and a username are required."},
      {"no password", {{"username", "x"}, {"full_name", "X"}}, "invalid: A new person needs a password."},
      {"empty password",
       {{"username", "x"}, {"full_name", "X"}, {"password", ""}},
       "invalid: A new person needs a password."},
      {"no user at all", nullptr, "invalid: A name and a username are required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save(c.user, admin_token), c.expect);
  }
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM users"), 2);
  EXPECT_EQ(row(agent)["role"], "agent");
  // The same fields would be accepted from the admin, so the role alone causes this refusal.
  EXPECT_EQ(save(Json{{"username", "x"}, {"full_name", "X"}, {"password", "secret"}}, agent_token), kForbidden);
  // The user sent here is incomplete, yet the answer is about signing in: the session is checked
  // before the fields.
  EXPECT_EQ(save(Json{{"username", "x"}}, ""), "unauthorized: Sign in to continue.");
}

TEST_F(TeamTest, SixBlanksAreAPasswordAndAnEmptyOneKeepsTheOld) {
  // Passwords are not trimmed, unlike usernames, so six blanks reach the minimum of six.
  const Json user = saved(Json{{"username", "blank"}, {"full_name", "B"}, {"password", "      "}});
  const std::string hash = row(user["id"])["password_hash"];
  EXPECT_TRUE(db::verify_password("      ", hash));
  saved(Json{{"id", user["id"]}, {"full_name", "B2"}, {"password", ""}});
  // An empty password on an edit means "no change", where for a new person it is refused; the
  // stored hash must stay exactly the same.
  EXPECT_EQ(row(user["id"])["password_hash"], hash);
  saved(Json{{"id", user["id"]}, {"password", "another"}});
  EXPECT_TRUE(db::verify_password("another", row(user["id"])["password_hash"].get<std::string>()));
}

TEST_F(TeamTest, NobodyTakesLeadershipOrAccessFromThemselves) {
  // The number 0 counts as false, so it has to meet the same refusal as a real false.
  for (const Json& active : {Json(false), Json(0)}) {
    SCOPED_TRACE(active.dump());
    EXPECT_EQ(save(Json{{"id", admin}, {"active", active}}, admin_token), kNotYourself);
  }
  EXPECT_EQ(save(Json{{"id", admin}, {"role", "agent"}}, admin_token), kNotYourself);
  EXPECT_EQ(desk.answer("users.delete", Json{{"id", admin}}, admin_token),
            "invalid: You cannot remove your own account.");
  EXPECT_EQ(row(admin)["role"], "admin");
  EXPECT_EQ(row(admin)["active"], true);
  // A refused save must not end the admin's session on the way.
  EXPECT_EQ(sessions_of(admin), 1);
  // Sending one's own current role and active state is no loss of either, so a form that posts
  // every field still saves.
  EXPECT_EQ(saved(Json{{"id", admin}, {"full_name", "Aziza R."}, {"role", "admin"}, {"active", true}})["full_name"],
            "Aziza R.");
}

TEST_F(TeamTest, RemovingAPersonEndsTheirSessionsAndKeepsTheRow) {
  const std::int64_t other = desk.add_user_with_hash("other", "agent", "x");
  // This second session shows that deactivating the agent ends that person's sessions only.
  desk.sign_in_as(other, "other-token");
  EXPECT_EQ(saved(Json{{"id", agent}, {"active", false}})["active"], false);
  EXPECT_EQ(sessions_of(agent), 0);
  // A token whose session is gone gets null from `auth.me`, not a refusal.
  EXPECT_EQ(desk.answer("auth.me", Json::object(), agent_token), "null");
  EXPECT_EQ(sessions_of(other), 1);

  EXPECT_EQ(desk.answer("users.delete", Json{{"id", other}}, admin_token), "null");
  EXPECT_EQ(sessions_of(other), 0);
  EXPECT_EQ(row(other)["active"], false);
  // Removal clears the active flag and keeps the row, so all three people are still counted.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM users"), 3);
  // An unknown id is answered like a successful removal, while an id of the wrong type is refused.
  EXPECT_EQ(desk.answer("users.delete", Json{{"id", 999}}, admin_token), "null");
  EXPECT_EQ(desk.answer("users.delete", Json{{"id", "2"}}, admin_token), "invalid: `id` is required.");

  // Back again: active true brings the person back, with no session until they sign in.
  EXPECT_EQ(saved(Json{{"id", other}, {"active", 1}})["active"], true);
}

TEST_F(TeamTest, OddValuesOfRoleAndActiveAreNotWritten) {
  // Values of the wrong type are passed over and the save still succeeds. That differs from a text
  // that names no role, such as "boss", which is refused.
  const Json user = saved(Json{{"id", agent}, {"role", nullptr}, {"active", "no"}, {"username", 12}});
  EXPECT_EQ(user["role"], "agent");
  EXPECT_EQ(user["active"], true);
  EXPECT_EQ(user["username"], "bobur");
  // "no" is not read as false, so nobody is signed out.
  EXPECT_EQ(sessions_of(agent), 1);
  EXPECT_EQ(save(Json{{"id", 999}, {"full_name", "Nobody"}}, admin_token), "not_found: That record no longer exists.");
}

TEST_F(TeamTest, LinkedWorkspaceChangesOnlyTheGoals) {
  desk.link_to_centre();
  // Goals must be whole numbers from 0 to 1000, and null counts as a bad value rather than a
  // missing one. An id sent as text is no id, so that save is taken for a new person and gets the
  // centre's refusal.
  const struct {
    const char* name;
    Json user;
    const char* expect;
  } cases[] = {
      {"above 1000",
       {{"id", agent}, {"daily_call_goal", 1001}},
       "invalid: `daily_call_goal` must be a whole number from 0 to 1000."},
      {"negative",
       {{"id", agent}, {"daily_call_goal", -1}},
       "invalid: `daily_call_goal` must be a whole number from 0 to 1000."},
      {"fraction",
       {{"id", agent}, {"daily_call_goal", 12.5}},
       "invalid: `daily_call_goal` must be a whole number from 0 to 1000."},
      {"text",
       {{"id", agent}, {"daily_call_goal", "40"}},
       "invalid: `daily_call_goal` must be a whole number from 0 to 1000."},
      {"both bad: the daily one is named",
       {{"id", agent}, {"monthly_enrol_goal", -5}, {"daily_call_goal", nullptr}},
       "invalid: `daily_call_goal` must be a whole number from 0 to 1000."},
      {"monthly",
       {{"id", agent}, {"monthly_enrol_goal", 2000}},
       "invalid: `monthly_enrol_goal` must be a whole number from 0 to 1000."},
      {"a new person", {{"username", "new"}, {"full_name", "New"}, {"password", "secret"}}, kTeamIsTheCentres},
      {"id as text", {{"id", "2"}, {"daily_call_goal", 40}}, kTeamIsTheCentres},
      {"unknown id", {{"id", 999}, {"daily_call_goal", 40}}, "not_found: That record no longer exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save(c.user, admin_token), c.expect);
  }
  EXPECT_EQ(save(Json{{"id", agent}, {"daily_call_goal", 40}}, agent_token), kForbidden);

  // Fields other than the goals are dropped without an error, so a full form can be posted and
  // only 40 and 0 are stored. The 0 also proves the lower bound is allowed.
  const Json user = saved(Json{{"id", agent},
                               {"full_name", "Renamed"},
                               {"role", "admin"},
                               {"daily_call_goal", 40},
                               {"monthly_enrol_goal", 0},
                               {"active", false},
                               {"password", "secret"}});
  EXPECT_EQ(user["daily_call_goal"], 40);
  EXPECT_EQ(user["monthly_enrol_goal"], 0);
  EXPECT_EQ(user["full_name"], "bobur Full");
  EXPECT_EQ(user["role"], "agent");
  EXPECT_EQ(user["active"], true);
  EXPECT_FALSE(user.contains("password_hash"));
  EXPECT_EQ(row(agent)["password_hash"], "x");
  // The dropped `active` false must not sign the agent out either.
  EXPECT_EQ(sessions_of(agent), 1);
}

TEST_F(TeamTest, LinkedWorkspaceRefusesRemovalsAndPasswordChangesToEveryone) {
  desk.link_to_centre();
  // The agent gets the same text as the admin, and so does a call without an id: the link is
  // checked before the role and the arguments.
  for (const std::string& token : {admin_token, agent_token}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(desk.answer("users.delete", Json{{"id", agent}}, token), kTeamIsTheCentres);
    EXPECT_EQ(desk.answer("users.delete", Json::object(), token), kTeamIsTheCentres);
    EXPECT_EQ(desk.answer("auth.change_password", Json{{"current", "x"}, {"next", "secret"}}, token),
              kPasswordIsTheCentres);
  }
  EXPECT_EQ(row(agent)["active"], true);
}

TEST_F(TeamTest, ChangingOnesPasswordChecksTheCurrentOneFirst) {
  // `add_user` takes the password itself, unlike `add_user_with_hash`, so there is a real hash to
  // check against.
  const std::int64_t me = desk.add_user("malika", "agent", "old-secret");
  const std::string token = desk.sign_in_as(me, "malika-token");
  // The first case has both values wrong and names only the current one, so nobody learns about
  // the length rule before proving the old password. A missing or non-text value is treated like a
  // wrong one.
  const struct {
    const char* name;
    Json args;
    const char* expect;
  } cases[] = {
      {"wrong current, short next",
       {{"current", "wrong"}, {"next", "abc"}},
       "invalid: The current password is not right."},
      {"current missing", {{"next", "new-secret"}}, "invalid: The current password is not right."},
      {"current as a number", {{"current", 5}, {"next", "new-secret"}}, "invalid: The current password is not right."},
      {"right current, short next", {{"current", "old-secret"}, {"next", "abcde"}}, kShort},
      {"right current, next missing", {{"current", "old-secret"}}, kShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desk.answer("auth.change_password", c.args, token), c.expect);
  }
  // None of the refused attempts may have touched the stored hash.
  EXPECT_TRUE(db::verify_password("old-secret", row(me)["password_hash"].get<std::string>()));

  EXPECT_EQ(desk.answer("auth.change_password", Json{{"current", "old-secret"}, {"next", "new-secret"}}, token),
            "null");
  EXPECT_TRUE(db::verify_password("new-secret", row(me)["password_hash"].get<std::string>()));
  // The session that changed the password stays signed in.
  EXPECT_EQ(test::must(desk.call("auth.me", Json::object(), token))["id"], me);
  // A stored hash that is no password hash matches nothing.
  EXPECT_EQ(desk.answer("auth.change_password", Json{{"current", "x"}, {"next", "new-secret"}}, agent_token),
            "invalid: The current password is not right.");
}

}  // namespace
