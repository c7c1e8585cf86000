#!/usr/bin/env python3
"""The lists that mark what they cut, and the runs read a page at a time: two builds in turn.

Starts the build under test (--binary) and, with --old-binary, an earlier build, each on its own copy of a
workspace made by make_workspace.py, waits for each to finish its work after opening, and times, round by
round in turns, the reads whose answers this build marks or pages: calls.list of leadership's 500 newest
calls of 90 days, notices.list, automations.list, the newest page of automations.runs (21 runs, what a page
asks) and the page after the 5,000th newest run (the new build only: the older has no `before`).

    bench/cut_lists.py --dir /tmp/crm-big --binary build/corvantis-crm --old-binary ../old/build/corvantis-crm
"""
import argparse, http.client, os, statistics, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import (DEFAULT_BINARY, call, copy_workspace, start_bridge, stop_bridge,  # noqa: E402
                    wait_for_opening_work)

ROUNDS = 40


def reads(before_id):
    return [
        ("calls.list, 500 of 90 days", "calls.list", {"days": 90, "limit": 500}),
        ("notices.list", "notices.list", {}),
        ("automations.list", "automations.list", {}),
        ("automations.runs, newest page", "automations.runs", {"limit": 21}),
        ("automations.runs, after the 5,000th", "automations.runs", {"limit": 21, "before": before_id}),
    ]


def started(binary, workspace, name):
    folder = copy_workspace(os.path.join(workspace, "crm.db"))
    log_path = os.path.join(folder, "engine.log")
    log = open(log_path, "w")
    proc = start_bridge(binary, folder, stderr=log)
    if not wait_for_opening_work(proc, log_path):
        sys.exit(f"the {name} build did not finish opening")
    return proc, http.client.HTTPConnection("127.0.0.1", proc.port)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace folder made by make_workspace.py")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--old-binary")
    options = parser.parse_args()

    builds = [("new", *started(options.binary, options.dir, "new"))]
    if options.old_binary:
        builds.append(("old", *started(options.old_binary, options.dir, "old")))
    new_conn = builds[0][2]
    runs = call(new_conn, "automations.runs", {"limit": 500})
    before_id = runs[-1]["id"]
    for _ in range(9):
        runs = call(new_conn, "automations.runs", {"limit": 500, "before": before_id})
        before_id = runs[-1]["id"]

    times = {}
    for round_no in range(ROUNDS):
        order = builds if round_no % 2 == 0 else list(reversed(builds))
        for name, _, conn in order:
            for label, op, args in reads(before_id):
                if name == "old" and "before" in args:
                    continue
                began = time.perf_counter()
                call(conn, op, args)
                times.setdefault((label, name), []).append((time.perf_counter() - began) * 1000)
    for label, _, _ in reads(before_id):
        figures = []
        for name, _, _ in builds:
            samples = times.get((label, name))
            if samples:
                figures.append(f"{name} {statistics.median(samples[5:]):.2f} ms")
        print(f"{label}: " + ", ".join(figures))
    for _, proc, conn in builds:
        conn.close()
        stop_bridge(proc)


if __name__ == "__main__":
    main()
