// A copy of the log outside the keeper, which the check must refuse.
#include <sqlite3.h>

void copy_now(sqlite3* db) { sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr); }
