#!/usr/bin/env python3
"""Measures how long a window's events.since poll waits while long work runs.

Every open window polls events.since every 2 s; the poll must not be held up
behind a long report or an import. Needs a workspace made by make_workspace.py;
it is copied first (the import adds leads). Starts corvantis-crm --bridge on the
copy, and while one thread polls events.since as an agent back to back, the main
thread runs, in turn: nothing for the first 2 s after the start, the first
reports.overview and ai.team of the year (the first to open their snapshot's
readers, right after the start), nothing (the poll's own time), reports.overview
over 366 days, leads.import of 10,000 new rows, and nothing again (the poll's
own time with the new leads in the call queue). For each phase it prints the long
work's own time and the polls' median, 99th percentile and longest time; the
wait behind the work is the longest poll less the poll's own median (for the
import, also less the poll's own median after it). Raw SQLite times of the
poll's statements are in events_since.py.

    bench/poll_wait.py --dir /tmp/crm-big
"""
import argparse, http.client, os, shutil, statistics, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import scratch_folder, DEFAULT_BINARY, TOKENS, call, start_bridge, stop_bridge, summary  # noqa: E402


class Poller(threading.Thread):
    """Polls back to back (or `pause` seconds apart), recording each poll's time in ms."""

    def __init__(self, port, op, pause=0.0):
        super().__init__(daemon=True)
        self.op = op
        self.pause = pause
        self.conn = http.client.HTTPConnection("127.0.0.1", port)
        self.samples = []
        self.running = True

    def run(self):
        while self.running:
            started = time.perf_counter()
            call(self.conn, self.op, {"seq": -1} if self.op == "events.since" else {}, TOKENS["agent"])
            self.samples.append((time.perf_counter() - started) * 1000)
            if self.pause:
                time.sleep(self.pause)

    def take(self):
        taken, self.samples = self.samples, []
        return taken


def import_rows(n):
    return [{"full_name": f"Waiting import {i}", "phone": f"+99866{i:07d}", "source_id": 1 + i % 6,
             "course_id": 1 + i % 8} for i in range(n)]


def phase(poller, name, work):
    poller.take()
    started = time.perf_counter()
    work()
    took = (time.perf_counter() - started) * 1000
    time.sleep(0.05)  # the poll under way when the work ended
    samples = poller.take()
    print(f"{name:28} work {took:8.1f} ms; polls {summary(samples)} longest={max(samples):.1f} ms")
    return samples


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace made by make_workspace.py (left unchanged)")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--overviews", type=int, default=3)
    parser.add_argument("--poll-op", default="events.since",
                        help="the operation polled; auth.me, which takes the database lock, shows its longest hold")
    args = parser.parse_args()
    copy = scratch_folder("crm-poll-wait-")
    for name in ("crm.db", "crm.db-wal"):
        if os.path.exists(os.path.join(args.dir, name)):
            shutil.copy(os.path.join(args.dir, name), os.path.join(copy, name))
    proc = start_bridge(args.binary, copy)
    port = proc.port
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port)
        poller = Poller(port, args.poll_op)
        poller.start()
        # Right after the start nothing is warm yet: the start-up's own work,
        # the page cache and the first snapshot's readers.
        started = phase(poller, "poll right after the start (2 s)", lambda: time.sleep(2))
        first = [max(started)]
        for op, days in (("reports.overview", 366), ("ai.team", 365)):
            first.append(max(phase(poller, f"{op} {days} days, first", lambda: call(conn, op, {"days": days}))))
        time.sleep(0.5)
        alone = phase(poller, "poll alone (2 s)", lambda: time.sleep(2))
        own = statistics.median(alone)
        print(f"longest wait of a poll right after the start: {max(first) - own:.1f} ms")
        waits = []
        for i in range(args.overviews):
            samples = phase(poller, f"reports.overview 366 days #{i + 1}",
                            lambda: call(conn, "reports.overview", {"days": 366}))
            waits.append(max(samples) - own)
        samples = phase(poller, f"leads.import {args.rows} rows",
                        lambda: print("    " + str(call(conn, "leads.import", {"rows": import_rows(args.rows)}))))
        waits.append(max(samples) - own)
        # The new leads join the call queue behind the poll's badge, so the
        # poll itself is slower after the import than before it.
        own_after = statistics.median(phase(poller, "poll alone after (2 s)", lambda: time.sleep(2)))
        poller.running = False
        poller.join()
        print(f"longest wait of a poll behind the work: {max(waits):.1f} ms (goal: never more than 50 ms)")
        print(f"  behind the import, less the poll's own time after it ({own_after:.1f} ms instead of "
              f"{own:.1f} ms): {max(samples) - own_after:.1f} ms")
    finally:
        stop_bridge(proc)
        shutil.rmtree(copy, ignore_errors=True)


if __name__ == "__main__":
    main()
