/* Runs one statement straight through SQLite and prints how long each run took.
 *
 *   stepper DB COUNT SQL [PARAM...]
 *
 * Each PARAM is bound in order: "i:42" an integer, "r:1.5" a real, "t:text" a
 * text, "n:" null. The statement is prepared once, then run COUNT + 1 times
 * (the first run only warms the page cache) to its last row, and every column
 * of every row is read in its stored type, as the engine reads it. Prints one
 * line per timed run: "<milliseconds> <rows> <CPU milliseconds>" (the CPU
 * time leaves out the waits of a loaded machine). Built and run by timing.py.
 *
 * The connection keeps the engine's page cache (8 MB, or STEPPER_CACHE_KIB):
 * with SQLite's default 2 MB a read that fits the engine's cache went back to
 * the file on every run, and the raw figure came out several times the
 * engine's.
 */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "read_row.h"

static double clock_ms(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

/* Binds the parameters the statement has; extra ones are left out. */
static int bind_all(sqlite3_stmt* stmt, int count, char** params) {
  if (count > sqlite3_bind_parameter_count(stmt)) count = sqlite3_bind_parameter_count(stmt);
  for (int i = 0; i < count; ++i) {
    const char* p = params[i];
    int rc;
    if (strncmp(p, "i:", 2) == 0) rc = sqlite3_bind_int64(stmt, i + 1, strtoll(p + 2, NULL, 10));
    else if (strncmp(p, "r:", 2) == 0) rc = sqlite3_bind_double(stmt, i + 1, strtod(p + 2, NULL));
    else if (strncmp(p, "t:", 2) == 0) rc = sqlite3_bind_text(stmt, i + 1, p + 2, -1, SQLITE_STATIC);
    else rc = sqlite3_bind_null(stmt, i + 1);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

/* Steps to the end reading every column; the number of rows, or -1. */
static long run(sqlite3_stmt* stmt) {
  long rows = 0;
  volatile long long sink = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    sink += read_row(stmt);
    ++rows;
  }
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE ? rows : -1;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: stepper DB COUNT SQL [PARAM...]\n");
    return 2;
  }
  sqlite3* db = NULL;
  sqlite3_stmt* stmt = NULL;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(db, argv[3], -1, &stmt, NULL) != SQLITE_OK ||
      bind_all(stmt, argc - 4, argv + 4) != SQLITE_OK) {
    fprintf(stderr, "stepper: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  const char* cache_kib = getenv("STEPPER_CACHE_KIB");
  char pragma[64];
  snprintf(pragma, sizeof pragma, "PRAGMA cache_size = -%d", cache_kib ? atoi(cache_kib) : 8192);
  if (sqlite3_exec(db, pragma, NULL, NULL, NULL) != SQLITE_OK) {
    fprintf(stderr, "stepper: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  const int count = atoi(argv[2]);
  for (int i = 0; i <= count; ++i) {
    const double started = clock_ms(CLOCK_MONOTONIC), cpu_started = clock_ms(CLOCK_PROCESS_CPUTIME_ID);
    const long rows = run(stmt);
    const double took = clock_ms(CLOCK_MONOTONIC) - started, cpu = clock_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_started;
    if (rows < 0) {
      fprintf(stderr, "stepper: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    if (i > 0) printf("%.3f %ld %.3f\n", took, rows, cpu);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return 0;
}
