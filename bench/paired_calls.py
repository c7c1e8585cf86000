#!/usr/bin/env python3
"""The hot reads of two or more builds, alternating call by call.

Starts each build (--binary LABEL=PATH:FOLDER, two or more) on its own copy of a
workspace made by make_workspace.py, opened once by that build (the start's
daily scoring pass rewrites every lead of a copy opened the first time), all on
the cores --cpus names. Then, read by read, it calls each build in turn, the
order turned every call, so that the builds meet the same load in the same
milliseconds: on a busy machine, where runs minutes apart differ by half, the
ratio between builds stays readable where hot_reads.py's rounds of three (two
builds and the raw statements) do not. Calls go through the lean client
(timing.LeanConnection). Prints each read's median for every build and its
ratio to the first. `--busy` starts one busy loop per core named beside them.

    bench/paired_calls.py --binary old=/tmp/old/corvantis-crm:/tmp/ws-old \\
        --binary new=build/corvantis-crm:/tmp/ws-new --cpus 4-7 --busy --count 300
"""
import argparse, os, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from poll_beside_loops import cores_of  # noqa: E402
from timing import TOKENS, LeanConnection, announced_port, reply_bytes  # noqa: E402

READS = [
    ("queue leadership", "calls.queue", {}, "admin"),
    ("queue agent", "calls.queue", {}, "agent"),
    ("lead typical", "leads.get", {"id": 5000}, "admin"),
    ("lead busiest", "leads.get", {"id": 1}, "admin"),
    ("tasks open", "tasks.list", {"scope": "open"}, "admin"),
    ("today agent", "reports.today", {}, "agent"),
    ("today leadership", "reports.today", {}, "admin"),
    ("ask today", "ai.ask", {"text": "What happened today?"}, "agent"),
    ("auth.me", "auth.me", {}, "admin"),
]


def start(binary, folder, cpus):
    env = dict(os.environ, CORVANTIS_CRM_DIR=folder)
    proc = subprocess.Popen(["taskset", "-c", cpus, binary, "--bridge", "0"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    return proc, LeanConnection("127.0.0.1", announced_port(proc, "the bridge"))


def timed_in_turn(conns, op, args, token, count):
    """Each build's times of `count` calls, the builds called in turn."""
    times = [[] for _ in conns]
    for conn in conns:
        for _ in range(10):
            reply_bytes(conn, op, args, TOKENS[token])
    for i in range(count):
        order = range(len(conns)) if i % 2 == 0 else reversed(range(len(conns)))
        for b in order:
            began = time.perf_counter()
            reply_bytes(conns[b], op, args, TOKENS[token])
            times[b].append((time.perf_counter() - began) * 1000)
    return [statistics.median(t) for t in times]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", action="append", required=True, help="LABEL=PATH:FOLDER; two or more")
    parser.add_argument("--cpus", default="4-7", help="the cores of the engines and the busy loops (taskset list)")
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--busy", action="store_true", help="one busy loop per core beside the engines")
    parser.add_argument("--only", help="reads to time, by label, comma-separated")
    args = parser.parse_args()
    builds = []
    for spec in args.binary:
        label, _, rest = spec.partition("=")
        binary, _, folder = rest.partition(":")
        builds.append((label, binary, folder))
    reads = [r for r in READS if not args.only or r[0] in args.only.split(",")]
    loops = []
    started = [start(binary, folder, args.cpus) for _, binary, folder in builds]
    try:
        if args.busy:
            loops = [subprocess.Popen(["taskset", "-c", str(core), "sh", "-c", "while :; do :; done"])
                     for core in cores_of(args.cpus)]
        time.sleep(3)
        print(f"load {' '.join(open('/proc/loadavg').read().split()[:3])}, {len(loops)} busy loops; medians in ms")
        for label, op, op_args, token in reads:
            medians = timed_in_turn([conn for _, conn in started], op, op_args, token, args.count)
            figures = " ".join(f"{name}={m:.3f}" for (name, _, _), m in zip(builds, medians))
            ratios = " ".join(f"{name}/{builds[0][0]}={m / medians[0]:.2f}" for (name, _, _), m in
                              zip(builds[1:], medians[1:]))
            print(f"{label:18} {figures}  {ratios}")
    finally:
        for loop in loops:
            loop.kill()
        for proc, _ in started:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
