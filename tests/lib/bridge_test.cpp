/*
 * Checks how the bridge answers a raw request with a JSON envelope, and what it reads from a body
 * before the operation runs. Tests of whole answers pass a method, body and optional origin to
 * handle_bridge_request and compare the complete reply text, so key order and wording count as
 * well. The scheduling tests need no App: they hand the start of a body to bridge_caller or
 * bridge_turn and look at whose turn it takes and how large its answer may be. The cases of a
 * table share the App or SessionAccounts built before the loop, so a new case must not leave
 * behind state that changes a later one.
 */
#include <gtest/gtest.h>

#include "db/app.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "lib/bridge.hpp"
#include "support/signed_in_desk.hpp"
#include "support/workspace_with_outbox.hpp"

namespace {

using db::Json;

// GET and OPTIONS get the greeting whatever their body holds. A POST is refused in stages: text
// that does not parse is `invalid`, while valid JSON that is no object, such as 42 or [1,2], gets
// as far as the sign-in check and is `unauthorized`. A token of the wrong type, 5, counts as no
// token rather than as a malformed request.
TEST(Bridge, AnswersEveryBodyWithAnEnvelope) {
  auto app = std::make_shared<db::App>("", test::fresh_workspace());
  const struct {
    const char* name;
    const char* method;
    std::string body;
    const char* expect;
  } cases[] = {
      {"get", "GET", "", R"({"data":"Corvantis CRM core","ok":true})"},
      {"options", "OPTIONS", "{}", R"({"data":"Corvantis CRM core","ok":true})"},
      {"empty body", "POST", "", R"({"error":"invalid: The request is not JSON.","ok":false})"},
      {"not json", "POST", "{op:", R"({"error":"invalid: The request is not JSON.","ok":false})"},
      {"not utf-8", "POST", "{\"op\":\"\xff\"}", R"({"error":"invalid: The request could not be read.","ok":false})"},
      {"array", "POST", "[1,2]", R"({"error":"unauthorized: Sign in to continue.","ok":false})"},
      {"numeric token", "POST", R"({"op":"leads.list","token":5})",
       R"({"error":"unauthorized: Sign in to continue.","ok":false})"},
      {"number", "POST", "42", R"({"error":"unauthorized: Sign in to continue.","ok":false})"},
  };
  for (const auto& c : cases) {
    // The expectations don't stop the loop, so a failure needs the case's name to show which row
    // it came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lib::handle_bridge_request(app, {c.method, c.body, std::nullopt, false}), c.expect);
  }
}

TEST(Bridge, RefusesPagesFromOtherComputers) {
  auto app = std::make_shared<db::App>("", test::fresh_workspace());
  const lib::BridgeRequest foreign{"POST", R"({"op":"auth.me"})", "https://evil.example", false};
  // The origin alone causes this refusal: the same body sent without an origin is answered with
  // null data, as the nesting test below shows.
  EXPECT_EQ(lib::handle_bridge_request(app, foreign),
            R"({"error":"forbidden: Only pages on this computer can use the bridge.","ok":false})");
  const lib::BridgeRequest preflight{"OPTIONS", "", "https://evil.example", false};
  // The origin check does not reach OPTIONS, so a foreign page's preflight still gets the plain
  // greeting.
  EXPECT_EQ(lib::handle_bridge_request(app, preflight), R"({"data":"Corvantis CRM core","ok":true})");
}

TEST(Bridge, KnowsLoopbackOrigins) {
  const struct {
    const char* origin;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:5183", true},
      {"http://localhost:5173", true},
      {"https://localhost", true},
      {"http://[::1]:8080", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1.evil.com", false},
      {"http://localhost.evil.com", false},
      {"http://localhost:", false},
      {"null", false},
      {"file://", false},
      {"http://10.0.0.1:5183", false},
      {"ftp://127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(lib::is_loopback_origin(c.origin), c.loopback);
  }
}

// Builds a request whose nesting is one more than `depth`, because the envelope is itself an
// object. For example, nested_args(2) gives {"op":"auth.me","args":{"a":{"a":1}}}, three levels
// deep. That is why kMaxJsonDepth - 1 lands exactly on the limit and kMaxJsonDepth is one past it.
std::string nested_args(int depth) {
  std::string body = R"({"op":"auth.me","args":)";
  for (int i = 0; i < depth; ++i) body += R"({"a":)";
  body += "1";
  // One closing brace for each object the loop opened; the envelope's own brace follows in the
  // return.
  body += std::string(depth, '}');
  return body + "}";
}

TEST(Bridge, RefusesNestingDeeperThanTheLimitAndStaysUp) {
  auto app = std::make_shared<db::App>("", test::fresh_workspace());
  const struct {
    const char* name;
    std::string body;
    const char* expect;
  } cases[] = {
      {"an attack's depth", nested_args(70000), R"({"error":"invalid: The request is not JSON.","ok":false})"},
      {"one past the limit", nested_args(db::kMaxJsonDepth),
       R"({"error":"invalid: The request is not JSON.","ok":false})"},
      {"at the limit", nested_args(db::kMaxJsonDepth - 1), R"({"data":null,"ok":true})"},
      {"deep arrays", R"({"op":"auth.me","args":)" + std::string(300000, '[') + std::string(300000, ']') + "}",
       R"({"error":"invalid: The request is not JSON.","ok":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lib::handle_bridge_request(app, {"POST", c.body, std::nullopt, false}), c.expect);
    // A plain request to the same App after each case shows that the refusal left it working. With
    // no token, auth.me succeeds with null data instead of asking for a sign-in.
    EXPECT_EQ(lib::handle_bridge_request(app, {"POST", R"({"op":"auth.me"})", std::nullopt, false}),
              R"({"data":null,"ok":true})");
  }
}

// A large body's caller is the envelope's own `token` member, wherever it
// stands: not a member of the same name deeper in, nor those words inside a
// text.
TEST(Bridge, ALargeBodysTokenIsTheEnvelopesOwnMember) {
  // The token `tok` belongs to user 1, the row inserted here.
  auto app = test::signed_in_desk(R"sql(
    INSERT INTO users (username, password_hash, full_name, created_at, active)
      VALUES ('ali', 'x', 'Ali', '2026-01-01T00:00:00Z', 1);)sql",
                                  {{"tok", 1}});
  // Long enough to make the body large and also to exceed the 20000 characters allowed for `pad`.
  // A recognised caller therefore gets the argument's refusal and an unrecognised one the sign-in
  // refusal, so the two answers tell whether the token was found.
  const std::string pad(100000, 'p');
  // A small auth.me without a token is answered with null data, but a large body whose caller
  // isn't known is refused outright.
  const std::string refused = R"({"error":"unauthorized: Sign in to continue.","ok":false})";
  const struct {
    const char* name;
    std::string body;
    bool signed_in;
  } cases[] = {
      {"last", R"({"op":"auth.me","args":{"pad":")" + pad + R"("},"token":"tok"})", true},
      {"last, spaced", R"({"op":"auth.me","args":{"pad":")" + pad + R"("} , "token" : "tok" })", true},
      {"after escaped quotes", R"({"op":"auth.me","args":{"pad":"\"\\)" + pad + R"(\""},"token":"tok"})", true},
      {"escaped in its text", R"({"op":"auth.me","args":{"pad":")" + pad + R"("},"token":"t\u006fk"})", true},
      {"deeper in", R"({"op":"auth.me","args":{"pad":")" + pad + R"(","token":"tok"}})", false},
      {"inside a text", R"({"op":"auth.me","args":{"pad":")" + pad + R"(\",\"token\":\"tok"}})", false},
      {"inside a list", R"({"op":"auth.me","args":[")" + pad + R"(",{"token":"tok"}]})", false},
      {"not text", R"({"op":"auth.me","args":{"pad":")" + pad + R"("},"token":["tok"]})", false},
      {"nobody's", R"({"op":"auth.me","args":{"pad":")" + pad + R"("},"token":"nobody"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = lib::handle_bridge_request(app, {"POST", c.body, std::nullopt, false});
    // Past the caller's check, the operation refuses its over-long argument.
    EXPECT_EQ(answer,
              c.signed_in ? R"({"error":"invalid: `pad` is longer than 20000 characters.","ok":false})" : refused);
  }
}

// Requests wait for the workers by their session's token, read from the
// body's first part (the part the bridge has of a large body before it is
// read on): wherever the envelope's own `token` stands there, never a member
// of that name deeper in; nobody's when the part shows none.
TEST(Bridge, ARequestWaitsInItsSessionsTurn) {
  const std::string pad(1000, 'p');
  const struct {
    const char* name;
    std::string body_start;
    // An empty text stands for nobody. A token cut off at `to` must give that too, since the
    // fragment would otherwise pass for another session's token.
    const char* caller;
  } cases[] = {
      {"token first", R"({"token":"tok","op":"auth.me","args":{}})", "tok"},
      {"token last", R"({"op":"auth.me","args":{"pad":")" + pad + R"("},"token":"tok"})", "tok"},
      {"escaped in its text", R"({"op":"auth.me","token":"t\u006fk"})", "tok"},
      {"deeper in", R"({"op":"auth.me","args":{"token":"tok"}})", ""},
      {"not text", R"({"op":"auth.me","token":7})", ""},
      {"no token", R"({"op":"auth.accounts","args":{}})", ""},
      {"cut before the token ends", R"({"op":"auth.me","args":{"pad":")" + pad + R"("},"token":"to)", ""},
      {"not JSON", "GET me", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lib::bridge_caller(c.body_start), c.caller);
  }
}

// A request takes its turns as the account behind its token when the engine
// knows it, whichever of the account's sessions sends it; as its session
// alone when not; and a token that reads like an account is never one.
// Within the account's turns, each session is its own.
TEST(Bridge, ARequestTakesItsTurnsAsItsAccount) {
  db::SessionAccounts accounts;
  // Accounts are learned by the token's digest, while the bodies below carry the token itself, so
  // bridge_turn has to digest it before looking it up.
  accounts.learn(db::token_digest("first"), 7);
  accounts.learn(db::token_digest("second"), 7);
  accounts.learn(db::token_digest("other"), 8);
  const struct {
    const char* name;
    const char* body_start;
    // The prefix keeps accounts and unknown sessions apart: a token spelled `account 7` becomes
    // `session account 7` and cannot share the turns of the real account 7.
    const char* caller;
    const char* session;
  } cases[] = {
      {"one session", R"({"token":"first","op":"auth.me"})", "account 7", "first"},
      {"another of its sessions", R"({"op":"auth.me","token":"second"})", "account 7", "second"},
      {"another account", R"({"token":"other","op":"auth.me"})", "account 8", "other"},
      {"a session not seen", R"({"token":"new","op":"auth.me"})", "session new", "new"},
      {"a token named like an account", R"({"token":"account 7","op":"auth.me"})", "session account 7", "account 7"},
      {"no token", R"({"op":"auth.login","args":{}})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const lib::BridgeTurn turn = lib::bridge_turn(accounts, c.body_start);
    EXPECT_EQ(turn.caller, c.caller);
    // The session stays the bare token even when the account is known, so `first` and `second`
    // share a caller but differ here.
    EXPECT_EQ(turn.session, c.session);
  }
}

// Whether a request's answer may be large is read from the envelope's own
// `op` beside its token: only the operations whose answers are bounded small
// (the poll, the person, the notices, signing in and out) are small; any
// other, one no row knows, and a request whose first part names none, may be.
TEST(Bridge, ARequestsAnswerIsSmallOnlyForAnOperationBoundedSmall) {
  const std::string pad(1000, 'p');
  db::SessionAccounts accounts;
  accounts.learn(db::token_digest("tok"), 7);
  using lib::AnswerClass;
  const struct {
    const char* name;
    std::string body_start;
    // The operation's name must match in full: `auth.meow` begins with the small `auth.me`, and
    // `events.sinc` is one letter short of `events.since`, yet both may be large. So may a name
    // cut off midway, since its ending is unknown.
    AnswerClass answer;
  } cases[] = {
      {"the poll", R"({"token":"tok","op":"events.since","args":{"seq":4}})", AnswerClass::small},
      {"the person", R"({"token":"tok","op":"auth.me","args":{}})", AnswerClass::small},
      {"the notices", R"({"token":"tok","op":"notices.list","args":{}})", AnswerClass::small},
      {"a notice read", R"({"token":"tok","op":"notices.read","args":{"id":3}})", AnswerClass::small},
      {"signing in, no token", R"({"op":"auth.login","args":{"username":"u"}})", AnswerClass::small},
      {"signing out", R"({"token":"tok","op":"auth.logout"})", AnswerClass::small},
      {"op after the arguments", R"({"token":"tok","args":{"pad":")" + pad + R"("},"op":"auth.me"})",
       AnswerClass::small},
      {"a session not known", R"({"token":"new","op":"events.since"})", AnswerClass::small},
      {"a list", R"({"token":"tok","op":"leads.list","args":{"limit":2000}})", AnswerClass::may_be_large},
      {"a record", R"({"token":"tok","op":"leads.get","args":{"id":1}})", AnswerClass::may_be_large},
      {"the accounts", R"({"op":"auth.accounts"})", AnswerClass::may_be_large},
      {"another of the poll's domain", R"({"token":"tok","op":"events.sinc"})", AnswerClass::may_be_large},
      {"an unknown operation", R"({"token":"tok","op":"auth.meow"})", AnswerClass::may_be_large},
      {"a small one deeper in", R"({"token":"tok","args":{"op":"auth.me"},"op":"leads.list"})",
       AnswerClass::may_be_large},
      {"op not text", R"({"token":"tok","op":7})", AnswerClass::may_be_large},
      {"no op", R"({"token":"tok","args":{}})", AnswerClass::may_be_large},
      {"cut before the op ends", R"({"token":"tok","args":{"pad":")" + pad + R"("},"op":"auth.m)",
       AnswerClass::may_be_large},
      {"not JSON", "GET me", AnswerClass::may_be_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The class depends on the operation and not on the caller: a token that was never learned, or
    // none at all, still gets `small` for a small operation.
    EXPECT_EQ(lib::bridge_turn(accounts, c.body_start).answer, c.answer);
  }
}

}  // namespace
