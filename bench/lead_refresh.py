#!/usr/bin/env python3
"""Times `leads.get` on a linked desk, with and without the refresh from the centre.

On a copy of a workspace made by make_workspace.py, linked by hand to the
`fake-centre` program (its director's key stored for user 1, some leads given a
centre id and listed at the fake centre under it), through a bridge:

  with a refresh    leads.get of linked leads opened for the first time while
                    the fake centre answers every request after --delay ms
                    (1,900 by default: the record arrives, its history's first
                    request is cut short by the budget), then once while it
                    never answers (the 2 s time-out of the record's request);
  without one       the same leads opened again at once (refreshed moments
                    ago: the gate is closed), and leads without a centre id
                    (the gate reads the lead's centre id and stops).

Beside each, the raw SQLite time of the statements the engine runs for it under
the lock: leads.get's own (bench/leads.py) and, with a refresh, the refresh's
reads of the lead before and after (its centre id, its row, its newest timeline
entry and its follow-ups). The refresh's writes and the waits on the centre are
not in the raw figure. The goals: with a refresh within 2.6 s, without one within
25 ms. The load average is printed at the start and the end: the machine is shared.

    bench/lead_refresh.py --dir /tmp/crm-big
"""
import argparse, json, os, shutil, sqlite3, statistics, sys, time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from leads import raw_get  # noqa: E402
from raw_sqlite import RawDb  # noqa: E402
from timing import LeanConnection, DEFAULT_BINARY, call, copy_workspace, start_bridge, start_fake_centre, stop_bridge, summary  # noqa: E402

CENTRE_ID_BASE = 900_000  # a linked lead's centre id is this plus its local id

# The refresh's own reads under the lock, before and after its requests.
REFRESH_READS = [
    "SELECT external_id FROM leads WHERE id = ?1",
    "SELECT * FROM leads WHERE id = ?1",
    "SELECT MAX(id) AS newest FROM activities WHERE lead_id = ?1",
    "SELECT * FROM tasks WHERE lead_id = ?1 ORDER BY id",
]


def fake_post(port, path, body):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1{path}", data=json.dumps(body).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as reply:
        return json.loads(reply.read())


def start_fake():
    proc = start_fake_centre()
    return proc, proc.port


def link_by_hand(path, fake_port, key, linked):
    """Links the copy to the fake centre the way a finished link leaves it, keeping its leads."""
    origin = f"http://127.0.0.1:{fake_port}"
    centre = {"origin": origin, "host": f"127.0.0.1:{fake_port}", "base": origin + "/api/v1",
              "slug": "bright-future", "name": "Bright Future", "timezone": "Asia/Tashkent"}
    db = sqlite3.connect(path)
    with db:
        db.execute("UPDATE sync_control SET active = 0, pulling = 0 WHERE id = 1")  # nothing queued for the centre
        for name, value in (("workspace_mode", "centre"), ("centre", centre)):
            db.execute("INSERT INTO settings (key, value_json) VALUES (?1, ?2) "
                       "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json", (name, json.dumps(value)))
        db.execute("UPDATE users SET external_id = 'staff:1' WHERE id = 1")
        db.execute("INSERT INTO centre_keys (user_id, key, created_at) VALUES (1, ?1, '2026-12-14T00:00:00Z') "
                   "ON CONFLICT(user_id) DO UPDATE SET key = excluded.key", (key,))
        db.executemany("UPDATE leads SET external_id = ?1 WHERE id = ?2",
                       [(str(CENTRE_ID_BASE + lead), lead) for lead in linked])
        db.execute("UPDATE sync_control SET active = 1 WHERE id = 1")
    db.close()


def raw_ms(raw, lead_id, with_refresh, count):
    get = raw_get(raw, lead_id)

    def run():
        get()
        if with_refresh:
            for _ in range(2):  # before and after the requests
                for sql in REFRESH_READS:
                    raw.run(sql, (lead_id,))
    samples = []
    for _ in range(count + 1):
        started = time.perf_counter()
        run()
        samples.append((time.perf_counter() - started) * 1000)
    return samples[1:]


def timed(conn, lead_id):
    started = time.perf_counter()
    reply = call(conn, "leads.get", {"id": lead_id})
    return (time.perf_counter() - started) * 1000, reply


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace made by make_workspace.py (copied, not changed)")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--leads", type=int, default=10, help="linked leads opened with a refresh")
    parser.add_argument("--delay", type=int, default=1900, help="ms the slow centre waits before every answer")
    parser.add_argument("--count", type=int, default=30, help="leads without a centre id opened")
    args = parser.parse_args()
    print(f"load average at start: {os.getloadavg()}")

    folder = copy_workspace(os.path.join(args.dir, "crm.db"), prefix="crm-lead-refresh-")
    fake, fake_port = start_fake()
    bridge = None
    try:
        path = os.path.join(folder, "crm.db")
        # Lead 1 is the busiest (400 entries, 30 follow-ups); the others are ordinary.
        linked = [1] + list(range(1001, 1001 + args.leads))
        silent_lead = 1001 + args.leads  # kept unopened for the centre that never answers
        unlinked = list(range(50_001, 50_001 + args.count))
        key = fake_post(fake_port, "/auth/role-login/", {"username": "director", "password": "director-pass"})
        for lead in linked + [silent_lead]:
            fake_post(fake_port, "/fake/leads/", {"id": CENTRE_ID_BASE + lead, "name": f"Centre lead {lead}"})
        link_by_hand(path, fake_port, key["data"]["access"], linked + [silent_lead])

        bridge = start_bridge(args.binary, folder)
        port = bridge.port
        conn = LeanConnection("127.0.0.1", port)
        raw = RawDb(path)

        fake_post(fake_port, "/fake/delay/", {"ms": args.delay})
        refreshed, again, changed = [], [], 0
        for lead in linked:
            took, reply = timed(conn, lead)
            refreshed.append(took)
            changed += bool(reply.get("updated_from_centre"))
            again.append(timed(conn, lead)[0])  # the lead's pause: no refresh
        print(f"with a refresh, centre answering after {args.delay} ms ({len(linked)} leads, {changed} changed): "
              f"{summary(refreshed)}, longest {max(refreshed):.0f} ms (goal <= 2600 ms)")
        print("  each: " + ", ".join(f"{lead}: {took:.0f} ms" for lead, took in zip(linked, refreshed)))
        print(f"  raw SQLite of its local reads: {summary([statistics.median(raw_ms(raw, lead, True, 5)) for lead in linked])}")
        print(f"without a refresh, refreshed moments ago: {summary(again)} (goal < 25 ms)")
        print(f"  raw SQLite: {summary([statistics.median(raw_ms(raw, lead, False, 5)) for lead in linked])}")

        unlinked_ms = [timed(conn, lead)[0] for lead in unlinked]
        print(f"without a refresh, a lead with no centre id ({len(unlinked)} leads): {summary(unlinked_ms)} (goal < 25 ms)")
        print(f"  raw SQLite: {summary([statistics.median(raw_ms(raw, lead, False, 5)) for lead in unlinked])}")

        fake_post(fake_port, "/fake/delay/", {"ms": 10_000})
        silent = timed(conn, silent_lead)[0]
        print(f"with a refresh, centre never answering: {silent:.0f} ms (goal <= 2600 ms)")
        print(f"load average at the end: {os.getloadavg()}")
        raw.close()
    finally:
        if bridge:
            stop_bridge(bridge)
        fake.terminate()
        fake.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
