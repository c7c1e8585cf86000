// Writes of several statements that must land whole or not at all.
//
// A Transaction opened on a connection in autocommit mode is a BEGIN IMMEDIATE
// transaction: it takes the write lock at once, so a later statement never fails
// for want of it. Opened inside a transaction that is already running, it is a
// SAVEPOINT of that transaction instead, so a routine that needs to be whole can
// be called both on its own and from a larger write. Either form rolls back when
// it is destroyed without commit().
//
// The caller holds the App's database lock for the whole life of the object.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "db/result.hpp"

namespace db {

class Connection;

class [[nodiscard]] Transaction {
 public:
  // Opens the transaction (or the savepoint). Errors: "error: " and the
  // database's message, for instance when another connection holds the write lock.
  static Result<Transaction> begin(Connection& conn);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back unless commit() succeeded.
  ~Transaction();

  // Makes the writes permanent (or, for a savepoint, part of the enclosing
  // transaction). A failed COMMIT rolls the transaction back so the connection
  // is never left inside an open one. Errors: "error: " and the database's message.
  Result<void> commit();

  bool is_savepoint() const { return !m_savepoint.empty(); }

 private:
  Transaction(Connection& conn, std::string savepoint);
  void roll_back() noexcept;

  Connection* m_conn;       // null once committed, rolled back or moved from
  std::string m_savepoint;  // empty for a BEGIN IMMEDIATE transaction
  // The savepoint's rollback, written as it opens: the rollback allocates
  // nothing, so it runs even while a failed allocation unwinds.
  std::string m_roll_back;
};

// Whether a transaction is open on the connection (it is not in autocommit mode).
bool in_open_transaction(Connection& conn);

// Runs `work` (a callable giving a Result) inside a Transaction and commits when
// it succeeds; any failure leaves the database as it was and is given back.
template <class Work>
auto in_transaction(Connection& conn, Work&& work) -> std::invoke_result_t<Work> {
  auto transaction = Transaction::begin(conn);
  if (!transaction.ok()) return std::move(transaction).error();
  auto result = std::forward<Work>(work)();
  if (!result.ok()) return result;
  if (auto committed = transaction.value().commit(); !committed.ok()) return std::move(committed).error();
  return result;
}

}  // namespace db
