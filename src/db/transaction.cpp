#include "db/transaction.hpp"

#include <sqlite3.h>

#include <atomic>

#include "db/connection.hpp"
#include "db/failed_allocation.hpp"
#include "db/rows.hpp"

namespace db {
namespace {

// Savepoint names only need to differ between the savepoints open at one time;
// a counter keeps them distinct without tracking the nesting.
std::string next_savepoint_name() {
  static std::atomic<std::uint64_t> counter{0};
  return "crm_sp_" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

bool in_open_transaction(Connection& conn) { return sqlite3_get_autocommit(conn.handle()) == 0; }

Result<Transaction> Transaction::begin(Connection& conn) {
  if (sqlite3_get_autocommit(conn.handle()) != 0) {
    CRM_TRY(execute_kept(conn, "BEGIN IMMEDIATE"));
    return Transaction(conn, {});
  }
  std::string name = next_savepoint_name();
  CRM_TRY(execute_batch(conn, "SAVEPOINT " + name));
  return Transaction(conn, std::move(name));
}

Transaction::Transaction(Connection& conn, std::string savepoint) : m_conn(&conn), m_savepoint(std::move(savepoint)) {
  if (is_savepoint()) m_roll_back = "ROLLBACK TO " + m_savepoint + "; RELEASE " + m_savepoint;
}

Transaction::Transaction(Transaction&& other) noexcept
    : m_conn(std::exchange(other.m_conn, nullptr)),
      m_savepoint(std::move(other.m_savepoint)),
      m_roll_back(std::move(other.m_roll_back)) {}

Transaction::~Transaction() { roll_back(); }

Result<void> Transaction::commit() {
  if (!m_conn) return app_error(ErrorCode::error, "The transaction is already closed.");
  // A savepoint's name is new each time, so its release is not kept prepared.
  auto committed = is_savepoint() ? execute_batch(*m_conn, "RELEASE " + m_savepoint) : execute_kept(*m_conn, "COMMIT");
  if (!committed.ok()) {
    roll_back();
    return committed;
  }
  m_conn = nullptr;
  return {};
}

// The failure worth reporting is the one that made the caller give up, not a
// failed rollback, so the rollback's own result is dropped.
void Transaction::roll_back() noexcept {
  if (!m_conn) return;
  Connection& conn = *std::exchange(m_conn, nullptr);
  // SQLite may already have rolled back by itself (a full disk, an interrupt);
  // only an open transaction is closed.
  if (!is_savepoint()) {
    (void)roll_back_open_transaction(conn);
    return;
  }
  if (sqlite3_get_autocommit(conn.handle()) == 0)
    (void)sqlite3_exec(conn.handle(), m_roll_back.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace db
