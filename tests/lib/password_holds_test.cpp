// Changing one's password and saving a person's through the router: the
// password is checked and hashed between short holds of the lock, never
// under one, and wrong current passwords slow down like sign-ins.
#include <gtest/gtest.h>

#include <mutex>

#include "db/app.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/hold_watch.hpp"
#include "db/password.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "lib/router.hpp"
#include "support/workspace_with_outbox.hpp"

namespace {

using db::Json;

constexpr const char* kWrongCurrent = "invalid: The current password is not right.";

// An admin "boss" signed in as "boss-token", with the password "old-secret";
// the clock stands still unless a test moves it.
struct Desk {
  Desk() {
    db::fix_clock(kNow);
    auto conn = app->db.lock();
    test::must(db::execute_sql(**conn, R"sql(
      INSERT INTO users (username, password_hash, full_name, role, created_at, active)
      VALUES ('boss', ?1, 'Boss', 'admin', '2026-01-01T00:00:00Z', 1))sql",
                               {test::must(db::hash_password("old-secret"))}));
    test::must(db::execute_sql(**conn, "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, 1, 'x')",
                               {db::token_digest("boss-token")}));
  }
  ~Desk() { db::fix_clock(std::nullopt); }

  std::string call(const char* op, const Json& args) {
    auto reply = lib::dispatch_op(app, op, args, std::string("boss-token"));
    return reply.ok() ? db::to_json_text(reply.value()) : reply.error().text();
  }
  std::string change(const char* current, const char* next) {
    return call("auth.change_password", {{"current", current}, {"next", next}});
  }
  std::string stored_hash() {
    auto conn = app->db.lock();
    return test::must(db::query_text(**conn, "SELECT password_hash FROM users WHERE id = 1")).value_or("");
  }

  static constexpr std::int64_t kNow = 1'800'000'000;
  std::shared_ptr<db::App> app = std::make_shared<db::App>("", test::fresh_workspace());
};

// Every hold of the lock that `work` takes for `op`.
template <class Work>
int holds_by(std::string_view op, Work&& work) {
  std::mutex mutex;
  int holds = 0;
  const std::string by = "by " + std::string(op);
  db::watch_lock_holds(std::chrono::microseconds(0), [&](const std::string& line) {
    const std::lock_guard guard(mutex);
    if (line.ends_with(by)) ++holds;
  });
  work();
  db::watch_lock_holds(std::nullopt);
  return holds;
}

// A change reads the stored hash under one short hold and writes the new one
// under another: the check of the current password and the hash of the new
// one run between them, with the lock free. So does a person's new password.
TEST(PasswordHolds, PasswordsAreCheckedAndHashedBetweenTwoHolds) {
  Desk desk;
  EXPECT_EQ(holds_by("auth.change_password", [&] { EXPECT_EQ(desk.change("old-secret", "new-secret"), "null"); }), 2);
  EXPECT_TRUE(db::verify_password("new-secret", desk.stored_hash()));
  const Json person = {{"username", "malika"}, {"full_name", "Malika"}, {"password", "malika-secret"}};
  EXPECT_EQ(holds_by("users.save", [&] { EXPECT_NE(desk.call("users.save", {{"user", person}}), ""); }), 2);
  auto conn = desk.app->db.lock();
  const auto hash = test::must(db::query_text(**conn, "SELECT password_hash FROM users WHERE username = 'malika'"));
  EXPECT_TRUE(db::verify_password("malika-secret", hash.value_or("")));
}

// Wrong current passwords slow down as wrong sign-ins do, for the person and
// client they come from; the right one goes through once the wait is over.
TEST(PasswordHolds, WrongCurrentPasswordsSlowDown) {
  Desk desk;
  for (int guess = 0; guess < 5; ++guess) EXPECT_EQ(desk.change("guess", "new-secret"), kWrongCurrent);
  EXPECT_EQ(desk.change("old-secret", "new-secret"), "busy: Too many wrong passwords. Try again in 1 second.");
  EXPECT_EQ(desk.change("guess", "new-secret"), "busy: Too many wrong passwords. Try again in 1 second.");
  EXPECT_TRUE(db::verify_password("old-secret", desk.stored_hash()));
  db::fix_clock(Desk::kNow + 1);
  EXPECT_EQ(desk.change("old-secret", "new-secret"), "null");
  EXPECT_TRUE(db::verify_password("new-secret", desk.stored_hash()));
}

}  // namespace
