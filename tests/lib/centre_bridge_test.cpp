// Linking a workspace to a centre, signing in through it, offline and out, and
// unlinking, through the real executable against the fake centre.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "db/connection.hpp"
#include "db/password.hpp"
#include "support/fake_centre.hpp"
#include "support/running_bridge.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using db::Json;
using fake_centre::Reply;

// Goes first in the fixture's account list, so tests reach it as `centre->accounts[0]`. Its
// principal id, 14, is what the link test expects back as the external id `staff:14`. No
// permissions or desk role are set here, so the fake's defaults hold.
fake_centre::Account director() {
  fake_centre::Account account{.username = "director", .password = "director-pass", .principal_id = 14};
  account.full_name = "Dilnoza Karimova";
  account.phone = "+998901112233";
  return account;
}

// Signs in after the director in these tests and so gets local user id 2. The narrow permission
// list and the desk role are what give it the local role `agent`, which may read the centre's
// status but may not unlink.
fake_centre::Account agent() {
  fake_centre::Account account{.username = "aziza", .password = "aziza-pass", .principal_id = 15};
  account.full_name = "Aziza Rahimova";
  account.permissions = {"crm:read"};
  account.desk_role = "agent";
  return account;
}

// Accepts a version 4 UUID in lower case only: the third group has to start with 4 and the fourth
// with 8, 9, a or b. An empty text gives false, so a missing header can be passed in as "".
bool is_uuid(const std::string& text) {
  static const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(text, kUuid);
}

// Each test gets its own folder, executable and fake centre. `fake` has to stay declared above
// `centre`, because members are built in that order and the endpoints are added to a fake that
// must already exist.
struct CentreBridge : test::RunningBridge {
  CentreBridge() : RunningBridge(test::temp_folder("crm-centre-bridge")) {}

  fake_centre::FakeCentre fake;
  // The state is shared with the fake's endpoints, so a change made here shows in the answers that
  // follow. The order of the two accounts matters, since tests pick the director by index 0.
  std::shared_ptr<fake_centre::AuthState> centre = fake_centre::add_auth_endpoints(fake, {}, {director(), agent()});

  // Reads the address at the time of the call and leaves out `new_password`; the tests that need
  // one add it to the result.
  Json link_args(const std::string& username, const std::string& password) {
    return {{"url", fake.base_url()}, {"username", username}, {"password", password}};
  }
  Json link(const std::string& username = "director", const std::string& password = "director-pass") {
    return data("workspace.link_centre", link_args(username, password));
  }
  // The counterpart of `link` for an expected refusal. The result is one text with the error's
  // code in front, such as `invalid: ...`, and tests compare it whole.
  std::string link_error(const std::string& username = "director", const std::string& password = "director-pass") {
    return error("workspace.link_centre", link_args(username, password));
  }
  Json login(const std::string& username, const std::string& password) {
    return data("auth.login", {{"username", username}, {"password", password}});
  }

  // Keeps the order in which the fake recorded the requests, with method and path joined by a
  // space, as in `POST /auth/role-login/`. The two helpers below both work on this form.
  std::vector<std::string> paths_sent() {
    std::vector<std::string> out;
    for (const auto& request : fake.requests()) out.push_back(request.method + " " + request.path);
    return out;
  }
  // The sign-in's requests: linking then runs a first sync cycle, whose pull
  // reads the centre's lists after them.
  std::vector<std::string> sign_in_paths() {
    // Cuts the list at the first `GET /crm/` request. The cycle may have sent any number of
    // requests by now, so comparing the full list would depend on timing. If no pull has started,
    // `find_if` gives the end and the erase removes nothing.
    std::vector<std::string> paths = paths_sent();
    const auto pull = std::find_if(paths.begin(), paths.end(),
                                   [](const std::string& path) { return path.rfind("GET /crm/", 0) == 0; });
    paths.erase(pull, paths.end());
    return paths;
  }
  // Compares whole entries, so `path` must carry the method too: `GET /crm/leads/`, not
  // `/crm/leads/`.
  std::size_t times_sent(std::string_view path) {
    const std::vector<std::string> paths = paths_sent();
    return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
  }
  // Wrong passwords for `username` until one is refused as too many, at most
  // twenty: how many were answered, 0 when none was refused so. The refusal
  // reaches no centre.
  int guesses_until_refused(const std::string& username) {
    // The refused guess is counted in the result: when the first five are answered and the sixth
    // is refused, this returns 6. A test that expects more than 5 therefore asks for at least five
    // guesses without a delay.
    for (int guess = 1; guess <= 20; ++guess) {
      // Counted anew before each guess, because the earlier guesses may have been relayed. Only
      // the refused one has to leave the count as it was.
      const std::size_t sent = times_sent("POST /auth/role-login/");
      // Only the start of the text is compared, since the waiting time that follows it varies.
      if (error("auth.login", {{"username", username}, {"password", "guess"}})
              .starts_with("busy: Too many failed sign-ins. Try again in ")) {
        EXPECT_EQ(times_sent("POST /auth/role-login/"), sent);
        return guess;
      }
    }
    return 0;
  }
};

TEST_F(CentreBridge, LinkingSignsInWithTheCentresHeadersAndMakesTheLocalAccount) {
  // Gives the desk its language before the link, which is why the requests below are expected to
  // carry `ru` as their Accept-Language.
  data("workspace.status", {{"lang", "ru"}});
  // The spaces around the username are deliberate: the login body checked below has to hold plain
  // `director`.
  const Json linked = data("workspace.link_centre", link_args("  director ", "director-pass"));

  EXPECT_EQ(sign_in_paths(),
            (std::vector<std::string>{"POST /auth/role-login/", "GET /desk/session/", "GET /users/me/"}));
  const auto requests = fake.requests();
  EXPECT_EQ(requests[0].json(),
            (Json{{"username", "director"}, {"password", "director-pass"}, {"platform", "desktop"}}));
  // The login is checked apart from the rest because no key exists yet. It is also a POST, so it
  // carries an idempotency key, which the GET requests must not have.
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_TRUE(is_uuid(requests[0].header("Idempotency-Key").value_or("")));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The fake numbers its keys in the order it hands them out and adds the username, so the first
  // sign-in of a test yields this one. Later tests tell from the number which sign-in a key came
  // from.
  const std::string key = "key-1-director";
  // Runs over whatever the fake had recorded when the copy was taken, so requests of the first
  // sync cycle are held to the same headers as those of the sign-in.
  for (const auto& request : requests) {
    SCOPED_TRACE(request.path);
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Accept-Language"), "ru");
    EXPECT_EQ(request.header("User-Agent"), "CorvantisCRM/0.2.1 (linux)");
    if (request.method == "GET") {
      EXPECT_EQ(request.bearer(), key);
      EXPECT_FALSE(request.header("Idempotency-Key"));
    }
  }

  const Json& user = linked["user"];
  EXPECT_EQ(user["external_id"], "staff:14");
  EXPECT_EQ(user["username"], "director");
  EXPECT_EQ(user["full_name"], "Dilnoza Karimova");
  EXPECT_EQ(user["role"], "admin");
  EXPECT_EQ(user["title"], "Director");
  EXPECT_EQ(user["phone"], "+998901112233");
  // The two goals are not part of the account in `director()`. The new local user has to come with
  // them already filled in.
  EXPECT_EQ(user["daily_call_goal"], 30);
  EXPECT_EQ(user["monthly_enrol_goal"], 18);
  EXPECT_FALSE(user.contains("password_hash"));
  EXPECT_TRUE(is_uuid(linked["token"]));
  EXPECT_EQ(linked["status"]["mode"], "centre");
  // Compares the whole object, so an extra member in the centre's part of the status fails the
  // test as well as a missing one.
  EXPECT_EQ(linked["status"]["centre"], (Json{{"url", fake.base_url()},
                                              {"slug", "bright-future"},
                                              {"name", "Bright Future"},
                                              {"timezone", "Asia/Tashkent"}}));
  EXPECT_EQ(linked["status"]["features"]["ai"], true);
  EXPECT_EQ(linked["status"]["sync"]["pending"], 0);

  // The key is held under the local user id, 1 for the first person on the desk, and not under the
  // centre's id, 14.
  EXPECT_EQ(rows("SELECT user_id, key FROM centre_keys"), Json::parse(R"([{"user_id":1,"key":"key-1-director"}])"));
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM sync_outbox")[0]["n"], 0);
  // Compares the stored text and not parsed JSON, so spacing and the order of members count here.
  EXPECT_EQ(rows("SELECT server_json AS copy FROM sync_meta WHERE tbl = 'users'")[0]["copy"],
            R"({"branch_ids":[1],"messaging_user_id":null})");
  // Settings hold JSON text, so a string value keeps its quotes in the column.
  EXPECT_EQ(rows("SELECT value_json AS value FROM settings WHERE key = 'workspace_mode'")[0]["value"], "\"centre\"");
  // The session works, and the key never reaches a reply.
  const Json me = data("auth.me", Json::object(), linked["token"]);
  EXPECT_EQ(me["id"], user["id"]);
  EXPECT_EQ(linked.dump().find(key), std::string::npos);
}

// The cases run one after another on the same workspace. That works only because a refused login
// leaves the desk unlinked; if one case linked it, the next would be told that the device is
// already linked.
TEST_F(CentreBridge, EveryRefusalOfTheRoleLoginHasItsText) {
  // Refusals name the centre by host and port without the scheme. The label is built up front and
  // used again after the fake has stopped.
  const std::string label = "127.0.0.1:" + std::to_string(fake.port());
  struct Case {
    const char* name;
    Reply reply;
    std::string expect;
  } cases[] = {
      {"401", Reply::refusal(401, "not_authenticated"), "invalid: The username or password is not right."},
      {"404 invalid credentials", Reply::refusal(404, "invalid_credentials"),
       "invalid: The username or password is not right."},
      {"400", Reply::refusal(400, "bad"), "invalid: The username or password is not right."},
      {"422", Reply::refusal(422, "bad"), "invalid: The username or password is not right."},
      {"404", Reply::refusal(404, "not_found"),
       "not_found: There is no Corvantis centre at " + label + ". Check the address."},
      {"405", Reply{405}, "not_found: There is no Corvantis centre at " + label + ". Check the address."},
      {"429", Reply{429}, "invalid: Too many attempts. Wait a minute and try again."},
      {"302", Reply{302, "", {{"Location", "/elsewhere/"}}},
       "error: The centre at " + label + " answered in a way this app does not understand (302)."},
      {"502", Reply{502, "<html>Bad gateway</html>"},
       "offline: The centre at " + label + " had a problem answering. Try again in a moment."},
      {"no key", Reply::data({{"role", "staff"}}), "error: The centre at " + label + " did not hand out a session."},
      {"dropped connection", Reply{.drop = true},
       "offline: The centre at " + label + " cannot be reached. Check the connection and the address."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("POST", "/auth/role-login/", c.reply);
    EXPECT_EQ(link_error(), c.expect);
  }
  EXPECT_EQ(data("workspace.status")["mode"], "new");
  // One request for each case, eleven in all. A redirect that was followed, a retry after the
  // dropped connection or a read after a refused login would raise the number.
  EXPECT_EQ(fake.requests().size(), std::size(cases));  // nothing after a refused login
  // A centre that does not listen at all has to give the same text as one that drops the
  // connection.
  fake.stop();
  EXPECT_EQ(link_error(),
            "offline: The centre at " + label + " cannot be reached. Check the connection and the address.");
}

// Here the login itself succeeds and the refusal comes later, when the centre has already handed
// out a key. Each case checks that this key is signed out, so a failed link leaves no open session
// at the centre.
TEST_F(CentreBridge, RefusalsAfterTheKeySignItOut) {
  struct Case {
    const char* name;
    // Takes both the account and the centre, so that a case can change either or, like the last
    // one, both.
    std::function<void(fake_centre::Account&, fake_centre::CentreInfo&)> change;
    const char* expect;
    const char* new_password = nullptr;
  } cases[] = {
      {"role with a capital", [](auto& a, auto&) { a.role = "Staff"; },
       "forbidden: Only the centre's staff can use Corvantis CRM."},
      {"one-time password without a new one", [](auto& a, auto&) { a.must_change_password = true; },
       "password_change: This account still has its one-time password: choose your own password to go on."},
      {"weak new password", [](auto& a, auto&) { a.must_change_password = true; },
       "password_weak: Choose a password of 10 to 128 characters that is not easy to guess.", "short"},
      {"no CRM permission", [](auto& a, auto&) { a.crm_allowed = false; },
       "forbidden: This account may not work the centre's CRM. Ask leadership for the CRM permission."},
      {"no desk service and no crm:read",
       [](auto& a, auto& c) {
         c.desk = false;
         a.permissions = {"students:read"};
       },
       "forbidden: This account may not work the centre's CRM. Ask leadership for the CRM permission."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Held while the shared state changes and released before the link below. The endpoints work
      // on the same state, so keeping the lock during the call could leave them waiting for it.
      std::lock_guard hold(centre->mutex);
      // Starts each case from a fresh account and centre, so changes do not add up. Clearing
      // `signed_out` makes the count of 1 below belong to this case alone.
      centre->accounts[0] = director();
      centre->centre = {};
      c.change(centre->accounts[0], centre->centre);
      centre->signed_out.clear();
    }
    Json args = link_args("director", "director-pass");
    if (c.new_password) args["new_password"] = c.new_password;
    EXPECT_EQ(error("workspace.link_centre", args), c.expect);
    // Checked from both sides: the director holds no key any more, and exactly one was signed out,
    // so the key was not merely left unissued.
    EXPECT_TRUE(centre->keys_of("director").empty());
    EXPECT_EQ(centre->signed_out.size(), 1u);
  }
  EXPECT_EQ(data("workspace.status")["mode"], "new");
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM users")[0]["n"], 0);
}

TEST_F(CentreBridge, ADeskWithoutTheDeskServiceLinksWithReadPermission) {
  {
    std::lock_guard hold(centre->mutex);
    centre->centre.desk = false;
    centre->centre.timezone = "";
  }
  const Json linked = link();
  EXPECT_EQ(linked["status"]["features"]["ai"], false);
  EXPECT_EQ(linked["status"]["centre"]["name"], "Bright Future");
  EXPECT_EQ(linked["status"]["centre"]["timezone"], "Asia/Tashkent");
  EXPECT_EQ(rows("SELECT value_json AS value FROM settings WHERE key = 'centre_desk'")[0]["value"], "false");
  // The director's link gives this desk the default library although the centre cannot take it
  // (the automations whose stage this centre lacks are left out).
  const Json library = rows(
      "SELECT (SELECT COUNT(*) FROM scripts) AS scripts, (SELECT COUNT(*) FROM templates) AS templates, "
      "(SELECT COUNT(*) FROM automations) AS automations")[0];
  EXPECT_EQ(library["scripts"], 5);
  EXPECT_EQ(library["templates"], 15);
  // Only a lower bound, because the number depends on which stages the centre has. Scripts and
  // templates do not, so their counts are exact.
  EXPECT_GT(library["automations"].get<int>(), 0);
  const auto sent = fake.requests();
  // Looks for any attempt to push the library. With the desk service off, the records have to stay
  // on this desk.
  EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const auto& request) {
    return request.method == "POST" && request.path == "/desk/records/";
  }));
}

TEST_F(CentreBridge, AOneTimePasswordIsReplacedAndTheNewOneWorksOffline) {
  {
    std::lock_guard hold(centre->mutex);
    centre->accounts[0].must_change_password = true;
  }
  Json args = link_args("director", "director-pass");
  args["new_password"] = "a-much-better-one";
  const Json linked = data("workspace.link_centre", args);
  // The change has to come straight after the login and before the two reads, since the account is
  // not let in with its one-time password.
  EXPECT_EQ(sign_in_paths(), (std::vector<std::string>{"POST /auth/role-login/", "POST /auth/password/change/",
                                                       "GET /desk/session/", "GET /users/me/"}));
  EXPECT_EQ(fake.requests()[1].json(),
            (Json{{"old_password", "director-pass"}, {"new_password", "a-much-better-one"}}));
  // Changing the password brings a second key. The reads must use that one and not
  // `key-1-director` from the login.
  EXPECT_EQ(fake.requests()[2].bearer(), "key-2-director");

  // With the fake stopped, the sign-in can only be checked against what the desk has kept. It
  // succeeds with the new password, so the replacement was kept and not the one-time password that
  // was typed first.
  fake.stop();
  const Json offline = login("director", "a-much-better-one");
  EXPECT_EQ(offline["user"]["id"], linked["user"]["id"]);
  EXPECT_TRUE(is_uuid(offline["token"]));
  EXPECT_EQ(data("auth.me", Json::object(), offline["token"])["username"], "director");
}

TEST_F(CentreBridge, OfflineSignInOnlyForAHeldKeyAndTheLastPassword) {
  link();
  // Signs in and out while the centre can be reached, so that the desk has known this person and
  // her password but no longer holds a key for her.
  const Json agent_session = login("aziza", "aziza-pass");
  EXPECT_EQ(agent_session["user"]["role"], "agent");
  data("auth.logout", Json::object(), agent_session["token"]);
  // A local account made before the link cannot sign in offline either.
  auto conn = beside();
  // Written through a second connection to the desk's database. The hash fits the password used
  // below, so the refusal comes from the missing key and not from a wrong password.
  ASSERT_TRUE(db::execute_sql(*conn,
                              "INSERT INTO users (username, password_hash, full_name, created_at) "
                              "VALUES ('local', ?1, 'Local', '2026-12-01T00:00:00Z')",
                              {db::hash_password("local-pass").value()})
                  .ok());
  fake.stop();
  const std::string offline = "offline: The centre at 127.0.0.1:" + std::to_string(fake.port()) +
                              " cannot be reached. Check the connection and the address.";
  // A wrong password for a known person and an unknown username get the same text, so the answer
  // does not reveal which of them it was.
  EXPECT_EQ(error("auth.login", {{"username", "director"}, {"password", "wrong"}}), offline);
  EXPECT_EQ(error("auth.login", {{"username", "nobody"}, {"password", "x"}}), offline);
  EXPECT_EQ(error("auth.login", {{"username", "aziza"}, {"password", "aziza-pass"}}), offline);  // signed out
  EXPECT_EQ(error("auth.login", {{"username", "local"}, {"password", "local-pass"}}), offline);
  EXPECT_EQ(error("auth.login", {{"username", "director"}, {"password", ""}}),
            "invalid: The username or password is not right.");
  // The capital letter is deliberate: a username is matched without regard to case offline too.
  EXPECT_EQ(login("Director", "director-pass")["user"]["username"], "director");
}

// Wrong passwords slow down on a linked desk as on one of its own: those
// relayed to the centre, and those checked against the password of the last
// online sign-in while the centre cannot be reached. A few cost nothing;
// another person signs in all the while.
TEST_F(CentreBridge, WrongPasswordsSlowDownAtTheCentreAndOffline) {
  link();
  EXPECT_GT(guesses_until_refused("aziza"), 5);
  // One person's delay must not hold up another: the director signs in at once although the agent
  // has just been refused for too many guesses.
  EXPECT_EQ(login("director", "director-pass")["user"]["username"], "director");
  fake.stop();
  // The director's count starts low, as the sign-ins so far succeeded. The helper's check on
  // relayed requests cannot fail here, because the stopped fake records nothing more.
  EXPECT_GT(guesses_until_refused("director"), 5);
}

TEST_F(CentreBridge, LogoutEndsEverySessionOfThePersonAndTheCentreSession) {
  const Json first = link();
  const Json second = login("director", "director-pass");
  const Json other = login("aziza", "aziza-pass");
  // Signing in again replaces the person's key, while the local session from the link stays open
  // beside the new one. The test needs these two sessions, so it stops here if the keys are not as
  // expected.
  ASSERT_EQ(centre->keys_of("director"), std::vector<std::string>{"key-2-director"});
  // Uses the older of the two tokens, to show that the logout reaches the newer session as well
  // and not just the one it was called with.
  EXPECT_TRUE(data("auth.logout", Json::object(), first["token"]).is_null());
  EXPECT_TRUE(data("auth.me", Json::object(), second["token"]).is_null());
  EXPECT_EQ(data("auth.me", Json::object(), other["token"])["username"], "aziza");
  // The first key was signed out when the second replaced it, the second by the logout.
  EXPECT_TRUE(centre->keys_of("director").empty());
  EXPECT_EQ(centre->signed_out, (std::vector<std::string>{"key-1-director", "key-2-director"}));
  // Only the row of user 2, the agent, is left: the logout drops the director's key and nobody
  // else's.
  EXPECT_EQ(rows("SELECT user_id FROM centre_keys ORDER BY user_id"), Json::parse(R"([{"user_id":2}])"));
  EXPECT_TRUE(data("auth.logout", Json::object(), first["token"]).is_null());  // twice: still null
}

TEST_F(CentreBridge, APersonWhoseKeyTheCentreRefusesIsSignedOutHere) {
  const Json admin = link();
  fake.script("GET", "/desk/session/", Reply::refusal(401, "not_authenticated"));
  // The operation itself still succeeds. The refusal by the centre is told within the returned
  // status and not as an error of the call.
  const Json status = data("workspace.sync_now", Json::object(), admin["token"]);
  EXPECT_EQ(status["sync"]["state"], "error");
  EXPECT_EQ(status["sync"]["error"], "Your session with the centre has ended. Sign in again.");
  // The sync thread ends the person's sessions within its next turns.
  EXPECT_TRUE(test::wait_until([&] { return data("auth.me", Json::object(), admin["token"]).is_null(); },
                               test::kGenerousDeadline, 100ms));
  // Losing the session costs the key but not the link: the desk stays in centre mode, and the
  // person can sign in again.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM centre_keys")[0]["n"], 0);
  EXPECT_EQ(data("workspace.status")["mode"], "centre");
}

TEST_F(CentreBridge, ALinkedDeskRefusesASecondLinkAndTheSample) {
  link();
  EXPECT_EQ(link_error(),
            "invalid: This device is already linked to Bright Future. Leadership can unlink it in "
            "Settings first.");
  EXPECT_EQ(error("workspace.start_sample", Json::object()),
            "invalid: This device works with your centre. Leadership can unlink it in Settings first.");
  {
    // Makes the centre at the same address present itself under another slug after the link. The
    // password is right, so the sign-in is refused for the slug alone, and the key it was given is
    // signed out again.
    std::lock_guard hold(centre->mutex);
    centre->centre.slug = "other-centre";
  }
  EXPECT_EQ(error("auth.login", {{"username", "aziza"}, {"password", "aziza-pass"}}),
            "invalid: This account belongs to another centre.");
  EXPECT_TRUE(centre->keys_of("aziza").empty());
}

TEST_F(CentreBridge, LinkArgumentsAreCheckedBeforeAnyRequest) {
  EXPECT_EQ(error("workspace.link_centre", {{"url", fake.base_url()}, {"username", "director"}, {"password", ""}}),
            "invalid: Write your password.");
  // Nothing is left of this address once spaces and the slash are taken off, so it counts as not
  // written. An address with another scheme, as in the next check, gets a different text.
  EXPECT_EQ(error("workspace.link_centre", {{"url", " / "}, {"username", "director"}, {"password", "x"}}),
            "invalid: Write your centre's address, for example https://centre.example.uz.");
  EXPECT_EQ(error("workspace.link_centre", {{"url", "ftp://x.uz"}, {"username", "director"}, {"password", "x"}}),
            "invalid: That does not look like a centre's address. Write it like https://centre.example.uz.");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CentreBridge, UnlinkIsForLeadershipAndKeepsTheLanguage) {
  // Set before the link, so that the check of the settings below can show it outliving both the
  // link and the unlink.
  data("workspace.status", {{"lang", "uz"}});
  const Json admin = link();
  const Json agent_session = login("aziza", "aziza-pass");
  EXPECT_EQ(error("workspace.unlink", Json::object()), "unauthorized: Sign in to continue.");
  EXPECT_EQ(error("workspace.unlink", Json::object(), agent_session["token"]),
            "forbidden: Only the centre's leadership can do this.");
  // The agent's session is a working one, so the refusal before this comes from the role.
  EXPECT_EQ(data("centre.status", Json::object(), agent_session["token"])["connected"], true);

  const Json status = data("workspace.unlink", Json::object(), admin["token"]);
  EXPECT_EQ(status["mode"], "new");
  EXPECT_EQ(status["centre"], nullptr);
  // The keys are signed out beside the answer.
  EXPECT_TRUE(test::wait_until([&] { return centre->keys_of("director").empty() && centre->keys_of("aziza").empty(); },
                               test::kGenerousDeadline, 20ms));
  // Compares the whole table: what the link stored, such as `workspace_mode`, has to be gone, with
  // the language as the one row left.
  EXPECT_EQ(rows("SELECT key, value_json AS value FROM settings"),
            Json::parse(R"([{"key":"ui_language","value":"\"uz\""}])"));
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM users")[0]["n"], 0);
  EXPECT_EQ(rows("SELECT kind FROM events ORDER BY seq DESC LIMIT 1")[0]["kind"], "data.reset");
  EXPECT_TRUE(data("auth.me", Json::object(), admin["token"]).is_null());
}

TEST_F(CentreBridge, CentreOperationsAnswerFromTheHeldKeys) {
  // The session is checked before the name of the operation. Without a token this unknown
  // operation is `unauthorized`; the same call with one, further down, is `not_found`.
  EXPECT_EQ(error("centre.nothing", Json::object()), "unauthorized: Sign in to continue.");
  const Json admin = link();
  const Json token = admin["token"];
  const Json status = data("centre.status", Json::object(), token);
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["url"], fake.base_url());
  EXPECT_EQ(status["centre_name"], "Bright Future");
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_TRUE(status["checked_at"].is_string());
  EXPECT_EQ(error("centre.connect", Json::object(), token),
            "invalid: Sign in with your centre from Settings → Corvantis centre.");
  EXPECT_EQ(error("centre.nothing", Json::object(), token), "not_found: Unknown operation `centre.nothing`.");
  // Counted first because the link has already run a cycle of its own. Only a rise after the
  // import shows that the import ran another.
  const std::size_t pulls_before = times_sent("GET /crm/leads/");
  EXPECT_EQ(data("centre.import_leads", Json::object(), token), (Json{{"imported", 0}, {"skipped", 0}}));
  // Importing ran one more sync cycle, whose pull asked the centre for its leads.
  EXPECT_GT(times_sent("GET /crm/leads/"), pulls_before);
  // Disconnecting unlinks the whole desk, as the mode read afterwards shows. The answer keeps its
  // usual members and sets them to null.
  EXPECT_EQ(data("centre.disconnect", Json::object(), token), (Json{{"connected", false},
                                                                    {"url", nullptr},
                                                                    {"username", nullptr},
                                                                    {"centre_name", nullptr},
                                                                    {"user_name", nullptr},
                                                                    {"checked_at", nullptr},
                                                                    {"error", nullptr}}));
  EXPECT_EQ(data("workspace.status")["mode"], "new");
}

// A linked desk speaks of its own centre: the sample's name and senders never
// reach texts to its families, even from a centre that gives no name.
TEST_F(CentreBridge, LinkingReplacesTheSamplesNameAndSenders) {
  struct Case {
    const char* name;
    const char* slug;
    const char* centre_name;
  };
  // The second case builds the name from the slug: `bright_future-school` is split at the
  // underscore and the hyphen and each word gets a capital, giving `Bright Future School`.
  const Case cases[] = {{"Bright Future", "bright-future", "Bright Future"},
                        {"", "bright_future-school", "Bright Future School"},
                        {"", "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    {
      std::lock_guard hold(centre->mutex);
      centre->centre.name = c.name;
      centre->centre.slug = c.slug;
    }
    const Json admin = link();
    const Json settings = data("settings.get", Json::object(), admin["token"]);
    EXPECT_EQ(settings["centre_name"], c.centre_name);
    EXPECT_EQ(settings["channels"]["sms"]["sender"], "");
    EXPECT_EQ(settings["channels"]["email"]["sender"], "");
    EXPECT_EQ(settings["channels"]["app"]["sender"], "Corvantis app");
    // Needed by the loop: a desk that is still linked would refuse the next case's link.
    data("workspace.unlink", Json::object(), admin["token"]);
  }
}

TEST_F(CentreBridge, TheWorkspaceIsPrivateToItsOwner) {
  link();
  namespace fs = std::filesystem;
  const auto others = fs::perms::group_all | fs::perms::others_all;
  // The database file must not be executable even for its owner, so 0600 passes while 0700 or 0640
  // fails. The two companion files below are checked only for access by others.
  EXPECT_EQ(fs::status(folder / "crm.db").permissions() & (others | fs::perms::owner_exec), fs::perms::none);
  for (const char* name : {"crm.db-wal", "crm.db-shm"}) {
    // SQLite keeps these files only while it needs them, so a missing one is not a failure.
    if (fs::exists(folder / name)) {
      EXPECT_EQ(fs::status(folder / name).permissions() & others, fs::perms::none) << name;
    }
  }
  // Reads what the process has printed so far on both streams; the centre's key must not appear in
  // its logs.
  EXPECT_EQ(process->out().find("key-1-director"), std::string::npos);
  EXPECT_EQ(process->err().find("key-1-director"), std::string::npos);
}

}  // namespace
