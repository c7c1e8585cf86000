// A workspace in a folder of its own, opened as the program opens it (the
// log in WAL mode, the schema and migrations, then the test's rows), on
// 11 December: the overview reads it beside the lock as it reads a real desk.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/support.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "support/process.hpp"
#include "support/workspace_with_outbox.hpp"

namespace test {

struct OverviewDesk {
  FixedClock clock{"2026-12-11T10:00:00Z"};
  std::filesystem::path folder;
  std::unique_ptr<db::App> app;

  OverviewDesk(const std::string& stem, std::string_view rows) : folder(temp_folder(stem)) {
    auto conn = must(db::open_connection((folder / "crm.db").string()));
    must(db::execute_batch(*conn, "PRAGMA journal_mode = WAL"));
    must(db::execute_batch(*conn, db::workspace_schema()));
    migrate_with_outbox(*conn);
    must(db::execute_batch(*conn, rows));
    app = std::make_unique<db::App>(folder.string(), std::move(conn));
  }
  ~OverviewDesk() {
    app.reset();
    std::filesystem::remove_all(folder);
  }
  OverviewDesk(const OverviewDesk&) = delete;
  OverviewDesk& operator=(const OverviewDesk&) = delete;
};

}  // namespace test
