// Fresh workspaces with the centre sync's outbox, as the program opens them:
// for the test programs that link the sync.
#pragma once

#include "support/workspace.hpp"
#include "sync/sync.hpp"

namespace test {

// What the program does to every workspace it opens after the schema: db's
// migrations, then the centre sync's outbox tables and triggers.
inline void migrate_with_outbox(db::Connection& conn, db::FillMode mode = db::FillMode::at_once) {
  auto migrated = db::migrate_schema(conn, mode);
  EXPECT_TRUE(migrated.ok()) << migrated.error().text();
  auto installed = crm_sync::install(conn);
  EXPECT_TRUE(installed.ok()) << installed.error().text();
}

// A fresh in-memory workspace as the program opens one.
inline std::unique_ptr<db::Connection> fresh_workspace() {
  auto conn = memory_with_schema();
  migrate_with_outbox(*conn);
  return conn;
}

}  // namespace test
