// A desk the router is handed as the program hands it: a fresh workspace with
// the test's rows and stored sessions.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "support/workspace_with_outbox.hpp"

namespace test {

// An App on a fresh workspace as the program opens one, holding `rows` and a
// session for each (token, user id): what the router is handed when a
// signed-in person calls.
inline std::shared_ptr<db::App> signed_in_desk(std::string_view rows,
                                               const std::vector<std::pair<const char*, int>>& sessions) {
  auto app = std::make_shared<db::App>("", fresh_workspace());
  auto conn = app->db.lock();
  must(db::execute_batch(**conn, rows));
  for (const auto& [token, user] : sessions)
    must(db::execute_sql(**conn, "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, 'x')",
                         {db::token_digest(token), user}));
  return app;
}

}  // namespace test
