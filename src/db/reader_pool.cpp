#include "db/reader_pool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "db/page_cache.hpp"
#include "db/statement_cache.hpp"

namespace db {
namespace {

// Ends whatever read the reader has open: a pinned snapshot's transaction, or
// a statement a failed read left stepping. True when it is outside every
// transaction afterwards. The ROLLBACK is a kept statement (every lead opened
// ends a read); run through sqlite3_exec it was parsed every time.
bool end_read(Connection& reader) {
  sqlite3* handle = reader.handle();
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(handle, nullptr); stmt; stmt = sqlite3_next_stmt(handle, stmt))
    if (sqlite3_stmt_busy(stmt)) sqlite3_reset(stmt);
  if (!sqlite3_get_autocommit(handle) && !execute_sql(reader, "ROLLBACK").ok())
    sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  return sqlite3_get_autocommit(handle) != 0;
}

std::size_t status_bytes(Connection& reader, int what) {
  int current = 0;
  int highest = 0;
  if (sqlite3_db_status(reader.handle(), what, &current, &highest, 0) != SQLITE_OK) return 0;
  return static_cast<std::size_t>(std::max(current, 0));
}

// Measuring the statements walks every one of them, which cost a twentieth of
// the opening of a typical lead; their bytes hardly move while no statement
// is added or dropped, so they are measured again only then.
std::size_t statement_bytes(Connection& reader) {
  StatementCache& statements = reader.statements();
  if (const auto known = statements.measured_bytes()) return *known;
  const std::size_t bytes = status_bytes(reader, SQLITE_DBSTATUS_STMT_USED);
  statements.remember_bytes(bytes);
  return bytes;
}

// The bytes SQLite holds for a reader's pages and prepared statements.
std::size_t own_bytes(Connection& reader) {
  return status_bytes(reader, SQLITE_DBSTATUS_CACHE_USED) + statement_bytes(reader);
}

std::size_t schema_bytes(Connection& reader) { return status_bytes(reader, SQLITE_DBSTATUS_SCHEMA_USED); }

}  // namespace

// A new connection parses the whole schema at its first statement. Done when
// the reader is opened, before the caller takes the database lock, a pinned
// snapshot only begins its reads under the lock: parsing it for two dozen
// readers under the lock held every window's poll up.
Result<std::unique_ptr<Connection>> open_warm_reader(const std::string& path) {
  auto reader = CRM_TRY(open_read_only(path));
  CRM_TRY(set_busy_timeout(*reader, 5000));
  CRM_TRY(execute_batch(*reader, "SELECT 1 FROM sqlite_schema LIMIT 1"));
  return reader;
}

Result<std::unique_ptr<Connection>> ReaderPool::take() { return take(m_page_cache_kib); }

// The size is set on every take: a reader may come back from a use that
// wanted another one, and setting it is one cheap statement.
Result<std::unique_ptr<Connection>> ReaderPool::take(int page_cache_kib) {
  std::unique_ptr<Connection> reader;
  {
    MutexLock hold(m_mutex);
    if (!m_kept.empty()) {
      reader = std::move(m_kept.back().reader);
      m_kept.pop_back();
    }
  }
  if (!reader) reader = CRM_TRY(open_warm_reader(m_path));
  CRM_TRY(set_page_cache(*reader, page_cache_kib > 0 ? page_cache_kib : kDefaultPageCacheKiB));
  return reader;
}

// Every reader of the workspace holds the same schema, and measuring it walks
// each of its tables and triggers: done for every reader given back, that cost
// a tenth of the opening of a busy lead. So it is measured once, and each
// reader's own bytes when it comes back.
std::size_t ReaderPool::bytes_of(Connection& reader) {
  if (!m_schema_bytes) m_schema_bytes = schema_bytes(reader);
  return own_bytes(reader) + *m_schema_bytes;
}

void ReaderPool::give_back(std::unique_ptr<Connection> reader) {
  if (!reader || !end_read(*reader)) return;
  std::unique_ptr<Connection> closed;  // closed after the pool's mutex is let go
  MutexLock hold(m_mutex);
  if (m_kept.size() >= kMostKept) {
    closed = std::move(reader);
    return;
  }
  std::size_t bytes = bytes_of(*reader);
  std::size_t total = bytes;
  for (const Kept& k : m_kept) total += k.bytes;
  if (total > kMostBytes) {
    sqlite3_db_release_memory(reader->handle());
    bytes = bytes_of(*reader);
  }
  m_kept.push_back({std::move(reader), std::chrono::steady_clock::now(), bytes});
}

void ReaderPool::close_idle(std::chrono::steady_clock::duration idle, std::chrono::steady_clock::time_point now) {
  std::vector<Kept> closed;
  MutexLock hold(m_mutex);
  const auto oldest_kept = now - idle;
  // Given back in order, so the idle ones are at the front.
  const auto first_kept =
      std::find_if(m_kept.begin(), m_kept.end(), [oldest_kept](const Kept& k) { return k.since > oldest_kept; });
  closed.insert(closed.end(), std::make_move_iterator(m_kept.begin()), std::make_move_iterator(first_kept));
  m_kept.erase(m_kept.begin(), first_kept);
}

std::size_t ReaderPool::kept() {
  MutexLock hold(m_mutex);
  return m_kept.size();
}

std::size_t ReaderPool::kept_bytes() {
  MutexLock hold(m_mutex);
  std::size_t total = 0;
  for (const Kept& k : m_kept) total += k.bytes;
  return total;
}

}  // namespace db
