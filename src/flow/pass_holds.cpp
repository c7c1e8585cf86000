// The job runner's transactions, ended and begun again between two pieces of
// work once one has held the database lock for its share.
#include "db/app.hpp"
#include "flow/messages.hpp"

namespace flow {

PassHolds::PassHolds(db::Connection& conn, const LockBreak& pause, std::vector<db::Json>& replies,
                     std::chrono::milliseconds share)
    : m_conn(&conn), m_pause(pause), m_replies(replies), m_share(share) {
  begin();
}

void PassHolds::begin() {
  m_since = std::chrono::steady_clock::now();
  auto transaction = db::Transaction::begin(*m_conn);
  if (transaction.ok()) m_transaction.emplace(std::move(transaction).value());
}

db::Result<void> PassHolds::commit() {
  if (!m_transaction) return {};
  auto committed = m_transaction->commit();
  m_transaction.reset();
  if (!committed.ok()) {
    m_replies.resize(m_replies_kept);
    return committed;
  }
  m_replies_kept = m_replies.size();
  return {};
}

bool PassHolds::share_over() const {
  if (!m_pause || !m_transaction || m_transaction->is_savepoint()) return false;
  return std::chrono::steady_clock::now() - m_since >= m_share;
}

db::Result<bool> PassHolds::share_done() {
  if (!share_over()) return false;
  CRM_TRY(commit());
  m_conn = m_pause();
  if (!m_conn) return db::poisoned_lock();
  begin();
  return true;
}

db::Result<void> PassHolds::end() { return commit(); }

}  // namespace flow
