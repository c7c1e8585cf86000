#!/usr/bin/env python3
"""Times the catalog, a call and the scripts' list on the sample workspace, two
builds side by side.

Starts the build under test (--binary) and an earlier one (--old-binary), each
on a fresh sample workspace of its own, and times catalog.get, users.list,
calls.get of the sample's call with the longest transcript and scripts.list a
round at a time, the old build's call and the new build's call in an order
that turns each round, so that both meet the same load in the same seconds.
A call's figure is the reply's bytes through a lean client
(timing.LeanConnection); it prints each read's median and 99th percentile and
the reply's bytes for each build.

    bench/catalog_reads.py --old-binary OLD/corvantis-crm [--binary build/corvantis-crm] [--rounds 400]
"""
import argparse, os, statistics, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import (DEFAULT_BINARY, LeanConnection, call, reply_bytes, scratch_folder,  # noqa: E402
                    sign_in_to_sample, start_bridge, stop_bridge)


def started(binary):
    """A build on a fresh sample workspace: its process, a kept connection and the session's token."""
    proc = start_bridge(binary, scratch_folder("crm-catalog-"))
    conn = LeanConnection("127.0.0.1", proc.port)
    return proc, conn, sign_in_to_sample(conn)


def longest_call(conn, token):
    """The id of the sample's finished call with the most transcript lines (calls.get reads them all)."""
    listed = call(conn, "calls.list", {"limit": 500}, token)
    best = max(listed, key=lambda row: call(conn, "calls.get", {"id": row["id"]}, token).get("transcript", []).__len__())
    return best["id"]


def timed(conn, token, op, args):
    began = time.perf_counter()
    size = reply_bytes(conn, op, args, token)
    return (time.perf_counter() - began) * 1000, size


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--old-binary", required=True)
    parser.add_argument("--rounds", type=int, default=400)
    options = parser.parse_args()
    builds = {"old": started(options.old_binary), "new": started(options.binary)}
    try:
        call_id = longest_call(builds["new"][1], builds["new"][2])
        reads = [("catalog.get", {}), ("users.list", {}), ("calls.get", {"id": call_id}), ("scripts.list", {})]
        times = {(name, op): [] for name in builds for op, _ in reads}
        sizes = {}
        for round_ in range(options.rounds + 20):
            order = list(builds) if round_ % 2 == 0 else list(reversed(builds))
            for op, args in reads:
                for name in order:
                    _, conn, token = builds[name]
                    ms, size = timed(conn, token, op, args)
                    sizes[(name, op)] = size
                    if round_ >= 20:
                        times[(name, op)].append(ms)
        for op, _ in reads:
            for name in builds:
                samples = sorted(times[(name, op)])
                p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
                print(f"{op:13} {name}: median {statistics.median(samples):.3f} ms  p99 {p99:.3f} ms  "
                      f"{sizes[(name, op)]} bytes")
    finally:
        for proc, conn, _ in builds.values():
            conn.close()
            stop_bridge(proc)


if __name__ == "__main__":
    main()
