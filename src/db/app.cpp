#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "db/app.hpp"
#include "db/beside.hpp"
#include "db/connection.hpp"
#include "db/page_cache.hpp"
#include "db/reader_pool.hpp"

namespace db {
namespace {

std::string workspace_file(const std::string& folder) { return (std::filesystem::path(folder) / "crm.db").string(); }

}  // namespace

App::App(std::string folder_path, std::unique_ptr<Connection> conn)
    : folder(std::move(folder_path)),
      db(std::move(conn)),
      readers(std::make_unique<ReaderPool>(workspace_file(folder))),
      poll_readers(std::make_unique<ReaderPool>(workspace_file(folder), kPageCacheKiB)) {}

App::~App() = default;

AppError poisoned_lock() { return app_error(ErrorCode::error, "poisoned lock: another task failed inside"); }

Result<std::unique_ptr<Connection>> open_reader(const App& app) { return open_warm_reader(workspace_file(app.folder)); }

Result<std::unique_ptr<Connection>> open_checkpointer(const App& app) {
  return open_connection(workspace_file(app.folder));
}

void leave_checkpoints_to_checkpointer(Connection& conn) { sqlite3_wal_autocheckpoint(conn.handle(), 0); }

Result<LogCopy> copy_log_beside(Connection& checkpointer) {
  int in_log = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(checkpointer.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied);
  // Busy: another checkpoint is running, which does the same work.
  if (rc == SQLITE_BUSY) return LogCopy{in_log, in_log};
  if (rc != SQLITE_OK) return app_error(ErrorCode::error, sqlite3_errmsg(checkpointer.handle()));
  return LogCopy{in_log, std::max(0, in_log - copied)};
}

Result<bool> checkpoint_beside(Connection& checkpointer) {
  const LogCopy copy = CRM_TRY(copy_log_beside(checkpointer));
  return copy.frames > 0 && copy.left == 0;
}

Result<void> empty_log_beside(Connection& checkpointer) {
  // The checkpointer waits for nobody (its busy timeout is SQLite's default,
  // none): with a reader or a writer in the log this gives busy at once, and
  // the log is emptied at a later quiet moment.
  const int rc = sqlite3_wal_checkpoint_v2(checkpointer.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc == SQLITE_OK || rc == SQLITE_BUSY) return {};
  return app_error(ErrorCode::error, sqlite3_errmsg(checkpointer.handle()));
}

std::uintmax_t log_file_bytes(const App& app) {
  std::error_code missing;
  const auto bytes = std::filesystem::file_size(workspace_file(app.folder) + "-wal", missing);
  return missing ? 0 : bytes;
}

bool ShortLog::open_checkpointer_once() {
  if (m_checkpointer) return true;
  auto opened = open_checkpointer(m_app);
  if (!opened.ok()) {
    give_up(opened.error());
    return false;
  }
  m_checkpointer = std::move(opened).value();
  return true;
}

namespace {

// A log's file past this (twice the clock's upkeep's cap) after a copy that
// took the whole log is cut to nothing at once, beside the lock: only a
// reader of an older moment or a large write makes it that long, and a file
// left so long while writes go on never shrinks by itself. The cut holds
// SQLite's write lock, and a write of the clock's pass that came meanwhile
// waited 50 to 150 ms for it: with the cap itself the figures' build cut the
// file every few seconds, since its slices fill the file past the copies'
// pace by a slice or two.
constexpr std::uintmax_t kCutLogBytes = 128u << 20;

}  // namespace

bool ShortLog::copy_due(std::uintmax_t bytes, std::chrono::steady_clock::time_point now) const {
  const bool timed_due = bytes > kShortLogBytes && (!m_checkpointer || now - m_copied_at >= kShortLogEvery);
  // The log has outgrown its file since the last copy: it did not start again
  // from the top (a reader held it back, or the clock's copy was running and
  // this one gave way), or work that writes hundreds of megabytes a second
  // (the figures' build) filled the file between two timed copies. Left to
  // the timed copies alone, the log's file grew past a gigabyte during the
  // figures' build.
  const bool grown = bytes > kGrownLogBytes && bytes > m_copied_bytes;
  if (m_pace == Pace::timed) return timed_due || grown;
  return grown || (bytes > kNearCapBytes && timed_due);
}

void ShortLog::between_holds() {
  if (m_failed) return;
  const std::uintmax_t bytes = log_file_bytes(m_app);
  const auto now = std::chrono::steady_clock::now();
  if (!copy_due(bytes, now)) return;
  if (!open_checkpointer_once()) return;
  m_copied_at = now;
  m_copied_bytes = bytes;
  const auto copied = copy_log_beside(*m_checkpointer);
  if (!copied.ok()) return give_up(copied.error());
  const bool copied_all = copied.value().frames > 0 && copied.value().left == 0;
  if (!copied_all || bytes <= kCutLogBytes) return;
  // The cut waits for nobody: with a reader or a writer in the way it gives
  // up at once, and the next copy that takes the whole log tries again.
  if (auto emptied = empty_log_beside(*m_checkpointer); !emptied.ok()) return give_up(emptied.error());
  m_copied_bytes = log_file_bytes(m_app);
}

void ShortLog::after_large_write() {
  // A poll's read that began before the write committed ends within
  // milliseconds, and a writer of the desk holds SQLite's write lock for as
  // long; but the clock's upkeep may be copying the same long log beside the
  // lock (seconds on a busy disk), and no other checkpoint runs meanwhile.
  constexpr auto kTrying = std::chrono::seconds(10);
  constexpr auto kBetweenTries = std::chrono::milliseconds(25);
  if (m_failed || log_file_bytes(m_app) <= kShortLogBytes || !open_checkpointer_once()) return;
  const auto give_up_at = std::chrono::steady_clock::now() + kTrying;
  // The copy first, without SQLite's write lock: the cut below then holds it
  // only for what came meanwhile, the disk's sync and the cut itself.
  if (auto copied = checkpoint_beside(*m_checkpointer); !copied.ok()) return give_up(copied.error());
  while (log_file_bytes(m_app) > 0 && std::chrono::steady_clock::now() < give_up_at) {
    if (auto emptied = empty_log_beside(*m_checkpointer); !emptied.ok()) return give_up(emptied.error());
    if (log_file_bytes(m_app) > 0) std::this_thread::sleep_for(kBetweenTries);
  }
  m_copied_at = std::chrono::steady_clock::now();
  m_copied_bytes = log_file_bytes(m_app);
}

void ShortLog::give_up(const AppError& error) {
  m_failed = true;
  std::cerr << "[crm] keeping the log short: " << error.text() << std::endl;
}

Result<std::int64_t> others_writes(Connection& conn) { return query_i64(conn, "PRAGMA data_version"); }

namespace {

// Reading the schema table makes the transaction take its snapshot now, not
// at the reader's first real statement, which may come after the lock is gone.
// Both are kept statements: every lead opened and every poll begins a read.
constexpr std::string_view kBegin = "BEGIN";
constexpr std::string_view kTakeSnapshot = "SELECT 1 FROM sqlite_schema LIMIT 1";

}  // namespace

Result<void> begin_read(Connection& reader) {
  CRM_TRY(execute_sql(reader, kBegin));
  CRM_TRY(query_i64(reader, kTakeSnapshot));
  return {};
}

Result<std::unique_ptr<Snapshot>> open_snapshot(const App& app, std::size_t beside) {
  ReaderPool& pool = *app.readers;
  // Readers taken before a failure are closed rather than kept: nothing read on them.
  auto own = CRM_TRY(pool.take(kPageCacheKiB));
  std::vector<std::unique_ptr<Connection>> readers;
  for (std::size_t i = 0; i < beside; ++i) readers.push_back(CRM_TRY(pool.take()));
  return std::make_unique<Snapshot>(&pool, std::move(own), std::move(readers));
}

}  // namespace db
