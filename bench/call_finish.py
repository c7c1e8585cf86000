#!/usr/bin/env python3
"""Times calls.finish with the review made on this computer.

Starts corvantis-crm --bridge on a new workspace, starts the sample, signs in as
its leadership and, for each of COUNT leads, starts a call with the lead's
script, ticks every step, says a few lines through the objection buttons where
the script has any, and times calls.finish "interested" (reviewed) through the
bridge; then the same with "no_answer" (no review), so that the review's share
shows. Beside them, the review's own statements straight through SQLite: the
call read with its names, the script read, and the finish's two writes of each
reviewed call (its outcome, then its review) with every trigger they run.

    bench/call_finish.py [path to corvantis-crm]
"""
import http.client, json, os, sqlite3, sys, time

from timing import scratch_folder, DEFAULT_BINARY, call, sign_in_to_sample, start_bridge, stop_bridge, summary, time_statement

COUNT = 60

LOAD_CALL = ("SELECT c.*, l.full_name AS lead_name, u.full_name AS user_name FROM calls c "
             "JOIN leads l ON l.id = c.lead_id LEFT JOIN users u ON u.id = c.user_id WHERE c.id = ?1")
LOAD_SCRIPT = "SELECT steps_json, objections_json FROM scripts WHERE id = ?1"


def talk_through(conn, token, lead_id, scripts):
    """A started call with every step ticked and up to two objections raised; its id."""
    started = call(conn, "calls.start", {"lead_id": lead_id}, token)
    call_id = started["id"]
    script = scripts.get(started.get("script_id"), {})
    for step in script.get("steps", []):
        call(conn, "calls.say", {"id": call_id, "step_id": step["id"]}, token)
    for objection in script.get("objections", [])[:2]:
        call(conn, "calls.objection", {"id": call_id, "objection_id": objection["id"]}, token)
    return call_id


def time_finishes(conn, token, leads, scripts, outcome):
    samples, last = [], None
    for lead_id in leads:
        call_id = talk_through(conn, token, lead_id, scripts)
        started = time.perf_counter()
        last = call(conn, "calls.finish", {"id": call_id, "outcome": outcome}, token)
        samples.append((time.perf_counter() - started) * 1000)
    return samples, last


def time_finish_writes(db):
    """The finish's two writes of each reviewed call of the run straight through
    SQLite, with every trigger the engine keeps on the calls: the call's outcome,
    then its review. The calls are first made unfinished and unreviewed again (in
    one transaction, untimed); each finish is then its own transaction, as in
    the engine, with the engine's 8 MB page cache and temporary data in memory."""
    db.isolation_level = None
    db.create_function("crm_acting_user", 0, lambda: None)  # the outbox's triggers ask who acts
    db.execute("PRAGMA cache_size = -8192")
    # As the engine's connection: a trigger's statement journal that outgrows
    # its memory would otherwise go to a file, a millisecond a write.
    db.execute("PRAGMA temp_store = MEMORY")
    calls = db.execute("SELECT id, outcome, duration_sec, ai_json FROM calls WHERE ai_json IS NOT NULL "
                       "ORDER BY id DESC LIMIT ?1", (COUNT,)).fetchall()[::-1]
    db.execute("BEGIN")
    db.executemany("UPDATE calls SET outcome = NULL, ai_json = NULL, ended_at = NULL WHERE id = ?1",
                   [(c[0],) for c in calls])
    db.execute("COMMIT")
    finished, reviewed = [], []
    for call_id, outcome, duration, review in calls:
        db.execute("BEGIN IMMEDIATE")
        started = time.perf_counter()
        db.execute("UPDATE calls SET ended_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), duration_sec = ?1, "
                   "outcome = ?2 WHERE id = ?3", (duration, outcome, call_id))
        middle = time.perf_counter()
        db.execute("UPDATE calls SET ai_json = ?1 WHERE id = ?2", (review, call_id))
        finished.append((middle - started) * 1000)
        reviewed.append((time.perf_counter() - middle) * 1000)
        db.execute("COMMIT")
    print(f"sqlite  finish: the call's outcome, its triggers: {summary(finished)}")
    print(f"sqlite  finish: the review stored, its triggers: {summary(reviewed)}")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_BINARY
    folder = scratch_folder("crm-finish-bench-")
    proc = start_bridge(binary, folder)
    port = proc.port
    conn = http.client.HTTPConnection("127.0.0.1", port)
    try:
        token = sign_in_to_sample(conn)
        leads = [lead["id"] for lead in call(conn, "leads.list", {"limit": 2 * COUNT}, token)["items"]]
        scripts = {s["id"]: s for s in call(conn, "scripts.list", {}, token)}
        reviewed, last = time_finishes(conn, token, leads[:COUNT], scripts, "interested")
        print(f"engine  calls.finish interested (reviewed): {summary(reviewed)}")
        print(f"        last review: score {last['ai']['score']} {last['ai']['grade']}, "
              f"{len(json.dumps(last['ai']))} bytes, {len(last['transcript'])} lines")
        unreviewed, _ = time_finishes(conn, token, leads[COUNT:], scripts, "no_answer")
        print(f"engine  calls.finish no_answer (no review): {summary(unreviewed)}")
    finally:
        stop_bridge(proc)
    db = sqlite3.connect(os.path.join(folder, "crm.db"))
    call_id, script_id = db.execute(
        "SELECT id, script_id FROM calls WHERE ai_json IS NOT NULL ORDER BY id DESC LIMIT 1").fetchone()
    time_statement(db, "review: the call with its names", LOAD_CALL, (call_id,), COUNT)
    if script_id is not None:
        time_statement(db, "review: the script", LOAD_SCRIPT, (script_id,), COUNT)
    time_finish_writes(db)


if __name__ == "__main__":
    main()
