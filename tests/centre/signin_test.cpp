// The sign-in's reading of the centre's answers, with every answer scripted.
#include <gtest/gtest.h>

#include "centre/centre.hpp"
#include "support/fake_centre.hpp"

namespace {

using centre::Json;
using fake_centre::FakeCentre;
using fake_centre::Reply;

// The three answers a sign-in asks for, in order. The defaults describe a centre that has no desk
// session, so a test changes only the answer it is about.
struct Answers {
  Json login = {{"access", "k1"}, {"role", "staff"}};
  Reply session = Reply{404};
  Json me = Json::object();
};

class SignIn : public ::testing::Test {
 protected:
  // Queues one reply for each step and then signs in without a new password. The password has
  // blanks around it so that a test can see whether they were kept.
  db::Result<centre::CentreSignIn> sign_in(const Answers& answers, const char* username = "ann") {
    fake.script("POST", "/auth/role-login/", Reply::data(answers.login));
    fake.script("GET", "/desk/session/", answers.session);
    fake.script("GET", "/users/me/", Reply::data(answers.me));
    return centre::sign_in_centre(centre::parse_centre_address(fake.base_url()).value(), username, " pw ",
                                  std::nullopt);
  }
  FakeCentre fake;
};

TEST_F(SignIn, ReadsThePersonFromTheSessionThenUsersMe) {
  // Each case compares one member of the resulting user. A usable value from the desk session
  // wins; an empty list, blank text or a number of the wrong type falls back to users/me. In the
  // first case branch 7 and memberships 7, 9 and 9 give 7 and 9. The id 12.0 is a JSON float, not
  // an integer, so 5 is taken. For the role, "crm:*" covers managing and gives admin, while
  // "CRM:MANAGE" does not match because letter case counts.
  struct Case {
    const char* name;
    Json session_user;  // null: the desk session answers 404
    Json me;
    const char* member;
    Json expect;
  } cases[] = {
      {"branches from users/me and memberships, once each",
       nullptr,
       {{"branch", 7},
        {"effective_permissions", {"crm:read"}},
        {"role_memberships", {{{"branch", 7}}, {{"branch", 9}}, {{"branch", 9}}}}},
       "branch_ids",
       {7, 9}},
      {"session branches replace them", {{"branch_ids", {3}}}, {{"branch", 7}}, "branch_ids", {3}},
      {"an empty session list leaves them", {{"branch_ids", Json::array()}}, {{"branch", 7}}, "branch_ids", {7}},
      {"principal id 12.0 is no id", {{"principal_id", 12.0}}, {{"id", 5}}, "principal_id", 5},
      {"principal id as text is no id", {{"principal_id", "12"}}, {{"id", 5}}, "principal_id", 5},
      {"role owner falls back to the permissions",
       {{"role", "owner"}},
       {{"effective_permissions", {"crm:*"}}},
       "role",
       "admin"},
      {"no manage permission makes an agent",
       {{"role", "owner"}},
       {{"effective_permissions", {"CRM:MANAGE"}}},
       "role",
       "agent"},
      {"title from the first membership even for an admin",
       {{"role", "admin"}},
       {{"role_memberships", {{{"account_type_name", ""}}, {{"account_type_name", "Head teacher"}}}}},
       "title",
       "Head teacher"},
      {"leadership title without memberships", {{"role", "admin"}}, Json::object(), "title", "Leadership"},
      {"admissions title without memberships", {{"role", "agent"}}, Json::object(), "title", "Admissions"},
      {"full name falls back to the typed name", Json::object(), Json::object(), "full_name", "ann"},
      {"phone is never null", Json::object(), Json::object(), "phone", ""},
      {"kind falls back to the login role", Json::object(), Json::object(), "principal_kind", "staff"},
      {"blank session text gives users/me's",
       {{"full_name", "  "}},
       {{"full_name", " Ann Lee "}},
       "full_name",
       "Ann Lee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers answers;
    answers.me = c.me;
    // Cases that are not about permissions get a plain one, so that only the member under test
    // varies.
    if (!answers.me.contains("effective_permissions")) answers.me["effective_permissions"] = {"crm:read"};
    // Null keeps the default 404, whereas an empty object makes the session answer with a user
    // that has no members. Both paths have to end in the same fallbacks.
    if (!c.session_user.is_null()) answers.session = Reply::data({{"user", c.session_user}});
    const auto result = sign_in(answers);
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result.value().user[c.member], c.expect);
  }
}

// Without a desk session the centre is described from users/me. The name is built from the slug by
// splitting at "-" and "_" and capitalising, so "bright-future_school" becomes "Bright Future
// School".
TEST_F(SignIn, TheCentreFallsBackToUsersMe) {
  Answers answers;
  answers.me = {{"effective_permissions", {"*:*"}}, {"tenant_slug", "bright-future_school"}};
  auto result = sign_in(answers);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result.value().centre,
            (Json{{"slug", "bright-future_school"}, {"name", "Bright Future School"}, {"timezone", "Asia/Tashkent"}}));
  EXPECT_FALSE(result.value().desk);
  EXPECT_EQ(result.value().features, centre::default_features());

  // A missing time zone gets the default seen above, but one that is present and empty stays
  // empty. With no slug there is nothing to build a name from either.
  answers.me = {{"effective_permissions", {"crm:read"}}, {"organization_timezone", ""}};
  result = sign_in(answers);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result.value().centre, (Json{{"slug", ""}, {"name", ""}, {"timezone", ""}}));
}

// Blanks around a name are typing slips, but in a password they may belong to it, so " pw " must
// arrive unchanged.
TEST_F(SignIn, SendsTheTypedNameTrimmedAndThePasswordAsTyped) {
  Answers answers;
  answers.me = {{"effective_permissions", {"crm:read"}}};
  ASSERT_TRUE(sign_in(answers, "  ann  ").ok());
  EXPECT_EQ(fake.requests().at(0).json(), (Json{{"username", "ann"}, {"password", " pw "}, {"platform", "desktop"}}));
}

// The text "true" and the number 1 must not count as a demand. The sign-in has to succeed as usual
// and send no password change.
TEST_F(SignIn, AOneTimePasswordDemandOnlyFromJsonTrue) {
  for (const Json& flag : {Json("true"), Json(1)}) {
    SCOPED_TRACE(flag.dump());
    // The fake lives through the whole loop, so the record is cleared for the checks to see only
    // this round's requests.
    fake.clear_requests();
    Answers answers;
    answers.login["must_change_password"] = flag;
    answers.me = {{"effective_permissions", {"crm:read"}}};
    EXPECT_TRUE(sign_in(answers).ok());
    EXPECT_TRUE(fake.requests_to("POST", "/auth/password/change/").empty());
  }
}

// By the time users/me refuses, the centre has already issued a key that the desk will not keep.
// Whatever the reason for the refusal, exactly one logout must follow, carrying that same key.
TEST_F(SignIn, UsersMeRefusalsSignTheKeyOut) {
  struct Case {
    Reply me;
    const char* expect;
  } cases[] = {
      {Reply::refusal(403, "password_change_required"),
       "invalid: This account still has its one-time password. Sign in to Orvel once, set your own password, then "
       "sign in here."},
      {Reply{500}, "error: The centre signed you in but would not say who you are. Try again."},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    // The key k9 differs from the fixture's default k1, so the bearer check below proves that the
    // key from this very login is the one signed out.
    fake.script("POST", "/auth/role-login/", Reply::data({{"access", "k9"}, {"role", "teacher"}}));
    fake.script("GET", "/desk/session/", Reply::data(Json::object()));
    fake.script("GET", "/users/me/", c.me);
    const auto result =
        centre::sign_in_centre(centre::parse_centre_address(fake.base_url()).value(), "ann", "pw", std::nullopt);
    EXPECT_EQ(result.ok() ? "" : result.error().text(), c.expect);
    const auto logout = fake.requests_to("POST", "/auth/logout/");
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(logout[0].bearer(), "k9");
  }
}

TEST_F(SignIn, ThePasswordChangeStepsOtherThanSuccess) {
  // Every outcome here ends the sign-in with an error. Errors listed under new_password give the
  // desk's own text about weak passwords, other refusals show the centre's message trimmed, and a
  // 502 reads as an outage. A lost answer leaves it unknown whether the password was changed, so
  // it is reported as offline.
  struct Case {
    const char* name;
    Reply change;
    // A std::string, unlike in the other tables, because one text contains the port, which is
    // known only at run time.
    std::string expect;
    bool signed_out;
  } cases[] = {
      // The first key stays live at the centre unless the desk signs it out.
      {"accepted without a new key", Reply::data(Json::object()), "invalid: Your new password is set: sign in with it.",
       true},
      {"answer lost", Reply{.drop = true},
       "offline: The centre at 127.0.0.1:" + std::to_string(fake.port()) +
           " cannot be reached. Check the connection and the address.",
       true},
      {"refused by its errors", Reply{400, R"({"errors":{"new_password":["Too common."]}})"},
       "password_weak: Choose a password of 10 to 128 characters that is not easy to guess.", true},
      {"refused otherwise", Reply::refusal(400, "old_password", " Wrong current password. "),
       "invalid: Wrong current password.", true},
      {"centre failing", Reply{502}, "offline: The centre had a problem answering (502).", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    fake.script("POST", "/auth/role-login/",
                Reply::data({{"access", "k1"}, {"role", "staff"}, {"must_change_password", true}}));
    fake.script("POST", "/auth/password/change/", c.change);
    // The demand in the login answer together with a new password passed here is what leads to the
    // change request.
    const auto result = centre::sign_in_centre(centre::parse_centre_address(fake.base_url()).value(), "ann", "pw",
                                               std::string("a-new-password"));
    EXPECT_EQ(result.ok() ? "" : result.error().text(), c.expect);
    EXPECT_EQ(fake.requests_to("POST", "/auth/logout/").size(), c.signed_out ? 1u : 0u);
    // The sign-in must stop at the failed change; asking for the session would mean that it went
    // on with the first key.
    EXPECT_TRUE(fake.requests_to("GET", "/desk/session/").empty());
  }
}

// A grant matches if it is the exact permission, its area followed by ":*", or "*:*". Letter case
// counts, the bare area "crm" grants nothing, and a wildcard for another area does not reach this
// one. An empty list refuses everything.
TEST(Permissions, MatchExactAreaWildcardOrEverything) {
  const std::vector<std::string> none;
  EXPECT_FALSE(centre::has_permission(none, "crm:read"));
  for (const char* granted : {"crm:read", "crm:*", "*:*"}) {
    SCOPED_TRACE(granted);
    EXPECT_TRUE(centre::has_permission({granted}, "crm:read"));
  }
  for (const char* other : {"crm:manage", "CRM:READ", "CRM:*", "crm", "students:*"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(centre::has_permission({other}, "crm:read"));
  }
}

}  // namespace

// A key the centre handed out is never left live when the sign-in stops
// before the desk holds it: the desk session's answer lost after the role
// sign-in signs that key out.
TEST_F(SignIn, AKeyHandedOutBeforeALostAnswerIsSignedOut) {
  Answers answers;
  answers.session = Reply{.drop = true};
  const auto result = sign_in(answers);
  ASSERT_FALSE(result.ok());
  // Compares the code and not the text, because the offline message contains the fake's changing
  // port.
  EXPECT_EQ(result.error().code(), db::ErrorCode::offline);
  const auto logout = fake.requests_to("POST", "/auth/logout/");
  ASSERT_EQ(logout.size(), 1u);
  // The key comes from the default login answer. The logout has to be sent even though the request
  // just before it got no answer.
  EXPECT_EQ(logout[0].bearer(), "k1");
}
