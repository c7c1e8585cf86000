// What the program's background threads tell a person about their own health.
#pragma once

#include <optional>
#include <string>

#include "db/thread_safety.hpp"

namespace db {

// A failure of background work that lasts, for the workspace status to show
// where a person sees it; none while that work goes well. Thread-safe.
class BackgroundError {
 public:
  void set(std::string text) {
    MutexLock hold(m_mutex);
    m_text = std::move(text);
  }
  void clear() {
    MutexLock hold(m_mutex);
    m_text.reset();
  }
  std::optional<std::string> text() const {
    MutexLock hold(m_mutex);
    return m_text;
  }

 private:
  mutable Mutex m_mutex;
  std::optional<std::string> m_text CRM_GUARDED_BY(m_mutex);
};

// The clock's work that keeps failing (see lib/tick.hpp). Process-wide, like
// the sync status: one workspace per process.
inline BackgroundError& clock_error() {
  static BackgroundError error;
  return error;
}

}  // namespace db
