"""The outbox: what capturing changes costs, and how fast the push empties it.

1. Capture: on a new workspace with --leads leads (engine schema, triggers and
   indexes), one UPDATE of every lead's phone in one transaction, unlinked
   (sync_control.active = 0, the triggers stay quiet) and linked (every row
   queued): the median of --rounds each and their ratio (goal < 2x).
2. The due-rows read of the push with every lead queued, and with nothing
   queued (an idle cycle's only read under the lock): raw SQLite time and plan.
3. Push: starts the fake-centre program and a bridge on a new workspace, links
   it, queues --sources new lead sources, and times `workspace.sync_now` until
   the outbox is empty (300 rows a cycle), as rows a second (goal >= 200/s);
   then idle `workspace.sync_now` cycles against the quiet centre with
   `auth.me` sent back to back meanwhile (its longest wait shows the longest
   hold of the database lock an idle cycle makes).

    python3 bench/sync_push.py [--binary build/corvantis-crm] [--leads 100000] [--sources 1000]
"""
import argparse, http.client, json, os, sqlite3, statistics, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import timing  # noqa: E402
from make_workspace import create_schema  # noqa: E402

DUE_ROWS = (
    "SELECT tbl, row_id, ext, deleted, at, attempts, author_id FROM sync_outbox "
    "WHERE tbl <> 'messages' AND (next_try_at IS NULL OR next_try_at <= ?1) "
    "ORDER BY CASE tbl WHEN 'stages' THEN 0 WHEN 'sources' THEN 1 WHEN 'courses' THEN 2 WHEN 'settings' THEN 3 "
    "WHEN 'leads' THEN 4 WHEN 'tasks' THEN 5 WHEN 'activities' THEN 6 WHEN 'calls' THEN 7 ELSE 8 END, at LIMIT 300"
)
NOW = "2026-12-14T00:00:00Z"
# The program's connection stamps the person behind an operation on the rows it
# queues with temporary triggers of its own (src/sync/capture.cpp); the same here.
ACTING_AUTHOR = """
CREATE TEMP TRIGGER sync_outbox_acting_ins AFTER INSERT ON main.sync_outbox
WHEN NEW.tbl NOT IN ('calls', 'activities', 'messages') AND crm_acting_user() IS NOT NULL BEGIN
  UPDATE sync_outbox SET author_id = crm_acting_user() WHERE tbl = NEW.tbl AND row_id = NEW.row_id;
END;
CREATE TEMP TRIGGER sync_outbox_acting_upd AFTER UPDATE OF at ON main.sync_outbox
WHEN NEW.tbl NOT IN ('calls', 'activities', 'messages') AND crm_acting_user() IS NOT NULL BEGIN
  UPDATE sync_outbox SET author_id = crm_acting_user() WHERE tbl = NEW.tbl AND row_id = NEW.row_id;
END;
"""


def fill_leads(db, count):
    db.execute("INSERT OR IGNORE INTO stages (id, key, name, position) VALUES (1, 'new', 'New', 10)")
    db.execute("BEGIN")
    db.executemany(
        "INSERT INTO leads (full_name, stage_id, phone, created_at, updated_at, stage_changed_at) "
        "VALUES (?1, 1, ?2, ?3, ?3, ?3)",
        ((f"Lead {i}", f"+99890{i:07d}", NOW) for i in range(count)),
    )
    db.execute("COMMIT")


def time_bulk_update(db, active, rounds):
    db.execute("UPDATE sync_control SET active = ?1 WHERE id = 1", (active,))
    samples = []
    for round_no in range(rounds):
        db.execute("DELETE FROM sync_outbox")
        started = time.perf_counter()
        db.execute("BEGIN IMMEDIATE")
        db.execute("UPDATE leads SET phone = '+99891' || printf('%07d', id + ?1)", (round_no,))
        db.execute("COMMIT")
        samples.append((time.perf_counter() - started) * 1000)
    return samples


def capture(binary, leads, rounds):
    folder = timing.scratch_folder("crm-sync-bench-")
    create_schema(binary, folder)
    db = sqlite3.connect(os.path.join(folder, "crm.db"), isolation_level=None)
    fill_leads(db, leads)
    unlinked = time_bulk_update(db, 0, rounds)
    linked = time_bulk_update(db, 1, rounds)
    queued = db.execute("SELECT COUNT(*) FROM sync_outbox").fetchone()[0]
    db.create_function("crm_acting_user", 0, lambda: 7)
    db.executescript(ACTING_AUTHOR)
    by_person = time_bulk_update(db, 1, rounds)
    authored = db.execute("SELECT COUNT(*) FROM sync_outbox WHERE author_id = 7").fetchone()[0]
    print(f"capture  update of {leads} phones, unlinked: {timing.summary(unlinked)}")
    print(f"capture  update of {leads} phones, linked ({queued} rows queued): {timing.summary(linked)}")
    print(f"capture  update of {leads} phones, linked, by a person ({authored} rows under their name): "
          f"{timing.summary(by_person)}")
    print(f"capture  ratio linked/unlinked: {statistics.median(linked) / statistics.median(unlinked):.2f}x (goal < 2x)")
    print(f"capture  ratio by a person/unlinked: {statistics.median(by_person) / statistics.median(unlinked):.2f}x")
    timing.time_statement(db, f"due rows with {queued} queued", DUE_ROWS, (NOW,), 20)
    db.execute("DELETE FROM sync_outbox")
    timing.time_statement(db, "due rows, nothing queued (an idle cycle)", DUE_ROWS, (NOW,), 200)
    db.close()


def post(port, path, payload):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("POST", path, json.dumps(payload), {"Content-Type": "application/json"})
    reply = json.loads(conn.getresponse().read())
    conn.close()
    return reply


def idle_cycles(port, token, cycles=20):
    """Idle cycles against the quiet centre, and auth.me sent back to back
    meanwhile: its longest wait beside its waits alone is the longest the
    cycles hold the database lock (plus the machine's noise)."""
    me = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    alone = timing.samples_ms(lambda: timing.call(me, "auth.me", {}, None), 300, 20)
    idle, waits, running = [], [], [True]

    def cycle():
        for _ in range(cycles):
            idle.extend(timing.samples_ms(
                lambda: post(port, "/call", {"op": "workspace.sync_now", "args": {}, "token": token}), 1))
        running[0] = False

    worker = threading.Thread(target=cycle)
    worker.start()
    while running[0]:
        waits.extend(timing.samples_ms(lambda: timing.call(me, "auth.me", {}, None), 1))
    worker.join()
    me.close()
    print(f"idle     sync_now (session check, an empty push, a quiet pull): {timing.summary(idle)}")
    print(f"idle     auth.me alone: {timing.summary(alone)} longest={max(alone):.1f} ms")
    print(f"idle     auth.me beside the cycles: {timing.summary(waits)} longest={max(waits):.1f} ms "
          f"(goal: the cycles hold the lock < 50 ms)")


def push(binary, sources):
    fake = timing.start_fake_centre()
    fake_port = fake.port
    folder = timing.scratch_folder("crm-sync-push-bench-")
    bridge = timing.start_bridge(binary, folder)
    port = bridge.port
    try:
        linked = post(port, "/call", {"op": "workspace.link_centre", "args": {
            "url": f"http://127.0.0.1:{fake_port}", "username": "director", "password": "director-pass"}})
        if not linked.get("ok"):
            sys.exit("link failed: " + str(linked.get("error")))
        token = linked["data"]["token"]
        db = sqlite3.connect(os.path.join(folder, "crm.db"), isolation_level=None, timeout=30)
        db.execute("BEGIN IMMEDIATE")
        db.executemany("INSERT INTO sources (key, name) VALUES (?1, ?2)",
                       ((f"bench_{i}", f"Bench source {i}") for i in range(sources)))
        db.execute("COMMIT")
        started = time.perf_counter()
        cycles = 0
        while db.execute("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'sources'").fetchone()[0] > 0:
            reply = post(port, "/call", {"op": "workspace.sync_now", "args": {}, "token": token})
            cycles += 1
            if not reply.get("ok") or cycles > sources:
                sys.exit("sync_now failed: " + json.dumps(reply))
        seconds = time.perf_counter() - started
        print(f"push     {sources} new sources in {cycles} cycles: {seconds:.2f} s, {sources / seconds:.0f} rows/s (goal >= 200/s)")
        idle_cycles(port, token)
        db.close()
    finally:
        timing.stop_bridge(bridge)
        fake.terminate()
        fake.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=timing.DEFAULT_BINARY)
    parser.add_argument("--leads", type=int, default=100000)
    parser.add_argument("--sources", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    print(f"load average: {os.getloadavg()[0]:.1f}")
    capture(options.binary, options.leads, options.rounds)
    push(options.binary, options.sources)


if __name__ == "__main__":
    main()
