#!/usr/bin/env python3
"""The write-ahead log's size under steady writes, build by build.

Each build gets a fresh workspace of its own (one admin, 200 leads, a session
for the bench token) and is started on it; then --clients connections send
`leads.note` back to back, with no pause, for --seconds, while the log file's
size is sampled every 50 ms. After the writes the engine is sent SIGTERM, and
the log left on disk once it has exited is measured too. Per build: the
largest log seen, the notes written, the database file's size, and the log
after the stop. With --poll another window sends `auth.me` back to back from a
process of its own meanwhile (it waits for the lock, as a window's calls do),
and the engine reports its holds: the poll's figures, its answers of 100 ms or
more, and the log keeper's holds ("emptying the log") with the longest.

    bench/log_growth.py --binary old=/tmp/old-crm --binary new=build/corvantis-crm --seconds 300
"""
import argparse, hashlib, os, shutil, signal, sqlite3, subprocess, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import (scratch_folder, TOKENS, LeanConnection, ProcessPoller, call, lock_holds, poll_figures,  # noqa: E402
                    start_bridge)

LEADS = 200
# The clock's copy of the log under the lock, as the hold report names it.
KEEPER = "emptying the log"
NOTE = "Asked about the fees and the timetable of the evening group; will call back after talking to the family. " * 8


def make_workspace(binary):
    """A folder with the engine's schema, one admin signed in with the bench token, and LEADS leads."""
    folder = scratch_folder("crm-log-growth-")
    proc = start_bridge(binary, folder)
    proc.kill()
    proc.wait()
    now = "2026-12-01T00:00:00Z"
    db = sqlite3.connect(os.path.join(folder, "crm.db"))
    db.execute("INSERT INTO users (id, username, password_hash, full_name, role, created_at) "
               "VALUES (1, 'admin', 'x', 'Admin', 'admin', ?)", (now,))
    db.execute("INSERT INTO stages (id, key, name, position, kind) VALUES (1, 'new', 'New', 0, 'open')")
    db.executemany("INSERT INTO leads (full_name, phone, stage_id, owner_id, created_at, updated_at, stage_changed_at) "
                   "VALUES (?, ?, 1, 1, ?, ?, ?)",
                   [(f"Lead {i}", f"+99890{i:07d}", now, now, now) for i in range(LEADS)])
    digest = hashlib.sha256(TOKENS["admin"].encode()).hexdigest()
    db.execute("INSERT INTO sessions (token, user_id, created_at) VALUES (?, 1, ?)", (digest, now))
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    return folder


def write_notes(port, client, until, counts):
    conn = LeanConnection("127.0.0.1", port)
    written = 0
    while time.monotonic() < until:
        call(conn, "leads.note", {"id": 1 + (written * 7 + client) % LEADS, "body": NOTE})
        written += 1
    counts[client] = written
    conn.close()


def run_build(binary, seconds, clients, poll):
    folder = make_workspace(binary)
    wal = os.path.join(folder, "crm.db-wal")
    log_path = os.path.join(folder, "engine.log")
    size = lambda path: os.path.getsize(path) if os.path.exists(path) else 0  # noqa: E731
    with open(log_path, "w") as log:
        proc = start_bridge(binary, folder, {"CORVANTIS_CRM_LOCK_REPORT_MS": "0"} if poll else None, stderr=log)
        poller = ProcessPoller(proc.port, TOKENS["admin"]).start() if poll else None
        until = time.monotonic() + seconds
        counts = [0] * clients
        writers = [threading.Thread(target=write_notes, args=(proc.port, i, until, counts)) for i in range(clients)]
        for writer in writers:
            writer.start()
        largest = 0
        while any(writer.is_alive() for writer in writers):
            largest = max(largest, size(wal))
            time.sleep(0.05)
        for writer in writers:
            writer.join()
        polls = poller.stop() if poller else []
        stopped_at = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        code = proc.wait()
        stop_s = time.monotonic() - stopped_at
    figures = dict(largest=largest, notes=sum(counts), file=size(os.path.join(folder, "crm.db")), after=size(wal),
                   wal_exists=os.path.exists(wal), code=code, stop_s=stop_s)
    if poll:
        kept = [ms for ms, holder in lock_holds(log_path) if holder == KEEPER]
        figures["poll"] = (f"auth.me {poll_figures(polls)}, {sum(ms >= 100 for ms in polls)} of 100 ms or more; "
                           f"the log keeper's holds {len(kept)}, longest {max(kept, default=0):.1f} ms, "
                           f"{sum(ms > 100 for ms in kept)} past 100 ms")
    shutil.rmtree(folder)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", action="append", required=True, help="NAME=PATH, once per build")
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--poll", action="store_true", help="a window's auth.me beside, and the keeper's holds")
    args = parser.parse_args()
    mib = 1 << 20
    print(f"load before: {os.getloadavg()[0]:.1f}")
    for named in args.binary:
        name, binary = named.split("=", 1)
        f = run_build(binary, args.seconds, args.clients, args.poll)
        print(f"{name:>8}: largest log {f['largest'] / mib:8.1f} MiB, {f['notes']} notes in {args.seconds:.0f} s, "
              f"file {f['file'] / mib:.1f} MiB; after SIGTERM (exit {f['code']} in {f['stop_s']:.2f} s) the log "
              f"{'holds ' + format(f['after'] / mib, '.1f') + ' MiB' if f['wal_exists'] else 'is gone'}; "
              f"load {os.getloadavg()[0]:.1f}", flush=True)
        if args.poll:
            print(f"{'':>8}  {f['poll']}", flush=True)


if __name__ == "__main__":
    main()
