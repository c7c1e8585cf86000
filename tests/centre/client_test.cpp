/*
 * Runs the client's request functions against a fake centre and checks both ends: the reply handed
 * back and the request the fake recorded. CentreClient passes a connection and key straight to
 * run_request, while CentrePerson stores them in an app, so that request_as, call_centre and
 * upload_file must pick the key themselves. Replies are scripted before the call that uses them,
 * since a path with no script or handler answers 404. The language and the last user id are set
 * without an app and outlive a test, so each fixture resets the one it depends on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "centre/centre.hpp"
#include "db/session.hpp"
#include "support/fake_centre.hpp"
#include "support/temp_folder.hpp"
#include "support/wait.hpp"

namespace {

using centre::Json;
using fake_centre::FakeCentre;
using fake_centre::Reply;

// Accepts only a lower-case version 4 UUID: the third group starts with 4 and the fourth with 8,
// 9, a or b. An empty string fails, which is how a missing header is caught by callers that use
// value_or("").
bool is_uuid(const std::string& text) {
  static const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(text, kUuid);
}

centre::CentreConnection connection_to(const FakeCentre& fake) {
  return centre::parse_centre_address(fake.base_url()).value();
}

class CentreClient : public ::testing::Test {
 protected:
  // The first test sets "ru". Without this reset, a later test in the same process that expects
  // the default "en" would depend on the order of the tests.
  void SetUp() override { centre::set_accept_language(""); }
  FakeCentre fake;
};

TEST_F(CentreClient, SendsTheFixedHeadersBodyAndQuery) {
  centre::set_accept_language("ru");
  fake.script("POST", "/crm/leads/", Reply::data({{"id", 9}}, 201));
  // The method is given in lower case but looked up as POST below. The search value holds a space,
  // "&" and "=" on purpose: sent unescaped, "a b&c=d" would split into search "a b" and a separate
  // pair c=d.
  const auto reply =
      centre::run_request(connection_to(fake), "k-1", "post", "/crm/leads/", {{"page", "2"}, {"search", "a b&c=d"}},
                          Json{{"name", "Ali"}}, {.if_match = "\"v3\""});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->data, (Json{{"id", 9}}));

  const auto sent = fake.requests_to("POST", "/crm/leads/");
  ASSERT_EQ(sent.size(), 1u);
  const auto& request = sent[0];
  // Callers pass paths without the API prefix; "/crm/leads/" has to arrive as
  // "/api/v1/crm/leads/".
  EXPECT_EQ(request.full_path, "/api/v1/crm/leads/");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Accept-Language"), "ru");
  EXPECT_EQ(request.header("Authorization"), "Bearer k-1");
  EXPECT_EQ(request.header("If-Match"), "\"v3\"");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The version and platform are written out in full, so changing either in the client needs the
  // same change here.
  EXPECT_EQ(request.header("User-Agent"), "CorvantisCRM/0.2.1 (linux)");
  EXPECT_TRUE(is_uuid(request.header("Idempotency-Key").value_or("")));
  // The comparison is by bytes, so the body must be compact JSON without spaces after the colon.
  EXPECT_EQ(request.body, R"({"name":"Ali"})");
  EXPECT_EQ(request.query.find("page")->second, "2");
  EXPECT_EQ(request.query.find("search")->second, "a b&c=d");
}

// Requests to /x/ carry a key chosen by the caller and those to /y/ carry none. Reads must drop
// even a given key; writes must pass a given key through unchanged and otherwise make a new one
// for each call, so that two separate writes are not taken for one repeated write.
TEST_F(CentreClient, IdempotencyKeyOnlyOnWritesAndFreshEachTime) {
  const auto linked = connection_to(fake);
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"}) {
    ASSERT_TRUE(centre::run_request(linked, "", method, "/x/", {}, std::nullopt, {.idempotency_key = "given"}));
    // The call is made twice so that the two generated keys can be compared. The paths have no
    // script, and the 404 they get still counts as a reply.
    ASSERT_TRUE(centre::run_request(linked, "", method, "/y/", {}, std::nullopt));
    ASSERT_TRUE(centre::run_request(linked, "", method, "/y/", {}, std::nullopt));
  }
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    for (const auto& request : fake.requests_to(method, "/x/")) EXPECT_FALSE(request.header("Idempotency-Key"));
    for (const auto& request : fake.requests_to(method, "/y/")) EXPECT_FALSE(request.header("Idempotency-Key"));
  }
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(fake.requests_to(method, "/x/").at(0).header("Idempotency-Key"), "given");
    const auto fresh = fake.requests_to(method, "/y/");
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_TRUE(is_uuid(*fresh[0].header("Idempotency-Key")));
    EXPECT_NE(fresh[0].header("Idempotency-Key"), fresh[1].header("Idempotency-Key"));
  }
}

TEST_F(CentreClient, DefaultsWithoutKeyLanguageQueryOrBody) {
  // An empty key must leave the Authorization header out altogether, not send "Bearer " with
  // nothing after it. The empty language set in SetUp must turn into "en".
  ASSERT_TRUE(centre::run_request(connection_to(fake), "", "GET", "/desk/session/", {}, std::nullopt));
  const auto request = fake.requests().at(0);
  EXPECT_EQ(request.full_path, "/api/v1/desk/session/");
  EXPECT_TRUE(request.query.empty());
  EXPECT_EQ(request.header("Accept-Language"), "en");
  EXPECT_FALSE(request.header("Authorization"));
  EXPECT_FALSE(request.header("Content-Type"));
  EXPECT_EQ(request.body, "");
}

// An empty optional is kept for the case where no answer came at all. Whatever the status, an
// answer gives a reply, and a body that cannot be used leaves data null instead of failing the
// call.
TEST_F(CentreClient, EveryStatusIsAReply) {
  const auto linked = connection_to(fake);
  fake.script("GET", "/a/", Reply{204});
  fake.script("GET", "/b/", Reply{502, "<html><body>Bad gateway</body></html>"});
  // The bytes c3 a9 are a UTF-8 letter outside ASCII. A tag holding them is dropped, while the
  // rest of the reply, data 1 included, is still read.
  fake.script("GET", "/c/", Reply{200, R"({"data":1})", {{"ETag", "\"caf\xc3\xa9\""}}});
  fake.script("GET", "/d/", Reply{304, "", {{"ETag", "W/\"12\""}}});
  fake.script("GET", "/e/", Reply{302, "", {{"Location", "https://elsewhere.example/"}}});

  const auto empty = centre::run_request(linked, "", "GET", "/a/", {}, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_TRUE(empty->data.is_null());
  EXPECT_EQ(empty->code, "");

  const auto html = centre::run_request(linked, "", "GET", "/b/", {}, std::nullopt);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->status, 502);
  EXPECT_TRUE(html->data.is_null());

  const auto unprintable = centre::run_request(linked, "", "GET", "/c/", {}, std::nullopt);
  ASSERT_TRUE(unprintable);
  EXPECT_FALSE(unprintable->etag);
  EXPECT_EQ(unprintable->data, 1);

  const auto tagged = centre::run_request(linked, "", "GET", "/d/", {}, std::nullopt);
  ASSERT_TRUE(tagged);
  // The weak mark and the quotes stay part of the tag, so it can be sent back later exactly as it
  // came.
  EXPECT_EQ(tagged->etag, "W/\"12\"");

  const auto moved = centre::run_request(linked, "", "GET", "/e/", {}, std::nullopt);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);  // never followed
}

// Four ways to get no reply: a dropped connection, a time-out, a method that cannot be sent and a
// server that has stopped. The stop comes last because the earlier steps need the fake running.
TEST_F(CentreClient, NoReplyWhenTheCentreCannotAnswer) {
  const auto linked = connection_to(fake);
  fake.script("GET", "/drop/", Reply{.status = 200, .drop = true});
  // The delay of 5 s is far above the 200 ms time-out passed below, so the call can only end by
  // giving up.
  fake.script("GET", "/slow/", Reply{.status = 200, .delay = std::chrono::seconds(5)});
  EXPECT_FALSE(centre::run_request(linked, "", "GET", "/drop/", {}, std::nullopt));
  EXPECT_FALSE(
      centre::run_request(linked, "", "GET", "/slow/", {}, std::nullopt, {.timeout = std::chrono::milliseconds(200)}));
  // A space inside the method would break the HTTP request line, so the request must be turned
  // down before anything is sent; the fake's count of 0 confirms it.
  EXPECT_FALSE(centre::run_request(linked, "", "GE T", "/x/", {}, std::nullopt));
  EXPECT_EQ(fake.requests_to("GE T", "/x/").size(), 0u);
  fake.stop();
  EXPECT_FALSE(centre::run_request(linked, "", "GET", "/x/", {}, std::nullopt));
}

// While a pause lives (an unlink; the engine's stop holds one for good), a
// request waiting on a slow centre is given up long before the client's own
// 25 s, and a new one never leaves; afterwards requests go again.
TEST_F(CentreClient, APauseGivesUpTheRequestOnTheWireAndSendsNoNewOne) {
  // Fifteen seconds lies below both the client's own limit of 25 s and the fake's delay of 60 s. A
  // request that ends within it was therefore ended by the pause and not by either of those.
  constexpr auto kShortOfTheClientsTimeOut = std::chrono::seconds(15);
  const auto linked = connection_to(fake);
  fake.script("GET", "/slow/", Reply{.status = 200, .delay = std::chrono::seconds(60)});
  // std::launch::async forces a separate thread; a deferred task would not start until get(), and
  // the wait below would never see a request. The future is declared after the objects the lambda
  // refers to, so it is destroyed, and its thread joined, before they go.
  auto waiting = std::async(std::launch::async,
                            [&] { return centre::run_request(linked, "", "GET", "/slow/", {}, std::nullopt); });
  // The pause must start only once the request has reached the fake. Otherwise the request might
  // never leave, and the test would cover the other half of the rule by accident.
  ASSERT_TRUE(test::wait_until([&] { return fake.request_count() == 1; }));
  {
    // The pause lasts as long as this object, so the inner block decides which calls run under it.
    const centre::RequestPause pause;
    ASSERT_EQ(waiting.wait_for(kShortOfTheClientsTimeOut), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(centre::run_request(linked, "k", "POST", "/crm/leads/", {}, Json::object()));
    // The count is still 1, the slow request alone: the POST was refused on this side and did not
    // merely go unanswered.
    EXPECT_EQ(fake.request_count(), 1u);
  }
  EXPECT_TRUE(centre::run_request(linked, "k", "POST", "/crm/leads/", {}, Json::object()));
  EXPECT_EQ(fake.requests_to("POST", "/crm/leads/").size(), 1u);
}

// The name bright.localhost must connect to the fake on loopback, yet the Host header has to keep
// that name and the port, not a numeric address.
TEST_F(CentreClient, DevelopmentNamesReachLoopbackWithoutTheResolver) {
  const auto pinned = centre::parse_centre_address("bright.localhost:" + std::to_string(fake.port())).value();
  const auto reply = centre::run_request(pinned, "", "GET", "/desk/session/", {}, std::nullopt);
  ASSERT_TRUE(reply);
  EXPECT_EQ(fake.requests().at(0).header("Host"), "bright.localhost:" + std::to_string(fake.port()));
}

// ---- Requests as a person -------------------------------------------------------

class CentrePerson : public ::testing::Test {
 protected:
  void SetUp() override {
    centre::set_connection(app, connection_to(fake));
    centre::set_mode(app, "centre");
    // Background calls choose a key partly by the last user id, so a value left by another test
    // could change which key is sent.
    db::set_last_user_id(0);
  }
  // Reads the newest recorded request, so at least one must have reached the fake before this is
  // called.
  std::string key_sent() const { return fake.requests().back().bearer(); }
  // Taking the list also empties it: a second call returns nothing until another session ends.
  std::vector<std::int64_t> ended() { return centre::take_ended_sessions(app); }
  db::Result<Json> call(std::optional<std::int64_t> person, const char* method, const char* path) {
    return centre::call_centre(app, person, method, path, {}, std::nullopt);
  }
  // The data of a call expected to succeed (the error text otherwise).
  Json data_of(std::optional<std::int64_t> person, const char* method, const char* path) {
    auto result = call(person, method, path);
    return result.ok() ? result.value() : Json(result.error().text());
  }

  FakeCentre fake;
  db::App app{"", nullptr};
};

// The last user is 3, but a call for person 7 must send k7. Person 9 holds no key and gets a 401
// made on this side, with no fallback to somebody else's key; the request count stays at 1.
TEST_F(CentrePerson, APersonUsesOnlyTheirOwnKey) {
  centre::remember_key(app, 3, "k3", centre::Role::agent);
  centre::remember_key(app, 7, "k7", centre::Role::agent);
  db::set_last_user_id(3);
  ASSERT_TRUE(centre::request_as(app, 7, "GET", "/x/", {}, std::nullopt));
  EXPECT_EQ(key_sent(), "k7");

  const auto none = centre::request_as(app, 9, "GET", "/x/", {}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(none->code, "no_session");
  EXPECT_EQ(none->message, "Sign in with your Corvantis account first.");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(CentrePerson, BackgroundWorkPrefersAnAdminKey) {
  // The cases walk down the order of choice. An admin who is the latest user wins; then an admin
  // beats both the latest user and a higher id, as with admin 3 against agents 5 and 7. Without
  // admins the latest user's key is used, and if that user holds none, as with 5 in the last case,
  // the highest id gives k7.
  struct Case {
    const char* name;
    std::int64_t last_user;
    std::vector<std::pair<std::int64_t, centre::Role>> holders;
    const char* expect;
  } cases[] = {
      {"latest user is an admin", 8, {{3, centre::Role::admin}, {8, centre::Role::admin}}, "k8"},
      {"highest admin", 5, {{3, centre::Role::admin}, {5, centre::Role::agent}, {7, centre::Role::agent}}, "k3"},
      {"latest user without admins", 3, {{3, centre::Role::agent}, {7, centre::Role::agent}}, "k3"},
      {"highest id", 5, {{3, centre::Role::agent}, {7, centre::Role::agent}}, "k7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlinking first clears the keys of the case before. Admin 8 from the first case would
    // otherwise still be a candidate in the later ones.
    centre::set_connection(app, std::nullopt);
    centre::set_connection(app, connection_to(fake));
    for (const auto& [id, role] : c.holders) centre::remember_key(app, id, "k" + std::to_string(id), role);
    db::set_last_user_id(c.last_user);
    ASSERT_TRUE(centre::request_as(app, std::nullopt, "GET", "/x/", {}, std::nullopt));
    EXPECT_EQ(key_sent(), c.expect);
  }
}

// Either half missing is enough to stop a request: first a link without any key, then a key
// without a link. Both come back as a reply with code no_session, not as an empty optional, so
// callers can tell this from a centre that is unreachable.
TEST_F(CentrePerson, NothingIsSentWithoutLinkOrKey) {
  const auto keyless = centre::request_as(app, std::nullopt, "GET", "/x/", {}, std::nullopt);
  ASSERT_TRUE(keyless);
  EXPECT_EQ(keyless->code, "no_session");
  centre::remember_key(app, 3, "k3", centre::Role::admin);
  centre::set_connection(app, std::nullopt);
  EXPECT_EQ(centre::request_as(app, 3, "GET", "/x/", {}, std::nullopt)->code, "no_session");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CentrePerson, A401DropsTheKeyThatWasSentOnce) {
  centre::remember_key(app, 3, "k3", centre::Role::agent);
  centre::remember_key(app, 7, "k7", centre::Role::agent);
  // A handler set with on() answers every request, so the second call would also read "expired" if
  // it were sent. Getting no_session instead shows that the key was already gone.
  fake.on("GET", "/x/", [](const fake_centre::Request&) { return Reply::refusal(401, "expired"); });
  ASSERT_EQ(centre::request_as(app, 3, "GET", "/x/", {}, std::nullopt)->status, 401);
  ASSERT_EQ(centre::request_as(app, 3, "GET", "/x/", {}, std::nullopt)->code, "no_session");
  EXPECT_FALSE(centre::key_of(app, 3));
  EXPECT_EQ(centre::key_of(app, 7), "k7");
  // Person 3 is reported once although two calls failed, and person 7, whose key was not sent,
  // keeps it.
  EXPECT_EQ(ended(), std::vector<std::int64_t>{3});
  EXPECT_TRUE(ended().empty());
}

TEST_F(CentrePerson, A401KeepsAKeyRenewedDuringTheRequest) {
  centre::remember_key(app, 7, "old", centre::Role::agent);
  // The handler renews the key while the request carrying "old" is still waiting. The 401 speaks
  // only of the key that was sent, so "new" must survive and no session may be reported as ended.
  // It also means remember_key must not wait for a running request.
  fake.on("GET", "/x/", [this](const fake_centre::Request&) {
    centre::remember_key(app, 7, "new", centre::Role::agent);
    return Reply::refusal(401, "expired");
  });
  ASSERT_EQ(centre::request_as(app, 7, "GET", "/x/", {}, std::nullopt)->status, 401);
  EXPECT_EQ(centre::key_of(app, 7), "new");
  EXPECT_TRUE(ended().empty());
}

// A list is wrapped as items with its pagination, which is null if the centre sent none, while an
// object is passed through as it is. Failures become one text made of an error code and a message.
TEST_F(CentrePerson, CallCentreGivesDataListsOrErrorTexts) {
  fake.script("GET", "/list/", Reply{200, R"({"data":[],"pagination":{"has_next":false}})"});
  fake.script("GET", "/bare/", Reply{200, R"({"data":[1]})"});
  fake.script("POST", "/obj/", Reply::data({{"id", 4}}, 201));
  fake.script("GET", "/gone/", Reply::refusal(404, "", ""));
  fake.script("GET", "/drop/", Reply{.drop = true});

  // No key is held yet, so nothing is sent and the one scripted reply for /list/ is still queued
  // for the call after the key is stored.
  EXPECT_EQ(call(std::nullopt, "GET", "/list/").error().text(),
            "unauthorized: Sign in with your Corvantis account first.");
  centre::remember_key(app, 2, "k2", centre::Role::admin);
  EXPECT_EQ(data_of(std::nullopt, "GET", "/list/"),
            (Json{{"items", Json::array()}, {"pagination", {{"has_next", false}}}}));
  EXPECT_EQ(data_of(2, "GET", "/bare/"), (Json{{"items", {1}}, {"pagination", nullptr}}));
  EXPECT_EQ(data_of(2, "POST", "/obj/"), (Json{{"id", 4}}));
  EXPECT_EQ(call(2, "GET", "/gone/").error().text(), "not_found: The centre does not have that.");
  EXPECT_EQ(call(2, "GET", "/drop/").error().text(), "offline: The centre cannot be reached.");
  EXPECT_EQ(call(5, "GET", "/x/").error().text(), "unauthorized: Sign in with your Corvantis account first.");
  centre::set_connection(app, std::nullopt);
  // A missing link has its own wording, "centre first", as opposed to "account first" for a
  // missing key.
  EXPECT_EQ(call(2, "GET", "/x/").error().text(), "unauthorized: Sign in with your Corvantis centre first.");
}

// Unlike request_as, an upload answered with 401 leaves the person's key in place.
TEST_F(CentrePerson, UploadSendsFieldsThenTheFileAndKeepsTheKeyOn401) {
  const test::TempFolder scratch("upload");
  const auto& folder = scratch.path();
  const auto wav = folder / "call 12.wav";
  const auto bare = folder / "notes";
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before the upload reads them.
  std::ofstream(wav) << "RIFF-bytes";
  std::ofstream(bare) << "plain";
  centre::remember_key(app, 4, "k4", centre::Role::agent);
  fake.on("POST", "/desk/recordings/", [](const fake_centre::Request&) { return Reply::refusal(401, "expired"); });

  const auto reply = centre::upload_file(app, 4, "/desk/recordings/", {{"call", "12"}, {"lead", "3"}}, wav.string());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(centre::key_of(app, 4), "k4");
  ASSERT_TRUE(centre::upload_file(app, 4, "/desk/recordings/", {}, bare.string()));
  // A file that does not exist gives no reply and must not reach the centre: only two requests are
  // counted below.
  EXPECT_FALSE(centre::upload_file(app, 4, "/desk/recordings/", {}, (folder / "missing.wav").string()));

  const auto sent = fake.requests_to("POST", "/desk/recordings/");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bearer(), "k4");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_FALSE(sent[0].header("Accept-Language"));
  EXPECT_TRUE(sent[0].header("Content-Type")->starts_with("multipart/form-data; boundary="));
  EXPECT_TRUE(is_uuid(*sent[0].header("Idempotency-Key")));
  EXPECT_NE(sent[0].header("Idempotency-Key"), sent[1].header("Idempotency-Key"));
  ASSERT_EQ(sent[0].parts.size(), 3u);
  // Finds a part by name, so the checks do not depend on the order of the parts. An unknown name
  // gives an empty part, which makes an expectation fail instead of reading past the list.
  const auto part = [&](const std::string& name) {
    for (const auto& p : sent[0].parts)
      if (p.name == name) return p;
    return fake_centre::Request::Part{};
  };
  EXPECT_EQ(part("call").content, "12");
  EXPECT_EQ(part("lead").content, "3");
  EXPECT_EQ(part("file").filename, "call 12.wav");
  EXPECT_EQ(part("file").content_type, "audio/x-wav");
  EXPECT_EQ(part("file").content, "RIFF-bytes");
  // Without fields the file is the only part, and a name without an extension falls back to the
  // general binary type.
  ASSERT_EQ(sent[1].parts.size(), 1u);
  EXPECT_EQ(sent[1].parts[0].content_type, "application/octet-stream");
}

}  // namespace
