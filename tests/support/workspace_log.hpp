// How long a workspace's write-ahead log is, for tests of the work that keeps
// it short.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/connection.hpp"

namespace test {

// The frames a passive checkpoint finds in the workspace's log (it copies
// them, so the next write may start the log again).
inline int frames_in_log(db::Connection& checkpointer) {
  int in_log = 0;
  int copied = 0;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(checkpointer.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied),
            SQLITE_OK);
  return in_log;
}

}  // namespace test
