#!/usr/bin/env python3
"""Times edits that write several statements, now each one transaction.

Starts corvantis-crm --bridge on a new workspace, starts the sample, signs in as
its leadership and times leads.update (a note and a flag), tasks.update (a due
time), leads.note and leads.delete (one lead with its timeline) through the
bridge. Beside them, the statements of a lead edit straight through SQLite, once
each in autocommit (one disk sync per statement) and once inside BEGIN
IMMEDIATE ... COMMIT (one sync for all), which is what the engine now does.

    bench/edits.py [path to corvantis-crm]
"""
import http.client, os, sqlite3, sys

from timing import scratch_folder, DEFAULT_BINARY, call, samples_ms, sign_in_to_sample, start_bridge, stop_bridge, summary

COUNT = 60

EDIT = [
    ("UPDATE leads SET note = ?1, do_not_contact = 0, updated_at = ?2 WHERE id = ?3", ("bench", "2026-12-13T00:00:00Z", 5)),
    ("INSERT INTO events (kind, title, body, lead_id, user_id, notify, data_json, at) "
     "VALUES ('lead.updated', '', '', ?1, NULL, 0, '{}', ?2)", (5, "2026-12-13T00:00:00Z")),
]


def raw_edit(db, whole):
    if whole:
        db.execute("BEGIN IMMEDIATE")
    for sql, params in EDIT:
        db.execute(sql, params)
    if whole:
        db.execute("COMMIT")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_BINARY
    folder = scratch_folder("crm-edits-bench-")
    proc = start_bridge(binary, folder)
    port = proc.port
    conn = http.client.HTTPConnection("127.0.0.1", port)
    try:
        token = sign_in_to_sample(conn)
        task = call(conn, "tasks.list", {"scope": "open"}, token)[0]["id"]
        doomed = iter(range(1, COUNT + 1))
        cases = [
            ("leads.update", lambda: call(conn, "leads.update", {"id": 5, "patch": {"note": "bench", "do_not_contact": False}}, token)),
            ("tasks.update", lambda: call(conn, "tasks.update", {"id": task, "patch": {"due_at": "2026-12-20T10:00:00Z"}}, token)),
            ("leads.note", lambda: call(conn, "leads.note", {"id": 5, "body": "bench"}, token)),
            ("leads.delete", lambda: call(conn, "leads.delete", {"ids": [next(doomed)]}, token)),
        ]
        for label, fn in cases:
            print(f"engine  {label}: {summary(samples_ms(fn, COUNT - 5 if label == 'leads.delete' else COUNT, warm=0 if label == 'leads.delete' else 3))}")
    finally:
        stop_bridge(proc)
    db = sqlite3.connect(os.path.join(folder, "crm.db"), isolation_level=None)
    for whole in (False, True):
        label = "edit in one transaction" if whole else "edit in autocommit"
        print(f"sqlite  {label}: {summary(samples_ms(lambda: raw_edit(db, whole), COUNT, warm=3))}")


if __name__ == "__main__":
    main()
