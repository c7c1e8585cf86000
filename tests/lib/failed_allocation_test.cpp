// An allocation that fails inside an operation fails that request alone: its
// transaction is rolled back, the database lock stays sound, and the next
// calls, from the same person, from another and from another thread, succeed.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

#include "core/support.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/transaction.hpp"
#include "lib/router.hpp"
#include "support/wait.hpp"

namespace {

using db::Json;

constexpr const char* kOutOfMemory =
    "error: There was not enough memory to finish this request; nothing it changed was kept. Try again in a moment.";

std::shared_ptr<db::App> make_app() { return std::make_shared<db::App>("", test::fresh_workspace()); }

void add_user(db::App& app, const char* token) {
  auto conn = app.db.lock();
  test::must(db::execute_sql(**conn, R"sql(
    INSERT INTO users (username, password_hash, full_name, created_at, active)
    VALUES ('u' || ?1, 'x', 'User', '2026-01-01T00:00:00Z', 1))sql",
                             {token}));
  test::must(db::execute_sql(**conn, "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, 'x')",
                             {db::token_digest(token), db::last_insert_id(**conn)}));
}

// A real allocation that the system refuses: operator new asks malloc for a
// pebibyte, as a request meets a machine (or an address-space cap) that has
// no more to give.
void allocate_what_the_machine_lacks() {
  static void* volatile sink;
  const volatile std::size_t bytes = std::size_t{1} << 50;
  sink = ::operator new(bytes);
  ::operator delete(sink);
}

void rename_users(db::Connection& conn) { test::must(db::execute_sql(conn, "UPDATE users SET full_name = 'Changed'")); }

// The seams: an operation whose allocation fails in its own transaction after
// a write, inside a savepoint of it, or after a write outside any transaction
// (kept: it committed as it ran), and one that only reads.
db::Result<Json> fails_in_its_transaction(db::OpContext& ctx, const std::string&, const Json&) {
  auto transaction = test::must(db::Transaction::begin(ctx.conn));
  rename_users(ctx.conn);
  allocate_what_the_machine_lacks();
  test::must(transaction.commit());
  return Json();
}

db::Result<Json> fails_in_a_savepoint(db::OpContext& ctx, const std::string&, const Json&) {
  auto transaction = test::must(db::Transaction::begin(ctx.conn));
  auto savepoint = test::must(db::Transaction::begin(ctx.conn));
  rename_users(ctx.conn);
  allocate_what_the_machine_lacks();
  test::must(savepoint.commit());
  test::must(transaction.commit());
  return Json();
}

db::Result<Json> fails_while_reading(db::OpContext& ctx, const std::string&, const Json&) {
  (void)test::must(db::query_json(ctx.conn, "SELECT * FROM users"));
  allocate_what_the_machine_lacks();
  return Json();
}

db::Result<Json> names_of_users(db::OpContext& ctx, const std::string&, const Json&) {
  return test::must(db::query_json(ctx.conn, "SELECT DISTINCT full_name FROM users"));
}

db::Result<Json> breaks(db::OpContext&, const std::string&, const Json&) { throw std::logic_error("handler broke"); }

TEST(FailedAllocation, FailsItsRequestAloneAndRollsItBack) {
  const struct {
    const char* name;
    lib::LockedDispatcher failing;
  } cases[] = {
      {"after a write in its transaction", &fails_in_its_transaction},
      {"after a write in a savepoint of its transaction", &fails_in_a_savepoint},
      {"while it reads", &fails_while_reading},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make_app();
    add_user(*app, "tok");
    add_user(*app, "other");
    EXPECT_EQ(test::error_of(lib::run_locked(*app, "x.y", nullptr, "tok", c.failing)), kOutOfMemory);
    EXPECT_FALSE(app->db.poisoned());
    EXPECT_EQ(test::must(lib::run_locked(*app, "x.y", nullptr, "tok", &names_of_users)), Json::parse(R"([
      {"full_name": "User"}])"));
    // Everyone goes on: the same person, another, and a real write.
    EXPECT_TRUE(test::must(lib::run_locked(*app, "x.y", nullptr, "other", &names_of_users)).is_array());
    EXPECT_TRUE(test::must(lib::dispatch_op(app, "settings.get", Json::object(), "other")).is_object());
    auto conn = app->db.lock();
    EXPECT_FALSE(db::in_open_transaction(**conn));
  }
}

// A caller already waiting for the lock while the allocation fails gets it
// sound, as does every later one.
std::function<void()> g_before_failing;

db::Result<Json> fails_once_called_back(db::OpContext& ctx, const std::string& op, const Json& args) {
  g_before_failing();
  return fails_in_its_transaction(ctx, op, args);
}

TEST(FailedAllocation, LeavesTheLockSoundForThoseWaitingForIt) {
  auto app = make_app();
  add_user(*app, "tok");
  add_user(*app, "other");
  std::thread waiter;
  g_before_failing = [&] {
    waiter = std::thread([&] { EXPECT_TRUE(lib::run_locked(*app, "x.y", nullptr, "other", &names_of_users).ok()); });
    EXPECT_TRUE(test::wait_until([&] { return app->db.others_waiting(); }));
  };
  EXPECT_EQ(test::error_of(lib::run_locked(*app, "x.y", nullptr, "tok", &fails_once_called_back)), kOutOfMemory);
  waiter.join();
  EXPECT_FALSE(app->db.poisoned());
}

// Only a shortage of memory is a request's failure: a fault of the holder's
// own still leaves the lock poisoned, also after a failed allocation was met
// and answered on the same thread.
TEST(FailedAllocation, LeavesOtherFaultsPoisoningTheLock) {
  auto app = make_app();
  add_user(*app, "tok");
  EXPECT_EQ(test::error_of(lib::run_locked(*app, "x.y", nullptr, "tok", &fails_while_reading)), kOutOfMemory);
  EXPECT_THROW((void)lib::run_locked(*app, "x.y", nullptr, "tok", &breaks), std::logic_error);
  EXPECT_TRUE(app->db.poisoned());
}

}  // namespace
