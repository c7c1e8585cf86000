#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <thread>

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
      db(std::move(conn), log_keeper),
      readers(std::make_unique<ReaderPool>(workspace_file(folder))),
      poll_readers(std::make_unique<ReaderPool>(workspace_file(folder), kPageCacheKiB)) {}

App::~App() = default;

AppError poisoned_lock() { return app_error(ErrorCode::error, "poisoned lock: another task failed inside"); }

Result<std::unique_ptr<Connection>> open_reader(const App& app) { return open_warm_reader(workspace_file(app.folder)); }

Result<std::unique_ptr<Connection>> open_checkpointer(const App& app) {
  return open_connection(workspace_file(app.folder));
}

void checkpoint_inside_commits(App& app, Connection& conn) {
  app.log_keeper.copy_inside_commits();
  sqlite3_wal_autocheckpoint(conn.handle(), 1000);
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

ShortLog::ShortLog(App& app, Pace pace) : m_app(app), m_pace(pace) { m_app.log_keeper.keeper_started(); }

ShortLog::~ShortLog() { m_app.log_keeper.keeper_ended(); }

bool ShortLog::copy_due(std::uintmax_t bytes, std::chrono::steady_clock::time_point now) const {
  const auto since_copy = m_checkpointer ? now - m_copied_at : std::chrono::steady_clock::duration::max();
  return LogPolicy::copy_due(m_pace, bytes, since_copy, m_copied_bytes);
}

void ShortLog::between_holds() {
  if (m_failed) return;
  const std::uintmax_t bytes = log_file_bytes(m_app);
  const auto now = std::chrono::steady_clock::now();
  if (!copy_due(bytes, now) || !open_checkpointer_once()) return;
  const auto turn = m_app.log_keeper.copy_turn(m_app.db);
  if (!turn) return;
  m_copied_at = now;
  m_copied_bytes = bytes;
  const auto copied = turn.copy(*m_checkpointer);
  if (!copied.ok()) return give_up(copied.error());
  if (!copied.value().copied_all() || !LogPolicy::cut_after_copy(bytes)) return;
  // The cut waits for nobody: with a reader or a writer in the way it gives
  // up at once, and the next copy that takes the whole log tries again.
  if (auto emptied = turn.empty(*m_checkpointer); !emptied.ok()) return give_up(emptied.error());
  m_copied_bytes = log_file_bytes(m_app);
}

void ShortLog::after_large_write() {
  if (m_failed || !LogPolicy::copy_after_large_write(log_file_bytes(m_app)) || !open_checkpointer_once()) return;
  copy_and_cut(std::chrono::steady_clock::now() + LogPolicy::kCutTrying);
  m_copied_at = std::chrono::steady_clock::now();
  m_copied_bytes = log_file_bytes(m_app);
}

void ShortLog::copy_and_cut(std::chrono::steady_clock::time_point give_up_at) {
  bool copied = false;
  while (log_file_bytes(m_app) > 0 && std::chrono::steady_clock::now() < give_up_at) {
    if (const auto turn = m_app.log_keeper.copy_turn(m_app.db)) {
      // The copy first, without SQLite's write lock: the cut then holds it
      // only for what came meanwhile, the disk's sync and the cut itself.
      if (!copied) {
        if (auto copy = turn.copy(*m_checkpointer); !copy.ok()) return give_up(copy.error());
        copied = true;
      }
      if (auto emptied = turn.empty(*m_checkpointer); !emptied.ok()) return give_up(emptied.error());
    }
    if (log_file_bytes(m_app) > 0) std::this_thread::sleep_for(LogPolicy::kBetweenCutTries);
  }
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
