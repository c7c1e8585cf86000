// A fresh in-memory workspace with the schema and the migrations applied.
#pragma once

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/schema.hpp"
#include "sync/sync.hpp"

namespace test {

inline std::unique_ptr<db::Connection> fresh_workspace() {
  auto conn = db::open_memory();
  EXPECT_TRUE(conn.ok());
  auto schema = db::execute_batch(*conn.value(), db::workspace_schema());
  EXPECT_TRUE(schema.ok()) << schema.error().text();
  auto migrated = db::migrate_schema(*conn.value(), &crm_sync::install);
  EXPECT_TRUE(migrated.ok()) << migrated.error().text();
  return std::move(conn).value();
}

template <class T>
T must(db::Result<T> result) {
  EXPECT_TRUE(result.ok()) << result.error().text();
  return std::move(result).value();
}

inline void must(db::Result<void> result) { EXPECT_TRUE(result.ok()) << result.error().text(); }

template <class T>
std::string error_of(const db::Result<T>& result) {
  return result.ok() ? std::string("(no error)") : result.error().text();
}

}  // namespace test
