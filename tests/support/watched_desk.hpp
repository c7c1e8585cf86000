// A desk whose holds of the database lock are watched: a fresh workspace with
// an admin "boss" (id 1) signed in, called through the router as a window's
// call goes, and the holds one operation takes there counted.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/hold_watch.hpp"
#include "db/session.hpp"
#include "lib/router.hpp"
#include "support/workspace_with_outbox.hpp"

namespace test {

struct WatchedDesk {
  static constexpr const char* kToken = "boss-token";

  explicit WatchedDesk(const std::string& boss_password_hash = "x") {
    auto conn = app->db.lock();
    must(db::execute_sql(**conn, R"sql(
      INSERT INTO users (username, password_hash, full_name, role, created_at, active)
      VALUES ('boss', ?1, 'Boss', 'admin', '2026-01-01T00:00:00Z', 1))sql",
                         {boss_password_hash}));
    must(db::execute_sql(**conn, "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, 1, 'x')",
                         {db::token_digest(kToken)}));
  }

  // `op` called by boss.
  db::Result<db::Json> call(const std::string& op, const db::Json& args) {
    return lib::dispatch_op(app, op, args, std::string(kToken));
  }

  // Every hold of the lock that `work` takes for `op`.
  template <class Work>
  static int holds_by(std::string_view op, Work&& work) {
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

  std::shared_ptr<db::App> app = std::make_shared<db::App>("", fresh_workspace());
};

}  // namespace test
