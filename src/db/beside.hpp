// Reads done beside the caller: on second, read-only connections to the
// workspace, on other threads, while the caller goes on reading on its own
// connection. Every connection involved sees the same workspace: either the
// caller holds the database lock all along, so nothing is written meanwhile,
// or the readers were pinned to one moment (see `Snapshot`).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "db/app.hpp"
#include "db/beside_threads.hpp"
#include "db/connection.hpp"
#include "db/reader_pool.hpp"

namespace db {

// Begins a read transaction that sees the workspace as it is now, until the
// connection is closed. Errors: "error: " and the library's description.
Result<void> begin_read(Connection& reader);

// Where reads beside the caller get their connections, and where they go
// when the read is done: back to the workspace's pool of readers, so the next
// report finds them warm (see reader_pool.hpp).
//
// Taken on demand (`BesideReaders(app)`): each reader is taken from the pool
// when needed; the caller holds the database lock until every read beside has
// ended, so a reader's read, begun then, sees what the caller sees.
// Pinned (`Snapshot::pin`): taken beforehand with a read transaction begun on
// each, so they keep seeing one moment of the workspace without the lock. A
// pinned reader given back stays in its transaction and may be taken again,
// so a long read made of many reads beside needs only as many readers as it
// reads with at once.
// `take` and `give_back` may be called from any thread.
class BesideReaders {
 public:
  BesideReaders() = default;  // none: every read runs on the caller's connection
  explicit BesideReaders(const App* app) : m_pool(app ? app->readers.get() : nullptr), m_on_demand(app != nullptr) {}
  BesideReaders(ReaderPool* pool, std::vector<std::unique_ptr<Connection>> pinned)
      : m_pool(pool), m_pinned(std::move(pinned)) {}
  BesideReaders(const BesideReaders&) = delete;
  BesideReaders& operator=(const BesideReaders&) = delete;
  // The pinned readers end their reads and go back to the pool.
  ~BesideReaders() {
    if (!m_pool) return;
    for (auto& reader : m_pinned) m_pool->give_back(std::move(reader));
  }

  // Begins a read transaction on every reader not yet taken.
  Result<void> begin_reads() {
    MutexLock hold(m_mutex);
    for (auto& reader : m_pinned) CRM_TRY(begin_read(*reader));
    return {};
  }

  // Whether `take` may give a reader (a pinned one may be taken meanwhile).
  bool may_give() {
    if (m_on_demand) return true;
    MutexLock hold(m_mutex);
    return !m_pinned.empty();
  }

  // A reader, or null when there is none to give: the read then runs on the
  // caller's connection.
  std::unique_ptr<Connection> take() {
    if (m_on_demand) {
      auto reader = m_pool->take();
      return reader.ok() ? std::move(reader).value() : nullptr;
    }
    MutexLock hold(m_mutex);
    if (m_pinned.empty()) return nullptr;
    auto reader = std::move(m_pinned.back());
    m_pinned.pop_back();
    return reader;
  }

  // A reader taken from here whose read is done: back to the pool, or, pinned,
  // kept to be taken again.
  void give_back(std::unique_ptr<Connection> reader) {
    if (!reader) return;
    if (m_on_demand) {
      if (m_pool) m_pool->give_back(std::move(reader));
      return;
    }
    MutexLock hold(m_mutex);
    m_pinned.push_back(std::move(reader));
  }

 private:
  ReaderPool* m_pool = nullptr;
  bool m_on_demand = false;
  Mutex m_mutex;
  std::vector<std::unique_ptr<Connection>> m_pinned CRM_GUARDED_BY(m_mutex);
};

// One moment of the workspace for a long read that runs without the database
// lock: the operation's own reader and the readers beside it, all inside read
// transactions that began together. Writes that commit later are not seen.
// Every reader goes back to `pool` when the snapshot ends.
struct Snapshot {
  Snapshot(ReaderPool* pool, std::unique_ptr<Connection> own_reader,
           std::vector<std::unique_ptr<Connection>> beside_readers)
      : own(std::move(own_reader)), beside(pool, std::move(beside_readers)) {}
  ~Snapshot() { beside.give_back(std::move(own)); }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::unique_ptr<Connection> own;
  BesideReaders beside;

  // Begins the reads of every reader. Call with the database lock held: that
  // is what makes them all see the same moment.
  Result<void> pin() {
    CRM_TRY(begin_read(*own));
    return beside.begin_reads();
  }
};

// Takes the operation's reader and `beside` more from the workspace's pool,
// without the lock (opening one takes a while); nothing is read until `pin`.
// Errors: "error: " and the library's description (an in-memory workspace has
// no file to open).
Result<std::unique_ptr<Snapshot>> open_snapshot(const App& app, std::size_t beside);

// Queues `read` on the shared threads when `readers` may give a connection;
// otherwise (no readers, none left, a failed open, no thread) `get` reads on
// the caller's connection instead, as it does when the read is still waiting
// for a thread then. The destructor waits for a read that has begun, so
// nothing reads after the caller lets go of its connection or the lock.
template <class T>
class ReadBeside {
 public:
  using Read = std::function<Result<T>(Connection&)>;

  ReadBeside(BesideReaders* readers, Read read) : m_read(std::move(read)) {
    if (!readers || !readers->may_give()) return;
    auto result = std::make_shared<std::optional<Result<T>>>();
    auto work = std::make_shared<BesideWork>([readers, read = m_read, result] {
      auto reader = readers->take();
      if (!reader) return;
      *result = read(*reader);
      readers->give_back(std::move(reader));
    });
    if (!BesideThreads::shared().queue(work)) return;
    m_work = std::move(work);
    m_result = std::move(result);
  }
  ~ReadBeside() {
    if (!m_work) return;
    try {
      m_work->take_back_or_wait();
    } catch (...) {
      // Asked for by nobody: the caller gave up on the read.
    }
  }
  ReadBeside(const ReadBeside&) = delete;
  ReadBeside& operator=(const ReadBeside&) = delete;

  // The result, waiting for it; read on `own` when it could not be read beside.
  // Asked once.
  Result<T> get(Connection& own) {
    if (m_work && !m_work->take_back_or_wait() && *m_result) return std::move(**m_result);
    return m_read(own);
  }

 private:
  Read m_read;
  std::shared_ptr<BesideWork> m_work;
  std::shared_ptr<std::optional<Result<T>>> m_result;
};

}  // namespace db
