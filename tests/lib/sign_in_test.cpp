// Sign-in through the router: its throttle after failures, and signed-out
// callers while the kept figures are built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/app.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/password.hpp"
#include "db/session.hpp"
#include "db/sign_in_throttle.hpp"
#include "lib/router.hpp"
#include "support/workspace_with_outbox.hpp"

namespace {

using db::Json;

constexpr const char* kWrong = "invalid: The username or password is not right.";

// The clock stands still unless a test moves it.
struct Desk {
  Desk() {
    db::fix_clock(kNow);
    auto conn = app->db.lock();
    test::must(db::execute_sql(**conn, R"sql(
      INSERT INTO users (username, password_hash, full_name, created_at, active)
      VALUES ('aziza', ?1, 'Aziza', '2026-01-01T00:00:00Z', 1))sql",
                               {test::must(db::hash_password("secret-1"))}));
  }

  std::string sign_in(const char* username, const char* password) {
    auto reply =
        lib::dispatch_op(app, "auth.login", Json{{"username", username}, {"password", password}}, std::nullopt);
    return reply.ok() ? "signed in" : reply.error().text();
  }

  // The token of a sign-in that must succeed.
  std::string token_of(const char* username, const char* password) {
    const Json session = test::must(
        lib::dispatch_op(app, "auth.login", Json{{"username", username}, {"password", password}}, std::nullopt));
    return session.at("token").get<std::string>();
  }

  // What a call with `token` is answered: the user's name, or the refusal.
  std::string who(const std::string& token, const char* op = "auth.me") {
    auto reply = lib::dispatch_op(app, op, Json::object(), token);
    if (!reply.ok()) return reply.error().text();
    return reply.value().is_object() ? reply.value().value("username", "") : reply.value().dump();
  }

  ~Desk() { db::fix_clock(std::nullopt); }

  static constexpr std::int64_t kNow = 1'800'000'000;
  std::shared_ptr<db::App> app = std::make_shared<db::App>("", test::fresh_workspace());
};

// Guessing is slowed down after a few failures, for a known name and an
// unknown one alike, without telling which is which; the person whose name is
// guessed can still sign in from another client (the window, while the
// guesses come over the bridge).
TEST(SignIn, SlowsGuessingDownAfterAFewFailures) {
  for (const char* name : {"aziza", "nobody"}) {
    SCOPED_TRACE(name);
    Desk desk;
    const db::CallerScope guesser("bridge");
    for (int guess = 0; guess < 4; ++guess) EXPECT_EQ(desk.sign_in(name, "guess"), kWrong);
    EXPECT_EQ(desk.sign_in(name, "guess"), kWrong);
    EXPECT_EQ(desk.sign_in(name, "secret-1"), "busy: Too many failed sign-ins. Try again in 1 second.");
    {
      const db::CallerScope window("window");
      EXPECT_EQ(desk.sign_in("aziza", "secret-1"), "signed in");
    }
    // Each further failure doubles the wait, up to half a minute.
    std::int64_t now = Desk::kNow;
    for (const std::int64_t wait : {1, 2, 4, 8, 16, 30, 30}) {
      EXPECT_EQ(desk.sign_in(name, "guess"), "busy: Too many failed sign-ins. Try again in " + std::to_string(wait) +
                                                 (wait == 1 ? " second." : " seconds."));
      db::fix_clock(now += wait);
      EXPECT_EQ(desk.sign_in(name, "guess"), kWrong);
    }
  }
}

// Guesses spread over many names are slowed down for a client that is one
// party as a whole.
TEST(SignIn, SlowsDownAClientThatTriesManyNames) {
  Desk desk;
  const db::CallerScope guesser("window");
  for (int name = 0; name < 17; ++name) EXPECT_EQ(desk.sign_in(("name" + std::to_string(name)).c_str(), "x"), kWrong);
  EXPECT_EQ(desk.sign_in("aziza", "secret-1"), "busy: Too many failed sign-ins. Try again in 1 second.");
}

// The bridge answers every program of this computer alike: one program's
// burst of guesses, at many names and over and over at one, keeps out only
// the names it guessed, never the person whose name it did not.
TEST(SignIn, GuessesOverTheBridgeKeepOutOnlyTheNamesGuessed) {
  Desk desk;
  const db::CallerScope guesser(db::kBridgeCaller);
  for (int name = 0; name < 40; ++name) EXPECT_EQ(desk.sign_in(("name" + std::to_string(name)).c_str(), "x"), kWrong);
  for (int guess = 0; guess < 4; ++guess) EXPECT_EQ(desk.sign_in("name0", "x"), kWrong);
  EXPECT_EQ(desk.sign_in("name0", "x"), "busy: Too many failed sign-ins. Try again in 1 second.");
  EXPECT_EQ(desk.sign_in("aziza", "secret-1"), "signed in");
}

// One account keeps a bounded number of sessions: the sign-in past the bound
// ends that account's oldest session, whose token is then refused as any
// ended session's, while its newer sessions and another person's go on.
TEST(SignIn, ASignInPastTheBoundEndsTheAccountsOldestSession) {
  Desk desk;
  {
    auto conn = desk.app->db.lock();
    test::must(db::execute_sql(**conn, R"sql(
      INSERT INTO users (username, password_hash, full_name, created_at, active)
      VALUES ('bekzod', ?1, 'Bekzod', '2026-01-01T00:00:00Z', 1))sql",
                               {test::must(db::hash_password("secret-2"))}));
  }
  const std::string other = desk.token_of("bekzod", "secret-2");
  std::vector<std::string> tokens;
  for (std::int64_t i = 0; i < db::kSessionsPerAccount; ++i) tokens.push_back(desk.token_of("aziza", "secret-1"));
  for (const std::string& token : tokens) ASSERT_EQ(desk.who(token), "aziza");
  tokens.push_back(desk.token_of("aziza", "secret-1"));
  EXPECT_EQ(desk.who(tokens.front()), "null");
  EXPECT_EQ(desk.who(tokens.front(), "leads.list"), "unauthorized: Sign in to continue.");
  for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(desk.who(tokens[i]), "aziza") << "session " << i;
  EXPECT_EQ(desk.who(other), "bekzod");
  // The bridge knows each new session's account from its sign-in on.
  const auto& accounts = desk.app->parts.get<db::SessionAccounts>();
  EXPECT_EQ(accounts.account_of(db::token_digest(tokens.back())), 1);
  EXPECT_EQ(accounts.account_of(db::token_digest(other)), 2);
  auto conn = desk.app->db.lock();
  EXPECT_EQ(test::must(db::query_i64(**conn, "SELECT count(*) FROM sessions WHERE user_id = 1")),
            db::kSessionsPerAccount);
}

// The sign-in past the bound ends the session used least recently, not the
// oldest: a desk window open all day, polling the events feed, stays signed
// in. Each session is made a minute after the one before; the used ones are
// used after all are made, in the order listed.
TEST(SignIn, ASignInPastTheBoundEndsTheLeastRecentlyUsedSession) {
  struct Case {
    const char* name;
    std::vector<std::size_t> used;  // sessions used, by their order of making
    const char* op;
    std::size_t ended;
  };
  const Case cases[] = {
      {"none used: the oldest ends", {}, "auth.me", 0},
      {"the oldest polls the feed", {0}, "events.since", 1},
      {"the two oldest in use", {0, 1}, "auth.me", 2},
      {"the oldest used again after a newer one", {1, 0, 2}, "events.since", 3},
      {"the newest used, then the oldest", {39, 0}, "auth.me", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    std::int64_t now = Desk::kNow;
    std::vector<std::string> tokens;
    for (std::int64_t i = 0; i < db::kSessionsPerAccount; ++i) {
      db::fix_clock(now += 60);
      tokens.push_back(desk.token_of("aziza", "secret-1"));
    }
    for (std::size_t index : c.used) {
      db::fix_clock(now += 60);
      ASSERT_TRUE(lib::dispatch_op(desk.app, c.op, Json{{"seq", 0}}, tokens[index]).ok());
    }
    db::fix_clock(now += 60);
    tokens.push_back(desk.token_of("aziza", "secret-1"));
    for (std::size_t i = 0; i < tokens.size(); ++i)
      EXPECT_EQ(desk.who(tokens[i]), i == c.ended ? "null" : "aziza") << "session " << i;
  }
}

// A session stored before the engine started (a window that kept its token)
// is known by its account from its first call on, for the bridge's turns.
TEST(SignIn, ASessionFromBeforeIsKnownByItsAccountAfterItsFirstCall) {
  Desk desk;
  {
    auto conn = desk.app->db.lock();
    test::must(db::execute_sql(**conn, "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, 1, ?2)",
                               {db::token_digest("kept-token"), db::now_iso()}));
  }
  const auto& accounts = desk.app->parts.get<db::SessionAccounts>();
  EXPECT_EQ(accounts.account_of(db::token_digest("kept-token")), std::nullopt);
  EXPECT_EQ(desk.who("kept-token"), "aziza");
  EXPECT_EQ(accounts.account_of(db::token_digest("kept-token")), 1);
  EXPECT_EQ(desk.who("unknown-token"), "null");
  EXPECT_EQ(accounts.account_of(db::token_digest("unknown-token")), std::nullopt);
}

// While a large workspace builds its kept figures, a caller who is not signed
// in is refused at once instead of after waiting for them.
TEST(SignIn, SignedOutCallersAreRefusedBeforeTheFiguresWait) {
  Desk desk;
  desk.app->figures.building();
  desk.app->figures.failed("error: disk I/O error");
  for (const char* op : {"calls.queue", "leads.list", "events.since", "reports.today"}) {
    for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("gone")}) {
      SCOPED_TRACE(op);
      EXPECT_EQ(test::error_of(lib::dispatch_op(desk.app, op, Json::object(), token)),
                "unauthorized: Sign in to continue.");
    }
  }
}

}  // namespace
