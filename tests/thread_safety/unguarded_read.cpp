// Reads a member guarded by a mutex without holding it: Clang's check must
// refuse this file.
#include "db/thread_safety.hpp"

class Counter {
 public:
  int read_unguarded() const { return m_count; }

 private:
  mutable db::Mutex m_mutex;
  int m_count CRM_GUARDED_BY(m_mutex) = 0;
};

int read(const Counter& counter) { return counter.read_unguarded(); }
