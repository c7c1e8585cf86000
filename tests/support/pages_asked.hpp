// How many pages a connection's statements have asked for: the work a read
// does, counted in the same units on any machine however busy.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "db/connection.hpp"

namespace test {

// The pages the connection has asked its cache for so far, found there or read from the file.
inline std::int64_t pages_asked(db::Connection& conn) {
  std::int64_t pages = 0;
  for (const int what : {SQLITE_DBSTATUS_CACHE_HIT, SQLITE_DBSTATUS_CACHE_MISS}) {
    int current = 0;
    int highest = 0;
    sqlite3_db_status(conn.handle(), what, &current, &highest, 0);
    pages += current;
  }
  return pages;
}

}  // namespace test
