#!/usr/bin/env python3
"""`leads.import` of a sheet beside a window that polls back to back, two or more builds in turn.

Each run of each build starts that build's bridge on a fresh copy of the workspace, waits for the engine's line
"the daily scoring pass ran after opening", starts `auth.me` back to back from a process of its own (another
window, always waiting for the lock), then imports --imports sheets of --rows new rows (numbers under an operator
code the workspace holds none of, as leads.py's), and prints for each import its time, the engine's CPU meanwhile,
the poll's median, 99th percentile and longest answer, the import's holds of the lock as the engine reports
them (CORVANTIS_CRM_LOCK_REPORT_MS=0), and the log keeper's holds beside it ("emptying the log": their count and
the longest; the summary gives the longest of all imports), the first apart: the first import's first hold runs on what the opening left
cold. The builds run in turn, round by round (`--rounds`), so that other load on
the machine falls on each alike. `--busy N` starts N busy loops for each run (pin them and the engine together
with `taskset` around this script).

Beside the loops the machine's scheduler shares each core fairly, so work that runs on one thread at a time gets
about half a core whatever it does: its time beside the loops over its quiet time has a floor near 2. The script
measures that floor first (a fixed amount of work on one thread, quiet and beside the same loops, under the same
pinning) and prints it, so the import's own figure can be read against it.

    taskset -c 4-7 bench/import_beside.py --dir /path/ws100k --binary old=/path/old --binary new=build/corvantis-crm \\
        --busy 4 --rounds 3
"""
import argparse, http.client, os, re, shutil, sqlite3, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from leads import cpu_seconds, import_rows, unused_operator_code  # noqa: E402
from timing import (TOKENS, ProcessPoller, announced_port, call, copy_workspace, stop_bridge,  # noqa: E402
                    wait_for_opening_work)

HOLD_CPU = re.compile(r"^\[crm\] lock held ([0-9.]+) ms(?:, cpu ([0-9.]+) ms)? by (.+)$")
# The clock's copy of the log under the lock, as the hold report names it.
KEEPER = "emptying the log"
FILE_WAIT = re.compile(r"^\[crm\] waited ([0-9.]+) ms for the file in a hold by leads\.import")


def percentile(samples, share):
    samples = sorted(samples)
    return samples[min(len(samples) - 1, int(len(samples) * share))] if samples else 0.0


def figures(samples):
    return (f"median {statistics.median(samples):6.1f} p99 {percentile(samples, 0.99):6.1f} "
            f"longest {max(samples):6.1f} ms (n={len(samples)})") if samples else "none"


def busy_loops(count):
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(count)]


def one_thread_work_s():
    """Seconds a fixed amount of CPU work takes on one thread, in a process of its own."""
    work = "import time\nt=time.perf_counter()\nx=0\nfor i in range(6_000_000): x+=i*i\nprint(time.perf_counter()-t)"
    return float(subprocess.run([sys.executable, "-c", work], capture_output=True, text=True, check=True).stdout)


def scheduling_floor(busy):
    """The fixed work's median time quiet and beside `busy` loops, three of each in turn."""
    quiet, beside = [], []
    for _ in range(3):
        quiet.append(one_thread_work_s())
        loops = busy_loops(busy)
        try:
            time.sleep(0.5)
            beside.append(one_thread_work_s())
        finally:
            for loop in loops:
                loop.kill()
                loop.wait()
    return statistics.median(quiet), statistics.median(beside)


def run_build(label, binary, workspace, code, args, round_no):
    folder = copy_workspace(workspace, "crm-import-beside-")
    log_path = os.path.join(folder, "engine.log")
    env = dict(os.environ, CORVANTIS_CRM_DIR=folder, CORVANTIS_CRM_LOCK_REPORT_MS="0")
    with open(log_path, "w") as log:
        proc = subprocess.Popen([binary, "--bridge", "0"], env=env, stdout=subprocess.PIPE, stderr=log, text=True)
    loops = []
    try:
        proc.port = announced_port(proc, "the bridge")
        if not wait_for_opening_work(proc, log_path):
            sys.exit(f"{label}: the work after opening never ended")
        time.sleep(1)
        loops = busy_loops(args.busy)
        conn = http.client.HTTPConnection("127.0.0.1", proc.port, timeout=3600)
        for run in range(args.imports):
            rows = import_rows(code, round_no * args.imports + run, args.rows)
            with open(log_path) as log:
                log.seek(0, os.SEEK_END)
                log_at = log.tell()
            poller = ProcessPoller(proc.port, TOKENS["agent"]).start()
            time.sleep(0.3)
            load = os.getloadavg()[0]
            cpu_before, started = cpu_seconds(proc.pid), time.perf_counter()
            reply = call(conn, "leads.import", {"rows": rows})
            took = (time.perf_counter() - started) * 1000
            cpu = (cpu_seconds(proc.pid) - cpu_before) * 1000
            waits = poller.stop()
            with open(log_path) as log:
                log.seek(log_at)
                lines = log.read().splitlines()
            held = [m for m in map(HOLD_CPU.match, lines) if m and m.group(3).strip() == "leads.import"]
            holds = [float(m.group(1)) for m in held]
            hold_cpu = [float(m.group(2)) for m in held if m.group(2)]
            file_waits = [float(m.group(1)) for m in map(FILE_WAIT.match, lines) if m]
            kept = [m for m in map(HOLD_CPU.match, lines) if m and m.group(3).strip() == KEEPER]
            keeper = [float(m.group(1)) for m in kept]
            keeper_cpu = max(kept, key=lambda m: float(m.group(1))).group(2) if kept else None
            first = f"{holds[0]:.1f} ms, cpu {hold_cpu[0]:.1f} ms" if holds and hold_cpu else "none"
            print(f"{label:5} round {round_no} import {run}: {took:7.0f} ms, cpu {cpu:6.0f} ms, load {load:5.1f}, "
                  f"created {reply['created']}; auth.me {figures(waits)}; holds {len(holds)} {figures(holds)}; "
                  f"their cpu {figures(hold_cpu)}; first hold {first}; "
                  f"waits for the file {len(file_waits)}, {sum(file_waits):.0f} ms; "
                  f"the log keeper's holds {len(keeper)}, longest {max(keeper, default=0):.1f} ms"
                  f"{f' (cpu {keeper_cpu} ms)' if keeper_cpu else ''}",
                  flush=True)
            yield took, cpu, waits, holds, (holds[:1], hold_cpu[:1]) if run == 0 else ([], []), keeper
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
        stop_bridge(proc)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace made by make_workspace.py")
    parser.add_argument("--binary", action="append", required=True, help="LABEL=PATH of a build; two or more")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--imports", type=int, default=2, help="imports a run")
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--busy", type=int, default=0, help="busy loops beside the engine")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.binary]
    workspace = os.path.join(args.dir, "crm.db")
    db = sqlite3.connect(workspace)
    code = unused_operator_code(db)
    db.close()
    print(f"load {' '.join(f'{x:.1f}' for x in os.getloadavg())}, {args.busy} busy loops", flush=True)
    if args.busy:
        quiet, beside = scheduling_floor(args.busy)
        print(f"one thread's fixed work: quiet {quiet:.2f} s, beside {args.busy} loops {beside:.2f} s "
              f"({beside / quiet:.2f}x, the floor of busy over quiet for work on one thread)", flush=True)
    results = {label: [] for label, _ in builds}
    for round_no in range(args.rounds):
        order = builds if round_no % 2 == 0 else list(reversed(builds))
        for label, binary in order:
            results[label] += list(run_build(label, binary, workspace, code, args, round_no))
    for label, runs in results.items():
        print(f"{label:5} import median {statistics.median(r[0] for r in runs):7.0f} ms "
              f"({min(r[0] for r in runs):.0f}-{max(r[0] for r in runs):.0f}), "
              f"cpu median {statistics.median(r[1] for r in runs):6.0f} ms; "
              f"auth.me p99 {', '.join(f'{percentile(r[2], 0.99):.1f}' for r in runs)} ms, "
              f"longest {', '.join(f'{max(r[2]):.0f}' for r in runs)} ms; "
              f"holds median {statistics.median(h for r in runs for h in r[3]):.1f} ms, "
              f"p99 {percentile([h for r in runs for h in r[3]], 0.99):.1f} ms; "
              f"first hold after opening {', '.join(f'{h:.0f}' for r in runs for h in r[4][0])} ms, "
              f"cpu {', '.join(f'{c:.0f}' for r in runs for c in r[4][1])} ms; "
              f"the log keeper's longest hold {max((h for r in runs for h in r[5]), default=0):.1f} ms, "
              f"past 100 ms in {sum(1 for r in runs if max(r[5], default=0) > 100)} of {len(runs)} imports")


if __name__ == "__main__":
    main()
