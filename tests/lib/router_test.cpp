#include <gtest/gtest.h>

#include <stdexcept>

#include "core/core.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "flow/flow.hpp"
#include "insight/insight.hpp"
#include "lib/router.hpp"
#include "lumoai/lumoai.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;

std::shared_ptr<db::App> make_app() { return std::make_shared<db::App>("", test::fresh_workspace()); }

void add_user(db::App& app, const char* token, int active) {
  auto conn = app.db.lock();
  test::must(db::execute_sql(**conn, R"sql(
    INSERT INTO users (username, password_hash, full_name, created_at, active)
    VALUES ('u' || ?1, 'x', 'User', '2026-01-01T00:00:00Z', ?2))sql", {token, active}));
  test::must(db::execute_sql(**conn, "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, 'x')",
                             {db::token_digest(token), db::last_insert_id(**conn)}));
}

db::Result<Json> echo_user(db::OpContext& ctx, const std::string& op, const Json&) {
  return Json{{"op", op}, {"user", ctx.user ? ctx.user->value("id", Json()) : Json()}};
}

db::Result<Json> fail_abnormally(db::OpContext&, const std::string&, const Json&) {
  throw std::runtime_error("handler broke");
}

TEST(Router, ChoosesTheDispatcherByDomain) {
  const struct {
    const char* op;
    lib::LockedDispatcher expect;
  } cases[] = {
      {"leads.list", &core::core_ops},     {"files.save", &core::core_ops},
      {"demo.reset", &core::core_ops},     {"demo.pulse", &flow::flow_ops},
      {"campaigns.list", &flow::flow_ops}, {"calls.start", &insight::calls_ops},
      {"reports.today", &insight::calls_ops}, {"ai.status", &lumoai::assistant_report_ops},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string op = c.op;
    EXPECT_EQ(lib::locked_dispatcher(op.substr(0, op.find('.')), op), c.expect);
  }
}

TEST(Router, RefusesUnknownOperationsAndSignedOutCallers) {
  auto app = make_app();
  add_user(*app, "tok", 1);
  const struct {
    const char* op;
    std::optional<std::string> token;
    const char* expect;
  } cases[] = {
      {"", std::nullopt, "unauthorized: Sign in to continue."},
      {"", "tok", "not_found: Unknown operation ``."},
      {"Leads.list", "tok", "not_found: Unknown operation `Leads.list`."},
      {"leads", "tok", "not_found: Unknown operation `leads`."},
      {"nothing.here", "tok", "not_found: Unknown operation `nothing.here`."},
      {"leads.list", std::nullopt, "unauthorized: Sign in to continue."},
      {"leads.list", "other", "unauthorized: Sign in to continue."},
      {"auth.logout", std::nullopt, "unauthorized: Sign in to continue."},
      {"workspace", std::nullopt, "not_found: Unknown operation `workspace`."},
      {"centre.status", std::nullopt, "not_found: Unknown operation `centre.status`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(test::error_of(lib::dispatch_op(app, c.op, nullptr, c.token)), c.expect);
  }
}

TEST(Router, LooksTheSessionUpUnderTheLock) {
  auto app = make_app();
  add_user(*app, "active", 1);
  add_user(*app, "inactive", 0);
  EXPECT_EQ(test::must(lib::run_locked(*app, "x.y", nullptr, "active", &echo_user))["user"], 1);
  EXPECT_EQ(db::last_user_id(), 1);
  EXPECT_EQ(test::error_of(lib::run_locked(*app, "x.y", nullptr, "inactive", &echo_user)),
            "unauthorized: Sign in to continue.");
  for (const char* exempt : {"auth.me", "auth.login", "auth.accounts"}) {
    SCOPED_TRACE(exempt);
    EXPECT_TRUE(test::must(lib::run_locked(*app, exempt, nullptr, std::nullopt, &echo_user))["user"].is_null());
  }
}

TEST(Router, AbnormalFailurePoisonsTheLockForGood) {
  auto app = make_app();
  add_user(*app, "tok", 1);
  EXPECT_THROW((void)lib::run_locked(*app, "x.y", nullptr, "tok", &fail_abnormally), std::runtime_error);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(test::error_of(lib::run_locked(*app, "x.y", nullptr, "tok", &echo_user)),
              "error: poisoned lock: another task failed inside");
  }
  EXPECT_EQ(test::error_of(lib::dispatch_op(app, "leads.list", nullptr, "tok")),
            "error: poisoned lock: another task failed inside");
}

}  // namespace
