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
#include "support/workspace_with_outbox.hpp"

namespace test {

// The count `sql` gives on the workspace in `folder`, read beside a running
// program; -1 when it cannot be read.
inline std::int64_t count_in(const std::filesystem::path& folder, const std::string& sql) {
  auto conn = db::open_read_only((folder / "crm.db").string());
  if (!conn.ok()) return -1;
  auto counted = db::query_i64(*conn.value(), sql);
  return counted.ok() ? counted.value() : -1;
}

// A session token and the id of the user it signs in.
using StoredSession = std::pair<const char*, int>;

inline std::filesystem::path disk_workspace(const std::string& stem, std::string_view rows,
                                            const std::vector<StoredSession>& sessions) {
  const auto folder = temp_folder(stem);
  auto conn = db::open_connection((folder / "crm.db").string());
  EXPECT_TRUE(conn.ok());
  auto& c = *conn.value();
  EXPECT_TRUE(db::execute_batch(c, db::workspace_schema()).ok());
  migrate_with_outbox(c);
  EXPECT_TRUE(db::execute_batch(c, rows).ok());
  for (const auto& [token, user] : sessions)
    EXPECT_TRUE(db::execute_sql(c, "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, ?3)",
                                {db::token_digest(token), user, "2026-12-01T00:00:00Z"})
                    .ok());
  return folder;
}

// Links the workspace in `folder` to a centre answering at `base_url` with its
// AI switched on, the director (user 1) holding a centre key of their own.
// Written before the engine starts, which reads the link when it opens.
inline std::filesystem::path linked_to_centre(std::filesystem::path folder, const std::string& base_url) {
  auto conn = db::open_connection((folder / "crm.db").string());
  EXPECT_TRUE(conn.ok());
  const db::Json link = {
      {"origin", base_url}, {"host", "127.0.0.1"}, {"base", base_url + "/api/v1"}, {"name", "Bright Future"}};
  for (const auto& [key, value] : {std::pair<const char*, db::Json>{"workspace_mode", "centre"},
                                   {"centre", link},
                                   {"centre_features", db::Json{{"ai", true}}}})
    EXPECT_TRUE(
        db::execute_sql(*conn.value(), "INSERT INTO settings (key, value_json) VALUES (?1, ?2)", {key, value.dump()})
            .ok());
  EXPECT_TRUE(db::execute_sql(*conn.value(),
                              "INSERT INTO centre_keys (user_id, key, created_at) VALUES (1, 'key-boss', ?1)",
                              {"2026-12-01T00:00:00Z"})
                  .ok());
  return folder;
}

}  // namespace test
