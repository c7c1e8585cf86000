/* Steps a bound statement to its end in C, reading every column of every row
 * in its stored type as stepper.c does, for raw_sqlite.py: stepping row by row
 * through ctypes costs Python a call per row, which the raw figure must not
 * carry. Gives the number of rows, or -1 when a step failed; the statement is
 * reset and its bindings cleared either way. */
#include "read_row.h"

int step_all(sqlite3_stmt* stmt) {
  volatile long long sink = 0;
  int rows = 0, rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    sink += read_row(stmt);
    ++rows;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return rc == SQLITE_DONE ? rows : -1;
}
