// The end of a copy that takes the pass's turn while it still holds the
// copier: Clang's check must refuse this file, as the lock-order check
// refuses it at run time.
#include "db/log_keeper.hpp"

namespace db {

void LogKeeper::end_copy() {
  MutexLock turn(m_write_turn);
  m_copier.unlock();
}

}  // namespace db
