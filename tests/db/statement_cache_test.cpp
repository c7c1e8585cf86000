// Statements are kept between calls: a kept statement must never carry a
// value, an open read or a stale column list into the next call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"
#include "support/temp_folder.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;
using test::must;

struct KeptStatements : ::testing::Test {
  std::unique_ptr<db::Connection> conn = must(db::open_memory());

  KeptStatements() {
    must(db::execute_batch(*conn,
                           "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER);"
                           "INSERT INTO t (name, n) VALUES ('a', 1), ('b', 2), ('c', 3);"));
  }
};

TEST_F(KeptStatements, EachCallSeesOnlyItsOwnValues) {
  constexpr std::string_view kByName = "SELECT n FROM t WHERE name = ?1";
  const struct {
    const char* name;
    Json expect;
  } cases[] = {{"a", 1}, {"c", 3}, {"missing", nullptr}, {"b", 2}, {"a", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(must(db::query_value(*conn, kByName, {c.name})), c.expect);
  }
}

TEST_F(KeptStatements, ARunInsideARunOfTheSameTextGetsItsOwnStatement) {
  constexpr std::string_view kAll = "SELECT id FROM t WHERE id >= ?1 ORDER BY id";
  std::vector<std::pair<std::int64_t, std::size_t>> seen;
  must(db::for_each_row(*conn, kAll, {1}, [&](const db::RowView& row) {
    const std::int64_t id = row.integer(0).value_or(0);
    seen.emplace_back(id, must(db::query_json(*conn, kAll, {id})).size());
  }));
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::size_t>>{{1, 3}, {2, 2}, {3, 1}}));
}

// Statements are found by their text's address first: a text built at the
// address of another one, before and after the cache let statements go, is
// run as itself.
TEST_F(KeptStatements, ATextWrittenWhereAnotherLayRunsAsItself) {
  const std::string by_name = "SELECT name FROM t WHERE n = ?1";
  const std::string by_id = "SELECT id   FROM t WHERE n = ?1";
  std::string text = by_name;
  const char* address = text.data();
  const auto swap_in = [&](const std::string& other) {
    text.replace(0, text.size(), other);
    ASSERT_EQ(text.data(), address);
  };
  // Each text twice: its statement is prepared, then found again.
  const auto runs_as = [&](std::int64_t n, const Json& expect) {
    EXPECT_EQ(must(db::query_value(*conn, text, {n})), expect);
    EXPECT_EQ(must(db::query_value(*conn, text, {n})), expect);
  };
  runs_as(2, "b");
  swap_in(by_id);
  runs_as(2, 2);
  swap_in(by_name);
  runs_as(2, "b");
  // More texts than the cache keeps: the ones above are let go.
  for (int i = 0; i < 300; ++i) must(db::query_value(*conn, "SELECT " + std::to_string(i) + " + n FROM t LIMIT 1"));
  swap_in(by_id);
  runs_as(3, 3);
  swap_in(by_name);
  runs_as(3, "c");
}

TEST_F(KeptStatements, AFailedRunLeavesTheStatementUsable) {
  constexpr std::string_view kInsert = "INSERT INTO t (id, name) VALUES (?1, ?2)";
  EXPECT_EQ(test::error_of(db::execute_sql(*conn, kInsert, {1, "again"})), "error: UNIQUE constraint failed: t.id");
  EXPECT_EQ(must(db::execute_sql(*conn, kInsert, {4, "d"})), 1);
  EXPECT_EQ(must(db::query_i64(*conn, "SELECT COUNT(*) FROM t")), 4);
}

TEST_F(KeptStatements, InsertAndUpdateSeeAColumnAddedSinceTheirLastRow) {
  must(db::insert_row(*conn, "t", Json{{"name", "before"}, {"colour", "red"}}));
  must(db::add_column_if_missing(*conn, "t", "colour", "TEXT"));
  const std::int64_t id = must(db::insert_row(*conn, "t", Json{{"name", "after"}, {"colour", "blue"}}));
  EXPECT_EQ(must(db::query_value(*conn, "SELECT colour FROM t WHERE id = ?1", {id})), "blue");
  must(db::update_row(*conn, "t", id, Json{{"colour", "green"}}));
  EXPECT_EQ(must(db::query_value(*conn, "SELECT colour FROM t WHERE id = ?1", {id})), "green");
  EXPECT_EQ(must(db::query_i64(*conn, "SELECT COUNT(*) FROM t WHERE colour IS NULL")), 4);
}

// A kept statement keeps the members its rows give, and SQLite prepares it
// again when the schema changes: a column added or renamed since its last
// run is in its very next rows, as values and as text, and a kept statement
// whose columns two keys share still gives the later column.
TEST_F(KeptStatements, RowsHaveTheColumnsOfTheSchemaTheyAreReadUnder) {
  constexpr std::string_view kAll = "SELECT t.*, 'x' AS n FROM t WHERE id = ?1";
  const auto read = [&] {
    std::string text;
    must(db::append_query_json(*conn, kAll, {1}, text));
    const Json rows = must(db::query_json(*conn, kAll, {1}));
    EXPECT_EQ(text, rows.dump());
    return rows;
  };
  EXPECT_EQ(read(), Json::parse(R"([{"id":1,"n":"x","name":"a"}])"));
  EXPECT_EQ(read(), Json::parse(R"([{"id":1,"n":"x","name":"a"}])"));
  must(db::execute_batch(*conn, "ALTER TABLE t ADD COLUMN colour_json TEXT DEFAULT '[1]'"));
  EXPECT_EQ(read(), Json::parse(R"([{"colour":[1],"id":1,"n":"x","name":"a"}])"));
  must(db::execute_batch(*conn, "ALTER TABLE t RENAME COLUMN name TO title"));
  EXPECT_EQ(read(), Json::parse(R"([{"colour":[1],"id":1,"n":"x","title":"a"}])"));
  EXPECT_EQ(read(), Json::parse(R"([{"colour":[1],"id":1,"n":"x","title":"a"}])"));
}

// A statement read only up to its first row and kept un-reset would hold the
// file's read lock, and another connection could never write.
TEST(KeptStatementsOnAFile, ReadsLeaveNoLockBehind) {
  const test::TempFolder folder("crm-kept");
  const std::string path = (folder.path() / "crm.db").string();
  {
    auto reader = must(db::open_connection(path));
    must(db::execute_batch(*reader, "CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (2), (3);"));
    auto writer = must(db::open_connection(path));
    const struct {
      const char* name;
      std::function<void()> read;
    } reads[] = {
        {"query_value", [&] { must(db::query_value(*reader, "SELECT id FROM t ORDER BY id")); }},
        {"query_opt", [&] { must(db::query_opt(*reader, "SELECT id FROM t ORDER BY id")); }},
        {"query_i64", [&] { must(db::query_i64(*reader, "SELECT id FROM t ORDER BY id DESC")); }},
    };
    std::int64_t next = 10;
    for (const auto& r : reads) {
      SCOPED_TRACE(r.name);
      r.read();
      EXPECT_EQ(test::error_of(db::execute_sql(*writer, "INSERT INTO t VALUES (?1)", {next++})), "(no error)");
    }
  }
}

// The schema's version is read through a kept statement before every row a
// table's columns write, and the columns are read again when it moved: a
// column another connection added since is written by the very next row, and
// the read leaves no lock behind either.
TEST(KeptStatementsOnAFile, RowsSeeAColumnAnotherConnectionAdded) {
  const auto folder = std::filesystem::temp_directory_path() / ("crm-kept-schema-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "crm.db").string();
  {
    auto desk = must(db::open_connection(path));
    must(db::execute_batch(*desk, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
    must(db::insert_row(*desk, "t", Json{{"name", "before"}, {"colour", "red"}}));
    auto other = must(db::open_connection(path));
    must(db::execute_batch(*other, "ALTER TABLE t ADD COLUMN colour TEXT"));
    const std::int64_t id = must(db::insert_row(*desk, "t", Json{{"name", "after"}, {"colour", "blue"}}));
    EXPECT_EQ(must(db::query_value(*other, "SELECT colour FROM t WHERE id = ?1", {id})), "blue");
    EXPECT_EQ(test::error_of(db::execute_batch(*other, "ALTER TABLE t ADD COLUMN size INTEGER")), "(no error)");
    must(db::update_row(*desk, "t", id, Json{{"size", 3}}));
    EXPECT_EQ(must(db::query_i64(*other, "SELECT size FROM t WHERE id = ?1", {id})), 3);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
