/*
 * Checks the version number a workspace keeps in SQLite's user_version: a file with a later number
 * is refused, while a missing, older or current one opens. The fixture writes files with a chosen
 * version into a temporary folder, emptied before each test and removed after it. The last test
 * works in memory and follows the number through a migration.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "db/connection.hpp"
#include "db/schema.hpp"
#include "db/workspace_version.hpp"
#include "support/workspace.hpp"

namespace {

namespace fs = std::filesystem;

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct WorkspaceVersion : ::testing::Test {
  // The process id keeps test runs going on at the same time out of each other's folder.
  fs::path folder = fs::temp_directory_path() / ("crm-version-" + std::to_string(::getpid()));
  fs::path file = folder / "crm.db";

  void SetUp() override {
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  // The connection closes on return, so the file can then be read as plain bytes. IF NOT EXISTS
  // lets a test call this again on the same file.
  void write_workspace(std::int64_t version) {
    auto conn = test::must(db::open_connection(file.string()));
    test::must(db::execute_batch(
        *conn, "CREATE TABLE IF NOT EXISTS later_things (x); PRAGMA user_version = " + std::to_string(version)));
  }
};

TEST_F(WorkspaceVersion, ALaterProgramsWorkspaceIsRefusedAndLeftAsItWas) {
  write_workspace(db::kWorkspaceVersion + 1);
  const std::string before = bytes_of(file);
  EXPECT_EQ(test::error_of(db::refuse_newer_workspace(file.string())),
            "error: This workspace was saved by a newer version of Corvantis CRM. Update the program to open it.");
  EXPECT_EQ(bytes_of(file), before);
}

TEST_F(WorkspaceVersion, ThisProgramsOlderOnesAndNewOnesOpen) {
  EXPECT_TRUE(db::refuse_newer_workspace(file.string()).ok());  // not there yet
  write_workspace(0);
  EXPECT_TRUE(db::refuse_newer_workspace(file.string()).ok());
  write_workspace(db::kWorkspaceVersion);
  EXPECT_TRUE(db::refuse_newer_workspace(file.string()).ok());
}

TEST_F(WorkspaceVersion, BringingAWorkspaceUpToDateRecordsTheVersion) {
  auto conn = test::must(db::open_memory());
  test::must(db::execute_batch(*conn, db::workspace_schema()));
  // The schema alone leaves the version at 0; migrate_schema is what records the current one.
  EXPECT_EQ(test::must(db::query_i64(*conn, "PRAGMA user_version")), 0);
  test::must(db::migrate_schema(*conn));
  EXPECT_EQ(test::must(db::query_i64(*conn, "PRAGMA user_version")), db::kWorkspaceVersion);
}

}  // namespace
