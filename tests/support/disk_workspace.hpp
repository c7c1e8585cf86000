// A workspace file in a folder of its own, made before the real executable
// opens it: the schema and migrations, the test's rows, and stored sessions.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/schema.hpp"
#include "db/session.hpp"
#include "support/process.hpp"
#include "sync/sync.hpp"

namespace test {

// A session token and the id of the user it signs in.
using StoredSession = std::pair<const char*, int>;

inline std::filesystem::path disk_workspace(const std::string& stem, std::string_view rows,
                                            const std::vector<StoredSession>& sessions) {
  const auto folder = temp_folder(stem);
  auto conn = db::open_connection((folder / "crm.db").string());
  EXPECT_TRUE(conn.ok());
  auto& c = *conn.value();
  EXPECT_TRUE(db::execute_batch(c, db::workspace_schema()).ok());
  EXPECT_TRUE(db::migrate_schema(c, &crm_sync::install).ok());
  EXPECT_TRUE(db::execute_batch(c, rows).ok());
  for (const auto& [token, user] : sessions)
    EXPECT_TRUE(db::execute_sql(c, "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, ?3)",
                                {db::token_digest(token), user, "2026-12-01T00:00:00Z"})
                    .ok());
  return folder;
}

}  // namespace test
