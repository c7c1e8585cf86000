#!/usr/bin/env python3
"""Times the lead operations on a large workspace.

Needs a workspace made by make_workspace.py (100,000 leads; lead 1 has 400
timeline entries). Starts corvantis-crm --bridge on a copy of it (the import
adds leads; the workspace itself is left unchanged) and times, as the
leadership account:
  leads.list      the default page, a text search, a stage filter, and each
                  sort key with the search and the stage filter together;
  leads.get       lead 1 (400 activities, its follow-ups, messages and calls,
                  and its brief);
  leads.duplicates  of a stored phone;
  leads.import    of 10,000 new rows (last, because it adds leads; phones
                  under an operator code the workspace holds none of, so
                  that every row is created, on any workspace), beside
                  the raw time of the import's statements (the stored phone
                  keys looked up for 32 rows at a time, the leads and their
                  "created" entries inserted 32 at a time, a transaction per
                  slice) run by script_stepper.c on a copy of the workspace,
                  with the time each statement took over the run.
With --only-import it times the import alone, with the waits it puts on the
windows: an `auth.me` (which takes the database lock) sent back to back from
another connection for 3 s before the imports (the idle baseline) and during
each import, the import's holds of the lock as the engine reports them
(CORVANTIS_CRM_LOCK_REPORT_MS=0), and the engine's CPU time during each import
less what it spent at the baseline's rate (the polls and its background work)
over as long: on a busy machine the wall time mostly measures the queue for
the cores, the CPU time what the import costs. Beside them the raw figure.
`--poll-pause MS` sends that `auth.me` so far apart instead of back to back: a
window that asks now and then, as a person's does, rather than one always
waiting for the lock (the import's slices run on while nobody waits).
With --only-lists it times the lists alone; --limit N asks each of them for
pages of N leads (the engine's default of 50 otherwise).
With --only-get it times leads.get alone, three ways: with the client's
parsing of the reply (as the other rows), the reply's bytes alone (the
client's parsing left out), and the engine's own CPU time a call (the
bridge's user and system time over --count * 10 calls back to back). Those
calls' times are also split by whether another connection (the clock's pass)
wrote since the call before: SQLite then drops the reader's cached pages, and
the call reads them again.
Each figure is a median over --count calls (the import: over --imports runs),
printed beside the raw SQLite time of the statements the engine runs for it
(stepped through SQLite's C interface, no row converted; see raw_sqlite.py),
with their plans.

    bench/leads.py --dir /tmp/crm-big
"""
import argparse, http.client, json, os, re, shutil, sqlite3, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from poll_wait import Poller  # noqa: E402
from raw_sqlite import RawDb  # noqa: E402
from timing import (LeanConnection, DEFAULT_BINARY, TOKENS, announced_port, call, median_ms, plan, reply_bytes, samples_ms, start_bridge,  # noqa: E402
                    stepper_param, stop_bridge, copy_workspace, summary, process_cpu_seconds)


LEAD_SELECT = (
    "SELECT l.*, s.key AS stage_key, s.name AS stage_name, s.kind AS stage_kind, s.color AS stage_color, "
    "so.name AS source_name, so.key AS source_key, c.name AS course_name, u.full_name AS owner_name, "
    "(SELECT COUNT(*) FROM messages m WHERE m.lead_id = l.id AND m.direction = 'in' AND m.seen = 0) AS unread, "
    "(SELECT COUNT(*) FROM tasks t WHERE t.lead_id = l.id AND t.done_at IS NULL) AS open_tasks "
    "FROM leads l CROSS JOIN stages s ON s.id = l.stage_id LEFT JOIN sources so ON so.id = l.source_id "
    "LEFT JOIN courses c ON c.id = l.course_id LEFT JOIN users u ON u.id = l.owner_id")
FROM_LEADS = " FROM leads l CROSS JOIN stages s ON s.id = l.stage_id"
FROM_SEARCH_HITS = (" FROM lead_search CROSS JOIN leads l ON l.id = lead_search.rowid "
                    "CROSS JOIN stages s ON s.id = l.stage_id")
PAGE_JOINS = (" LEFT JOIN sources so ON so.id = l.source_id LEFT JOIN courses c ON c.id = l.course_id"
              " LEFT JOIN users u ON u.id = l.owner_id")
PHONE_KEY_SQL = ("substr(replace(replace(replace(replace(replace(l.phone, '+', ''), ' ', ''), '-', ''), '(', ''), ')', ''), "
                 "-9)")

SORTS = {
    "score": "l.score", "value": "l.value", "phone": "l.phone", "created_at": "l.created_at",
    "updated_at": "l.updated_at", "student_age": "l.student_age", "next_action_at": "l.next_action_at",
    "last_contact_at": "l.last_contact_at", "stage_changed_at": "l.stage_changed_at",
    "full_name": "l.full_name COLLATE NOCASE", "student_name": "l.student_name COLLATE NOCASE",
    "district": "l.district COLLATE NOCASE", "stage": "s.position", "owner": "u.full_name COLLATE NOCASE",
    "source": "so.name COLLATE NOCASE", "course": "c.name COLLATE NOCASE",
    "temperature": "CASE l.temperature WHEN 'hot' THEN 3 WHEN 'warm' THEN 2 ELSE 1 END",
    "unread": "(SELECT COUNT(*) FROM messages m WHERE m.lead_id = l.id AND m.direction = 'in' AND m.seen = 0)",
    "open_tasks": "(SELECT COUNT(*) FROM tasks t WHERE t.lead_id = l.id AND t.done_at IS NULL)",
}

# Sort keys whose value is never NULL: the engine leaves out their NULLs-last term.
NEVER_NULL = {"score", "value", "phone", "created_at", "updated_at", "stage_changed_at", "full_name", "stage",
              "temperature", "unread", "open_tasks"}

SEARCH = "Karimov"
STAGE = "qualified"


# ---- the raw statements, as the engine builds them ---------------------------

def phrase(text):
    return '"' + text.replace('"', '""') + '"'


def candidate_query(text, digits):
    """The trigram index's query for a search, or None where the index cannot narrow it."""
    runs = [run for run in text.split("_") if len(run) >= 3]
    if not runs:
        return None
    query = "{full_name student_name email tags_json district} : (" + " AND ".join(map(phrase, runs)) + ")"
    if len(digits) >= 3:
        query += " OR {phone_digits} : " + phrase(digits)
    return query


def list_statements(args):
    """(count SQL, count params, page SQL, page params) of a leads.list call."""
    where, params, source = [], [], FROM_LEADS
    if "q" in args:
        text = args["q"].strip().replace("%", "")
        digits = "".join(ch for ch in args["q"] if "0" <= ch <= "9")
        query = candidate_query(text, digits)
        if query:
            source = FROM_SEARCH_HITS
            where.append("lead_search MATCH ?")
            params.append(query)
        alternatives = ("(l.full_name LIKE ? OR l.student_name LIKE ? OR l.email LIKE ? OR l.tags_json LIKE ? "
                        "OR l.district LIKE ?")
        params += ["%" + text + "%"] * 5
        if len(digits) >= 3:
            alternatives += " OR replace(replace(l.phone, '+', ''), ' ', '') LIKE ?"
            params.append("%" + digits + "%")
        where.append(alternatives + ")")
    if "stage_keys" in args:
        where.append("s.key IN (%s)" % ",".join("?" * len(args["stage_keys"])))
        params += args["stage_keys"]
    clause = (" WHERE " + " AND ".join(where)) if where else ""
    sort = args.get("sort", "-created_at")
    direction = "DESC" if sort.startswith("-") else "ASC"
    key = sort.lstrip("-") if sort.lstrip("-") in SORTS else "created_at"
    expr = SORTS[key]
    nulls_last = "" if key in NEVER_NULL else f"({expr}) IS NULL, "
    order = f" ORDER BY {nulls_last}{expr} {direction}, l.id DESC"
    # A search through the trigram index counts its matches in the page's own
    # pass; every other list counts them on their own (count SQL None: not run).
    searched = source == FROM_SEARCH_HITS
    page = ("SELECT l.id" + (", COUNT(*) OVER () AS total" if searched else "") + source + PAGE_JOINS + clause +
            order + " LIMIT ? OFFSET ?")
    count = None if searched else "SELECT COUNT(*)" + source + clause
    return count, params, page, params + [args.get("limit", 50), 0]


def raw_list(raw, args):
    count_sql, count_params, page_sql, page_params = list_statements(args)
    if count_sql:
        raw.run(count_sql, count_params)
    ids = raw.first_integers(page_sql, page_params)
    if ids:
        raw.run(LEAD_SELECT + " WHERE l.id IN (%s)" % ",".join("?" * len(ids)), ids)


# leads.get: the lead, its four lists, and the reads of its brief (score, last
# call and message, unread, touches, the best time from the lead's calls and,
# when it has answered ones, the weekday count). Each is (SQL, uses a week-ago
# instant); the lead is bound as ?1.
ANSWERED = "('interested','trial_booked','enrolled','callback','not_interested')"
WENT_WELL = "('interested','trial_booked','enrolled')"


def any_of(column, values):
    """`column IN values` as the engine writes it for one lead's reads: one comparison per value, so that SQLite
    builds no temporary table for the list."""
    compared = " OR ".join(f"{column} = {value}" for value in values.strip("()").split(","))
    return f"({column} IS NOT NULL AND ({compared}))"


def newest_contact(lead):
    """The lead's newest message or answered call, `lead` a placeholder or a column of an enclosing statement."""
    return (f"SELECT MAX(x) FROM (SELECT MAX(created_at) AS x FROM messages WHERE lead_id = {lead} UNION ALL "
            f"SELECT MAX(started_at) FROM calls WHERE lead_id = {lead} AND " + any_of("outcome", ANSWERED) + ")")


GET_STATEMENTS = [
    (LEAD_SELECT + " WHERE l.id = ?1", False),
    ("SELECT a.*, u.full_name AS user_name, l.full_name AS lead_name FROM activities a JOIN leads l ON l.id = a.lead_id "
     "LEFT JOIN users u ON u.id = a.user_id WHERE a.lead_id = ?1 ORDER BY a.created_at DESC, a.id DESC LIMIT 400", False),
    ("SELECT t.*, l.full_name AS lead_name, l.phone AS lead_phone, COALESCE(u.full_name, '') AS assignee_name "
     "FROM tasks t LEFT JOIN leads l ON l.id = t.lead_id LEFT JOIN users u ON u.id = t.assignee_id "
     "WHERE t.lead_id = ?1 ORDER BY (t.done_at IS NOT NULL), t.due_at", False),
    ("SELECT m.*, u.full_name AS user_name FROM messages m LEFT JOIN users u ON u.id = m.user_id "
     "WHERE m.lead_id = ?1 ORDER BY m.created_at, m.id", False),
    ("SELECT c.*, l.full_name AS lead_name, l.phone AS lead_phone, COALESCE(u.full_name, '') AS user_name, "
     "sc.name AS script_name FROM calls c JOIN leads l ON l.id = c.lead_id LEFT JOIN users u ON u.id = c.user_id "
     "LEFT JOIN scripts sc ON sc.id = c.script_id WHERE c.lead_id = ?1 AND c.outcome IS NOT NULL "
     "ORDER BY c.started_at DESC, c.id DESC", False),
    (newest_contact("?1"), False),
    ("SELECT COUNT(*) FROM calls WHERE lead_id = ?1 AND outcome IN ('no_answer','busy') AND started_at > "
     "COALESCE((SELECT MAX(started_at) FROM calls WHERE lead_id = ?1 AND " + any_of("outcome", ANSWERED) + "), '')",
     False),
    ("SELECT COUNT(*) FROM messages WHERE lead_id = ?1 AND direction = 'in' AND created_at >= ?2", True),
    ("SELECT COUNT(*) FROM calls WHERE lead_id = ?1 AND " + any_of("outcome", WENT_WELL), False),
    ("SELECT outcome, started_at FROM calls WHERE lead_id = ?1 AND outcome IS NOT NULL ORDER BY started_at DESC "
     "LIMIT 1", False),
    ("SELECT direction, channel, created_at, body, seen FROM messages WHERE lead_id = ?1 "
     "ORDER BY created_at DESC, id DESC LIMIT 1", False),
    ("SELECT channel, body, created_at FROM messages WHERE lead_id = ?1 AND direction = 'in' AND seen = 0 "
     "ORDER BY created_at DESC, id DESC LIMIT 1", False),
    ("SELECT (SELECT COUNT(*) FROM calls WHERE lead_id = ?1) + (SELECT COUNT(*) FROM messages WHERE lead_id = ?1 "
     "AND direction = 'out' AND user_id IS NOT NULL)", False),
    # The best time to call reads the lead's finished calls once, its answered ones among them.
    ("SELECT started_at, " + any_of("outcome", ANSWERED) + " FROM calls WHERE lead_id = ?1 AND outcome IS NOT NULL",
     False),
    ("SELECT COUNT(*) FROM calls WHERE lead_id = ?1 AND " + any_of("outcome", ANSWERED), False),
]


cpu_seconds = process_cpu_seconds


def time_get(conn, proc, raw, count):
    parsed = median_ms(lambda: call(conn, "leads.get", {"id": 1}), count)
    unparsed = median_ms(lambda: reply_bytes(conn, "leads.get", {"id": 1}), count)
    # The engine's background work (the tick, the sync thread) is measured for
    # a second first and taken off.
    idle_before = cpu_seconds(proc.pid)
    time.sleep(1.0)
    idle_rate = cpu_seconds(proc.pid) - idle_before
    # 3,000 calls by default, about five seconds: the 99th percentile of a few
    # hundred is their third slowest, and a second of them after the start
    # says more of the start than of the call.
    calls = count * 100
    before, started = cpu_seconds(proc.pid), time.perf_counter()
    # The same calls give the spread of the reply's time: the goal is on its 99th percentile.
    spread, after_write = spread_beside_writes(conn, raw, calls)
    busy = cpu_seconds(proc.pid) - before - idle_rate * (time.perf_counter() - started)
    engine_cpu = busy * 1000 / calls
    raw_ms = median_ms(raw_get(raw, 1), count)
    size = reply_bytes(conn, "leads.get", {"id": 1})
    print(f"{'leads.get (400 activities), parsed':44} {parsed:8.2f}ms {raw_ms:8.2f}ms")
    print(f"{'leads.get, reply bytes only':44} {unparsed:8.2f}ms")
    print(f"{'leads.get, reply bytes only, %d calls' % calls:44} {summary(spread)} longest={max(spread):.3f} ms")
    quiet = [ms for ms, written in zip(spread, after_write) if not written]
    written = [ms for ms, written in zip(spread, after_write) if written]
    for name, samples in (("no write before", quiet), ("a write before", written)):
        if samples:
            print(f"{'  of those, ' + name:44} {summary(samples)} longest={max(samples):.3f} ms")
    print(f"{'leads.get, engine CPU a call':44} {engine_cpu:8.2f}ms   ({size} bytes, load {os.getloadavg()[0]:.1f})")


def spread_beside_writes(conn, raw, calls):
    """The reply's time of each of `calls` calls back to back, and for each
    whether the workspace changed since the call before (PRAGMA data_version
    read on the raw connection between calls, outside the timed part)."""
    times, after_write = [], []
    seen = raw.first_integers("PRAGMA data_version")
    for _ in range(calls):
        version = raw.first_integers("PRAGMA data_version")
        after_write.append(version != seen)
        seen = version
        started = time.perf_counter()
        reply_bytes(conn, "leads.get", {"id": 1})
        times.append((time.perf_counter() - started) * 1000)
    return times, after_write


def raw_get(raw, lead_id):
    """leads.get's statements for the lead, stepped in one read transaction as
    the engine reads them; gives a function that steps them once more."""
    week_ago = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 7 * 86400))
    return raw.read([(sql, (lead_id, week_ago) if with_week else (lead_id,)) for sql, with_week in GET_STATEMENTS])


DUPLICATES = LEAD_SELECT + " WHERE " + PHONE_KEY_SQL + " = ?1 AND l.id != ?2 ORDER BY l.created_at DESC LIMIT 20"


def unused_operator_code(db):
    """A two-digit operator code no stored phone has, so that an import of
    numbers under it creates every row (an earlier run's leads would be skipped)."""
    held = {row[0] for row in db.execute("SELECT DISTINCT substr(phone, 5, 2) FROM leads WHERE phone LIKE '+998%'")}
    for code in range(70, 100):
        if f"{code:02d}" not in held:
            return code
    sys.exit("every operator code from 70 to 99 is held: give the bench another workspace")


def import_rows(code, run, n):
    return [{"full_name": f"Imported {run}-{i}", "phone": f"+998{code:02d}{run:02d}{i:05d}", "source_id": 1 + i % 6,
             "course_id": 1 + i % 8} for i in range(n)]


# ---- the import's statements, as the engine runs them ------------------------

IMPORT_BATCH = 32
IMPORT_PAGE_CACHE_KIB = 32768  # the page cache the engine's import runs with
# The stored phone keys among a batch's rows, looked up in one statement.
STORED_KEYS = ("SELECT " + PHONE_KEY_SQL + " AS key FROM leads l WHERE " + PHONE_KEY_SQL +
               " IN (SELECT value FROM json_each(?1))")
# A slice inserts its leads with the search index's trigger held (noting the newest lead before), then
# indexes the leads after it in one statement with the index's own merging off, writes them out as a
# segment and takes one merge step sized by the slice's leads (100 pages for 256 leads, at least 16).
NEWEST_LEAD = "SELECT COALESCE(MAX(id), 0) FROM leads"
HOLD_SEARCH = "INSERT INTO lead_search_held (held) VALUES (1)"
MERGE_OFF = "INSERT INTO lead_search (lead_search, rank) VALUES ('automerge', 0)"
WRITE_OUT = "SAVEPOINT lead_search_out; RELEASE lead_search_out"
MERGE_STEP = "INSERT INTO lead_search (lead_search, rank) VALUES ('merge', ?1)"
MERGE_AS_BEFORE = "INSERT INTO lead_search (lead_search, rank) VALUES ('automerge', 4)"
INDEX_HELD = ("INSERT INTO lead_search (rowid, full_name, student_name, email, tags_json, district, phone_digits) "
              "SELECT id, full_name, student_name, email, tags_json, district, "
              "replace(replace(phone, '+', ''), ' ', '') FROM leads WHERE id > ?1"
              " AND id NOT IN (SELECT rowid FROM lead_search WHERE rowid > ?1)")
END_HOLD = "DELETE FROM lead_search_held"


def insert_sql(table, columns, rows):
    marks = ", ".join("(" + ", ".join(f"?{r * len(columns) + c + 1}" for c in range(len(columns))) + ")"
                      for r in range(rows))
    return f"INSERT INTO {table} (" + ", ".join(f'"{c}"' for c in columns) + ") VALUES " + marks


def import_script(db, rows, batches_per_slice):
    """The statements of an import of `rows` as script_stepper.c lines: per slice a
    transaction of `batches_per_slice` batches, each one look-up of the stored phone
    keys of its rows, one insert of the batch's leads and one of their "created"
    entries, the search index's trigger held meanwhile and the slice's leads indexed
    in one statement at its end."""
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    stage_id = db.execute("SELECT id FROM stages WHERE key = 'new'").fetchone()[0]
    prices = dict(db.execute("SELECT id, price FROM courses"))
    sources = dict(db.execute("SELECT id, name FROM sources"))
    next_id = db.execute("SELECT seq FROM sqlite_sequence WHERE name = 'leads'").fetchone()[0] + 1
    lead_columns = ["full_name", "phone", "email", "contact_kind", "student_name", "student_age", "school",
                    "district", "course_id", "source_id", "stage_id", "owner_id", "score", "temperature", "value",
                    "language", "tags_json", "note", "app_installed", "consent_sms", "consent_email",
                    "do_not_contact", "external_id", "created_at", "updated_at", "stage_changed_at"]
    stored = [c[1] for c in db.execute("PRAGMA table_info(leads)")]
    lead_columns = [c for c in stored if c in lead_columns]
    entry_columns = [c for c in (r[1] for r in db.execute("PRAGMA table_info(activities)"))
                     if c in ("lead_id", "user_id", "kind", "direction", "title", "body", "meta_json", "created_at")]
    # No connection of the engine copies the log into the file inside its
    # commits (the log keeper does it beside the lock): no commit here does either.
    lines = ["EXEC PRAGMA wal_autocheckpoint = 0"]
    for start in range(0, len(rows), IMPORT_BATCH):
        if (start // IMPORT_BATCH) % batches_per_slice == 0:
            lines.append("EXEC BEGIN IMMEDIATE")
            lines += ["SQL " + NEWEST_LEAD, "RUN"]
            lines.append("EXEC " + HOLD_SEARCH)
            slice_first = next_id
        batch = rows[start:start + IMPORT_BATCH]
        lead_values, entry_values = [], []
        keys = ["".join(ch for ch in row["phone"] if ch.isdigit())[-9:] for row in batch]
        lines.append("SQL " + STORED_KEYS)
        lines.append("RUN " + stepper_param(json.dumps(keys)))
        for row in batch:
            digits = "".join(ch for ch in row["phone"] if ch.isdigit())
            values = {"full_name": row["full_name"], "phone": "+" + digits, "email": None, "contact_kind": "parent",
                      "student_name": None, "student_age": None, "school": None, "district": None,
                      "course_id": row["course_id"], "source_id": row["source_id"], "stage_id": stage_id,
                      "owner_id": None, "score": 45, "temperature": "warm", "value": prices[row["course_id"]],
                      "language": "uz", "tags_json": "[]", "note": "", "app_installed": 0, "consent_sms": 1,
                      "consent_email": 1, "do_not_contact": 0, "external_id": None, "created_at": now,
                      "updated_at": now, "stage_changed_at": now}
            lead_values += [values[c] for c in lead_columns]
            entry = {"lead_id": next_id, "user_id": 1, "kind": "created", "direction": None,
                     "title": "Lead created", "body": "From " + sources[row["source_id"]], "meta_json": "{}",
                     "created_at": now}
            entry_values += [entry[c] for c in entry_columns]
            next_id += 1
        lines.append("SQL " + insert_sql("leads", lead_columns, len(batch)))
        lines.append("RUN " + "\t".join(stepper_param(v) for v in lead_values))
        lines.append("SQL " + insert_sql("activities", entry_columns, len(batch)))
        lines.append("RUN " + "\t".join(stepper_param(v) for v in entry_values))
        last_of_slice = (start // IMPORT_BATCH) % batches_per_slice == batches_per_slice - 1
        if last_of_slice or start + IMPORT_BATCH >= len(rows):
            lines += ["SQL " + NEWEST_LEAD, "RUN"]
            lines.append("EXEC " + MERGE_OFF)
            lines.append("SQL " + INDEX_HELD)
            lines.append("RUN " + stepper_param(slice_first - 1))
            merge_pages = max(16, ((next_id - slice_first) * 100 + 255) // 256)
            lines += ["EXEC " + WRITE_OUT, "SQL " + MERGE_STEP, "RUN " + stepper_param(merge_pages),
                      "EXEC " + MERGE_AS_BEFORE, "EXEC " + END_HOLD]
            lines.append("EXEC COMMIT")
    return lines


def raw_import(path, binary, sheets, batches_per_slice):
    """(total ms, longest transaction ms, the time of each statement as lines) of the
    import's statements for each sheet in turn, on one copy of the workspace, brought
    up to the engine's schema (its triggers and tables) by a start of the engine on it."""
    copy = copy_workspace(path, "crm-leads-bench-")
    try:
        stop_bridge(start_bridge(binary, copy))
        target = os.path.join(copy, "crm.db")
        program = os.path.join(copy, "script_stepper")
        subprocess.run(["gcc", "-O2", "-o", program, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                   "script_stepper.c"), "-lsqlite3"], check=True)
        figures = []
        for rows in sheets:
            db = sqlite3.connect(target)
            script = os.path.join(copy, "script.txt")
            with open(script, "w") as f:
                f.write("\n".join(import_script(db, rows, batches_per_slice)) + "\n")
            db.close()
            done = subprocess.run([program, target, script, str(IMPORT_PAGE_CACHE_KIB)], capture_output=True,
                                  text=True, check=True)
            lines = dict(line.split() for line in done.stdout.splitlines())
            figures.append((float(lines["total"]), float(lines["longest_transaction"]), done.stderr))
        return figures
    finally:
        shutil.rmtree(copy, ignore_errors=True)


HOLD = re.compile(r"^\[crm\] lock held ([0-9.]+) ms(?:, cpu [0-9.]+ ms)? by (.+)$")


def waits_line(samples):
    return f"{summary(samples)} longest={max(samples):.1f} ms"


def time_imports(path, binary, code, args):
    """The import through the bridge, with an auth.me poller beside it and the import's holds of the lock;
    gives the import's times in ms."""
    folder = copy_workspace(path, "crm-leads-bench-")
    log_path = os.path.join(folder, "holds.log")
    env = dict(os.environ, CORVANTIS_CRM_DIR=folder, CORVANTIS_CRM_LOCK_REPORT_MS="0")
    with open(log_path, "w") as log:
        proc = subprocess.Popen([binary, "--bridge", "0"], env=env, stdout=subprocess.PIPE, stderr=log, text=True)
    proc.port = announced_port(proc, "the bridge")
    holds = open(log_path)
    timings = []
    try:
        conn = http.client.HTTPConnection("127.0.0.1", proc.port, timeout=600)
        poller = Poller(proc.port, "auth.me", args.poll_pause / 1000)
        poller.start()
        time.sleep(1)
        poller.take()
        cpu_before, idle_started = cpu_seconds(proc.pid), time.perf_counter()
        time.sleep(3)
        idle_rate = (cpu_seconds(proc.pid) - cpu_before) / (time.perf_counter() - idle_started)
        print(f"{'auth.me alone (3 s)':44} {waits_line(poller.take())}")
        print(f"{'the engine meanwhile':44} {idle_rate * 1000:.0f} ms of CPU a second")
        for run in range(args.imports):
            rows = import_rows(code, run, args.rows)
            holds.read()
            poller.take()
            cpu_before, started = cpu_seconds(proc.pid), time.perf_counter()
            reply = call(conn, "leads.import", {"rows": rows})
            took = time.perf_counter() - started
            cpu = cpu_seconds(proc.pid) - cpu_before
            timings.append(took * 1000)
            time.sleep(0.05)  # the call under way when the import ended
            waits = poller.take()
            slices = [float(m.group(1)) for m in map(HOLD.match, holds.read().splitlines())
                      if m and m.group(2) == "leads.import"]
            print(f"leads.import run {run}: {timings[-1]:8.0f} ms, created {reply['created']}, "
                  f"CPU {cpu * 1000:.0f} ms, {(cpu - idle_rate * took) * 1000:.0f} ms beyond the baseline's")
            print(f"  auth.me meanwhile: {waits_line(waits)}")
            if slices:
                print(f"  its holds of the lock: {waits_line(slices)}")
        poller.running = False
        poller.join()
    finally:
        stop_bridge(proc)
        holds.close()
        shutil.rmtree(folder, ignore_errors=True)
    return timings


def print_raw_import(path, args, code):
    raw_runs = raw_import(path, args.binary, [import_rows(code, run, args.rows) for run in range(args.imports)],
                          args.batches_per_slice)
    print(f"{'leads.import, raw statements':44} {'':10} {statistics.median(r[0] for r in raw_runs):8.0f}ms"
          f"  (longest transaction of {args.batches_per_slice} batches: "
          f"{statistics.median(r[1] for r in raw_runs):.1f} ms)")
    print("  its statements in the first run (ms, runs, statement):")
    print("\n".join("  " + line for line in raw_runs[0][2].splitlines()))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace made by make_workspace.py")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--count", type=int, default=30)
    parser.add_argument("--imports", type=int, default=3)
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--no-lists", action="store_true", help="time leads.get, duplicates and the import only")
    parser.add_argument("--only-get", action="store_true", help="time leads.get alone (see above)")
    parser.add_argument("--only-import", action="store_true", help="time the import alone (see above)")
    parser.add_argument("--only-lists", action="store_true", help="time the leads.list cases alone")
    parser.add_argument("--limit", type=int, help="the page size of every leads.list case (the engine's 50 if not given)")
    parser.add_argument("--poll-pause", type=float, default=0, metavar="MS",
                        help="send the import's auth.me this far apart, as a window that asks now and then (an "
                             "import runs its slices on while nobody waits), instead of back to back")
    parser.add_argument("--batches-per-slice", type=int, default=8,
                        help="batches of 32 leads per transaction in the import's raw figure")
    args = parser.parse_args()
    path = os.path.join(args.dir, "crm.db")

    cases = [("default page", {}), ("text search", {"q": SEARCH}), ("stage filter", {"stage_keys": [STAGE]})]
    for key in SORTS:
        for direction in ("", "-"):
            cases.append((f"search+stage sort {direction}{key}", {"q": SEARCH, "stage_keys": [STAGE],
                                                                  "sort": direction + key}))
    for key in SORTS:
        cases.append((f"all leads sort -{key}", {"sort": "-" + key}))
    if args.limit:
        cases = [(name, dict(list_args, limit=args.limit)) for name, list_args in cases]

    db = sqlite3.connect(path)
    phone = db.execute("SELECT phone FROM leads WHERE id = 1").fetchone()[0]
    code = unused_operator_code(db)
    if args.only_import:
        load = os.getloadavg()
        print(f"load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
        timings = time_imports(path, args.binary, code, args)
        print(f"{'leads.import of %d rows' % args.rows:44} {statistics.median(timings):8.0f}ms")
        print_raw_import(path, args, code)
        return
    bridge_dir = copy_workspace(path, "crm-leads-bench-")
    raw = RawDb(os.path.join(bridge_dir, "crm.db"))  # the file the engine reads, in the same page cache
    proc = start_bridge(args.binary, bridge_dir)
    port = proc.port
    try:
        conn = LeanConnection("127.0.0.1", port)
        print(f"{'operation':44} {'bridge':>10} {'sqlite':>10}")
        if args.only_get:
            time_get(conn, proc, raw, args.count)
            return
        for name, list_args in ([] if args.no_lists else cases):
            bridge = median_ms(lambda: call(conn, "leads.list", list_args), args.count)
            raw_ms = median_ms(lambda: raw_list(raw, list_args), args.count)
            print(f"leads.list {name:33} {bridge:8.2f}ms {raw_ms:8.2f}ms")
        if args.only_lists:
            return
        bridge = median_ms(lambda: call(conn, "leads.get", {"id": 1}), args.count)
        raw_ms = median_ms(raw_get(raw, 1), args.count)
        print(f"{'leads.get (400 activities)':44} {bridge:8.2f}ms {raw_ms:8.2f}ms")
        bridge = median_ms(lambda: call(conn, "leads.duplicates", {"phone": phone}), args.count)
        raw_ms = median_ms(lambda: raw.run(DUPLICATES, (phone[-9:], 0)), args.count)
        print(f"{'leads.duplicates':44} {bridge:8.2f}ms {raw_ms:8.2f}ms")
        timings = []
        for run in range(args.imports):
            rows = import_rows(code, run, args.rows)
            started = time.perf_counter()
            reply = call(conn, "leads.import", {"rows": rows})
            timings.append((time.perf_counter() - started) * 1000)
            if reply["created"] != args.rows:
                print(f"  import run {run}: {reply}")
        print(f"{'leads.import of %d rows' % args.rows:44} {statistics.median(timings):8.0f}ms")
    finally:
        stop_bridge(proc)
        raw.close()
        shutil.rmtree(bridge_dir, ignore_errors=True)

    if not args.only_lists:
        print_raw_import(path, args, code)

    print("\nplans")
    for name, list_args in cases[:3] + [c for c in cases if c[0].endswith(("sort -unread", "sort -stage", "sort -score"))]:
        count_sql, count_params, page_sql, page_params = list_statements(list_args)
        if count_sql:
            print(f"  {name}: count: {plan(db, count_sql, count_params)}")
        print(f"  {name}: page:  {plan(db, page_sql, page_params)}")
    print(f"  duplicates: {plan(db, DUPLICATES, (phone[-9:], 0))}")
    print(f"  activities: {plan(db, GET_STATEMENTS[1][0], (1,))}")


if __name__ == "__main__":
    main()
