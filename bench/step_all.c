/* Steps a bound statement to its end in C, for raw_sqlite.py: stepping row by
 * row through ctypes costs Python a call per row, which the raw figure must
 * not carry. Gives the number of rows, or -1 when a step failed; the statement
 * is reset and its bindings cleared either way. */
#include <sqlite3.h>

int step_all(sqlite3_stmt *stmt) {
  int rows = 0, rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) ++rows;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return rc == SQLITE_DONE ? rows : -1;
}
