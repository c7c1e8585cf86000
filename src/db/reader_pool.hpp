// Read-only connections kept open between reports. A report reads its figures
// on a dozen or two connections beside its own; opened for one report, each
// parsed the whole schema, prepared every statement and filled its page cache
// from nothing. Kept, a reader keeps its schema and prepared statements for
// good, and its page cache for as long as nobody writes to the workspace
// (SQLite drops a connection's cached pages at the start of a read when the
// workspace has changed since its last one, so a kept reader never reads a
// stale page).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/thread_safety.hpp"

namespace db {

// A read-only connection to the workspace file at `path`, its schema already
// read. Errors: "error: " and the library's description.
Result<std::unique_ptr<Connection>> open_warm_reader(const std::string& path);

class ReaderPool {
 public:
  // At most this many readers are kept: the widest report reads on 25 beside
  // its own. Each holds its schema and statements (a few hundred KB) and what
  // its page cache read (2 MB at most): 60 MB for them all, too much of the
  // program's 300 MB. So the pages are kept only while the readers kept hold
  // at most `kMostBytes`; a reader given back beyond that lets its pages go.
  // Idle readers are closed.
  static constexpr std::size_t kMostKept = 26;
  static constexpr std::size_t kMostBytes = std::size_t{24} << 20;

  // Readers of the workspace file at `path`; none is opened until taken.
  // With `page_cache_kib`, each new reader keeps that many KiB of pages
  // instead of SQLite's default.
  explicit ReaderPool(std::string path, int page_cache_kib = 0)
      : m_path(std::move(path)), m_page_cache_kib(page_cache_kib) {}
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // A reader outside any transaction: the one given back last, or a new one
  // (its schema already read). Any thread. Errors: "error: " and the
  // library's description (an in-memory workspace has no file to open).
  Result<std::unique_ptr<Connection>> take();
  // The same with a page cache of `page_cache_kib` KiB instead of the pool's
  // size; the reader keeps it until it is taken again.
  Result<std::unique_ptr<Connection>> take(int page_cache_kib);

  // Keeps `reader` for later: its read, if one is open, ends here, so that a
  // kept reader never holds back the log's checkpoints. A reader whose read
  // cannot end, or given back when `kMostKept` are kept, is closed. Any thread;
  // null is ignored.
  void give_back(std::unique_ptr<Connection> reader);

  // Closes every reader kept and unused for `idle` or longer at `now`.
  void close_idle(std::chrono::steady_clock::duration idle,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // How many readers are kept now, and the bytes SQLite held for them when
  // they were given back (a kept reader reads nothing meanwhile).
  std::size_t kept();
  std::size_t kept_bytes();

 private:
  struct Kept {
    std::unique_ptr<Connection> reader;
    std::chrono::steady_clock::time_point since;
    std::size_t bytes;
  };

  std::size_t bytes_of(Connection& reader) CRM_REQUIRES(m_mutex);

  const std::string m_path;
  const int m_page_cache_kib;
  Mutex m_mutex;
  std::vector<Kept> m_kept CRM_GUARDED_BY(m_mutex);  // the latest given back last
  std::optional<std::size_t> m_schema_bytes CRM_GUARDED_BY(m_mutex);
};

}  // namespace db
