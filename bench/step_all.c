/* Steps bound statements to their end in C, reading every column of every row
 * in its stored type as stepper.c does, for raw_sqlite.py: stepping row by row
 * through ctypes costs Python a call per row, which the raw figure must not
 * carry. */
#include "read_row.h"

/* Gives the number of rows, or -1 when a step failed; the statement is reset
 * and its bindings cleared either way. */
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

/* The statements of one read, each bound beforehand and kept bound, stepped in
 * one read transaction as the engine reads them: outside one, SQLite begins
 * and ends a transaction around every statement (a few microseconds each),
 * and Python's call per statement would be timed too. Gives the number of
 * rows, or -1 when a step failed. */
int step_read(sqlite3* db, sqlite3_stmt** stmts, int count) {
  volatile long long sink = 0;
  int rows = 0, failed = sqlite3_exec(db, "BEGIN", 0, 0, 0) != SQLITE_OK;
  for (int i = 0; i < count && !failed; ++i) {
    int rc;
    while ((rc = sqlite3_step(stmts[i])) == SQLITE_ROW) {
      sink += read_row(stmts[i]);
      ++rows;
    }
    sqlite3_reset(stmts[i]);
    failed = rc != SQLITE_DONE;
  }
  if (sqlite3_exec(db, "COMMIT", 0, 0, 0) != SQLITE_OK) failed = 1;
  return failed ? -1 : rows;
}
