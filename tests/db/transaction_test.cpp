// A write of several statements lands whole or not at all, on its own and
// nested inside a larger one.
#include "db/transaction.hpp"

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "support/workspace.hpp"

namespace {

// Gives each test its own in-memory database with one table, whose rows show which writes lasted.
struct TransactionTest : ::testing::Test {
  std::unique_ptr<db::Connection> conn = test::must(db::open_memory());

  TransactionTest() { test::must(db::execute_batch(*conn, "CREATE TABLE t (x INTEGER NOT NULL)")); }

  void put(std::int64_t x) { test::must(db::execute_sql(*conn, "INSERT INTO t (x) VALUES (?1)", {x})); }
  std::string values() {
    // group_concat over no rows gives NULL, which COALESCE turns into empty text, so an emptied
    // table can be compared like any other.
    const auto text = test::must(db::query_text(*conn, "SELECT COALESCE(group_concat(x), '') FROM t"));
    return text.value_or("?");
  }
  // Writes its row before failing, so that there is something to undo.
  db::Result<void> insert_then_fail(std::int64_t x) {
    put(x);
    return db::invalid("stop");
  }
};

TEST_F(TransactionTest, CommitKeepsAndDestructionUndoes) {
  {
    auto kept = test::must(db::Transaction::begin(*conn));
    EXPECT_FALSE(kept.is_savepoint());
    put(1);
    test::must(kept.commit());
  }
  {
    // Never committed: its destructor at the closing brace undoes the 2.
    auto dropped = test::must(db::Transaction::begin(*conn));
    put(2);
  }
  EXPECT_EQ(values(), "1");
  // The connection is back in autocommit: a new transaction can begin.
  EXPECT_TRUE(db::Transaction::begin(*conn).ok());
}

TEST_F(TransactionTest, InsideATransactionItIsASavepoint) {
  auto outer = test::must(db::Transaction::begin(*conn));
  put(1);
  {
    // This savepoint ends without a commit, so the 2 goes while the outer transaction and its 1
    // stay. The next one commits its 3, which leaves 1,3.
    auto inner = test::must(db::Transaction::begin(*conn));
    EXPECT_TRUE(inner.is_savepoint());
    put(2);
  }
  {
    auto inner = test::must(db::Transaction::begin(*conn));
    put(3);
    test::must(inner.commit());
  }
  EXPECT_EQ(values(), "1,3");
  test::must(outer.commit());
  EXPECT_EQ(values(), "1,3");
}

TEST_F(TransactionTest, AnOuterRollbackUndoesACommittedSavepoint) {
  {
    auto outer = test::must(db::Transaction::begin(*conn));
    // Declared after outer, so destroyed before it. Its commit only hands the row to the outer
    // transaction, whose rollback then takes the 1 away.
    auto inner = test::must(db::Transaction::begin(*conn));
    put(1);
    test::must(inner.commit());
  }
  EXPECT_EQ(values(), "");
}

TEST_F(TransactionTest, InTransactionGivesBackTheFailureAndWritesNothing) {
  put(1);
  // The body's failed result makes in_transaction undo the 2 and hand the same error back. The
  // body below succeeds, so its 3 is committed and its value 7 comes through.
  const auto failed = db::in_transaction(*conn, [&] { return insert_then_fail(2); });
  EXPECT_EQ(test::error_of(failed), "invalid: stop");
  const auto value = db::in_transaction(*conn, [&]() -> db::Result<int> {
    put(3);
    return 7;
  });
  EXPECT_EQ(test::must(value), 7);
  EXPECT_EQ(values(), "1,3");
}

TEST_F(TransactionTest, AFailedCommitLeavesNoTransactionOpen) {
  // A deferred foreign key is checked at COMMIT, so the commit itself fails.
  test::must(db::execute_batch(*conn, R"sql(
    PRAGMA foreign_keys = ON;
    CREATE TABLE parent (id INTEGER PRIMARY KEY);
    CREATE TABLE child (parent_id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);)sql"));
  auto transaction = test::must(db::Transaction::begin(*conn));
  test::must(db::execute_sql(*conn, "INSERT INTO child (parent_id) VALUES (5)"));
  // SQLite keeps a transaction open when a deferred key fails its COMMIT, so commit() has to roll
  // back as well; the count of 0 on this same connection shows that the row is gone.
  EXPECT_EQ(test::error_of(transaction.commit()), "error: FOREIGN KEY constraint failed");
  EXPECT_EQ(test::must(db::query_i64(*conn, "SELECT COUNT(*) FROM child")), 0);
  EXPECT_TRUE(db::Transaction::begin(*conn).ok());
}

}  // namespace
