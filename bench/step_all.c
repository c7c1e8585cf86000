/* Steps a bound statement to its end in C, reading every column of every row
 * in its stored type as stepper.c does, for raw_sqlite.py: stepping row by row
 * through ctypes costs Python a call per row, which the raw figure must not
 * carry. Gives the number of rows, or -1 when a step failed; the statement is
 * reset and its bindings cleared either way. */
#include <sqlite3.h>

int step_all(sqlite3_stmt *stmt) {
  volatile long long sink = 0;
  int rows = 0, rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const int columns = sqlite3_column_count(stmt);
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: sink += sqlite3_column_int64(stmt, c); break;
        case SQLITE_FLOAT: sink += (long long)sqlite3_column_double(stmt, c); break;
        case SQLITE_TEXT: sink += sqlite3_column_bytes(stmt, c) + (sqlite3_column_text(stmt, c) != 0); break;
        case SQLITE_BLOB: sink += sqlite3_column_bytes(stmt, c) + (sqlite3_column_blob(stmt, c) != 0); break;
        default: break;
      }
    }
    ++rows;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return rc == SQLITE_DONE ? rows : -1;
}
