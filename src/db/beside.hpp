// Reads done beside the caller: on a second, read-only connection to the
// workspace, on another thread, while the caller holds the database lock and
// goes on reading on its own connection. Nothing writes while that lock is
// held, so both connections see the same workspace.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include "db/app.hpp"
#include "db/connection.hpp"

namespace db {

// Starts `read` at once when `app` names a workspace whose file can be opened
// and a thread can be started; otherwise (an in-memory workspace in tests, a
// failed open) `get` reads on the caller's connection instead. The destructor
// waits for the thread, so nothing reads after the caller lets go of the lock.
template <class T>
class ReadBeside {
 public:
  using Read = std::function<Result<T>(Connection&)>;

  ReadBeside(const App* app, Read read) : m_read(std::move(read)) {
    if (!app) return;
    try {
      m_beside = std::async(std::launch::async, [app, read = m_read]() -> std::optional<Result<T>> {
        auto reader = open_reader(*app);
        if (!reader.ok()) return std::nullopt;
        return read(*reader.value());
      });
    } catch (const std::system_error&) {
      // No thread to spare: `get` reads on the caller's connection.
    }
  }
  ReadBeside(const ReadBeside&) = delete;
  ReadBeside& operator=(const ReadBeside&) = delete;

  // The result, waiting for it; read on `own` when it could not be read beside.
  // Asked once.
  Result<T> get(Connection& own) {
    if (m_beside.valid()) {
      if (auto result = m_beside.get()) return std::move(*result);
    }
    return m_read(own);
  }

 private:
  Read m_read;
  std::future<std::optional<Result<T>>> m_beside;
};

}  // namespace db
