/* Reads every column of the statement's current row in its stored type, as the
 * engine reads it: the raw steppers' share of a row beyond sqlite3_step. Gives
 * a sum of what it read, for the caller to keep, so the reads stay in. */
#ifndef CRM_BENCH_READ_ROW_H
#define CRM_BENCH_READ_ROW_H

#include <sqlite3.h>

static long long read_row(sqlite3_stmt* stmt) {
  long long sum = 0;
  const int columns = sqlite3_column_count(stmt);
  for (int c = 0; c < columns; ++c) {
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_INTEGER:
        sum += sqlite3_column_int64(stmt, c);
        break;
      case SQLITE_FLOAT:
        sum += (long long)sqlite3_column_double(stmt, c);
        break;
      case SQLITE_TEXT:
        sum += sqlite3_column_bytes(stmt, c) + (sqlite3_column_text(stmt, c) != 0);
        break;
      case SQLITE_BLOB:
        sum += sqlite3_column_bytes(stmt, c) + (sqlite3_column_blob(stmt, c) != 0);
        break;
      default:
        break;
    }
  }
  return sum;
}

#endif
