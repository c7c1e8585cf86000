// The person a thread acts for, as SQL sees it through crm_acting_user(), and
// the outbox authors it gives, while the workspace stays writable by any
// SQLite client that knows nothing of the function.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "db/acting_user.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "support/process.hpp"
#include "support/workspace.hpp"
#include "sync/sync.hpp"

namespace {

using db::Json;

Json acting_in_sql(db::Connection& conn) { return test::must(db::query_value(conn, "SELECT crm_acting_user()")); }

TEST(ActingUser, HoldsForItsScopeOnItsThreadOnly) {
  auto conn = test::must(db::open_memory());
  EXPECT_TRUE(acting_in_sql(*conn).is_null());
  {
    const db::ActingUser outer(5);
    EXPECT_EQ(acting_in_sql(*conn), 5);
    {
      const db::ActingUser nobody(std::nullopt);  // work for nobody inside a person's operation
      EXPECT_TRUE(acting_in_sql(*conn).is_null());
    }
    EXPECT_EQ(acting_in_sql(*conn), 5);
    Json seen_elsewhere = 0;
    std::thread background([&] { seen_elsewhere = acting_in_sql(*conn); });
    background.join();
    EXPECT_TRUE(seen_elsewhere.is_null());  // the same connection, taken by another thread
  }
  EXPECT_EQ(db::acting_user(), std::nullopt);
  EXPECT_TRUE(acting_in_sql(*conn).is_null());
}

TEST(ActingUser, EndsWhenAnExceptionLeavesTheScope) {
  try {
    const db::ActingUser acting(9);
    throw std::runtime_error("handler broke");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(db::acting_user(), std::nullopt);
}

// The program's connection stamps the person; a plain SQLite client (a tool, a
// script) writes to the same tables without the function, and its changes
// are queued with no author.
TEST(ActingUser, APlainSqliteClientStillWritesToTheWorkspace) {
  const auto folder = test::temp_folder("crm-acting-user");
  const std::string path = (folder / "crm.db").string();
  auto conn = test::must(db::open_connection(path));
  test::must(db::execute_batch(*conn, db::workspace_schema()));
  test::must(db::migrate_schema(*conn, &crm_sync::install));
  test::must(db::execute_batch(*conn, R"sql(
    UPDATE sync_control SET active = 1 WHERE id = 1;
    INSERT INTO stages (id, key, name, position) VALUES (1, 'new', 'New', 10);
    INSERT INTO leads (id, full_name, phone, stage_id, created_at, updated_at, stage_changed_at)
      VALUES (1, 'Malika', '+998901112233', 1, 'x', 'x', 'x'), (2, 'Jasur', '+998901112244', 1, 'x', 'x', 'x');
    DELETE FROM sync_outbox;)sql"));
  {
    const db::ActingUser acting(4);
    test::must(db::execute_sql(*conn, "UPDATE leads SET note = 'by a person' WHERE id = 1"));
  }
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(plain, "UPDATE leads SET note = 'by a tool' WHERE id = 2", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(plain);
  sqlite3_close_v2(plain);
  EXPECT_EQ(test::must(db::query_json(*conn, "SELECT row_id, author_id FROM sync_outbox ORDER BY row_id")),
            Json::parse(R"([{"row_id":1,"author_id":4},{"row_id":2,"author_id":null}])"));
  conn.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
