/* Runs a script of statements straight through SQLite on a writable copy of a
 * workspace and prints how long it took: the raw time of a write such as an
 * import, beside the engine's.
 *
 *   script_stepper DB SCRIPT [CACHE_KIB]
 *
 * Each line of SCRIPT is one of:
 *   EXEC <sql>          run with sqlite3_exec (BEGIN IMMEDIATE, COMMIT)
 *   SQL <sql>           the statement the next RUN lines run (prepared once per text)
 *   RUN <p1>\t<p2>...   bind the parameters (as in stepper.c: "i:42", "r:1.5",
 *                       "t:text", "n:") and step the statement to its end
 * The page cache is the engine's (8 MiB, or CACHE_KIB: an import runs with
 * 32 MiB), and so are the journal setting and the temporary tables kept in
 * memory, as on the engine's writing connection. Prints "transaction <ms>" for
 * each transaction as it ends (BEGIN to the end of COMMIT; a read's calls, one
 * transaction each, are timed so), then
 * "total <ms>" and "longest_transaction <ms>" (BEGIN to the end of COMMIT),
 * and on the error output the time each statement took over all its runs
 * (an EXEC line's text counts as one statement), the costliest first: where
 * the total goes.
 */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_STATEMENTS 64

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static sqlite3_stmt* statements[MAX_STATEMENTS];
static char* texts[MAX_STATEMENTS];
static int statement_count = 0;

/* The time spent in each statement text, prepared or run by EXEC. */
struct spent_on {
  char* text;
  double ms;
  long runs;
};
static struct spent_on spent[MAX_STATEMENTS * 2];
static int spent_count = 0;

static void add_spent(const char* text, double ms) {
  int i = 0;
  while (i < spent_count && strcmp(spent[i].text, text) != 0) ++i;
  if (i == spent_count) {
    if (spent_count == MAX_STATEMENTS * 2) return;
    spent[spent_count++].text = strdup(text);
  }
  spent[i].ms += ms;
  spent[i].runs += 1;
}

static int by_time_spent(const void* a, const void* b) {
  const double left = ((const struct spent_on*)a)->ms, right = ((const struct spent_on*)b)->ms;
  return left < right ? 1 : left > right ? -1 : 0;
}

static void print_spent(void) {
  qsort(spent, spent_count, sizeof spent[0], by_time_spent);
  for (int i = 0; i < spent_count; ++i)
    fprintf(stderr, "%10.1f ms %7ld runs  %.110s\n", spent[i].ms, spent[i].runs, spent[i].text);
}

static sqlite3_stmt* statement_for(sqlite3* db, const char* sql) {
  for (int i = 0; i < statement_count; ++i)
    if (strcmp(texts[i], sql) == 0) return statements[i];
  if (statement_count == MAX_STATEMENTS) return NULL;
  sqlite3_stmt* stmt = NULL;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK) return NULL;
  statements[statement_count] = stmt;
  texts[statement_count++] = strdup(sql);
  return stmt;
}

static int bind_one(sqlite3_stmt* stmt, int index, const char* p) {
  if (strncmp(p, "i:", 2) == 0) return sqlite3_bind_int64(stmt, index, strtoll(p + 2, NULL, 10));
  if (strncmp(p, "r:", 2) == 0) return sqlite3_bind_double(stmt, index, strtod(p + 2, NULL));
  if (strncmp(p, "t:", 2) == 0) return sqlite3_bind_text(stmt, index, p + 2, -1, SQLITE_TRANSIENT);
  return sqlite3_bind_null(stmt, index);
}

/* Binds the tab-separated parameters and steps to the end; SQLITE_DONE or an error. */
static int run(sqlite3_stmt* stmt, char* params) {
  int index = 1;
  for (char* p = strtok(params, "\t"); p; p = strtok(NULL, "\t"))
    if (bind_one(stmt, index++, p) != SQLITE_OK) return SQLITE_ERROR;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return rc;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: script_stepper DB SCRIPT [CACHE_KIB]\n");
    return 2;
  }
  sqlite3* db = NULL;
  FILE* script = fopen(argv[2], "r");
  if (!script || sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) {
    fprintf(stderr, "script_stepper: cannot open %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  char settings[128];
  snprintf(settings, sizeof settings,
           "PRAGMA cache_size = -%d; PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY",
           argc == 4 ? atoi(argv[3]) : 8192);
  sqlite3_exec(db, settings, NULL, NULL, NULL);
  static char line[1 << 20];
  sqlite3_stmt* current = NULL;
  const char* current_text = NULL;
  double total = 0, longest = 0, begun = 0;
  while (fgets(line, sizeof line, script)) {
    line[strcspn(line, "\n")] = 0;
    const double started = now_ms();
    int rc = SQLITE_OK;
    if (strncmp(line, "EXEC ", 5) == 0) {
      rc = sqlite3_exec(db, line + 5, NULL, NULL, NULL);
      if (strncmp(line + 5, "BEGIN", 5) == 0) begun = started;
    } else if (strncmp(line, "SQL ", 4) == 0) {
      current = statement_for(db, line + 4);
      if (!current) rc = SQLITE_ERROR;
      else current_text = sqlite3_sql(current);
    } else if (strncmp(line, "RUN", 3) == 0 && current) {
      rc = run(current, line[3] ? line + 4 : line + 3);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    const double ended = now_ms();
    if (strncmp(line, "SQL ", 4) != 0) total += ended - started;  // preparing is the engine's once per text too
    if (strncmp(line, "EXEC ", 5) == 0) add_spent(line + 5, ended - started);
    if (strncmp(line, "RUN", 3) == 0 && current_text) add_spent(current_text, ended - started);
    if (strncmp(line, "EXEC COMMIT", 11) == 0) {
      printf("transaction %.3f\n", ended - begun);
      if (ended - begun > longest) longest = ended - begun;
    }
    if (rc != SQLITE_OK) {
      fprintf(stderr, "script_stepper: %s in: %.200s\n", sqlite3_errmsg(db), line);
      return 1;
    }
  }
  printf("total %.3f\nlongest_transaction %.3f\n", total, longest);
  print_spent();
  for (int i = 0; i < statement_count; ++i) sqlite3_finalize(statements[i]);
  sqlite3_close(db);
  return 0;
}
