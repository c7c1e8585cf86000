// Fresh workspaces as the program and its tests open them, and the checks every test uses.
#pragma once

#include <gtest/gtest.h>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"

namespace test {

// An in-memory workspace with the schema text run, as every open begins.
inline std::unique_ptr<db::Connection> memory_with_schema() {
  auto conn = db::open_memory();
  EXPECT_TRUE(conn.ok());
  auto schema = db::execute_batch(*conn.value(), db::workspace_schema());
  EXPECT_TRUE(schema.ok()) << schema.error().text();
  return std::move(conn).value();
}

// A fresh in-memory workspace with the schema and db's migrations applied,
// without the centre sync's outbox: for the test programs that run no sync.
inline std::unique_ptr<db::Connection> fresh_workspace_without_outbox() {
  auto conn = memory_with_schema();
  auto migrated = db::migrate_schema(*conn);
  EXPECT_TRUE(migrated.ok()) << migrated.error().text();
  return conn;
}

// Runs `work` on an App that holds `conn` until it returns, for the
// operations that take the database lock themselves (a slice at a time);
// `conn` is back in the caller's hands afterwards.
template <class Work>
auto on_app(std::unique_ptr<db::Connection>& conn, Work&& work) {
  db::App app("", std::move(conn));
  auto result = work(app);
  conn = std::move(*app.db.lock());
  return result;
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
