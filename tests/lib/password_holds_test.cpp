// Changing one's password and saving a person's through the router: the
// password is checked and hashed between short holds of the lock, never
// under one, and wrong current passwords slow down like sign-ins.
#include <gtest/gtest.h>

#include "db/app.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/password.hpp"
#include "db/rows.hpp"
#include "support/watched_desk.hpp"

namespace {

using db::Json;
using test::WatchedDesk;

constexpr const char* kWrongCurrent = "invalid: The current password is not right.";

// The watched desk with boss's password "old-secret"; the clock stands still
// unless a test moves it.
struct Desk : WatchedDesk {
  Desk() : WatchedDesk(test::must(db::hash_password("old-secret"))) { db::fix_clock(kNow); }
  ~Desk() { db::fix_clock(std::nullopt); }

  std::string text_of(const char* op, const Json& args) {
    auto reply = call(op, args);
    return reply.ok() ? db::to_json_text(reply.value()) : reply.error().text();
  }
  std::string change(const char* current, const char* next) {
    return text_of("auth.change_password", {{"current", current}, {"next", next}});
  }
  std::string stored_hash() {
    auto conn = app->db.lock();
    return test::must(db::query_text(**conn, "SELECT password_hash FROM users WHERE id = 1")).value_or("");
  }

  static constexpr std::int64_t kNow = 1'800'000'000;
};

// A change reads the stored hash under one short hold and writes the new one
// under another: the check of the current password and the hash of the new
// one run between them, with the lock free. So does a person's new password.
TEST(PasswordHolds, PasswordsAreCheckedAndHashedBetweenTwoHolds) {
  Desk desk;
  EXPECT_EQ(Desk::holds_by("auth.change_password", [&] { EXPECT_EQ(desk.change("old-secret", "new-secret"), "null"); }),
            2);
  EXPECT_TRUE(db::verify_password("new-secret", desk.stored_hash()));
  const Json person = {{"username", "malika"}, {"full_name", "Malika"}, {"password", "malika-secret"}};
  EXPECT_EQ(Desk::holds_by("users.save", [&] { EXPECT_NE(desk.text_of("users.save", {{"user", person}}), ""); }), 2);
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
