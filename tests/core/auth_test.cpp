/*
 * Checks signing in, signing out, reading one's own account and listing the sample accounts, each
 * through a desk over a workspace of its own. Users go straight into the database, the operation
 * is then called by name, and the reply or the rows left behind are compared. A token from one
 * call is handed to the next, so most tests depend on the order of their calls. Two ways of
 * calling are used: `must` around `call` where success is needed, and `answer` where the reply, a
 * refusal included, is compared as text.
 */
#include <regex>

#include "core/support.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"

namespace {

using db::Json;

// Shared by each refused sign-in below, so the reply does not tell an unknown username from a
// wrong password or an inactive user.
constexpr const char* kWrong = "invalid: The username or password is not right.";

// `desk` has to stand before `aziza`: members are initialised in the order they are declared, and
// adding the user needs the desk.
struct AuthTest : ::testing::Test {
  test::Desk desk;
  std::int64_t aziza = desk.add_user("aziza", "admin", "secret-1");
};

TEST_F(AuthTest, SignsInWithBlanksAndCapitalsInTheUsername) {
  // The last spelling has U+3000 in front and U+00A0 behind, so trimming ASCII blanks alone would
  // not find the user.
  for (const char* typed : {"aziza", "  Aziza\t", "AZIZA", "\u3000aziza\u00a0"}) {
    SCOPED_TRACE(typed);
    const Json reply = test::must(desk.call("auth.login", Json{{"username", typed}, {"password", "secret-1"}}));
    EXPECT_EQ(reply["user"]["id"], aziza);
    EXPECT_FALSE(reply["user"].contains("password_hash"));
    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b. `regex_match` must cover the whole token, so extra characters fail too.
    EXPECT_TRUE(std::regex_match(reply["token"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  }
}

TEST_F(AuthTest, TypedNonAsciiCapitalsAreLowerCasedInFull) {
  // Lower-casing ASCII alone would turn ÖLMEZ into Ölmez, which is not the stored name.
  const std::int64_t id = desk.add_user("ölmez", "agent", "secret-2");
  const Json reply = test::must(desk.call("auth.login", Json{{"username", "ÖLMEZ"}, {"password", "secret-2"}}));
  EXPECT_EQ(reply["user"]["id"], id);
}

TEST_F(AuthTest, RefusesInTheSameWordsWhateverIsWrong) {
  desk.add_user("sleeper", "agent", "secret-3", /*active=*/false);
  desk.add_user_with_hash("nohash", "agent", "");
  desk.add_user_with_hash("garbage", "agent", "$argon2id$v=19$m=19456,t=2,p=1$bad");
  // Each case has one thing wrong. The blank before "secret-1" shows that passwords, unlike
  // usernames, are not trimmed, and "sleeper" sends the right password, so the inactive flag alone
  // refuses it.
  const struct {
    const char* name;
    Json args;
  } cases[] = {
      {"wrong password", {{"username", "aziza"}, {"password", "secret-2"}}},
      {"password with blanks", {{"username", "aziza"}, {"password", " secret-1"}}},
      {"unknown username", {{"username", "nobody"}, {"password", "secret-1"}}},
      {"inactive user, right password", {{"username", "sleeper"}, {"password", "secret-3"}}},
      {"no password member", {{"username", "aziza"}}},
      {"password as a number", {{"username", "aziza"}, {"password", 123456}}},
      {"empty stored hash", {{"username", "nohash"}, {"password", ""}}},
      {"unreadable stored hash", {{"username", "garbage"}, {"password", "x"}}},
      {"args not an object", Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desk.answer("auth.login", c.args), kWrong);
  }
  // A refusal must not leave a session row behind.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(AuthTest, TokensAreStoredOnlyAsTheirDigest) {
  const Json reply = test::must(desk.call("auth.login", Json{{"username", "aziza"}, {"password", "secret-1"}}));
  const std::string token = reply["token"];
  // One sign-in has been made, so the table holds a single session and the query needs no WHERE.
  const Json row = test::must(db::query_one(*desk.conn, "SELECT token, user_id, created_at FROM sessions"));
  EXPECT_EQ(row["token"], db::token_digest(token));
  EXPECT_NE(row["token"], token);
  EXPECT_EQ(row["user_id"], aziza);
  // A UTC time to the second, such as 2026-12-01T00:00:00Z, has 20 characters.
  EXPECT_EQ(row["created_at"].get<std::string>().size(), 20u);
  // The digest itself is no token: a stolen copy of the table signs nobody in.
  EXPECT_EQ(desk.answer("auth.me", Json::object(), row["token"].get<std::string>()), "null");
  // The token itself still works, so the null above came from sending the digest and not from a
  // session that had ended.
  EXPECT_EQ(test::must(desk.call("auth.me", Json::object(), token))["id"], aziza);
}

TEST_F(AuthTest, LogoutEndsEverySessionOfThatPersonOnly) {
  const std::int64_t other = desk.add_user_with_hash("other", "agent", "x");
  const std::string theirs = desk.sign_in_as(other, "other-token");
  const Json login = Json{{"username", "aziza"}, {"password", "secret-1"}};
  const std::string first = test::must(desk.call("auth.login", login))["token"];
  const std::string second = test::must(desk.call("auth.login", login))["token"];
  EXPECT_NE(first, second);
  // Both tokens work before the logout: the second sign-in did not end the first, and the nulls
  // below are the logout's doing.
  EXPECT_EQ(test::must(desk.call("auth.me", Json::object(), first))["id"], aziza);
  EXPECT_EQ(test::must(desk.call("auth.me", Json::object(), second))["id"], aziza);

  EXPECT_EQ(desk.answer("auth.logout", Json::object(), second), "null");
  EXPECT_EQ(desk.answer("auth.me", Json::object(), first), "null");
  EXPECT_EQ(desk.answer("auth.me", Json::object(), second), "null");
  EXPECT_EQ(test::must(desk.call("auth.me", Json::object(), theirs))["id"], other);
  // The latest call came with the other person's token, so that id is expected here and not the
  // one who signed out.
  EXPECT_EQ(db::last_user_id(), other);
}

TEST_F(AuthTest, MeWithoutAValidSessionIsNull) {
  for (const std::optional<std::string>& token :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("no-such-token")}) {
    SCOPED_TRACE(token.value_or("(none)"));
    EXPECT_EQ(desk.answer("auth.me", Json::object(), token), "null");
  }
}

TEST_F(AuthTest, AccountsOnlyInTheSample) {
  desk.add_user("zafar", "agent", "plumwheel");
  desk.add_user("gone", "agent", "plumwheel", /*active=*/false);
  desk.add_user("lola", "admin", "plumwheel");
  EXPECT_EQ(desk.answer("auth.accounts"), "[]");
  // Values that merely resemble yes: the string "true" and the number 1 do not count, the JSON
  // boolean does. Plain SQL writes the raw text, and REPLACE lets each round overwrite the same
  // key.
  for (const char* stored : {"false", R"("true")", "1"}) {
    SCOPED_TRACE(stored);
    test::must(db::execute_sql(*desk.conn, "INSERT OR REPLACE INTO settings (key, value_json) VALUES ('is_demo', ?1)",
                               {stored}));
    EXPECT_EQ(desk.answer("auth.accounts"), "[]");
  }
  test::must(db::save_setting(*desk.conn, "is_demo", true));
  const Json accounts = test::must(desk.call("auth.accounts"));
  // "gone" is inactive and aziza has another password, which leaves two. Lola comes first though
  // added after zafar, so the list is not in the order of adding.
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0], (Json{{"username", "lola"},
                               {"full_name", "lola Full"},
                               {"role", "admin"},
                               {"title", ""},
                               {"password", "plumwheel"}}));
  EXPECT_EQ(accounts[1]["username"], "zafar");
}

// A card of the sign-in page signs in with the password it carries: a person
// added to the sample with a password of their own, or whose password was
// changed, is no card; each card listed signs in.
TEST_F(AuthTest, AccountsAreOnlyThoseTheSamplePasswordOpens) {
  test::must(db::save_setting(*desk.conn, "is_demo", true));
  const std::int64_t sample = desk.add_user("sample", "agent", "plumwheel");
  desk.add_user("added", "agent", "a-password-of-their-own");
  // One blank more than the sample password, so a trimmed comparison would wrongly list this user.
  desk.add_user("near", "agent", "plumwheel ");
  desk.add_user_with_hash("nohash", "agent", "");
  desk.add_user_with_hash("garbage", "agent", "$argon2id$v=19$m=19456,t=2,p=1$bad");
  const Json accounts = test::must(desk.call("auth.accounts"));
  std::vector<std::string> listed;
  for (const Json& account : accounts) {
    listed.push_back(account["username"]);
    EXPECT_FALSE(account.contains("password_hash"));
    SCOPED_TRACE(account["username"].dump());
    // Each listed card is tried for real, with the username and password exactly as the reply gave
    // them.
    test::must(desk.call("auth.login", Json{{"username", account["username"]}, {"password", account["password"]}}));
  }
  EXPECT_EQ(listed, std::vector<std::string>{"sample"});
  // A password changed since is read anew.
  const std::string token = desk.sign_in_as(sample, "t-sample");
  test::must(desk.call("auth.change_password", Json{{"current", "plumwheel"}, {"next", "a-new-one-of-mine"}}, token));
  EXPECT_EQ(desk.answer("auth.accounts"), "[]");
}

TEST_F(AuthTest, TheSamplePasswordIsASetting) {
  test::must(db::save_setting(*desk.conn, "is_demo", true));
  desk.add_user("mine", "agent", "tangerine");
  // Set after the desk was made and cleared right after the call: the value is read at the call,
  // and later tests in the same process must not see it.
  setenv("CORVANTIS_CRM_SAMPLE_PASSWORD", "tangerine", 1);
  const Json accounts = test::must(desk.call("auth.accounts"));
  unsetenv("CORVANTIS_CRM_SAMPLE_PASSWORD");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["username"], "mine");
  EXPECT_EQ(accounts[0]["password"], "tangerine");
}

}  // namespace
