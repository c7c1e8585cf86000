#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "db/app.hpp"
#include "lib/tick.hpp"
#include "support/disk_workspace.hpp"
#include "support/workspace.hpp"

namespace {

TEST(Tick, RunsAPassUntilTheLockIsPoisoned) {
  db::App app("", test::fresh_workspace());
  EXPECT_TRUE(lib::tick_once(app));
  try {
    auto held = app.db.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(app.db.poisoned());
  EXPECT_FALSE(lib::tick_once(app));
}

// A workspace file with the program's schema, its connection behind the lock
// leaving checkpoints to the upkeep, as the tick worker sets it up.
struct UpkeptWorkspace {
  UpkeptWorkspace()
      : folder(test::disk_workspace("crm-upkeep", "", {})),
        app(folder.string(), test::must(db::open_connection((folder / "crm.db").string()))),
        upkeep(test::must(db::open_checkpointer(app))) {
    db::leave_checkpoints_to_checkpointer(**app.db.lock());
  }
  ~UpkeptWorkspace() { std::filesystem::remove_all(folder); }

  void write(const std::string& sql) { test::must(db::execute_batch(**app.db.lock(), sql)); }
  std::int64_t number(const std::string& sql) { return test::must(db::query_i64(**app.db.lock(), sql)); }
  std::uintmax_t log_size() const { return std::filesystem::file_size(folder / "crm.db-wal"); }

  const std::filesystem::path folder;
  db::App app;
  lib::Upkeep upkeep;
};

// A long run of writes grows the log far beyond the file's own size; the log
// keeps that size while writes go on, and once a round finds no write since
// the one before, everything is in the file and the log file is empty.
TEST(Upkeep, EmptiesTheLogOnceWritingHasGoneQuiet) {
  UpkeptWorkspace desk;
  desk.upkeep.run();
  desk.write("CREATE TABLE bulk (x)");
  for (int i = 0; i < 40; ++i)
    desk.write(R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
      INSERT INTO bulk SELECT randomblob(2000) FROM n)sql");
  EXPECT_GT(desk.log_size(), 8'000'000u);

  desk.upkeep.run();  // written since the last round: a checkpoint only
  EXPECT_GT(desk.log_size(), 8'000'000u);
  desk.upkeep.run();
  EXPECT_EQ(desk.log_size(), 0u);
  EXPECT_EQ(desk.number("SELECT COUNT(*) FROM bulk"), 4000);

  // Idle rounds write nothing the workspace's connection would see (it would
  // drop its page cache each time).
  const std::int64_t seen = desk.number("PRAGMA data_version");
  for (int round = 0; round < 3; ++round) desk.upkeep.run();
  EXPECT_EQ(desk.number("PRAGMA data_version"), seen);

  // The log grows again from nothing with the next write.
  desk.write("INSERT INTO bulk VALUES (1)");
  EXPECT_GT(desk.log_size(), 0u);
  EXPECT_LT(desk.log_size(), 100'000u);
}

}  // namespace
