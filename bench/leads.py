#!/usr/bin/env python3
"""Times the lead operations on a large workspace.

Needs a workspace made by make_workspace.py (100,000 leads; lead 1 has 400
timeline entries). Starts corvantis-crm --bridge on it and times, as the
leadership account:
  leads.list      the default page, a text search, a stage filter, and each
                  sort key with the search and the stage filter together;
  leads.get       lead 1 (400 activities, its follow-ups, messages and calls);
  leads.duplicates  of a stored phone;
  leads.import    of 10,000 new rows (last, because it adds leads).
Each figure is a median over --count calls (the import: over --imports runs),
printed beside the raw SQLite time of the statements the engine runs for it
(stepped through SQLite's C interface, no row converted; see raw_sqlite.py),
with their plans.

    bench/leads.py --dir /tmp/crm-big
"""
import argparse, http.client, os, sqlite3, statistics, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_sqlite import RawDb  # noqa: E402
from timing import DEFAULT_BINARY, call, free_port, median_ms, plan, start_bridge, stop_bridge  # noqa: E402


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


# leads.get reads the lead twice: for the reply and for its brief.
GET_STATEMENTS = [
    (LEAD_SELECT + " WHERE l.id = ?1", ),
    (LEAD_SELECT + " WHERE l.id = ?1", ),
    ("SELECT a.*, u.full_name AS user_name, l.full_name AS lead_name FROM activities a JOIN leads l ON l.id = a.lead_id "
     "LEFT JOIN users u ON u.id = a.user_id WHERE a.lead_id = ?1 ORDER BY a.created_at DESC, a.id DESC LIMIT 400", ),
    ("SELECT t.*, l.full_name AS lead_name, l.phone AS lead_phone, COALESCE(u.full_name, '') AS assignee_name "
     "FROM tasks t LEFT JOIN leads l ON l.id = t.lead_id LEFT JOIN users u ON u.id = t.assignee_id "
     "WHERE t.lead_id = ?1 ORDER BY (t.done_at IS NOT NULL), t.due_at", ),
    ("SELECT m.*, u.full_name AS user_name FROM messages m LEFT JOIN users u ON u.id = m.user_id "
     "WHERE m.lead_id = ?1 ORDER BY m.created_at, m.id", ),
    ("SELECT c.*, l.full_name AS lead_name, l.phone AS lead_phone, COALESCE(u.full_name, '') AS user_name, "
     "sc.name AS script_name FROM calls c JOIN leads l ON l.id = c.lead_id LEFT JOIN users u ON u.id = c.user_id "
     "LEFT JOIN scripts sc ON sc.id = c.script_id WHERE c.lead_id = ?1 AND c.outcome IS NOT NULL "
     "ORDER BY c.started_at DESC, c.id DESC", ),
]
DUPLICATES = LEAD_SELECT + " WHERE " + PHONE_KEY_SQL + " = ?1 AND l.id != ?2 ORDER BY l.created_at DESC LIMIT 20"


def import_rows(run, n):
    return [{"full_name": f"Imported {run}-{i}", "phone": f"+99877{run:02d}{i:05d}", "source_id": 1 + i % 6,
             "course_id": 1 + i % 8} for i in range(n)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace made by make_workspace.py")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--count", type=int, default=30)
    parser.add_argument("--imports", type=int, default=3)
    parser.add_argument("--rows", type=int, default=10_000)
    args = parser.parse_args()
    path = os.path.join(args.dir, "crm.db")

    cases = [("default page", {}), ("text search", {"q": SEARCH}), ("stage filter", {"stage_keys": [STAGE]})]
    for key in SORTS:
        for direction in ("", "-"):
            cases.append((f"search+stage sort {direction}{key}", {"q": SEARCH, "stage_keys": [STAGE],
                                                                  "sort": direction + key}))
    for key in SORTS:
        cases.append((f"all leads sort -{key}", {"sort": "-" + key}))

    db = sqlite3.connect(path)
    raw = RawDb(path)
    phone = db.execute("SELECT phone FROM leads WHERE id = 1").fetchone()[0]
    port = free_port()
    proc = start_bridge(args.binary, args.dir, port)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port)
        print(f"{'operation':44} {'bridge':>10} {'sqlite':>10}")
        for name, list_args in cases:
            bridge = median_ms(lambda: call(conn, "leads.list", list_args), args.count)
            raw_ms = median_ms(lambda: raw_list(raw, list_args), args.count)
            print(f"leads.list {name:33} {bridge:8.2f}ms {raw_ms:8.2f}ms")
        bridge = median_ms(lambda: call(conn, "leads.get", {"id": 1}), args.count)
        raw_ms = median_ms(lambda: [raw.run(sql, (1,)) for (sql,) in GET_STATEMENTS], args.count)
        print(f"{'leads.get (400 activities)':44} {bridge:8.2f}ms {raw_ms:8.2f}ms")
        bridge = median_ms(lambda: call(conn, "leads.duplicates", {"phone": phone}), args.count)
        raw_ms = median_ms(lambda: raw.run(DUPLICATES, (phone[-9:], 0)), args.count)
        print(f"{'leads.duplicates':44} {bridge:8.2f}ms {raw_ms:8.2f}ms")
        timings = []
        for run in range(args.imports):
            rows = import_rows(run, args.rows)
            started = time.perf_counter()
            reply = call(conn, "leads.import", {"rows": rows})
            timings.append((time.perf_counter() - started) * 1000)
            if reply["created"] != args.rows:
                print(f"  import run {run}: {reply}")
        print(f"{'leads.import of %d rows' % args.rows:44} {statistics.median(timings):8.0f}ms")
    finally:
        stop_bridge(proc)
        raw.close()

    print("\nplans")
    for name, list_args in cases[:3] + [c for c in cases if c[0].endswith(("sort -unread", "sort -stage", "sort -score"))]:
        count_sql, count_params, page_sql, page_params = list_statements(list_args)
        if count_sql:
            print(f"  {name}: count: {plan(db, count_sql, count_params)}")
        print(f"  {name}: page:  {plan(db, page_sql, page_params)}")
    print(f"  duplicates: {plan(db, DUPLICATES, (phone[-9:], 0))}")
    print(f"  activities: {plan(db, GET_STATEMENTS[2][0], (1,))}")


if __name__ == "__main__":
    main()
