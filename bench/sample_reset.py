#!/usr/bin/env python3
"""Times the sample reset through the bridge.

Starts corvantis-crm --bridge on a new, empty workspace, starts the sample
(workspace.start_sample), signs in as the sample's leadership and then runs
demo.reset seven times, printing the median, least and most. The database lock
is held for the whole reset, so this is how long every other request may wait.

    bench/sample_reset.py [path to corvantis-crm]
"""
import json, os, time, urllib.request, sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import scratch_folder, DEFAULT_BINARY, start_bridge  # noqa: E402
binary = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_BINARY
folder = scratch_folder("crm-reset-bench-")
proc = start_bridge(binary, folder)
port = proc.port
def call(op, args, token=None):
    body = json.dumps({"token": token, "op": op, "args": args}).encode()
    t = time.perf_counter()
    try:
        reply = json.load(urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}/call", body),
                                                 timeout=600))
    except OSError as error:
        proc.kill()
        sys.exit(f"{op}: no answer from the engine ({error}); exit code {proc.wait()}")
    if not reply.get("ok"):
        proc.kill()
        sys.exit(f"{op} failed: {reply.get('error')}")
    return reply, time.perf_counter() - t
_, start = call("workspace.start_sample", {})
login, _ = call("auth.login", {"username": "bekzod", "password": "plumwheel"})
token = login["data"]["token"]
times = sorted(call("demo.reset", {}, token)[1] for _ in range(7))
print(f"workspace.start_sample {start*1000:.0f} ms; demo.reset median {times[3]*1000:.0f} ms (min {times[0]*1000:.0f}, max {times[-1]*1000:.0f})")
# What one reset writes, so the figure can be read per row.
import sqlite3
written = sqlite3.connect(os.path.join(folder, "crm.db"))
tables = ["leads", "calls", "activities", "messages", "tasks", "automation_runs", "campaigns", "notices"]
counts = {table: written.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0] for table in tables}
print("rows: " + ", ".join(f"{table} {count}" for table, count in counts.items()) + f"; {sum(counts.values())} in all")
proc.kill()
